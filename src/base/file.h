#pragma once
// Whole-file reads and crash-safe whole-file writes, and the error values of
// failed system calls. Errors name the operation and the quoted path:
//   open "/var/lib/orvel/x": permission denied
// A missing file is recognised by identity: base::Is(err, kErrNotExist).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvel::base {

// The cause of every error for a file or folder that does not exist (ENOENT).
inline const Error kErrNotExist("file does not exist");

// The lower-case text of an errno value: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <quoted path>: <errno text>", wrapping kErrNotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at path with data so that after a crash the file holds
// either its old or its new content, never a mix: the bytes go to a new
// file in the same folder, which is synced, renamed over path, and the
// folder is synced. A new file gets mode (less the umask). The folder must
// exist. On failure the old file is unchanged and no temporary file is left.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// Whether WriteFileAtomic syncs the folder after the rename. Skipped, the
// file still holds its old or its new content whole, but a crash may lose
// the rename and bring the old content back.
enum class FolderSync { kSync, kSkip };
// The same with the content given as pieces written one after another, so
// that a large content need not be joined first.
Status WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& pieces,
                       mode_t mode = 0644, FolderSync folder = FolderSync::kSync);
// Syncs the folder that holds path, making the last rename there durable:
// "sync <folder>: <errno text>".
Status SyncFolderOf(const std::string& path);
// How the temporary files of WriteFileAtomic for a file called name begin
// (".<name>.tmp-"), to find those a crash left behind.
std::string AtomicTempPrefix(std::string_view name);

}  // namespace orvel::base
