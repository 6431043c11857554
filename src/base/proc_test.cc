#include "base/proc.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace proc = orvel::base::proc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A command running a shell script (tests only: production code never
// builds a shell line).
proc::Command Sh(std::string script, std::vector<std::string> params = {}) {
  proc::Command cmd{.path = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  for (std::string& p : params) cmd.args.push_back(std::move(p));
  return cmd;
}

struct Captured {
  proc::OutputBuffer out{1 << 20};
  proc::OutputBuffer err{1 << 20};
  proc::Command Wire(proc::Command cmd) {
    cmd.on_stdout = out.Writer();
    cmd.on_stderr = err.Writer();
    return cmd;
  }
};

// The process starts with a low soft limit (as a login shell's 1024 is
// below its hard one); the raise takes it to the hard limit, a second call
// finds nothing to raise and lowers nothing, and children get the soft
// limit the process had, both times.
TEST(RaiseOpenFilesLimit, RaisesSoftToHardOnceAndChildrenKeepTheOldLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  constexpr rlim_t kLow = 200;
  if (original.rlim_max <= kLow) GTEST_SKIP() << "hard limit " << original.rlim_max;
  rlimit low = original;
  low.rlim_cur = kLow;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  ORVEL_ASSERT_OK_AND_ASSIGN(proc::OpenFilesLimit first, proc::RaiseOpenFilesLimit());
  EXPECT_EQ(first.before, kLow);
  EXPECT_EQ(first.soft, original.rlim_max);
  EXPECT_EQ(first.hard, original.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(now.rlim_max, original.rlim_max);

  ORVEL_ASSERT_OK_AND_ASSIGN(proc::OpenFilesLimit again, proc::RaiseOpenFilesLimit());
  EXPECT_EQ(again.before, original.rlim_max);
  EXPECT_EQ(again.soft, original.rlim_max);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);

  for (const char* script : {"ulimit -Sn", "ulimit -Hn"}) {
    SCOPED_TRACE(script);
    Captured c;
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), c.Wire(Sh(script))));
    EXPECT_EQ(exit.exit_code, 0);
    const rlim_t want = std::string_view(script) == "ulimit -Sn" ? kLow : original.rlim_max;
    EXPECT_EQ(c.out.text(), absl::StrCat(want, "\n"));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST(Run, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 1", 1, 0},
      {"exit 2", 2, 0},
      {"exit 3", 3, 0},
      {"exit 4", 4, 0},
      {"exit 127", 127, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -USR1 $$", -1, SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), Sh(c.script)));
    EXPECT_EQ(exit.exit_code, c.exit_code);
    EXPECT_EQ(exit.signal, c.signal);
    EXPECT_FALSE(exit.killed);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(exit.output_cut);
    EXPECT_GT(exit.pid, 0);
  }
}

TEST(Run, ArgumentsEnvironmentAndFolderAreTheGivenOnes) {
  orvel::testutil::TempDir dir;
  Captured c;
  proc::Command cmd =
      c.Wire(Sh("printf '%s|' \"$@\"; printf '%s|' \"$FOO\" \"$HOME\"; pwd; echo to-stderr >&2",
                {"a b", "$HOME", "*", ";rm -rf x", ""}));
  cmd.env = std::vector<std::string>{"FOO=bar baz"};
  cmd.dir = dir.path();
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), std::move(cmd)));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(c.out.text(), absl::StrCat("a b|$HOME|*|;rm -rf x||bar baz||",
                                       std::filesystem::canonical(dir.path()).string(), "\n"));
  EXPECT_EQ(c.err.text(), "to-stderr\n");
}

TEST(Run, InheritsEnvironmentWhenNoneIsGiven) {
  setenv("ORVEL_PROC_TEST", "inherited", 1);
  Captured c;
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit,
                             proc::Run(base::Context(), c.Wire(Sh("echo $ORVEL_PROC_TEST"))));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(c.out.text(), "inherited\n");
}

