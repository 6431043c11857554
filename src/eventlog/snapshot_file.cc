#include "eventlog/snapshot_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/strings.h"

namespace orvel::eventlog::detail {
namespace {

// Bytes handed to the disk while the rest is still being written, so that
// the sync at the end waits for little more than the last of them.
constexpr size_t kWriteBehind = 8 << 20;

struct SplitPath {
  std::string dir;   // "." for a bare name
  std::string name;  // the last element
};

SplitPath Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The prefix of the temporary files for name, as base::WriteFileAtomic
// names them too.
std::string TempPrefix(const std::string& name) { return absl::StrCat(".", name, ".tmp-"); }

base::Status WriteAll(int fd, const std::string& tmp, std::string_view data, size_t& written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(absl::StrCat("write ", base::Quote(tmp), ": ", base::ErrnoText(errno)));
    }
    const size_t before = written;
    written += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
    if (before / kWriteBehind != written / kWriteBehind) {
      // A hint only: its failure leaves the work to the sync.
      const size_t upto = written / kWriteBehind * kWriteBehind;
      (void)::sync_file_range(fd, 0, static_cast<off_t>(upto), SYNC_FILE_RANGE_WRITE);
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Status WriteSnapshotFile(const std::string& path,
                               const std::vector<std::string_view>& pieces) {
  const SplitPath p = Split(path);
  if (p.name.empty()) return base::PathError("write", path, EISDIR);
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = absl::StrCat(p.dir == "/" ? "" : p.dir, "/", TempPrefix(p.name), ::getpid(), "-",
                       counter.fetch_add(1, std::memory_order_relaxed));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return base::PathError("create", tmp, errno);
  }
  if (fd < 0) return base::PathError("create", tmp, EEXIST);
  auto fail = [&](base::Error err) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  size_t written = 0;
  for (const std::string_view data : pieces) {
    if (base::Status st = WriteAll(fd, tmp, data, written); !st.ok()) return fail(st.error());
  }
  // A new file: its size and blocks are what fdatasync writes besides the
  // data, all a later read needs.
  if (::fdatasync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::Error(absl::StrCat("rename ", base::Quote(tmp), " ", base::Quote(path), ": ",
                                         base::ErrnoText(errno))));
  }
  return base::OkStatus();
}

base::Status SyncSnapshotFolder(const std::string& path) {
  const std::string dir = Split(path).dir;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::PathError("sync", dir, err);
  }
  ::close(fd);
  return base::OkStatus();
}

void RemoveUnfinishedSnapshotFiles(const std::string& path, const base::log::Logger& logger) {
  const SplitPath p = Split(path);
  if (p.name.empty()) return;
  DIR* dir = ::opendir(p.dir.c_str());
  if (dir == nullptr) return;  // no folder, no leftovers; a save reports what is wrong
  const std::string prefix = TempPrefix(p.name);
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
