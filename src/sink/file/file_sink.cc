/*
 * Encodes batches as JSON lines and appends them to one file, opened at the first write that needs
 * it. Write and WriteEvents differ only in encoding; both hand the bytes, the first entry's time
 * and the batch's seq to Deliver, which opens, rotates if needed, writes, syncs and stores the
 * cursor, in that order. fd_ is -1 while no file is open, and size_ follows the open file's
 * length. No lock guards either, so calls must not overlap.
 */
#include "sink/file/file_sink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "base/file.h"
#include "sink/batch.h"
#include "sink/internal/jsonl/jsonl.h"

namespace orvel::sink::file {
namespace {

// Renames from to to unless to exists.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so a file created in between cannot be overwritten.
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

Sink::Sink(Options o)
    : path_(std::move(o.path)),
      rotate_bytes_(o.rotate_bytes),
      cursor_(std::move(o.output.cursor)),
      codec_(std::move(o.output.codec)),
      logger_(std::move(o.output.logger)) {}

Sink::~Sink() {
  // An error from close is dropped here; Close reports it.
  if (fd_ >= 0) close(fd_);
}

base::Status Sink::Write(const base::Context&, std::span<const Row> rows) {
  // Returns before front() is used, which needs a row, and before a file is created.
  if (rows.empty()) return base::OkStatus();
  return Deliver(jsonl::EncodeRows(rows), rows.front().at, BatchSeq(rows));
}

base::Status Sink::WriteEvents(const base::Context&, std::span<const eventlog::Event> events) {
  if (codec_ == nullptr) return base::Error("sink: file: events write with no codec configured");
  if (events.empty()) return base::OkStatus();
  // The whole batch is encoded first, so an encoding error leaves the file untouched.
  base::Result<std::string> bytes = jsonl::EncodeEvents(*codec_, events);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "sink: file");
  return Deliver(*bytes, events.front().at, BatchSeq(events));
}

base::Status Sink::Deliver(std::string_view bytes, const base::Time& first, uint64_t seq) {
  ORVEL_RETURN_IF_ERROR(EnsureOpen());
  // With a limit of 340, a file of 90 bytes takes a batch of 250 (340 is not over) but not one of
  // 251. An empty file is never rotated, so an oversized batch still has a place to go.
  if (rotate_bytes_ > 0 && size_ > 0 &&
      size_ + static_cast<int64_t>(bytes.size()) > rotate_bytes_) {
    ORVEL_RETURN_IF_ERROR(Rotate(first));
    ORVEL_RETURN_IF_ERROR(EnsureOpen());
  }
  for (std::string_view rest = bytes; !rest.empty();) {
    // write may take only part of the bytes; size_ grows by what was taken, so it stays right if a
    // later round fails.
    const ssize_t n = write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("sink: file: write", path_, errno);
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (cursor_ == nullptr) return base::OkStatus();
  // The cursor must never be ahead of what a power cut leaves in the file.
  if (fdatasync(fd_) != 0) return base::PathError("sink: file: sync", path_, errno);
  // Stored last: a crash just before this repeats the batch on a rerun from the cursor instead of
  // losing it.
  return base::Wrap(cursor_->Store(seq), "sink: file");
}

base::Status Sink::EnsureOpen() {
  if (fd_ >= 0) return base::OkStatus();
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("sink: file: open", path_, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    base::Error err = base::PathError("sink: file: stat", path_, errno);
    if (close(fd) != 0) return base::Join(err, base::PathError("sink: file: close", path_, errno));
    return err;
  }
  // Set only after fstat succeeded, so a failed open leaves the sink closed and the next write
  // tries again.
  fd_ = fd;
  size_ = st.st_size;
  return base::OkStatus();
}

base::Status Sink::Rotate(const base::Time& t) {
  // Cleared before close, so no path closes the descriptor twice. The caller must call EnsureOpen
  // again before writing.
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return base::PathError("sink: file: close", path_, errno);
  // Two rotations whose batches begin at the same time would share a name:
  // the later one takes the next free suffix, and no backup is replaced.
  const std::string backup = absl::StrCat(path_, ".", t.UnixNanos());
  std::string name = backup;
  int err = RenameNoReplace(path_, name);
  for (int i = 1; err == EEXIST; ++i) {
    name = absl::StrCat(backup, ".", i);
    err = RenameNoReplace(path_, name);
  }
  if (err != 0) return base::PathError("sink: file: rotate", path_, err);
  logger_.Info("sink: file: rotated", {{"path", path_}, {"backup", name}});
  size_ = 0;
  return base::OkStatus();
}

base::Result<uint64_t> Sink::LastSeq(const base::Context&) {
  if (cursor_ == nullptr) return uint64_t{0};
  return cursor_->Load();
}

base::Status Sink::Close() {
  if (fd_ < 0) return base::OkStatus();
  if (close(std::exchange(fd_, -1)) != 0) return base::PathError("sink: file: close", path_, errno);
  return base::OkStatus();
}

}  // namespace orvel::sink::file
