#include "base/proc.h"

#include <dirent.h>
#if defined(ORVEL_THREAD_SANITIZER)
#include <dlfcn.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"

extern char** environ;

namespace orvel::base::proc {
namespace {

// Without a pidfd the exit is noticed by polling waitid at this interval.
constexpr absl::Duration kExitPollInterval = absl::Milliseconds(10);
// Where a context's end cannot be made to wake the poll (see EndWake), it is
// checked at this interval (its deadline is waited for exactly).
constexpr absl::Duration kCancelPollInterval = absl::Milliseconds(50);
constexpr size_t kReadChunk = 64 << 10;
// The most reads that one look at an exited child's pipe makes.
constexpr int kDrainReads = 16;
// How often a killed group is looked at until its members are gone.
constexpr absl::Duration kSettlePollInterval = absl::Milliseconds(5);

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Keeps the descriptor away from 0, 1 and 2: when this process runs with a
// standard stream closed, a pipe end could land there and be overwritten by
// another of the child's dup2 or open actions before its own.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// A close-on-exec pipe: fds[0] the read end, fds[1] the write end.
Status MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(absl::StrCat("pipe: ", ErrnoText(errno)));
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    const int err = errno;
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    return Error(absl::StrCat("pipe: ", ErrnoText(err)));
  }
  return OkStatus();
}

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// Cleared once clone refuses CLONE_PIDFD (a kernel before 5.2); pidfd_open
// then serves instead.
std::atomic<bool> clone_gives_pidfd{true};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has exited, leaving it unreaped (WNOWAIT): while the
// zombie exists its pid cannot be given to a new process, so killing its
// group stays safe until the reap.
bool HasExited(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: someone else reaped it; there is nothing left to wait for.
  return (rc == 0 && info.si_pid == pid) || (rc < 0 && errno == ECHILD);
}

// Whether a process of group pgid still runs. Zombies do not count: they
// have done all they will do and only wait for their reaper. Linux offers
// no call that asks this of a group, so it reads the process table.
bool GroupRunning(pid_t pgid) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  bool running = false;
  // Room for any entry name, so that the name is never cut.
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
  char stat[512];
  while (!running) {
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // it has gone meanwhile
    ssize_t n;
    do {
      n = read(fd, stat, sizeof stat - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) continue;  // ESRCH: it is being torn down
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything but the last ')'.
    const char* after_comm = strrchr(stat, ')');
    if (after_comm == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(after_comm + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    running = pgrp == pgid && state != 'Z' && state != 'X';
  }
  closedir(dir);
  return running;
}

// Waits until no member of the killed group pgid runs, at most
// kKillSettle; false when some still do. SIGKILL lands asynchronously: a
// member that is not yet gone when the run returns could run on past the
// run's time-out on a busy machine. The group's leader must be exited but
// not reaped, so that its pid (the group's id) cannot be given to another
// process meanwhile and the repeated kill reaches only this group.
bool SettleKilledGroup(pid_t pgid) {
  const absl::Time give_up = absl::Now() + kKillSettle;
  for (;;) {
    if (!GroupRunning(pgid)) return true;
    if (absl::Now() >= give_up) return false;
    // A member forked while the first kill was on its way missed it.
    kill(-pgid, SIGKILL);
    absl::SleepFor(kSettlePollInterval);
  }
}

// Whether the pipe's read end fd has bytes waiting; true as well when that
// cannot be told, so that a writer is never left blocked.
bool HoldsData(int fd) {
  if (fd < 0) return false;
  int n = 0;
  return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

void WaitExited(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Writes with SIGPIPE blocked on this thread, and takes back a SIGPIPE that
// the write raised, so a child that stopped reading cannot kill us. With a
// context the descriptor is made non-blocking and a full pipe is waited for
// in slices, so that the end of ctx is noticed.
Status WriteNoSigpipe(int fd, std::string_view data, const Context* ctx) {
  if (ctx != nullptr) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return Error(absl::StrCat("proc: write stdin: ", ErrnoText(errno)));
    }
  }
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  Status cancelled;
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (ctx != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (ctx->Done()) {
          cancelled = ctx->Err();
          break;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(kCancelPollInterval)));
        continue;
      }
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!cancelled.ok()) return cancelled;
  if (err != 0) return Error(absl::StrCat("proc: write stdin: ", ErrnoText(err)));
  return OkStatus();
}

