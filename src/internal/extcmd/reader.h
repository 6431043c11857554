#pragma once
// Reader: the command pipe (a named pipe that external tools write Nagios
// external-command lines into), read line by line and parsed into commands
// handed over in batches (every whole line one read brought, up to
// kMaxBatch) on an unbuffered channel, so that nothing more is read while
// the last batch waits to be taken.
//
//   std::unique_ptr<extcmd::Reader> reader = extcmd::NewReader(path, ids, logger);
//   extcmd::CommandStream stream = reader->Read();
//   std::jthread t([&] { st = reader->RunLoop(ctx); });
//   while (stream.Next(ctx)) Handle(stream.Data());

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "command/command.h"
#include "ident/ident.h"

namespace orvel::extcmd {

// The reader's buffer: a line of up to kMaxLineBytes - 1 bytes before its
// line feed is read; a longer one is dropped whole.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The most commands one hand-over carries.
inline constexpr size_t kMaxBatch = 512;

// The commands of one reader, in the order of their lines. A value that one
// thread uses at a time.
class CommandStream {
 public:
  explicit CommandStream(base::Chan<std::vector<command::Command>> ch) : ch_(std::move(ch)) {}

  // Waits for the next command: false once the reader has stopped (Err ok)
  // or when ctx ends first (Err is ctx's error).
  bool Next(const base::Context& ctx);
  // The command the last true Next gave. Precondition: there was one.
  const command::Command& Data() const { return batch_[current_]; }
  // As Data, for a taker that moves the command on; Data then holds what
  // is left after the move. Precondition: there was one.
  command::Command& MutableData() { return batch_[current_]; }
  // As Next, for every command the reader has at hand: the ones of the
  // batch Next is in that it has not given yet, else the next batch. The
  // span lives until the next call of Next or NextBatch; a taker may move
  // the commands out of it.
  bool NextBatch(const base::Context& ctx);
  std::span<command::Command> Batch() {
    return std::span(batch_).subspan(current_, batch_.size() - current_);
  }
  base::Status Err() const { return err_; }

 private:
  // Receives a batch with at least one command into batch_.
  bool Refill(const base::Context& ctx);

  base::Chan<std::vector<command::Command>> ch_;
  std::vector<command::Command> batch_;
  size_t current_ = 0;  // Data's place, or Batch's start
  size_t next_ = 0;     // the first command not yet given
  base::Status err_;
};

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A stream of what RunLoop parses; any number may be taken, and they
  // share one sequence of commands.
  CommandStream Read() const { return CommandStream(out_); }

  // Call once. Makes the pipe when nothing is at the path (mode 0660 less
  // the umask), opens it for reading and writing, so that writers come and
  // go without an end of input, and reads it until ctx ends. A FIFO that
  // every local user may write to is used, with a warning. Lines that are
  // too long, empty or unparseable are logged at warn level and dropped.
  // Every stream ends when RunLoop returns, which is with ctx's error after
  // an ordinary stop, or with:
  //   extcmd: <path> exists and is not a FIFO   (also a symbolic link)
  //   extcmd: stat command file: lstat "<path>": <errno text>
  //   extcmd: mkfifo "<path>": <errno text>
  //   extcmd: open command file: open "<path>": <errno text>
  //   read "<path>": <errno text>
  // (or a failed poll or eventfd). The pipe is left in place.
  base::Status RunLoop(base::Context ctx);

 private:
  friend std::unique_ptr<Reader> NewReader(std::string path, ident::Source& ids,
                                           base::log::Logger logger);
  Reader(std::string path, ident::Source& ids, base::log::Logger logger)
      : path_(std::move(path)), ids_(ids), logger_(std::move(logger)) {}

  std::string path_;
  ident::Source& ids_;
  base::log::Logger logger_;
  base::Chan<std::vector<command::Command>> out_;
};

// A reader of the pipe at path; ids names new comments and must outlive
// the reader and be safe to use from its thread.
std::unique_ptr<Reader> NewReader(std::string path, ident::Source& ids, base::log::Logger logger);

}  // namespace orvel::extcmd
