#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "audit/log.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::audit {
namespace {

constexpr std::string_view kNamePrefix = "audit-";
constexpr std::string_view kNameSuffix = ".jsonl";

// The system's text of err, recognisable as a missing file for ENOENT.
base::Error SysError(int err) {
  std::string text = base::ErrnoText(err);
  if (err == ENOENT) return base::Error::Wrapping(std::move(text), {base::kErrNotExist});
  return base::Error(std::move(text));
}

base::Error WrapPath(const base::Error& cause, std::string_view what, std::string_view path) {
  return base::Wrap(cause, absl::StrFormat("audit: file: %s %s", what, base::Quote(path)));
}

std::string AuditFileName(const base::Time& t) {
  return absl::StrCat(base::ToAbsl(kNamePrefix), t.UnixNanos(), base::ToAbsl(kNameSuffix));
}

// The time of an audit file's name; nullopt for every other name.
std::optional<base::Time> ParseAuditFileName(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return std::nullopt;
  name.remove_prefix(kNamePrefix.size());
  name.remove_suffix(kNameSuffix.size());
  if (name.empty()) return std::nullopt;
  const base::Result<int64_t> ns = base::ParseInt64(name);
  if (!ns.ok()) return std::nullopt;
  return base::Time::FromUnixNanos(*ns);
}

struct AuditFile {
  std::string name;
  base::Time time;  // of the name
};

// The audit files of dir, newest name time first. Ordering by the time
// rather than by the text keeps names of different lengths (a time before
// 2001 has fewer digits) in their real order.
base::Result<std::vector<AuditFile>> ListFilesDesc(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return WrapPath(SysError(errno), "readdir", dir);
  std::vector<AuditFile> files;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      const int err = errno;
      closedir(d);
      if (err != 0) return WrapPath(SysError(err), "readdir", dir);
      break;
    }
    std::optional<base::Time> t = ParseAuditFileName(e->d_name);
    if (!t) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      is_dir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) files.push_back({e->d_name, *t});
  }
  std::sort(files.begin(), files.end(), [](const AuditFile& a, const AuditFile& b) {
    if (!a.time.Equal(b.time)) return a.time.After(b.time);
    return a.name > b.name;
  });
  return files;
}

// dir and its missing parents, each made with mode 0750.
base::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return SysError(ENOENT);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (mkdir(prefix.c_str(), 0750) == 0) continue;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return SysError(ENOTDIR);
    }
    return SysError(err);
  }
  return base::OkStatus();
}

// Closes fd when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The lines of the first `size` bytes of a file, last to first, read
// backwards in blocks: a read that stops early touches only the file's end.
class ReverseLines {
 public:
  ReverseLines(int fd, int64_t size) : fd_(fd), pos_(size) {}

  // The line before those handed out so far, without its line feed; false
  // once the start of the file is passed.
  base::Result<bool> Next(std::string& line) {
    for (;;) {
      if (const size_t nl = buf_.rfind('\n'); nl != std::string::npos) {
        line.assign(buf_, nl + 1);
        buf_.resize(nl);
        return true;
      }
      if (pos_ == 0) {
        if (buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        return true;
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, pos_));
      block_.resize(n);
      size_t got = 0;
      while (got < n) {
        const int64_t at = pos_ - static_cast<int64_t>(n) + static_cast<int64_t>(got);
        const ssize_t r = pread(fd_, block_.data() + got, n - got, static_cast<off_t>(at));
        if (r < 0) {
          if (errno == EINTR) continue;
          return SysError(errno);
        }
        // Shorter than it was when the read began: it was cut meanwhile.
        if (r == 0) return base::Error("file shrank while being read");
        got += static_cast<size_t>(r);
      }
      pos_ -= static_cast<int64_t>(n);
      buf_.insert(0, block_);
    }
  }

 private:
  static constexpr int64_t kBlock = 64 << 10;
  int fd_;
  int64_t pos_;      // bytes [0, pos_) are not read yet
  std::string buf_;  // bytes read and not handed out
  std::string block_;
};

// The system's file: O_APPEND, so every write lands at the end.
class OSAppendFile final : public AppendFile {
 public:
  OSAppendFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~OSAppendFile() override {
    if (fd_ >= 0) close(fd_);
  }

  base::Status Write(std::string_view data) override {
    if (fd_ < 0) return SysError(EBADF);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // A part of a line would run into the next record and spoil it too.
        if (done > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
          size_ += static_cast<int64_t>(done);
        }
        return SysError(err);
      }
      done += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(done);
    return base::OkStatus();
  }

  base::Status Sync() override {
    if (fd_ < 0) return SysError(EBADF);
    if (fsync(fd_) != 0) return SysError(errno);
    return base::OkStatus();
  }

  base::Status Close() override {
    if (fd_ < 0) return SysError(EBADF);
    // The descriptor is released even when close reports an error.
    if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return SysError(errno);
    return base::OkStatus();
  }

  int64_t Size() const override { return size_; }

 private:
  int fd_;
  int64_t size_;
};

