#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::base {
namespace {

// Bytes handed to the disk while the rest is still being written, so that
// the sync at the end of a large write waits for little more than the last
// of them.
constexpr size_t kWriteBehind = 8 << 20;

// The process id keeps concurrent writers in different processes apart, the
// counter those in one process; a leftover of a crashed run with the same
// name is skipped by O_EXCL.
std::string TempName(std::string_view dir, std::string_view base) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string name(dir);
  absl::StrAppend(&name, "/", AtomicTempPrefix(base), getpid(), "-", n);
  return name;
}

// "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// written counts the file's bytes so far, across calls.
Status WriteAll(int fd, std::string_view data, size_t& written) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    const size_t before = written;
    written += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
    if (before / kWriteBehind != written / kWriteBehind) {
      // A hint only: its failure leaves the work to the sync.
      const size_t upto = written / kWriteBehind * kWriteBehind;
      (void)sync_file_range(fd, 0, static_cast<off_t>(upto), SYNC_FILE_RANGE_WRITE);
    }
  }
  return OkStatus();
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  absl::StrAppend(&text, " ", Quote(path), ": ", ErrnoText(err));
  if (err == ENOENT) return Error::Wrapping(std::move(text), {kErrNotExist});
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("read", path, errno);
      close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, std::vector<std::string_view>{data}, mode);
}

Status WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& pieces,
                       mode_t mode, FolderSync folder) {
  const size_t slash = path.rfind('/');
  const std::string dir = FolderOf(path);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return PathError("write", path, EISDIR);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = TempName(dir == "/" ? "" : dir, base);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return PathError("create", tmp, errno);
  }
  if (fd < 0) return PathError("create", tmp, EEXIST);

  auto fail = [&](Error err) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };
  size_t written = 0;
  for (const std::string_view data : pieces) {
    if (Status st = WriteAll(fd, data, written); !st.ok()) {
      return fail(Error(absl::StrCat("write ", Quote(tmp), ": ", st.error().Text())));
    }
  }
  if (fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  const int rc = close(fd);
  fd = -1;
  // A failed close after a successful fsync may still mean lost data (NFS).
  if (rc != 0 && errno != EINTR) return fail(PathError("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(
        Error(absl::StrCat("rename ", Quote(tmp), " ", Quote(path), ": ", ErrnoText(errno))));
  }

  // The rename is durable only once the folder's entry is on disk.
  if (folder == FolderSync::kSkip) return OkStatus();
  return SyncFolderOf(path);
}

Status SyncFolderOf(const std::string& path) {
  const std::string dir = FolderOf(path);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return PathError("open", dir, errno);
  if (fsync(dfd) != 0) {
    const int err = errno;
    close(dfd);
    return PathError("sync", dir, err);
  }
  close(dfd);
  return OkStatus();
}

std::string AtomicTempPrefix(std::string_view name) {
  std::string prefix(".");
  prefix.append(name).append(".tmp-");
  return prefix;
}

}  // namespace orvel::base