// The plugin list is kept between children: each change of this
// process's environment must still reach the next child, and only the
// allowlist ever does.
TEST(Run, PluginEnvironmentFollowsEveryChange) {
  struct Step {
    const char* set;  // "NAME=value" to set, or "NAME" to unset
    const char* seen;
  };
  const Step steps[] = {
      {"TZ=UTC", "UTC||"},
      {"TZ=Europe/Paris", "Europe/Paris||"},
      {"PROC_TEST_SECRET=hidden", "Europe/Paris||"},
      {"ORVEL_PROC_TEST_SECRET=hidden", "Europe/Paris||"},
      {"TZ", "||"},
      {"LC_PROC_TEST=three", "|three|"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set);
    const std::string_view set = step.set;
    const size_t eq = set.find('=');
    if (eq == std::string_view::npos) {
      unsetenv(step.set);
    } else {
      setenv(std::string(set.substr(0, eq)).c_str(), std::string(set.substr(eq + 1)).c_str(), 1);
    }
    Captured c;
    proc::Command cmd =
        c.Wire(Sh("printf '%s|%s|%s%s' \"$TZ\" \"$LC_PROC_TEST\" \"$PROC_TEST_SECRET\" "
                  "\"$ORVEL_PROC_TEST_SECRET\""));
    cmd.inherit = proc::Inherit::kPlugin;
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), std::move(cmd)));
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_EQ(c.out.text(), step.seen);
  }
  unsetenv("LC_PROC_TEST");
  unsetenv("PROC_TEST_SECRET");
  unsetenv("ORVEL_PROC_TEST_SECRET");
}

TEST(PluginEnvironment, KeepsTheAllowlistAndPutsExtrasOverIt) {
  setenv("LC_PROC_TEST", "x", 1);
  setenv("PROC_TEST_SECRET", "hidden", 1);
  const std::string extra[] = {"LC_PROC_TEST=y", "NAGIOS_HOSTNAME=web1", "NAGIOS_HOSTNAME=web2"};
  const std::vector<std::string> env = proc::PluginEnvironment(extra);
  unsetenv("LC_PROC_TEST");
  unsetenv("PROC_TEST_SECRET");
  std::vector<std::string> names;
  for (const std::string& e : env) {
    const std::string name = e.substr(0, e.find('='));
    EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "TZ" || name.starts_with("LC_") ||
                name == "NAGIOS_HOSTNAME")
        << e;
    names.push_back(name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(env, testing::Contains("LC_PROC_TEST=y"));
  EXPECT_THAT(env, testing::Contains("NAGIOS_HOSTNAME=web2"));
  EXPECT_THAT(env, testing::Contains(testing::StartsWith("PATH=")));
}

TEST(Run, UnwiredStreamsAreTheNullDevice) {
  // Reading stdin gives end of file at once; writes to stdout succeed.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      proc::Exit exit,
      proc::Run(base::Context(), Sh("read line && exit 9; echo out && echo err >&2 || exit 8")));
  EXPECT_EQ(exit.exit_code, 0);
}

// The context's deadline and the command's own one end the run the same way.
TEST(Run, TimeoutKillsTheWholeGroup) {
  for (bool own_deadline : {false, true}) {
    SCOPED_TRACE(own_deadline ? "the command's deadline" : "the context's deadline");
    Captured c;
    // The grandchild holds the output pipe as well, as a forked helper would.
    proc::Command cmd = c.Wire(Sh("sleep 60 & echo $!; sleep 60"));
    // Time enough for a shell on a busy machine to start its child and say so.
    constexpr absl::Duration kTimeout = absl::Seconds(2);
    const absl::Time deadline = absl::Now() + kTimeout;
    auto [ctx, cancel] = own_deadline ? base::WithCancel(base::Context())
                                      : base::WithTimeout(base::Context(), kTimeout);
    if (own_deadline) cmd.deadline = deadline;
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(ctx, std::move(cmd)));
    // The command's own deadline leaves the context alone.
    EXPECT_EQ(ctx.Done(), !own_deadline);
    cancel();
    EXPECT_TRUE(exit.killed);
    EXPECT_TRUE(exit.timed_out);
    EXPECT_EQ(exit.exit_code, -1);
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_FALSE(exit.output_cut);
    EXPECT_FALSE(exit.kill_unsettled);
    // Not killed early, however long a loaded (or sanitized) start took
    // after the deadline was set; the wall time is the child's life alone.
    const absl::Time ended = absl::Now();
    EXPECT_GE(ended, deadline);
    EXPECT_LE(exit.wall, ended - (deadline - kTimeout));
    EXPECT_LT(exit.wall, absl::Seconds(30));
    pid_t grandchild = 0;
    ASSERT_TRUE(absl::SimpleAtoi(absl::StripTrailingAsciiWhitespace(c.out.text()), &grandchild))
        << c.out.text();
    EXPECT_THAT(orvel::testutil::LiveGroupMembers(exit.pid), IsEmpty());
  }
}

