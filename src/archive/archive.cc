/*
 * Appends log events as lines to a plain partial file in a spool folder, compresses that file into
 * a sealed segment and passes it to a store. Apply fills a small buffer through WriteLocked;
 * FlushLocked empties it, and once enough bytes have gathered SealLocked ends the segment. Recover
 * sends leftover partials through the same SealLocked, so both paths share one order of steps:
 * flush, compress, sync, hand over, remove. The Locked methods share the fields of the open
 * segment and need mu_ held. Recover has to run before Apply, which cannot open a partial whose
 * name is still in the spool.
 */
#include "archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "archive/segment_format.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace orvel::archive {
namespace {

// Repeats write until data is used up, since one call may take only part: of 5000 bytes it may
// accept 4096, and the loop then offers the other 904. Empty data makes no call. The path serves
// only the error text.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

// Failures other than EINTR are reported, because a delayed write error may first show up at
// close.
base::Status CloseFd(int fd, const std::string& path) {
  // Linux releases the descriptor even when close reports an error, so a
  // retry after EINTR could close someone else's.
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path, errno);
  return base::OkStatus();
}

// Creates missing parents too and succeeds when the folder is already there, so callers need not
// look first. The error_code overload reports a failure instead of throwing.
base::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::PathError("mkdir", dir, ec.value());
  return base::OkStatus();
}

// Syncing a file does not by itself make its folder entry durable; this lets a newly created name
// survive a power cut. The result of close is ignored, as nothing was written through this
// descriptor.
base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", dir, errno);
  base::Status st;
  if (::fsync(fd) != 0) st = base::PathError("sync", dir, errno);
  ::close(fd);
  return st;
}

// The names of the folder's entries, sorted.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  // Holds "." and ".." as well, so callers must pick out the names they want.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::PathError("read", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the file behind in through one Zstandard stream (default level)
// into out.
base::Status Compress(int in, const std::string& in_path, int out, const std::string& out_path,
                      ZSTD_CCtx* cctx) {
  std::string ibuf(ZSTD_CStreamInSize(), '\0');
  std::string obuf(ZSTD_CStreamOutSize(), '\0');
  for (;;) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", in_path, errno);
    // The read that returns 0 becomes the call that ends the frame, so an empty file still gives a
    // valid frame. With a 131072-byte input buffer and full reads, 300000 bytes arrive as 131072,
    // 131072 and 37856, then 0.
    const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{ibuf.data(), static_cast<size_t>(n), 0};
    for (;;) {
      ZSTD_outBuffer output{obuf.data(), obuf.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(left)) return base::Error(ZSTD_getErrorName(left));
      ORVEL_RETURN_IF_ERROR(WriteAll(out, std::string_view(obuf.data(), output.pos), out_path));
      // While continuing, a chunk is done once its input is consumed, though zstd may still hold
      // output in the context. When ending, 0 means the frame is fully flushed; leaving the loop
      // earlier would cut off its tail.
      if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
    }
    if (n == 0) return base::OkStatus();
  }
}

}  // namespace

// The size is checked only after a flush: with n = 1, the first flush of a segment already seals
// it.
ArchiveOption WithSegmentBytes(uint64_t n) {
  return {[n](Archive& a) { a.segment_bytes_ = n; }};
}

// The private constructor rules out make_unique. Options run before the archive is handed out, so
// they may set fields without the lock.
std::unique_ptr<Archive> NewArchive(std::string dir, std::unique_ptr<Store> store,
                                    std::shared_ptr<const eventlog::EventCodec> codec,
                                    std::shared_ptr<const clock::Clock> clk,
                                    std::initializer_list<ArchiveOption> options) {
  std::unique_ptr<Archive> a(
      new Archive(std::move(dir), std::move(store), std::move(codec), std::move(clk)));
  for (const ArchiveOption& o : options) o.apply(*a);
  return a;
}

// Keeps lines in order: buffered bytes go out before new ones that do not fit. With 4000 bytes
// held, a 200-byte line would pass 4096, so the 4000 are written and the 200 buffered. A 5000-byte
// line would follow the 4000 straight to the file.
base::Status Archive::WriteLocked(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferSize) {
    ORVEL_RETURN_IF_ERROR(WriteAll(fd_, buf_, PartialName(first_)));
    buf_.clear();
    if (bytes.size() >= kBufferSize) return WriteAll(fd_, bytes, PartialName(first_));
  }
  buf_.append(bytes);
  return base::OkStatus();
}

// Gives the buffer to the kernel without an fsync, which is left to the seal. The buffer is
// cleared only once the whole write has succeeded.
base::Status Archive::FlushLocked() {
  if (buf_.empty()) return base::OkStatus();
  ORVEL_RETURN_IF_ERROR(WriteAll(fd_, buf_, PartialName(first_)));
  buf_.clear();
  return base::OkStatus();
}