class FileLog final : public Log {
 public:
  FileLog(std::string dir, int64_t max_bytes, absl::Duration retention, Now now,
          base::log::Logger logger, Observer& obs, AppendFileOpener open)
      : dir_(std::move(dir)),
        max_bytes_(max_bytes),
        retention_(retention),
        now_(std::move(now)),
        logger_(std::move(logger)),
        obs_(obs),
        open_(std::move(open)) {}

  base::Status Append(const base::Context&, const Record& record) override {
    base::MutexLock lock(mu_);
    base::Status st = AppendLocked(record);
    if (!st.ok()) {
      obs_.ObserveAuditWriteError();
      return st;
    }
    obs_.ObserveAuditRecord(record.source, record.outcome);
    return base::OkStatus();
  }

  base::Result<std::vector<Record>> Read(const base::Context&, const base::Time& since,
                                         int limit) const override {
    // The lock is held only to take stock: the files then present, of which
    // only the open one still grows, and that one's length. Appends only ever
    // add whole lines, so reading each file up to its length then sees
    // complete records; what comes later is newer than this read.
    base::Result<std::vector<AuditFile>> listed = std::vector<AuditFile>{};
    std::string open_path;
    int64_t open_size = 0;
    {
      base::MutexLock lock(mu_);
      listed = ListFilesDesc(dir_);
      if (f_ != nullptr) {
        open_path = path_;
        open_size = f_->Size();
      }
    }
    ORVEL_ASSIGN_OR_RETURN(const std::vector<AuditFile> files, std::move(listed));
    std::vector<Record> out;
    for (const AuditFile& file : files) {
      const std::string path = Path(file.name);
      const std::optional<int64_t> bound =
          path == open_path ? std::optional<int64_t>(open_size) : std::nullopt;
      ORVEL_ASSIGN_OR_RETURN(const bool done, ReadFile(path, bound, since, limit, out));
      if (done) break;
    }
    return out;
  }

  base::Status Close() override {
    base::MutexLock lock(mu_);
    if (closed_) return base::OkStatus();
    closed_ = true;
    if (f_ == nullptr) return base::OkStatus();
    std::unique_ptr<AppendFile> f = std::move(f_);
    base::Status sync = f->Sync();
    if (!sync.ok()) sync = base::Wrap(sync.error(), "audit: file: sync");
    base::Status close = f->Close();
    if (!close.ok()) close = base::Wrap(close.error(), "audit: file: close");
    return base::Join(sync, close);
  }

 private:
  std::string Path(std::string_view name) const {
    return absl::StrCat(dir_, "/", base::ToAbsl(name));
  }

  base::Status AppendLocked(const Record& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (closed_) return base::Error("audit: file: closed");
    base::Result<std::string> json = ToJSON(record);
    if (!json.ok()) return base::Wrap(json.error(), "audit: file: encode");
    std::string line = std::move(json).value();
    line.push_back('\n');
    const auto len = static_cast<int64_t>(line.size());
    if (f_ == nullptr) {
      ORVEL_RETURN_IF_ERROR(OpenNew(record.at));
    } else if (max_bytes_ > 0 && size_ > 0 && size_ + len > max_bytes_) {
      // An empty file is never rotated: a line longer than max_bytes gets a
      // file of its own instead of leaving empty files behind.
      ORVEL_RETURN_IF_ERROR(Rotate(record.at));
    }
    if (base::Status st = f_->Write(line); !st.ok()) {
      return base::Wrap(st.error(), "audit: file: write");
    }
    size_ += len;
    if (base::Status st = f_->Sync(); !st.ok()) return base::Wrap(st.error(), "audit: file: sync");
    return base::OkStatus();
  }

  base::Status OpenNew(const base::Time& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string path = Path(AuditFileName(t));
    base::Result<std::unique_ptr<AppendFile>> f = open_(path);
    if (!f.ok()) return WrapPath(f.error(), "open", path);
    f_ = std::move(f).value();
    path_ = std::move(path);
    size_ = 0;
    return base::OkStatus();
  }

  base::Status Rotate(const base::Time& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (base::Status st = f_->Sync(); !st.ok()) return base::Wrap(st.error(), "audit: file: sync");
    // Whatever close reports, the file is gone; keeping it would fail every
    // later append on a dead descriptor.
    std::unique_ptr<AppendFile> old = std::move(f_);
    path_.clear();
    if (base::Status st = old->Close(); !st.ok()) {
      return base::Wrap(st.error(), "audit: file: close");
    }
    ORVEL_RETURN_IF_ERROR(OpenNew(t));
    logger_.Info("audit: file: rotated", {{"dir", dir_}});
    EnforceRetention();
    return base::OkStatus();
  }

