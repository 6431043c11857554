/*
 * Writes a snapshot file atomically and clears away the temporary files that interrupted writes
 * left beside it. Cleanup finds them by the name prefix that the atomic writer uses, so both sides
 * depend on the same naming.
 */
#include "eventlog/snapshot_file.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/strings.h"

namespace orvel::eventlog::detail {
namespace {

struct SplitPath {
  std::string dir;   // "." for a bare name
  std::string name;  // the last element
};

// Splits at the last slash: "/a" gives "/" and "a", "x/a" gives "x" and "a". A path ending in a
// slash gives an empty name, for which the cleanup does nothing.
SplitPath Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

base::Status WriteSnapshotFile(const std::string& path,
                               const std::vector<std::string_view>& pieces) {
  return base::WriteFileAtomic(path, pieces, 0640, base::FolderSync::kSkip);
}

void RemoveUnfinishedSnapshotFiles(const std::string& path, const base::log::Logger& logger) {
  const SplitPath p = Split(path);
  if (p.name.empty()) return;
  DIR* dir = ::opendir(p.dir.c_str());
  if (dir == nullptr) return;  // no folder, no leftovers; a save reports what is wrong
  const std::string prefix = base::AtomicTempPrefix(p.name);
  // Names are gathered first and unlinked after the folder is closed, so the listing is not
  // changed while it is being read.
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    if (absl::StartsWith(e->d_name, prefix)) found.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : found) {
    const std::string leftover = absl::StrCat(p.dir == "/" ? "" : p.dir, "/", name);
    if (::unlink(leftover.c_str()) == 0) {
      logger.Info("eventlog: removed unfinished snapshot file", {{"path", leftover}});
    } else {
      logger.Warn("eventlog: remove unfinished snapshot file",
                  {{"path", leftover}, {"error", base::ErrnoText(errno)}});
    }
  }
}

}  // namespace orvel::eventlog::detail