base::Status Archive::Apply(const base::Context& ctx, const eventlog::Event& event) {
  base::MutexLock lock(mu_);
  // A segment is opened by the first event that needs one, so an idle archive creates no partial.
  if (!open_) {
    if (base::Status st = MakeDir(dir_); !st.ok()) {
      return base::Wrap(st, "archive: create spool dir").error();
    }
    const std::string path = base::JoinPath(dir_, PartialName(event.seq));
    // O_EXCL makes a partial left by an earlier run an error rather than overwriting events that
    // Recover has yet to seal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      return base::Wrap(base::PathError("open", path, errno), "archive: open partial segment");
    fd_ = fd;
    open_ = true;
    buf_.clear();
    buf_.reserve(kBufferSize);
    first_ = event.seq;
    last_ = 0;
    bytes_ = 0;
    since_flush_ = 0;
    // The interval starts at the opening, so a segment's first event normally stays in the buffer.
    last_flush_ = clk_->Now();
  }
  base::Result<std::string> line = codec_->Encode(eventlog::NewEnvelope(event));
  if (!line.ok()) return base::Wrap(line.error(), "archive: encode envelope");
  line->push_back('\n');
  if (base::Status st = WriteLocked(*line); !st.ok()) {
    return base::Wrap(st, "archive: write event");
  }
  // Set only after the line was accepted, so the sealed name never covers an event that failed to
  // encode. While it is 0 the segment holds no events, which Close relies on.
  last_ = event.seq;
  bytes_ += line->size();
  ++since_flush_;
  const base::Time now = clk_->Now();
  // Writes that WriteLocked makes because the buffer is full do not reset these counters. The size
  // check below is skipped too, so a segment can outgrow segment_bytes_ until the next flush.
  if (since_flush_ < kFlushEvery && now - last_flush_ < kFlushInterval) {
    return base::OkStatus();
  }
  if (base::Status st = FlushLocked(); !st.ok()) return base::Wrap(st, "archive: flush segment");
  since_flush_ = 0;
  last_flush_ = now;
  if (bytes_ < segment_bytes_) return base::OkStatus();
  return SealLocked(ctx, Handover::kNew);
}

// Needs an open segment with at least one event, since last_ goes into the sealed name. State is
// reset only at the very end, after the store has taken the segment and the partial is gone.
base::Status Archive::SealLocked(const base::Context& ctx, Handover how) {
  const std::string partial = base::JoinPath(dir_, PartialName(first_));
  const std::string name = SealedName(first_, last_);
  const std::string sealed = base::JoinPath(dir_, name);
  if (base::Status st = FlushLocked(); !st.ok()) {
    return base::Wrap(st, "archive: flush segment before seal");
  }
  // The field is cleared before closing, so that the descriptor number, which the system may
  // reuse, is not kept after the close.
  const int wfd = fd_;
  fd_ = -1;
  if (base::Status st = CloseFd(wfd, partial); !st.ok()) {
    return base::Wrap(st, "archive: close partial segment");
  }
  // Outside recovery a sealed file is never replaced: a name already there
  // means the numbers started again (a log that does not survive restarts).
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == Handover::kNew ? O_EXCL : O_TRUNC);
  const int out = ::open(sealed.c_str(), flags, 0644);
  if (out < 0 && errno == EEXIST) return SegmentExistsError(name);
  if (out < 0)
    return base::Wrap(base::PathError("open", sealed, errno), "archive: create sealed segment");
  const int in = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // The error is built before CloseFd runs, as close may overwrite errno.
    base::Status st =
        base::Wrap(base::PathError("open", partial, errno), "archive: reopen partial segment");
    return base::Join(st, base::Wrap(CloseFd(out, sealed), "archive: close sealed segment"));
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  base::Status st;
  if (cctx == nullptr) {
    st = base::Error("archive: create zstd writer: out of memory");
  } else if (base::Status c = Compress(in, partial, out, sealed, cctx); !c.ok()) {
    st = base::Wrap(c, "archive: compress segment");
  }
  ZSTD_freeCCtx(cctx);
  st = base::Join(st, base::Wrap(CloseFd(in, partial), "archive: close partial segment"));
  // The sealed bytes and their name reach the disk before the partial goes,
  // so that a power cut between the steps cannot lose the segment.
  if (st.ok() && ::fsync(out) != 0) {
    st = base::Wrap(base::PathError("sync", sealed, errno), "archive: sync sealed segment");
  }
  st = base::Join(st, base::Wrap(CloseFd(out, sealed), "archive: close sealed segment"));
  if (!st.ok()) return st;
  if (base::Status s = SyncDir(dir_); !s.ok()) return base::Wrap(s, "archive: sync spool dir");
  // Handed over before the partial is removed: a store that refuses the
  // segment leaves the partial in the spool for the next Recover, and one
  // that took it before a crash gets the same lines again from it.
  if (base::Status s = store_->Seal(ctx, sealed, name, how); !s.ok()) {
    return base::Wrap(s, "archive: hand segment to store");
  }
  if (::unlink(partial.c_str()) != 0) {
    return base::Wrap(base::PathError("remove", partial, errno), "archive: remove partial segment");
  }
  open_ = false;
  buf_.clear();
  first_ = last_ = bytes_ = since_flush_ = 0;
  return base::OkStatus();
}

