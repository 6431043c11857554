#include "internal/extcmd/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "internal/extcmd/parse.h"

namespace orvel::extcmd {

bool CommandStream::Refill(const base::Context& ctx) {
  for (;;) {
    base::Result<std::vector<command::Command>> r = ch_.Recv(ctx);
    if (!r.ok()) {
      err_ = base::Is(r.error(), base::kErrChanClosed) ? base::OkStatus() : base::Status(r.error());
      return false;
    }
    if (r->empty()) continue;
    batch_ = std::move(r).value();
    current_ = next_ = 0;
    return true;
  }
}

bool CommandStream::Next(const base::Context& ctx) {
  if (next_ == batch_.size() && !Refill(ctx)) return false;
  current_ = next_++;
  return true;
}

bool CommandStream::NextBatch(const base::Context& ctx) {
  if (next_ == batch_.size() && !Refill(ctx)) return false;
  current_ = next_;
  next_ = batch_.size();
  return true;
}

std::unique_ptr<Reader> NewReader(std::string path, ident::Source& ids, base::log::Logger logger) {
  return std::unique_ptr<Reader>(new Reader(std::move(path), ids, std::move(logger)));
}

namespace {

base::Error NotAFIFO(const std::string& path) {
  return base::Error(absl::StrCat(path, " exists and is not a FIFO"));
}

// lstat, so that a symbolic link counts as something other than a FIFO
// rather than leading the reader elsewhere.
base::Status EnsureFIFO(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Wrap(base::PathError("lstat", path, err), "stat command file");
    if (mkfifo(path.c_str(), 0660) != 0) return base::PathError("mkfifo", path, errno);
    return base::OkStatus();
  }
  if (!S_ISFIFO(st.st_mode)) return NotAFIFO(path);
  return base::OkStatus();
}

struct OpenPipe {
  int fd = -1;
  mode_t mode = 0;
};

// Read-write, so that the open does not wait for a writer and the last
// writer's close is no end of input. The checks of EnsureFIFO are repeated
// on what was opened: the path may have changed hands in between.
base::Result<OpenPipe> OpenFIFO(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Wrap(base::PathError("open", path, errno), "extcmd: open command file");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return base::Wrap(base::PathError("fstat", path, err), "extcmd: open command file");
  }
  if (!S_ISFIFO(st.st_mode)) {
    close(fd);
    return base::Wrap(NotAFIFO(path), "extcmd");
  }
  return OpenPipe{fd, st.st_mode};
}

// Reads lines from the pipe into one buffer of kMaxLineBytes and hands
// the commands parsed from them on, every whole line at hand together.
class Consumer {
 public:
  Consumer(const std::string& path, int fd, int wake, ident::Source& ids,
           const base::log::Logger& logger, const base::Chan<std::vector<command::Command>>& out)
      : path_(path),
        fd_(fd),
        wake_(wake),
        ids_(ids),
        logger_(logger),
        out_(out),
        buf_(new char[kMaxLineBytes]) {}

  // The pipe's descriptor now (a reopen replaces it); -1 when a reopen failed.
  int fd() const { return fd_; }