bool HoldsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// This system's own settings, the inventory token and the archive's cloud
// credentials.
bool IsOwnSecret(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name.starts_with("ORVEL_") || name.starts_with("AWS_") || name == "NAUTOBOT_TOKEN";
}

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The locale, the zone and the search path: all a plugin needs to find its
// helpers and print in the operator's language. Anything else may be a
// secret of the service's environment.
bool IsPluginVisible(std::string_view entry) {
  const std::string_view name = EntryName(entry);
  return name == "PATH" || name == "LANG" || name == "TZ" || name.starts_with("LC_");
}

// An empty PATH would make some shells search the working directory.
bool IsUsablePath(std::string_view entry) { return entry.size() > 5; }

constexpr std::string_view kDefaultPathEntry =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
static_assert(kDefaultPathEntry.substr(5) == kDefaultPluginPath);

// The plugin environment, as pointers to environ's own strings, kept per
// thread while environ holds the same entries: comparing the entries costs
// far less than copying them for every child, and a list of each thread's
// own needs no lock or shared count. The C library never frees a string
// that setenv replaced, so a kept pointer stays valid; reading environ while
// another thread changes it is the same hazard that passing environ itself
// carries.
class ScrubbedEnviron {
 public:
  // A null-terminated list, valid until this thread's next call.
  char* const* Get() {
    if (scrubbed_.empty() || !Unchanged()) Rebuild();
    return scrubbed_.data();
  }

 private:
  bool Unchanged() const {
    size_t i = 0;
    for (char** e = environ; e != nullptr && e[i] != nullptr; ++i) {
      if (i >= seen_.size() || seen_[i] != e[i]) return false;
    }
    return i == seen_.size();
  }
  void Rebuild() {
    seen_.clear();
    scrubbed_.clear();
    bool has_path = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      seen_.push_back(*e);
      const std::string_view entry = *e;
      if (!IsPluginVisible(entry)) continue;
      if (EntryName(entry) == "PATH") {
        if (has_path || !IsUsablePath(entry)) continue;
        has_path = true;
      }
      scrubbed_.push_back(*e);
    }
    // execve never writes through envp: the constant default is safe here.
    if (!has_path) scrubbed_.push_back(const_cast<char*>(kDefaultPathEntry.data()));
    scrubbed_.push_back(nullptr);
  }

  std::vector<char*> seen_;  // environ's entries at the last rebuild
  std::vector<char*> scrubbed_;
};

thread_local ScrubbedEnviron scrubbed_environ;

// The null device for reading (flags O_RDONLY) or writing (O_WRONLY),
// opened once for every child: a dup in the child costs less than an open,
// which walks the path. -1 (errno set) when it cannot be opened now.
int NullDevice(int flags) {
  static std::atomic<int> fds[2] = {-1, -1};
  std::atomic<int>& slot = fds[flags == O_RDONLY ? 0 : 1];
  const int kept = slot.load(std::memory_order_acquire);
  if (kept >= 0) return kept;
  const int fd = AboveStdio(open("/dev/null", flags | O_CLOEXEC));
  if (fd < 0) return -1;
  int expected = -1;
  if (slot.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) return fd;
  close(fd);  // another thread was first
  return expected;
}

// The soft RLIMIT_NOFILE that children get back: the one this process
// started with, once RaiseOpenFilesLimit has raised it; 0 before.
std::atomic<uint64_t> g_child_files_soft{0};