TEST(Run, CancellationKillsButIsNoTimeout) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    absl::SleepFor(absl::Milliseconds(100));
    cancel();
  });
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(ctx, Sh("sleep 60")));
  EXPECT_TRUE(exit.killed);
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.signal, SIGKILL);
}

// CPU time of the calling thread.
absl::Duration ThreadCPU() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return absl::DurationFromTimeval(ru.ru_utime) + absl::DurationFromTimeval(ru.ru_stime);
}

// A wait sleeps until its child or its context does something. A context
// that ended during an earlier wait on the same thread neither cuts the
// next run short nor keeps its wait busy (a wait that spun would use
// about the child's whole second of CPU).
TEST(Run, WaitAfterACancelledOneOnTheSameThreadSleepsWhole) {
  for (bool cancelled_first : {true, false}) {
    SCOPED_TRACE(cancelled_first);
    {
      auto [ctx, cancel] = base::WithCancel(base::Context());
      std::jthread canceller([cancel = cancel, cancelled_first] {
        if (cancelled_first) {
          absl::SleepFor(absl::Milliseconds(100));
          cancel();
        }
      });
      ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit first,
                                 proc::Run(ctx, Sh(cancelled_first ? "sleep 60" : "true")));
      EXPECT_EQ(first.killed, cancelled_first);
    }
    Captured c;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(60));
    const absl::Duration cpu_before = ThreadCPU();
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(ctx, c.Wire(Sh("sleep 1; echo done"))));
    const absl::Duration cpu = ThreadCPU() - cpu_before;
    cancel();
    EXPECT_FALSE(exit.killed);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_EQ(c.out.text(), "done\n");
    EXPECT_LT(cpu, absl::Milliseconds(250));
  }
}

// An output function may run a child of its own on the waiting thread; the
// chunk it was given stays intact meanwhile.
TEST(Run, OutputFunctionMayRunAChildItself) {
  std::string outer, inner;
  proc::Command cmd = Sh("echo outer");
  cmd.on_stdout = [&](std::string_view chunk) {
    if (inner.empty()) {
      proc::OutputBuffer got(1 << 10);
      proc::Command nested = Sh("echo inner");
      nested.on_stdout = got.Writer();
      auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(60));
      ASSERT_TRUE(proc::Run(ctx, std::move(nested)).ok());
      inner = got.text();
    }
    outer.append(chunk);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(60));
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(ctx, std::move(cmd)));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(outer, "outer\n");
  EXPECT_EQ(inner, "inner\n");
}

TEST(Run, EndedContextStartsNothing) {
  orvel::testutil::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto exit = proc::Run(ctx, Sh("touch \"$1\"", {dir.Join("ran")}));
  ASSERT_FALSE(exit.ok());
  EXPECT_TRUE(base::Is(exit.error(), base::kErrCanceled));
  EXPECT_EQ(exit.error().Text(), "proc: start \"/bin/sh\": context canceled");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
}

// A server ignores SIGPIPE and blocks the signals it waits for; a plugin
// must still get the defaults (a pipeline's writer dies of SIGPIPE).
TEST(Run, ChildGetsDefaultSignalsWhateverThisProcessSet) {
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  Captured c;
  auto exit = proc::Run(
      base::Context(),
      c.Wire({.path = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}}));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  std::vector<std::string> lines = absl::StrSplit(c.out.text(), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 2u) << c.out.text();
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const uint64_t mask = std::strtoull(line.substr(line.find('\t') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(mask, 0u);
  }
}

TEST(Run, GrandchildHoldingPipesIsKilledAfterWaitDelay) {
  Captured c;
  proc::Command cmd = c.Wire(Sh("sleep 60 & echo started"));
  cmd.wait_delay = absl::Milliseconds(200);
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), std::move(cmd)));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_FALSE(exit.killed);
  EXPECT_TRUE(exit.output_cut);
  EXPECT_FALSE(exit.kill_unsettled);
  EXPECT_EQ(c.out.text(), "started\n");
  EXPECT_THAT(orvel::testutil::LiveGroupMembers(exit.pid), IsEmpty());
}