  // Until ctx ends (ctx's error) or reading fails.
  base::Status Run(const base::Context& ctx) {
    for (;;) {
      const char* lf =
          static_cast<const char*>(std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_));
      if (lf != nullptr) {
        const size_t at = static_cast<size_t>(lf - buf_.get());
        const std::string_view line(buf_.get() + begin_, at - begin_);
        begin_ = scanned_ = at + 1;
        ORVEL_RETURN_IF_ERROR(Deliver(ctx, line));
        if (begin_ == end_) begin_ = end_ = scanned_ = 0;
        continue;
      }
      // Everything parsed goes before the reader waits for more.
      ORVEL_RETURN_IF_ERROR(HandOver(ctx));
      scanned_ = end_;
      if (end_ - begin_ == kMaxLineBytes) {
        ORVEL_RETURN_IF_ERROR(DrainLine(ctx));
        continue;
      }
      if (end_ == kMaxLineBytes) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
      }
      ORVEL_RETURN_IF_ERROR(Fill(ctx));
    }
  }

 private:
  base::Status Deliver(const base::Context& ctx, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    base::Result<command::Command> cmd = Parse(line, ids_);
    if (!cmd.ok()) {
      logger_.Warn("extcmd: dropping unparseable line", {{"line", line}, {"error", cmd.error()}});
      return base::OkStatus();
    }
    batch_.push_back(std::move(cmd).value());
    if (batch_.size() >= kMaxBatch) return HandOver(ctx);
    return base::OkStatus();
  }

  base::Status HandOver(const base::Context& ctx) {
    if (batch_.empty()) return base::OkStatus();
    base::Status sent = out_.Send(ctx, std::move(batch_));
    batch_.clear();
    return sent;
  }

  // The buffer is full and holds no line feed: reads on to the end of the
  // line, dropping it, and keeps what follows it.
  base::Status DrainLine(const base::Context& ctx) {
    uint64_t bytes = end_ - begin_;
    begin_ = end_ = scanned_ = 0;
    for (;;) {
      ORVEL_RETURN_IF_ERROR(Fill(ctx));
      const char* lf = static_cast<const char*>(std::memchr(buf_.get(), '\n', end_));
      if (lf != nullptr) {
        const size_t n = static_cast<size_t>(lf - buf_.get()) + 1;
        bytes += n;
        begin_ = scanned_ = n;
        break;
      }
      bytes += end_;
      end_ = 0;
    }
    logger_.Warn("extcmd: dropping line over the 1 MiB limit", {{"bytes", bytes}});
    return base::OkStatus();
  }

  // Reads at least one byte after end_. Waits in poll on the pipe and the
  // wake-up descriptor, so a stop never needs another thread to close the
  // pipe under this one.
  base::Status Fill(const base::Context& ctx) {
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Error(absl::StrCat("extcmd: poll command file: ", base::ErrnoText(errno)));
      }
      if (fds[1].revents != 0) continue;  // ctx has ended
      if (fds[0].revents == 0) continue;
      const ssize_t n = read(fd_, buf_.get() + end_, kMaxLineBytes - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return base::OkStatus();
      }
      if (n == 0) {
        ORVEL_RETURN_IF_ERROR(Reopen());
        continue;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::PathError("read", path_, errno);
    }
  }

  // An end of input cannot come while this reader holds a write end too;
  // should one come all the same, the pipe is opened afresh rather than
  // ending the intake.
  base::Status Reopen() {
    close(fd_);
    fd_ = -1;
    ORVEL_ASSIGN_OR_RETURN(OpenPipe pipe, OpenFIFO(path_));
    fd_ = pipe.fd;
    return base::OkStatus();
  }

  const std::string& path_;
  int fd_;
  const int wake_;
  ident::Source& ids_;
  const base::log::Logger& logger_;
  const base::Chan<std::vector<command::Command>>& out_;
  std::unique_ptr<char[]> buf_;
  std::vector<command::Command> batch_;  // parsed, not handed over yet
  // buf_[begin_, end_) is unread; [begin_, scanned_) holds no line feed.
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
};

base::Status ReadPipe(const base::Context& ctx, const std::string& path, ident::Source& ids,
                      const base::log::Logger& logger,
                      const base::Chan<std::vector<command::Command>>& out) {
  if (base::Status st = EnsureFIFO(path); !st.ok()) return base::Wrap(st.error(), "extcmd");
  ORVEL_ASSIGN_OR_RETURN(OpenPipe pipe, OpenFIFO(path));
  if ((pipe.mode & S_IWOTH) != 0) {
    logger.Warn("extcmd: command file is writable by every local user",
                {{"path", path}, {"mode", absl::StrFormat("%04o", pipe.mode & 07777)}});
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    close(pipe.fd);
    return base::Error(absl::StrCat("extcmd: eventfd: ", base::ErrnoText(err)));
  }

  Consumer consumer(path, pipe.fd, wake, ids, logger, out);
  base::Status st;
  {
    base::Chan<int> stopped;
    std::jthread waker([&] {
      (void)base::Select(ctx, base::OnRecv(stopped, [](std::optional<int>) {}));
      if (ctx.Done()) {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      }
    });
    st = consumer.Run(ctx);
    stopped.Close();
  }
  if (consumer.fd() >= 0 && close(consumer.fd()) != 0 && errno != EBADF) {
    logger.Warn("extcmd: close command file", {{"error", base::PathError("close", path, errno)}});
  }
  close(wake);
  if (ctx.Done()) return ctx.Err();
  return st;
}

}  // namespace

base::Status Reader::RunLoop(base::Context ctx) {
  base::Status st = ReadPipe(ctx, path_, ids_, logger_, out_);
  out_.Close();
  return st;
}

}  // namespace orvel::extcmd