// What the child does between clone and exec, all prepared by the parent:
// until its exec the child shares this process's memory, so it must neither
// allocate nor take a lock, and makes only raw system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;    // null keeps this process's working folder
  int stdio[3] = {-1, -1, -1};  // become 0, 1 and 2; each is above 2
  bool own_group = true;
  uint64_t files_soft = 0;  // the soft RLIMIT_NOFILE to give back; 0 keeps this one's
  int err = 0;              // the errno of a child that failed before its exec
};

// The kernel's struct sigaction; all zero is SIG_DFL with nothing blocked.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Runs on a stack of its own, outside the sanitizers' view of this thread.
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize("undefined"), noinline)) int
ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  KernelSigaction dfl;
  uint64_t none = 0;
  struct {
    uint64_t cur, max;
  } files;  // the kernel's struct rlimit64
  dfl.handler = nullptr;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  // Default dispositions and nothing blocked: this process may ignore or
  // block signals (SIGPIPE, the shutdown signals) that a plugin expects to
  // behave normally. Until the exec a handler copied from this process
  // could run on its memory, so the mask opens only just before it.
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
  }
  if (plan->own_group && syscall(SYS_setpgid, 0, 0) != 0) goto fail;
  for (int target = 0; target < 3; ++target) {
    if (syscall(SYS_dup3, plan->stdio[target], target, 0) < 0) goto fail;
  }
  if (plan->dir != nullptr && syscall(SYS_chdir, plan->dir) != 0) goto fail;
  if (plan->files_soft != 0) {
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) != 0) goto fail;
    files.cur = plan->files_soft;
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &files, nullptr) != 0) goto fail;
  }
  // Descriptors that other code opened without close-on-exec must not leak
  // into the child (a leaked pipe end would hold another child's output open).
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) != 0) goto fail;
    for (uint64_t fd = 3; fd < files.cur; ++fd) syscall(SYS_close, fd);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  syscall(SYS_execve, plan->path, plan->argv, plan->envp);
fail:
  plan->err = errno;
  syscall(SYS_exit_group, 127);
  return 127;
}

// The thread sanitizer's clone treats every clone as a fork, and a child
// that shares this memory then rewrites the parent thread's race-detection
// state (lost lock orderings, "multi-threaded fork" deaths). The child runs
// nothing instrumented, so sanitized builds call the C library's own clone.
using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFn LibcClone() {
#if defined(ORVEL_THREAD_SANITIZER)
  static const CloneFn real = [] {
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* fn = libc == nullptr ? nullptr : dlsym(libc, "clone");
    return fn == nullptr ? &clone : reinterpret_cast<CloneFn>(fn);
  }();
  return real;
#else
  return &clone;
#endif
}

constexpr size_t kChildStack = 64 << 10;

// The stack for the children this thread starts, made once and reused:
// mapping a fresh one per child and unmapping it after (as posix_spawn
// does) makes the kernel interrupt every CPU that runs a thread of this
// process to flush its address cache, and costs page faults besides.
char* ChildStackTop() {
  static thread_local std::unique_ptr<char[]> stack;
  if (stack == nullptr) stack = std::make_unique_for_overwrite<char[]>(kChildStack);
  return stack.get() + kChildStack;
}

// An eventfd that a context's end makes readable, so that Wait sleeps in
// poll until something happens instead of waking to look at the context.
// One per thread, reused from wait to wait: the context's callback holds it
// too, and a wait whose callback could not be stopped leaves it to that
// callback and makes a new one next time.
struct EndWake {
  int fd = -1;
  ~EndWake() {
    if (fd >= 0) close(fd);
  }
};

thread_local std::shared_ptr<EndWake> end_wake;

// The thread's EndWake, null when no eventfd can be made now.
std::shared_ptr<EndWake> ThreadEndWake() {
  if (end_wake == nullptr) {
    const int fd = AboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd < 0) return nullptr;
    end_wake = std::make_shared<EndWake>();
    end_wake->fd = fd;
  }
  return end_wake;
}

// The read buffer of the waits on this thread (not zeroed: only what a
// read returns is ever looked at).
char* ThreadReadBuffer() {
  static thread_local std::unique_ptr<char[]> buf;
  if (buf == nullptr) buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  return buf.get();
}

