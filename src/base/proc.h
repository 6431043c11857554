#pragma once
// Child processes. A program is started from an argument list (never through
// a shell), in a process group of its own unless asked otherwise, with its
// standard streams on pipes or the null device. Waiting reads its output on
// the waiting thread and, when the context ends, kills the whole group (or
// only the child, without a group of its own) with SIGKILL.
//
//   proc::OutputBuffer out(32 << 10);
//   proc::Command cmd{.path = "/usr/lib/nagios/plugins/check_dummy", .args = {"0", "fine"}};
//   cmd.on_stdout = out.Writer();
//   ORVEL_ASSIGN_OR_RETURN(proc::Exit exit, proc::Run(ctx, std::move(cmd)));
//
// Any number of children may run at once, from any threads: no signal
// handler is installed and each child is waited for by its own pid.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/result.h"

namespace orvel::base::proc {

inline constexpr absl::Duration kDefaultWaitDelay = absl::Seconds(5);
// How long Wait (and the destructor) waits, after killing a group, for its
// members to die before it returns anyway (see Exit::kill_unsettled).
inline constexpr absl::Duration kKillSettle = absl::Seconds(1);
// When Command::output_at_exit first looks whether output waits.
inline constexpr absl::Duration kOutputHold = absl::Milliseconds(500);

// Receives a child's output in the pieces that reads of its pipe return
// (about as the child wrote them), on the thread that runs Wait.
using OutputFunc = std::function<void(std::string_view chunk)>;

enum class Input {
  kNull,  // the child reads the null device
  kPipe,  // the caller writes with Process::WriteStdin and ends with CloseStdin
};

// What a child without an explicit environment (Command::env) gets.
enum class Inherit {
  kAll,  // this process's environment as it is
  // Only what PluginEnvironment keeps, for third-party programs. Cheaper
  // than passing PluginEnvironment(): the list is rebuilt only when this
  // process's environment has changed.
  kPlugin,
};

struct Command {
  // The program, executed as given; a bare name is not looked up (LookPath).
  std::string path;
  // The arguments after the program's name (the child's argv[0] is path).
  std::vector<std::string> args;
  // The whole environment as "NAME=value" entries; nullopt passes on this
  // process's environment, as `inherit` says.
  std::optional<std::vector<std::string>> env;
  Inherit inherit = Inherit::kAll;
  // The working directory; empty keeps this process's.
  std::string dir;
  Input input = Input::kNull;
  // The child's standard output and error; an empty function sends the
  // stream to the null device.
  OutputFunc on_stdout;
  OutputFunc on_stderr;
  // How long Wait goes on reading after the child has exited or its group
  // was killed, while something else (a grandchild) still holds the output
  // pipes. Then the group is killed and the pipes are closed unread.
  absl::Duration wait_delay = kDefaultWaitDelay;
  // false: the child stays in this process's group, and every kill is sent
  // to the child alone.
  bool own_group = true;
  // The output is wanted only whole, once Wait returns (a plugin's): the
  // pipes are left alone while the child runs and read once it has exited,
  // which spares a wake-up for every write. A child that writes more than
  // a pipe holds blocks meanwhile, so the pipes are looked into kOutputHold
  // after the start, then at doubling intervals, and read as the output
  // comes from the first look that finds any.
  bool output_at_exit = false;
  // When the child has not exited by then, Wait kills its group as when
  // ctx ends by its deadline (Exit::timed_out): a time-out that needs no
  // context of its own. InfiniteFuture: none.
  absl::Time deadline = absl::InfiniteFuture();
};

// How a child ended.
struct Exit {
  // The child's pid, which is also its process group id when it has a
  // group of its own.
  pid_t pid = 0;
  // The exit status when the child exited, -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // The group was killed because the context ended or Command::deadline
  // passed ...
  bool killed = false;
  // ... and that was a deadline: the context's or the command's.
  bool timed_out = false;
  // The output pipes were closed before their end (see wait_delay).
  bool output_cut = false;
  // The group was killed (by the context or at the end of wait_delay) and
  // some of its members still ran kKillSettle later: a process stuck in the
  // kernel, which may outlive the run. Otherwise, once Wait returns, no
  // process of a group it killed runs any more.
  bool kill_unsettled = false;
  // From the start to the end of Wait.
  absl::Duration wall;
};

// A started child. Wait must be called once (or the destructor kills the
// group); WriteStdin and CloseStdin may run on another thread during Wait,
// but not at the same time as each other.
class Process {
 public:
  // Starts cmd. Errors name the program and the cause:
  //   proc: start "/usr/bin/nope": no such file or directory
  // (wrapping kErrNotExist), "... permission denied" and so on.
  static Result<std::unique_ptr<Process>> Start(Command cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // When Wait has not returned: kills the group, waits (at most
  // kKillSettle) until none of it runs any more and reaps the child. Must
  // not run while another thread is inside Wait.
  ~Process();

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input, blocking while the
  // pipe is full. Fails with "proc: write stdin: broken pipe" once nothing
  // reads it any more (the calling thread gets no SIGPIPE), and when the
  // command's input is not a pipe or was closed.
  Status WriteStdin(std::string_view data);
  // As WriteStdin, but gives up when ctx ends while the pipe is full, with
  // ctx's error: some of data may have been written then.
  Status WriteStdin(const Context& ctx, std::string_view data);
  // Closes the child's standard input, which then reads end of file.
  // Closing again does nothing.
  Status CloseStdin();

  // Feeds the child's output to the command's functions until the child
  // has exited and its output pipes are at their end (bounded by
  // wait_delay), then reaps it. When ctx ends or the command's deadline
  // passes first, the group is killed; a killed group is waited for until
  // none of it runs (bounded by kKillSettle).
  // Fails only when the wait itself fails, or when called a second time.
  Result<Exit> Wait(const Context& ctx);

 private:
  Process() = default;
  // Kills the group, or only the child without a group of its own.
  void KillGroup();
  bool KillSent();

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  OutputFunc on_stdout_;
  OutputFunc on_stderr_;
  absl::Duration wait_delay_;
  bool own_group_ = true;
  bool output_at_exit_ = false;
  absl::Time deadline_ = absl::InfiniteFuture();
  absl::Time start_;
  bool waited_ = false;

  // Once the child is reaped its pid may name another process, so no
  // signal may be sent to the group after that.
  base::Mutex mu_;
  bool reaped_ ABSL_GUARDED_BY(mu_) = false;
  bool kill_sent_ ABSL_GUARDED_BY(mu_) = false;
};

// This process's soft RLIMIT_NOFILE before and after RaiseOpenFilesLimit,
// and its hard limit.
struct OpenFilesLimit {
  uint64_t before = 0;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit, for the
// descriptors of many checks running at once; a soft limit already there
// stays, and none is ever lowered. Children started afterwards get the soft
// limit as it was before, which programs written for select() expect. Call
// at start, before any child is started. Failures:
//   proc: getrlimit: <errno text>
//   proc: setrlimit: <errno text>
Result<OpenFilesLimit> RaiseOpenFilesLimit();

// Starts cmd and waits for it. A piped input is closed at once. When ctx has
// ended already nothing is started: "proc: start \"path\": context canceled"
// (wrapping ctx's error).
Result<Exit> Run(const Context& ctx, Command cmd);

// The file to execute for name: name itself when it holds a slash, else the
// first executable regular file of that name in the folders of search_path
// (a PATH value: folders separated by ':'; relative and empty entries are
// skipped, so the working directory is never searched).
//   proc: look up "nope": executable file not found
Result<std::string> LookPath(std::string_view name, std::string_view search_path);
// LookPath over this process's PATH (none when it is unset).
Result<std::string> LookPath(std::string_view name);

// This process's environment without this system's own secrets (every
// ORVEL_* and AWS_* variable and NAUTOBOT_TOKEN), for children that are
// third-party programs (plugins, notification commands): Command::env.
std::vector<std::string> ChildEnvironment();

// The PATH a plugin gets when this process has none (or an empty one).
inline constexpr std::string_view kDefaultPluginPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a plugin, event handler or notification command sees of this
// process's environment: PATH (kDefaultPluginPath when unset or empty),
// LANG, every LC_* and TZ, and nothing else, so that no secret of the
// service's environment reaches a program that may print it.
std::vector<std::string> PluginEnvironment();

// PluginEnvironment() with `extra` ("NAME=value" entries) over it: an extra
// entry replaces the kept one of the same name, later extras win over
// earlier ones. The result is sorted by name.
std::vector<std::string> PluginEnvironment(std::span<const std::string> extra);

// Keeps the first `limit` bytes written to it and counts the rest, which it
// drops: output beyond the limit is still read, so the child never blocks on
// a full pipe. Not thread-safe; read it after Wait has returned.
class OutputBuffer {
 public:
  explicit OutputBuffer(size_t limit) : limit_(limit) {}

  void Write(std::string_view chunk);
  // A function that writes to this buffer, which must outlive its use.
  OutputFunc Writer() {
    return [this](std::string_view chunk) { Write(chunk); };
  }

  const std::string& text() const { return text_; }
  uint64_t dropped() const { return dropped_; }

 private:
  size_t limit_;
  std::string text_;
  uint64_t dropped_ = 0;
};

}  // namespace orvel::base::proc