  // A file goes only when its newest record is older than the cutoff: its
  // name tells when its first record came, and a file that took a slow
  // trickle of records for weeks still holds recent ones at its end.
  void EnforceRetention() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (retention_ <= absl::ZeroDuration()) return;
    const base::Time cutoff = now_() - retention_;
    base::Result<std::vector<AuditFile>> files = ListFilesDesc(dir_);
    if (!files.ok()) {
      logger_.Error("audit: file: retention: list failed",
                    {{"error", files.error()}, {"dir", dir_}});
      return;
    }
    for (const AuditFile& file : *files) {
      const std::string path = Path(file.name);
      if (path == path_ || !file.time.Before(cutoff)) continue;
      base::Result<std::optional<base::Time>> last = LastRecordTime(path);
      if (!last.ok()) {
        logger_.Error("audit: file: retention: read failed",
                      {{"error", last.error()}, {"path", path}});
        continue;
      }
      if (*last && !(*last)->Before(cutoff)) continue;
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger_.Error("audit: file: retention: remove failed",
                      {{"error", SysError(errno)}, {"path", path}});
      }
    }
  }

  // The time of the file's last record that can be read; nullopt when it
  // holds none.
  static base::Result<std::optional<base::Time>> LastRecordTime(const std::string& path) {
    std::optional<base::Time> at;
    const auto first = [&](const Record& r) {
      at = r.at;
      return false;
    };
    ORVEL_RETURN_IF_ERROR(EachLineFromEnd(path, std::nullopt, first));
    return at;
  }

  // Adds the file's records to out, newest first, until one is older than
  // since or out holds limit records; true when the read is complete then.
  base::Result<bool> ReadFile(const std::string& path, std::optional<int64_t> bound,
                              const base::Time& since, int limit, std::vector<Record>& out) const {
    bool done = false;
    const auto take = [&](Record& r) {
      if (!since.IsZero() && r.at.Before(since)) {
        done = true;
        return false;
      }
      out.push_back(std::move(r));
      done = limit > 0 && out.size() >= static_cast<size_t>(limit);
      return !done;
    };
    ORVEL_ASSIGN_OR_RETURN(const int damaged, EachLineFromEnd(path, bound, take));
    if (damaged > 0) {
      logger_.Warn("audit: file: skipped damaged lines", {{"path", path}, {"lines", damaged}});
    }
    return done;
  }

  // Calls on_record(Record&) for each decodable line of the file's first
  // `bound` bytes (all of it without a bound), last line first, until it
  // returns false. Gives the number of lines skipped because they could not
  // be decoded. A file that no longer exists holds no lines: retention may
  // remove one between listing and reading.
  template <class F>
  static base::Result<int> EachLineFromEnd(const std::string& path, std::optional<int64_t> bound,
                                           F&& on_record) {
    int fd;
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) return 0;
      return WrapPath(SysError(errno), "read", path);
    }
    FdCloser closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return WrapPath(SysError(errno), "read", path);
    int64_t size = st.st_size;
    if (bound) size = std::min(size, *bound);
    ReverseLines lines(fd, size);
    std::string line;
    int damaged = 0;
    for (;;) {
      base::Result<bool> more = lines.Next(line);
      if (!more.ok()) return WrapPath(more.error(), "read", path);
      if (!*more) break;
      if (line.empty()) continue;
      base::Result<Record> r = FromJSON(line);
      if (!r.ok()) {
        ++damaged;
        continue;
      }
      if (!on_record(*r)) break;
    }
    return damaged;
  }

  const std::string dir_;
  const int64_t max_bytes_;
  const absl::Duration retention_;
  const Now now_;
  const base::log::Logger logger_;
  Observer& obs_;
  const AppendFileOpener open_;

  mutable base::Mutex mu_;
  std::unique_ptr<AppendFile> f_ ABSL_GUARDED_BY(mu_);  // null until the first append
  std::string path_ ABSL_GUARDED_BY(mu_);               // of f_
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;               // bytes this log wrote to f_
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return SysError(err);
  }
  return std::unique_ptr<AppendFile>(std::make_unique<OSAppendFile>(fd, st.st_size));
}

base::Result<std::unique_ptr<Log>> NewFileLog(std::string dir, int64_t max_bytes,
                                              absl::Duration retention, Now now,
                                              base::log::Logger logger, Observer& observer,
                                              std::initializer_list<FileLogOption> options) {
  FileLogOptions o;
  for (const FileLogOption& option : options) option.apply(o);
  if (!o.open) o.open = OpenAppendFile;
  if (base::Status st = MkdirAll(dir); !st.ok()) return WrapPath(st.error(), "mkdir", dir);
  return std::unique_ptr<Log>(std::make_unique<FileLog>(std::move(dir), max_bytes, retention,
                                                        std::move(now), std::move(logger), observer,
                                                        std::move(o.open)));
}

}  // namespace orvel::audit