// Whether a wait runs on this thread: an output function may itself run a
// child, whose wait must then use neither the thread's buffer nor its
// EndWake.
thread_local bool in_wait = false;

}  // namespace

Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error(absl::StrCat("proc: getrlimit: ", ErrnoText(errno)));
  }
  OpenFilesLimit out{.before = lim.rlim_cur, .soft = lim.rlim_cur, .hard = lim.rlim_max};
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= lim.rlim_max) return out;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error(absl::StrCat("proc: setrlimit: ", ErrnoText(errno)));
  }
  // A second call finds the soft limit raised already and keeps the first
  // one's value for the children.
  g_child_files_soft.store(before, std::memory_order_relaxed);
  out.soft = lim.rlim_cur;
  return out;
}

Result<std::string> LookPath(std::string_view name) {
  const char* search_path = std::getenv("PATH");
  return LookPath(name, search_path == nullptr ? "" : search_path);
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsOwnSecret(*e)) env.emplace_back(*e);
  }
  return env;
}

std::vector<std::string> PluginEnvironment() { return PluginEnvironment({}); }

std::vector<std::string> PluginEnvironment(std::span<const std::string> extra) {
  std::map<std::string, std::string, std::less<>> by_name;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!IsPluginVisible(entry)) continue;
    if (EntryName(entry) == "PATH" && !IsUsablePath(entry)) continue;
    // The first of a repeated name is what getenv gives.
    by_name.emplace(std::string(EntryName(entry)), std::string(entry));
  }
  by_name.emplace("PATH", std::string(kDefaultPathEntry));
  for (const std::string& entry : extra) {
    by_name.insert_or_assign(std::string(EntryName(entry)), entry);
  }
  std::vector<std::string> env;
  env.reserve(by_name.size());
  for (auto& [name, entry] : by_name) env.push_back(std::move(entry));
  return env;
}

void OutputBuffer::Write(std::string_view chunk) {
  const size_t room = limit_ - std::min(limit_, text_.size());
  const size_t keep = std::min(room, chunk.size());
  text_.append(chunk.substr(0, keep));
  dropped_ += chunk.size() - keep;
}