// Finds the last complete line, cuts off whatever follows it, reads the last sequence number from
// that line and then seals the file as if it had just been filled.
base::Status Archive::RecoverPartialLocked(const base::Context& ctx, uint64_t first,
                                           const std::string& name) {
  const std::string path = base::JoinPath(dir_, name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return base::Wrap(base::PathError("open", path, errno),
                      "archive: open partial segment for recovery");
  }
  // Only offsets are kept while scanning; the last complete line, of any
  // length, is read back once at the end.
  uint64_t offset = 0;
  uint64_t complete = 0;  // bytes up to and with the last newline
  uint64_t prev = 0;      // where the last complete line starts
  std::string chunk(1 << 20, '\0');
  base::Status scan;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      scan = base::PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    const std::string_view got(chunk.data(), static_cast<size_t>(n));
    const size_t nl = got.rfind('\n');
    if (nl != std::string_view::npos) {
      // For nl == 0 the search is skipped: nl - 1 would wrap to npos and find the same newline
      // again.
      const size_t before = nl == 0 ? std::string_view::npos : got.rfind('\n', nl - 1);
      if (before != std::string_view::npos) {
        prev = offset + before + 1;
      } else {
        // The last line began in an earlier chunk, right after the newline recorded there. For
        // chunks "aa\nbb" and "b\ncc", the first sets complete to 3; the second sets prev to 3 and
        // complete to 5 + 1 + 1 = 7, so the line is the 3 bytes "bbb" at offset 3.
        prev = complete;
      }
      complete = offset + nl + 1;
    }
    offset += static_cast<uint64_t>(n);
  }
  std::string last_line;
  if (scan.ok() && complete > 0) {
    last_line.resize(complete - 1 - prev);
    const ssize_t n = ::pread(fd, last_line.data(), last_line.size(), static_cast<off_t>(prev));
    if (n != static_cast<ssize_t>(last_line.size())) {
      scan = n < 0 ? base::PathError("read", path, errno) : base::Error("short read");
    }
  }
  if (base::Status st = CloseFd(fd, path); !st.ok()) {
    return base::Wrap(st, "archive: close partial segment after recovery scan");
  }
  if (!scan.ok()) return base::Wrap(scan, "archive: scan partial segment");
  if (complete == 0) {
    if (::unlink(path.c_str()) != 0) {
      return base::Wrap(base::PathError("remove", path, errno),
                        "archive: remove empty partial segment");
    }
    return base::OkStatus();
  }
  int rc;
  do {
    rc = ::truncate(path.c_str(), static_cast<off_t>(complete));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return base::Wrap(base::PathError("truncate", path, errno),
                      "archive: truncate partial segment");
  // The file name gives only the first number, so the last must come from the line itself.
  base::Result<eventlog::Envelope> env = codec_->Decode(last_line);
  if (!env.ok()) return base::Wrap(env.error(), "archive: decode last line of partial segment");
  const int afd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (afd < 0)
    return base::Wrap(base::PathError("open", path, errno), "archive: reopen partial segment");
  // SealLocked expects an open descriptor to flush and close. The buffer is empty, so nothing is
  // written through it.
  fd_ = afd;
  open_ = true;
  buf_.clear();
  first_ = first;
  last_ = env->seq;
  bytes_ = complete;
  since_flush_ = 0;
  // A seal cut short earlier may have left a sealed file of this name; kRedo lets it be
  // overwritten.
  return SealLocked(ctx, Handover::kRedo);
}

base::Result<uint64_t> Archive::Recover(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (base::Status st = MakeDir(dir_); !st.ok())
    return base::Wrap(st, "archive: create spool dir").error();
  base::Result<std::vector<std::string>> names = ReadDirNames(dir_);
  if (!names.ok()) return base::Wrap(names.error(), "archive: read spool dir");
  for (const std::string& name : *names) {
    if (const std::optional<uint64_t> first = ParsePartialName(name)) {
      ORVEL_RETURN_IF_ERROR(RecoverPartialLocked(ctx, *first, name));
    }
  }
  // Read again because sealing partials has changed the folder.
  names = ReadDirNames(dir_);
  if (!names.ok()) return base::Wrap(names.error(), "archive: read spool dir");
  for (const std::string& name : *names) {
    if (!ParseSealedName(name)) continue;
    if (base::Status st = store_->Seal(ctx, base::JoinPath(dir_, name), name, Handover::kRedo);
        !st.ok()) {
      return base::Wrap(st, "archive: hand segment to store").error();
    }
  }
  base::Result<std::vector<std::string>> held = store_->List(ctx);
  if (!held.ok()) return base::Wrap(held.error(), "archive: list store");
  uint64_t last = 0;
  // Relies on List returning only sealed names, since the parse result is dereferenced unchecked.
  for (const std::string& name : *held) last = std::max(last, ParseSealedName(name)->second);
  return last;
}

base::Status Archive::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return base::OkStatus();
  closed_ = true;
  // A partial without events is not sealed; the next Recover removes it.
  if (!open_ || last_ == 0) return base::OkStatus();
  return SealLocked(base::Context(), Handover::kNew);
}

}  // namespace orvel::archive