TEST(Run, OutputBeyondTheBoundIsReadAndDropped) {
  proc::OutputBuffer out(1000);
  uint64_t err_bytes = 0;
  proc::Command cmd = Sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; exit 2");
  cmd.on_stdout = out.Writer();
  cmd.on_stderr = [&](std::string_view chunk) { err_bytes += chunk.size(); };
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(base::Context(), std::move(cmd)));
  // Had the pipe not been drained, the child would have blocked on it.
  EXPECT_EQ(exit.exit_code, 2);
  EXPECT_EQ(out.text(), std::string(1000, '\0'));
  EXPECT_EQ(out.dropped(), 999000u);
  EXPECT_EQ(err_bytes, 300000u);
}

// Output left in the pipes until the child exits must still all arrive,
// however the child ends and whatever else holds the pipes.
TEST(Run, OutputAtExitArrivesWholeHoweverTheChildEnds) {
  struct Case {
    std::string name;
    std::string script;  // $1: a file to create once the output is written
    bool cancel_when_written;
    int exit_code;
    std::string out;
    size_t out_bytes;  // checked instead of out when not 0
    std::string err;
    bool output_cut;
  };
  const std::vector<Case> cases = {
      {"exits at once", "printf out; printf err >&2; exit 3", false, 3, "out", 0, "err", false},
      // Had the pipe never been read before the exit, the child would have
      // blocked on it until the time-out.
      {"writes more than a pipe holds", "head -c 1000000 /dev/zero; echo done >&2", false, 0, "",
       1000000, "done\n", false},
      // The first look finds the pipe empty, a later one full.
      {"is quiet at first, then writes more than a pipe holds",
       "sleep 1; head -c 1000000 /dev/zero", false, 0, "", 1000000, "", false},
      {"is killed while its output is held", "echo early; echo late >&2; : > \"$1\"; sleep 60",
       true, -1, "early\n", 0, "late\n", false},
      {"leaves a grandchild holding the pipes", "sleep 60 & echo started", false, 0, "started\n", 0,
       "", true},
      // Its output ends long before it does: the end is no exit.
      {"closes its output and runs on", "printf out; exec >&- 2>&-; sleep 1; exit 4", false, 4,
       "out", 0, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    orvel::testutil::TempDir tmp;
    const std::string marker = tmp.Join("written");
    Captured c;
    proc::Command cmd = c.Wire(Sh(tc.script, {marker}));
    cmd.output_at_exit = true;
    cmd.wait_delay = absl::Milliseconds(200);
    // Bounded, so that a child blocked on a pipe nobody reads fails the case.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(30));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto child, proc::Process::Start(std::move(cmd)));
    base::Result<proc::Exit> waited = base::Error("not waited");
    std::thread wait([&, ctx = ctx] { waited = child->Wait(ctx); });
    if (tc.cancel_when_written) {
      // Usually well within kOutputHold, so that the output is still held.
      EXPECT_TRUE(orvel::testutil::Eventually([&] { return std::filesystem::exists(marker); }));
      cancel();
    }
    wait.join();
    cancel();
    ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, std::move(waited));
    EXPECT_EQ(exit.exit_code, tc.exit_code);
    EXPECT_EQ(exit.killed, tc.cancel_when_written);
    EXPECT_EQ(exit.output_cut, tc.output_cut);
    if (tc.out_bytes != 0) {
      EXPECT_EQ(c.out.text().size(), tc.out_bytes);
    } else {
      EXPECT_EQ(c.out.text(), tc.out);
    }
    EXPECT_EQ(c.err.text(), tc.err);
    EXPECT_THAT(orvel::testutil::LiveGroupMembers(exit.pid), IsEmpty());
  }
}

TEST(OutputBuffer, KeepsTheFirstBytesOnly) {
  proc::OutputBuffer b(5);
  b.Write("abc");
  b.Write("defg");
  b.Write("h");
  EXPECT_EQ(b.text(), "abcde");
  EXPECT_EQ(b.dropped(), 3u);
  proc::OutputBuffer none(0);
  none.Write("x");
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.dropped(), 1u);
}