Result<std::unique_ptr<Process>> Process::Start(Command cmd) {
  // Only a failure needs the text, so it is not built for every child.
  const auto what = [&cmd] { return absl::StrCat("proc: start ", Quote(cmd.path)); };
  if (cmd.path.empty()) return Error(absl::StrCat(what(), ": empty program path"));
  if (HoldsNul(cmd.path) || std::any_of(cmd.args.begin(), cmd.args.end(), HoldsNul) ||
      (cmd.env && std::any_of(cmd.env->begin(), cmd.env->end(), HoldsNul)) || HoldsNul(cmd.dir)) {
    return Error(absl::StrCat(what(), ": argument or environment holds a NUL byte"));
  }

  auto p = std::unique_ptr<Process>(new Process());
  p->on_stdout_ = std::move(cmd.on_stdout);
  p->on_stderr_ = std::move(cmd.on_stderr);
  p->wait_delay_ = cmd.wait_delay;
  p->own_group_ = cmd.own_group;
  p->output_at_exit_ = cmd.output_at_exit;
  p->deadline_ = cmd.deadline;

  // The child's ends of the pipes, closed here once the child has them.
  int child_in = -1, child_out = -1, child_err = -1;
  auto close_child_ends = [&] {
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
  };
  if (cmd.input == Input::kPipe) {
    int fds[2];
    if (Status st = MakePipe(fds); !st.ok()) return Wrap(st.error(), what());
    child_in = fds[0];
    p->stdin_fd_ = fds[1];
  }
  for (auto [func, parent, child] : {std::tuple{&p->on_stdout_, &p->stdout_fd_, &child_out},
                                     std::tuple{&p->on_stderr_, &p->stderr_fd_, &child_err}}) {
    if (!*func) continue;
    int fds[2];
    if (Status st = MakePipe(fds); !st.ok()) {
      close_child_ends();
      return Wrap(st.error(), what());
    }
    *parent = fds[0];
    *child = fds[1];
    // A fresh read end has no other status flag to keep.
    fcntl(*parent, F_SETFL, O_NONBLOCK);
  }

  // The child's standard streams: its pipe ends or the null device.
  ChildPlan plan;
  for (auto [child, target, null_flags] :
       {std::tuple{child_in, 0, O_RDONLY}, std::tuple{child_out, 1, O_WRONLY},
        std::tuple{child_err, 2, O_WRONLY}}) {
    plan.stdio[target] = child >= 0 ? child : NullDevice(null_flags);
    if (plan.stdio[target] < 0) {
      const int err = errno;
      close_child_ends();
      return Error(absl::StrCat(what(), ": open /dev/null: ", ErrnoText(err)));
    }
  }

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(cmd.path.data());
  for (std::string& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char* const* child_env = environ;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (std::string& e : *cmd.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  } else if (cmd.inherit == Inherit::kPlugin) {
    child_env = scrubbed_environ.Get();
  }
  plan.path = cmd.path.c_str();
  plan.argv = argv.data();
  plan.envp = child_env;
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.own_group = cmd.own_group;
  plan.files_soft = g_child_files_soft.load(std::memory_order_relaxed);

  p->start_ = absl::Now();
  // Every signal stays blocked from here until the child's exec: a handler
  // of this process must never run in the child, which shares its memory.
  uint64_t all = ~uint64_t{0}, old_mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old_mask, sizeof all);
  // Our own clone, not posix_spawn + pidfd_open: bench_legacy's StartPaths
  // (pinned, both in one run) has posix_spawn's start at 1.3-1.4 times this
  // one's, which maps a fresh stack for every child and needs a second call
  // for the pidfd.
  // CLONE_VFORK: this thread goes on once the child has exec'd or died.
  // CLONE_PIDFD gives the pidfd (close-on-exec) without another call.
  int pidfd = -1;
  const bool want_pidfd = clone_gives_pidfd.load(std::memory_order_relaxed);
  const CloneFn clone_child = LibcClone();
  pid_t pid =
      clone_child(ChildMain, ChildStackTop(),
                  CLONE_VM | CLONE_VFORK | SIGCHLD | (want_pidfd ? CLONE_PIDFD : 0), &plan, &pidfd);
  if (pid < 0 && want_pidfd && errno == EINVAL) {
    clone_gives_pidfd.store(false, std::memory_order_relaxed);
    pidfd = -1;
    pid = clone_child(ChildMain, ChildStackTop(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  const int clone_err = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof old_mask);
  close_child_ends();
  int rc = pid < 0 ? clone_err : 0;
  if (pid > 0 && plan.err != 0) {
    rc = plan.err;
    CloseFd(pidfd);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (rc != 0) {
    std::string text = absl::StrCat(what(), ": ", ErrnoText(rc));
    if (rc == ENOENT) return Error::Wrapping(std::move(text), {kErrNotExist});
    return Error(std::move(text));
  }
  p->pid_ = pid;
  // The child cannot have been reaped yet (only Wait reaps it), so the pidfd
  // surely refers to it. Without pidfds, Wait polls.
  p->pidfd_ = pidfd >= 0 ? pidfd : PidfdOpen(pid);
  return p;
}

Process::~Process() {
  bool reaped;
  {
    base::MutexLock lock(mu_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    KillGroup();
    WaitExited(pid_);
    SettleKilledGroup(pid_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(pidfd_);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void Process::KillGroup() {
  base::MutexLock lock(mu_);
  if (!reaped_ && pid_ > 0) {
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    kill_sent_ = true;
  }
}

bool Process::KillSent() {
  base::MutexLock lock(mu_);
  return kill_sent_;
}

Status Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return Error("proc: write stdin: input is not an open pipe");
  return WriteNoSigpipe(stdin_fd_, data, nullptr);
}

Status Process::WriteStdin(const Context& ctx, std::string_view data) {
  if (stdin_fd_ < 0) return Error("proc: write stdin: input is not an open pipe");
  return WriteNoSigpipe(stdin_fd_, data, &ctx);
}

Status Process::CloseStdin() {
  if (stdin_fd_ < 0) return OkStatus();
  const int rc = close(stdin_fd_);
  stdin_fd_ = -1;
  // After EINTR the descriptor is closed on Linux all the same.
  if (rc != 0 && errno != EINTR)
    return Error(absl::StrCat("proc: close stdin: ", ErrnoText(errno)));
  return OkStatus();
}

Result<Exit> Process::Wait(const Context& ctx) {
  if (waited_) return Error("proc: wait: already waited for");
  waited_ = true;

  Exit exit;
  exit.pid = pid_;
  const bool nested = std::exchange(in_wait, true);
  std::unique_ptr<char[]> own_buf;
  if (nested) own_buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  char* const buf = nested ? own_buf.get() : ThreadReadBuffer();
  bool exited = false;
  // Wakes the poll when ctx ends; without it, ctx is looked at every
  // kCancelPollInterval.
  std::shared_ptr<EndWake> wake;
  Context::AfterFuncHandle on_end;
  if (!nested && !ctx.Done()) {
    wake = ThreadEndWake();
    if (wake != nullptr) {
      on_end = ctx.AfterFunc([wake] {
        const uint64_t one = 1;
        while (write(wake->fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
    }
  }
  absl::Time drain_deadline = absl::InfiniteFuture();
  // While held, the pipes are not watched (see Command::output_at_exit);
  // they are looked into at look_at.
  bool holding = output_at_exit_;
  absl::Duration hold_for = kOutputHold;
  absl::Time look_at = start_ + hold_for;
  Status failure;

  // Reads once, or, with reads > 1, on until the pipe is empty or at its
  // end (at most that many reads, so that a writer faster than this reader
  // cannot hold off the drain deadline).
  auto read_from = [&](int& fd, const OutputFunc& func, int reads) {
    while (fd >= 0) {
      const ssize_t n = read(fd, buf, kReadChunk);
      if (n > 0) {
        func(std::string_view(buf, static_cast<size_t>(n)));
        if (--reads > 0) continue;
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(fd);  // end of output, or an error that ends it as well
    }
  };
  // Once the child has exited its pipes usually hold all there is and their
  // end: read at once, rather than poll for each read.
  auto drain_exited = [&] {
    if (stdout_fd_ >= 0) read_from(stdout_fd_, on_stdout_, kDrainReads);
    if (stderr_fd_ >= 0) read_from(stderr_fd_, on_stderr_, kDrainReads);
  };

  for (;;) {
    absl::Time now = absl::Now();
    if (!exited && pidfd_ < 0 && HasExited(pid_)) {
      exited = true;
      drain_deadline = std::min(drain_deadline, now + wait_delay_);
      drain_exited();
    }
    // A child that has exited with all its output read has finished, even
    // when the context ends or the deadline passes at the same moment.
    if (exited && stdout_fd_ < 0 && stderr_fd_ < 0) break;
    if (!exit.killed && (ctx.Done() || now >= deadline_)) {
      KillGroup();
      exit.killed = true;
      exit.timed_out = !ctx.Done() || Is(ctx.Err(), kErrDeadlineExceeded);
      drain_deadline = std::min(drain_deadline, now + wait_delay_);
    }
    if (now >= drain_deadline) {
      // Something outside the child still holds the pipes, or the killed
      // child did not die: end the group and stop reading.
      KillGroup();
      exit.output_cut = stdout_fd_ >= 0 || stderr_fd_ >= 0;
      CloseFd(stdout_fd_);
      CloseFd(stderr_fd_);
      if (!exited) WaitExited(pid_);
      break;
    }

    // Held output is read once the child has exited or was killed, or from
    // the first look that finds some waiting: a child blocked on a full pipe
    // has left it there. An empty pipe is looked into again twice as late.
    if (holding && (exited || exit.killed)) holding = false;
    if (holding && now >= look_at) {
      if (HoldsData(stdout_fd_) || HoldsData(stderr_fd_)) {
        holding = false;
      } else {
        hold_for *= 2;
        look_at = now + hold_for;
      }
    }
    absl::Duration timeout = drain_deadline - now;
    if (holding) timeout = std::min(timeout, look_at - now);
    if (!exit.killed) {
      if (wake == nullptr) timeout = std::min(timeout, kCancelPollInterval);
      if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, *deadline - now);
      timeout = std::min(timeout, deadline_ - now);
    }
    if (!exited && pidfd_ < 0) timeout = std::min(timeout, kExitPollInterval);
    // At least 1 ms: the deadline may pass a moment before the context's
    // timer marks it done, and a zero timeout would spin meanwhile.
    const int timeout_ms =
        timeout == absl::InfiniteDuration()
            ? -1
            : static_cast<int>(std::clamp<int64_t>(
                  absl::ToInt64Milliseconds(absl::Ceil(timeout, absl::Milliseconds(1))), 1,
                  std::numeric_limits<int>::max()));

    struct pollfd fds[4];
    int nfds = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (stdout_fd_ >= 0 && !holding) out_slot = nfds, fds[nfds++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0 && !holding) err_slot = nfds, fds[nfds++] = {stderr_fd_, POLLIN, 0};
    if (!exited && pidfd_ >= 0) pid_slot = nfds, fds[nfds++] = {pidfd_, POLLIN, 0};
    // Once readable it stays so: after the kill it is left out.
    if (wake != nullptr && !exit.killed) fds[nfds++] = {wake->fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(nfds), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      failure = Error(absl::StrCat("proc: wait: poll: ", ErrnoText(errno)));
      KillGroup();
      CloseFd(stdout_fd_);
      CloseFd(stderr_fd_);
      WaitExited(pid_);
      break;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_from(stdout_fd_, on_stdout_, 1);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_from(stderr_fd_, on_stderr_, 1);
    // A process's pidfd is readable once it has exited (or was reaped):
    // no waitid is needed to tell.
    if (pid_slot >= 0 && fds[pid_slot].revents != 0 &&
        ((fds[pid_slot].revents & POLLIN) != 0 || HasExited(pid_))) {
      exited = true;
      drain_deadline = std::min(drain_deadline, absl::Now() + wait_delay_);
      drain_exited();
    }
  }

  // A callback that can no longer be stopped has written to the eventfd or
  // will: it keeps that one, and the thread's next wait makes another.
  if (wake != nullptr && !on_end.Stop() && ctx.Done() && end_wake == wake) end_wake = nullptr;
  wake = nullptr;
  in_wait = nested;

  // The child has exited here and is not reaped yet (see SettleKilledGroup).
  if (KillSent()) exit.kill_unsettled = !SettleKilledGroup(pid_);

  int status = 0;
  pid_t got;
  {
    base::MutexLock lock(mu_);
    do {
      got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
  }
  CloseFd(pidfd_);
  exit.wall = absl::Now() - start_;
  if (!failure.ok()) return failure.error();
  if (got < 0) return Error(absl::StrCat("proc: wait: ", ErrnoText(errno)));
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

Result<Exit> Run(const Context& ctx, Command cmd) {
  if (ctx.Done()) return Wrap(ctx.Err().error(), absl::StrCat("proc: start ", Quote(cmd.path)));
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Start(std::move(cmd)));
  p->CloseStdin().IgnoreError();
  return p->Wait(ctx);
}

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    for (absl::string_view dir :
         absl::StrSplit(absl::string_view(search_path.data(), search_path.size()), ':')) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate(dir);
      candidate.append("/").append(name);
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
  }
  return Error(absl::StrCat("proc: look up ", Quote(name), ": executable file not found"));
}

}  // namespace orvel::base::proc