TEST(Start, Errors) {
  orvel::testutil::TempDir dir;
  const std::string plain = dir.Join("not-executable");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(plain, "#!/bin/sh\nexit 0\n", 0644));
  struct Case {
    proc::Command cmd;
    std::string text;
  };
  const Case cases[] = {
      {{.path = "/nonexistent/plugin"},
       "proc: start \"/nonexistent/plugin\": no such file or directory"},
      {{.path = plain}, absl::StrCat("proc: start \"", plain, "\": permission denied")},
      {{.path = "/bin/sh", .dir = dir.Join("missing")},
       "proc: start \"/bin/sh\": no such file or directory"},
      {{.path = "/bin/sh", .args = {std::string("a\0b", 3)}},
       "proc: start \"/bin/sh\": argument or environment holds a NUL byte"},
      {{.path = ""}, "proc: start \"\": empty program path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = proc::Process::Start(c.cmd);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.text);
  }
  EXPECT_TRUE(
      base::Is(proc::Process::Start({.path = "/nonexistent/plugin"}).error(), base::kErrNotExist));
}

TEST(Process, StdinPipeFeedsTheChildWhileItsOutputIsRead) {
  Captured c;
  proc::Command cmd = c.Wire({.path = "/bin/cat", .input = proc::Input::kPipe});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto p, proc::Process::Start(std::move(cmd)));
  base::Result<proc::Exit> exit = base::Error("not waited");
  std::jthread waiter([&] { exit = p->Wait(base::Context()); });
  // Far more than both pipes hold: cat blocks unless its output is read
  // while we write.
  std::string data;
  for (int i = 0; data.size() < 600000; ++i) absl::StrAppend(&data, "line ", i, "\n");
  ORVEL_EXPECT_OK(p->WriteStdin(data.substr(0, 1000)));
  ORVEL_EXPECT_OK(p->WriteStdin(data.substr(1000)));
  ORVEL_EXPECT_OK(p->CloseStdin());
  ORVEL_EXPECT_OK(p->CloseStdin());
  waiter.join();
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(c.out.text(), data);
}

TEST(Process, WriteToAChildThatStoppedReadingFailsWithoutSignal) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto p, proc::Process::Start({.path = "/bin/true", .input = proc::Input::kPipe}));
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, p->Wait(base::Context()));
  EXPECT_EQ(exit.exit_code, 0);
  base::Status st = p->WriteStdin("anyone there?\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "proc: write stdin: broken pipe");
  ORVEL_EXPECT_OK(p->CloseStdin());
  EXPECT_EQ(p->WriteStdin("x").error().Text(), "proc: write stdin: input is not an open pipe");
  EXPECT_EQ(p->Wait(base::Context()).error().Text(), "proc: wait: already waited for");
}

TEST(Run, WithoutAGroupOfItsOwnOnlyTheChildIsKilled) {
  Captured c;
  // The grandchild survives the kill and holds the output pipe; the test
  // kills it at the end.
  proc::Command cmd = c.Wire(Sh("sleep 60 & echo $!; sleep 60"));
  cmd.own_group = false;
  cmd.wait_delay = absl::Milliseconds(100);
  // Killed once the shell has started the grandchild and said so, which on
  // a loaded machine may take seconds.
  base::Chan<int> said(1);
  cmd.on_stdout = [&](std::string_view chunk) {
    c.out.Write(chunk);
    if (chunk.find('\n') != std::string_view::npos) said.TrySend(1);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread killer([&, cancel = cancel] {
    auto [bound, done] = base::WithTimeout(base::Context(), absl::Seconds(60));
    EXPECT_TRUE(said.Recv(bound).ok()) << "the shell printed nothing";
    done();
    cancel();
  });
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit exit, proc::Run(ctx, std::move(cmd)));
  killer.join();
  EXPECT_TRUE(exit.killed);
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_TRUE(exit.output_cut);
  pid_t grandchild = 0;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripTrailingAsciiWhitespace(c.out.text()), &grandchild))
      << c.out.text();
  // It was in this process's group, and still runs.
  EXPECT_EQ(getpgid(grandchild), getpgrp());
  EXPECT_EQ(kill(grandchild, 0), 0);
  kill(grandchild, SIGKILL);
}

TEST(Process, WriteWithAContextEndsWhenTheContextDoes) {
  // A child that never reads: the pipe fills and the write waits.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto p,
      proc::Process::Start({.path = "/bin/sleep", .args = {"60"}, .input = proc::Input::kPipe}));
  // Taken before the deadline is set: a thread preempted between the two
  // would otherwise see the write end "early".
  const absl::Time start = absl::Now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(200));
  base::Status st = p->WriteStdin(ctx, std::string(4 << 20, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().Text();
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(190));
  // A write that fits goes through at once, and a closed pipe still reads as such.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto q, proc::Process::Start({.path = "/bin/cat", .input = proc::Input::kPipe}));
  ORVEL_EXPECT_OK(q->WriteStdin(base::Context(), "hello\n"));
  ORVEL_EXPECT_OK(q->CloseStdin());
  EXPECT_EQ(q->WriteStdin(base::Context(), "x").error().Text(),
            "proc: write stdin: input is not an open pipe");
  ORVEL_EXPECT_OK(q->Wait(base::Context()).status());
  auto [done, stop] = base::WithCancel(base::Context());
  stop();
  ORVEL_EXPECT_OK(p->Wait(done).status());
}

TEST(Process, DestructorKillsAChildNeverWaitedFor) {
  orvel::testutil::TempDir dir;
  const std::string pid_file = dir.Join("grandchild");
  pid_t pgid;
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto p,
        proc::Process::Start(
            Sh("sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 60", {pid_file})));
    pgid = p->pid();
    ASSERT_TRUE(orvel::testutil::Eventually([&] { return std::filesystem::exists(pid_file); }));
    ASSERT_THAT(orvel::testutil::LiveGroupMembers(pgid), testing::SizeIs(testing::Ge(2u)));
  }
  EXPECT_THAT(orvel::testutil::LiveGroupMembers(pgid), IsEmpty());
  EXPECT_NE(kill(pgid, 0), 0);
}

// Descriptors that other code opened without close-on-exec must not reach
// the child: a leaked pipe end would hold another child's output open.
TEST(Process, ChildGetsOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  Captured c;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto p, proc::Process::Start(
                  c.Wire({.path = "/bin/sleep", .args = {"60"}, .input = proc::Input::kPipe})));
  // The dynamic loader of the child holds its libraries open for a moment
  // after exec; a leaked descriptor stays.
  std::vector<std::string> fds;
  const absl::Time give_up = absl::Now() + absl::Seconds(5);
  do {
    fds.clear();
    for (const auto& e :
         std::filesystem::directory_iterator(absl::StrCat("/proc/", p->pid(), "/fd"))) {
      fds.push_back(e.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    absl::SleepFor(absl::Milliseconds(10));
  } while (absl::Now() < give_up);
  EXPECT_THAT(fds, ElementsAre("0", "1", "2"));
  close(leaky[0]);
  close(leaky[1]);
}

TEST(Run, ManyAtOnceFromManyThreads) {
  constexpr int kThreads = 8, kRuns = 5;
  std::vector<std::string> outputs(kThreads);
  std::vector<int> exit_codes(kThreads, -2);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          proc::OutputBuffer out(100);
          proc::Command cmd =
              Sh("echo \"$1\"; exit \"$2\"", {absl::StrCat(t, "-", i), absl::StrCat(t)});
          cmd.on_stdout = out.Writer();
          auto exit = proc::Run(base::Context(), std::move(cmd));
          outputs[t].append(out.text());
          exit_codes[t] = exit.ok() ? exit->exit_code : -3;
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    std::string want;
    for (int i = 0; i < kRuns; ++i) absl::StrAppend(&want, t, "-", i, "\n");
    EXPECT_EQ(outputs[t], want);
    EXPECT_EQ(exit_codes[t], t);
  }
}

TEST(LookPath, SearchesAbsoluteFoldersForExecutables) {
  orvel::testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("a"));
  std::filesystem::create_directories(dir.Join("b"));
  std::filesystem::create_directories(dir.Join("c/tool"));
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("a/tool"), "", 0644));
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("b/tool"), "", 0755));
  const std::string search =
      absl::StrCat("relative::", dir.Join("c"), ":", dir.Join("a"), ":", dir.Join("b"));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string found, proc::LookPath("tool", search));
  EXPECT_EQ(found, dir.Join("b/tool"));
  ORVEL_ASSERT_OK_AND_ASSIGN(found, proc::LookPath("./x/tool", ""));
  EXPECT_EQ(found, "./x/tool");
  EXPECT_EQ(proc::LookPath("tool", dir.Join("a")).error().Text(),
            "proc: look up \"tool\": executable file not found");
  EXPECT_FALSE(proc::LookPath("", "/bin").ok());
}

}  // namespace
