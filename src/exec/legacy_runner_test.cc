/*
 * Runs real child processes through the runner and checks both the result it returns and the exit
 * reports it hands to its diagnostics. The usual test builds a Harness, which makes a fresh runner
 * per call on a clock that stands still, then compares the result and reads the recorded reports
 * once the run has returned. Some helper scripts write their process ids to a file or FIFO, so a
 * test can look for group members that are still alive. The last tests check the debug-log
 * diagnostics directly and, where they are installed, the system's monitoring plugins.
 */
#include "exec/legacy_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"
#include "base/time.h"
#include "clock/fake.h"
#include "exec/perfdata.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace log = orvel::base::log;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Under the fake clock a result's executed_at must equal this value exactly. The log test uses the
// same number of seconds for its own fixed time.
const base::Time kStart = base::Time::FromUnixSeconds(1772366400);
const state::ObjectID kID = state::NewServiceID("web1", "plugin");

std::string Testdata(std::string_view name) {
  return absl::StrCat(orvel::testutil::TestData(), "/", base::ToAbsl(name));
}

// Records every report; Enabled as the test sets it.
class RecordingDiagnostics : public exec::Diagnostics {
 public:
  explicit RecordingDiagnostics(bool enabled) : enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  void PluginExited(const base::Context&, const exec::PluginExit& exit) override {
    // One recorder may serve runs on several threads at once, as in the concurrency test, so both
    // the append and the read take the mutex.
    orvel::base::MutexLock lock(mu_);
    reports_.push_back(exit);
  }
  std::vector<exec::PluginExit> Reports() const {
    orvel::base::MutexLock lock(mu_);
    // The copy is made while the lock is held, so reports that arrive later do not change what the
    // caller got.
    return reports_;
  }

 private:
  const bool enabled_;
  mutable orvel::base::Mutex mu_;
  std::vector<exec::PluginExit> reports_ ABSL_GUARDED_BY(mu_);
};

// Runs a plugin on a clock that stands still, so a result's time stamps
// are exact.
struct Harness {
  // The flag only decides what Enabled() answers. Exit reports are recorded either way, because
  // PluginExited does not look at it.
  explicit Harness(bool diagnostics_enabled = false)
      : clk(std::make_shared<clock::Fake>(kStart)),
        diag(std::make_shared<RecordingDiagnostics>(diagnostics_enabled)) {}

  state::CheckResult Run(std::string path, std::vector<std::string> args,
                         absl::Duration timeout = absl::Seconds(20),
                         const base::Context& ctx = base::Context()) {
    // Each call gets its own runner, but the recorder is shared, so after two calls on one Harness
    // Reports() holds the reports of both runs.
    auto runner = exec::NewLegacyRunner(clk, timeout, std::move(path), std::move(args), diag);
    return runner->Run(ctx, kID);
  }
  // plugin.sh: exits with code after writing each format through printf.
  state::CheckResult Plugin(int code, std::vector<std::string> formats = {}) {
    // The exit code must be the script's first argument: Plugin(1, {"a\n"}) passes "1" and then
    // "a\n".
    formats.insert(formats.begin(), absl::StrCat(code));
    return Run(Testdata("plugin.sh"), std::move(formats));
  }

  std::shared_ptr<clock::Fake> clk;
  std::shared_ptr<RecordingDiagnostics> diag;
};

// The pids a sleeper wrote: its own (the group's id) and its child's.
std::pair<pid_t, pid_t> ReadPids(const std::string& path) {
  std::ifstream in(path);
  // Zero marks a pid that was not read. If the file cannot be opened the extractions leave these
  // values alone, and the callers' ASSERT_GT checks against 0 then fail before a group is looked
  // up.
  pid_t own = 0, child = 0;
  in >> own >> child;
  return {own, child};
}

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the environment. nullopt records that the variable was not set at all, which
    // differs from an empty value.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Undoing in reverse order matters when a name was changed twice. With Set("PATH", ...)
    // followed by Unset("PATH"), the second entry holds the test's value and the first the
    // original one, so the original is written last and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LegacyRunner, ExitCodesAndOutputGiveTheResult) {
  struct Case {
    int code;
    std::vector<std::string> formats;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // The rows cover three rules. Exit codes 0 to 3 map to the four statuses and the other codes
  // tried here give kUnknown; text after "|" on several lines is joined with a blank, as in "a=1
  // b=2"; a generated line replaces the output only when no text is left, so code 4 with "odd
  // code" keeps its text while a silent code 5 names the code.
  const Case cases[] = {
      {0, {"OK - all good | load=0.5;1;2\n"}, state::Status::kOk, "OK - all good", "load=0.5;1;2"},
      {1,
       {"WARN one | a=1\n", "detail two | b=2\n", "\n"},
       state::Status::kWarning,
       "WARN one\ndetail two",
       "a=1 b=2"},
      {2, {"CRITICAL - down\r\n", "| x=1\r\n"}, state::Status::kCritical, "CRITICAL - down", "x=1"},
      {3, {"UNKNOWN - what?\n"}, state::Status::kUnknown, "UNKNOWN - what?", ""},
      {4, {"odd code\n"}, state::Status::kUnknown, "odd code", ""},
      {0, {}, state::Status::kOk, "PLUGIN OK - no output on stdout", ""},
      {1, {}, state::Status::kWarning, "PLUGIN WARNING - no output on stdout", ""},
      {2, {}, state::Status::kCritical, "PLUGIN CRITICAL - no output on stdout", ""},
      {3, {}, state::Status::kUnknown, "PLUGIN UNKNOWN - no output on stdout", ""},
      {126, {}, state::Status::kUnknown, "PLUGIN UNKNOWN - exit code 126 (not executable)", ""},
      {127, {}, state::Status::kUnknown, "PLUGIN UNKNOWN - exit code 127 (not found)", ""},
      {5, {}, state::Status::kUnknown, "PLUGIN UNKNOWN - exit code 5", ""},
      // Performance data alone is no text.
      {0, {"| only=1\n", "  \n"}, state::Status::kOk, "PLUGIN OK - no output on stdout", "only=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.code, " ", c.output));
    Harness h;
    const state::CheckResult r = h.Plugin(c.code, c.formats);
    // The whole result is compared, so an unexpected change in a field fails too. Latency is
    // exactly zero because the fake clock does not move during the run.
    EXPECT_EQ(r, (state::CheckResult{kID, c.status, c.output, c.perfdata, kStart,
                                     absl::ZeroDuration(), false}));
    const std::vector<exec::PluginExit> reports = h.diag->Reports();
    // A run that ends with code 0 is not reported. Any other row must give exactly one report,
    // with the raw exit code and not the status it was mapped to.
    if (c.code == 0) {
      EXPECT_THAT(reports, IsEmpty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].object_id, kID);
    EXPECT_EQ(reports[0].path, Testdata("plugin.sh"));
    EXPECT_EQ(reports[0].exit_code, c.code);
    EXPECT_EQ(reports[0].signal, "");
    EXPECT_FALSE(reports[0].timed_out);
  }
}

TEST(LegacyRunner, PluginKilledBySignalIsUnknown) {
  struct Case {
    std::string signal;
    std::string line;
    std::string output;
    std::string name;
  };
  // Without output the signal's name makes up the text. With partial output, "half done | p=1" is
  // still split as usual and its text is kept, while the status stays kUnknown.
  const Case cases[] = {
      {"KILL", "", "PLUGIN UNKNOWN - killed by signal: killed", "killed"},
      {"SEGV", "", "PLUGIN UNKNOWN - killed by signal: segmentation fault", "segmentation fault"},
      {"TERM", "half done | p=1", "half done", "terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Harness h;
    std::vector<std::string> args = {c.signal};
    if (!c.line.empty()) args.push_back(c.line);
    const state::CheckResult r = h.Run(Testdata("killed_by.sh"), args);
    EXPECT_EQ(r.status, state::Status::kUnknown);
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.timed_out);
    const std::vector<exec::PluginExit> reports = h.diag->Reports();
    ASSERT_EQ(reports.size(), 1u);
    // A process ended by a signal has no exit code, so the report carries -1 and the signal field
    // tells this case from a time-out, where that field is empty.
    EXPECT_EQ(reports[0].exit_code, -1);
    EXPECT_EQ(reports[0].signal, c.name);
    EXPECT_FALSE(reports[0].timed_out);
  }
}

TEST(LegacyRunner, OutputIsBoundedAsItArrives) {
  {
    SCOPED_TRACE("a first line of 40000 bytes without a line feed");
    Harness h;
    const state::CheckResult r = h.Plugin(0, {std::string(40000, 'x')});
    // A single line of 40000 bytes is cut to its first 32768, and the run still counts as OK.
    EXPECT_EQ(r.output, std::string(32768, 'x'));
  }
  {
    SCOPED_TRACE("a first line and 200 more, one write each");
    const std::string line = std::string(100, 'x') + "\n";
    Harness h;
    const state::CheckResult r = h.Plugin(0, std::vector<std::string>(201, line));
    std::string want = line;
    // Each line is 101 bytes with its line feed. Of the 201 written, the first and 81 more are
    // expected, 82 * 101 = 8282 bytes, and dropping the last line feed leaves 8281. The cut falls
    // between lines, so no partial line shows up.
    for (int i = 1; i < 82; ++i) want += line;
    want.pop_back();
    EXPECT_EQ(r.output, want);
  }
}

TEST(LegacyRunner, ControlBytesAndInvalidUTF8AreCleaned) {
  Harness h;
  // printf formats: \033 starts a colour sequence, \000 is NUL, \377 and
  // \376 are not UTF-8.
  const state::CheckResult r =
      h.Plugin(0, {"\\033[31mRED\\033[0m o\\rk\\000 | lo\\033ad=1\\r;2\r\n",
                   "caf\\303\\251 \\377\\376 end | t=\\377s\n"});
  // Only the escape byte of a colour sequence goes, so its printable rest "[31m" stays. Carriage
  // return and NUL vanish, the valid two-byte character is kept, and the two invalid bytes in a
  // row become one replacement character.
  EXPECT_EQ(r.output, "[31mRED[0m ok\ncaf\xC3\xA9 \xEF\xBF\xBD end");
  // Performance data gets the same cleaning: the escape inside "load" and the carriage return
  // after "1" are removed, and the invalid byte before "s" is replaced.
  EXPECT_EQ(r.perfdata, "load=1;2 t=\xEF\xBF\xBDs");
}

// The runner's own time-out and an earlier deadline of the caller's
// context both end the run as timed out and kill the whole group.
TEST(LegacyRunner, TimeOutKillsThePluginAndItsChildren) {
  struct Case {
    std::string name;
    absl::Duration timeout;                        // the runner's
    std::optional<absl::Duration> caller_timeout;  // on the context passed in
  };
  const std::vector<Case> cases = {
      {"the runner's time-out", absl::Seconds(1), std::nullopt},
      {"the caller's deadline", absl::Seconds(30), absl::Seconds(1)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir dir;
    const std::string pids = dir.Join("pids");
    // Both branches yield a context and a cancel function of the same types, so the rest of the
    // loop needs no case distinction. Without a caller time-out the context ends only when cancel
    // is called, after the run.
    auto [ctx, cancel] = tc.caller_timeout ? base::WithTimeout(base::Context(), *tc.caller_timeout)
                                           : base::WithCancel(base::Context());
    Harness h;
    // Elapsed time is measured on the real clock, because the Harness clock stands still. The
    // bound of 20 seconds lies well above the one-second limit in both cases and below the 30
    // seconds the runner itself allows in the second.
    const absl::Time began = absl::Now();
    const state::CheckResult r = h.Run(Testdata("sleeper.sh"), {pids}, tc.timeout, ctx);
    cancel();
    EXPECT_LT(absl::Now() - began, absl::Seconds(20));
    // The text names the runner's time-out even when the caller's deadline came first: the second
    // case ends after about one second but reports the 30-second setting. The final true is
    // timed_out.
    EXPECT_EQ(r, (state::CheckResult{kID, state::Status::kUnknown,
                                     absl::StrCat("PLUGIN UNKNOWN - timed out after ",
                                                  base::FormatDuration(tc.timeout)),
                                     "", kStart, absl::ZeroDuration(), true}));
    const auto [group, child] = ReadPids(pids);
    ASSERT_GT(group, 0) << "the plugin did not write its pids in time";
    ASSERT_GT(child, 0);
    // The plugin's own pid serves as the group id, so an empty list means that the child is gone
    // as well as the plugin.
    EXPECT_THAT(testutil::LiveGroupMembers(group), IsEmpty());
    const std::vector<exec::PluginExit> reports = h.diag->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].exit_code, -1);
    EXPECT_EQ(reports[0].signal, "");
    EXPECT_TRUE(reports[0].timed_out);
  }
}

TEST(LegacyRunner, CancellationKillsThePluginAndIsNoTimeOut) {
  testutil::TempDir dir;
  const std::string fifo = dir.Join("pids");
  // With a FIFO the open for reading blocks until the plugin opens it for writing. A plain file
  // could be read before the plugin had written anything.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Declared before the thread that writes it, so that it outlives the thread even if the test
  // leaves early and the jthread destructor does the joining.
  std::pair<pid_t, pid_t> pids;
  // The plugin's write to the FIFO waits for this reader, so the plugin is
  // surely running when the context is cancelled.
  std::jthread canceller([&, cancel = cancel] {
    pids = ReadPids(fifo);
    cancel();
  });
  Harness h;
  const state::CheckResult r = h.Run(Testdata("sleeper.sh"), {fifo}, absl::Seconds(30), ctx);
  // The join must come before pids is read, since the other thread fills it and nothing else
  // orders the two accesses.
  canceller.join();
  EXPECT_EQ(r.status, state::Status::kUnknown);
  EXPECT_EQ(r.output, "PLUGIN UNKNOWN - cancelled: context canceled");
  EXPECT_FALSE(r.timed_out);
  ASSERT_GT(pids.first, 0);
  EXPECT_THAT(testutil::LiveGroupMembers(pids.first), IsEmpty());
  const std::vector<exec::PluginExit> reports = h.diag->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].exit_code, -1);
  // Cancellation shares the exit code -1 with a time-out, so this flag is what tells the two apart
  // in a report.
  EXPECT_FALSE(reports[0].timed_out);
}

TEST(LegacyRunner, EndedContextStartsNothing) {
  testutil::TempDir dir;
  const std::string pids = dir.Join("pids");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is ended before Run is called. The script would create the pids file if it ran, so
  // the file's absence shows that no process was started.
  cancel();
  Harness h;
  const state::CheckResult r = h.Run(Testdata("sleeper.sh"), {pids}, absl::Seconds(30), ctx);
  EXPECT_EQ(r.output, "PLUGIN UNKNOWN - cancelled: context canceled");
  EXPECT_FALSE(std::filesystem::exists(pids));
  // A run that never started a process is still reported once, just like a failed one.
  EXPECT_EQ(h.diag->Reports().size(), 1u);
}

TEST(LegacyRunner, ProgramsThatCannotStart) {
  testutil::TempDir dir;
  const std::string not_executable = dir.Join("plugin");
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // run. The file is created without execute permission, which gives the "permission denied" case.
  std::ofstream(not_executable) << "#!/bin/sh\necho never\n";
  struct Case {
    std::string path;
    std::string output;
  };
  // A path with a slash fails at the start step, while a bare name fails earlier, at the look-up,
  // and the message says which.
  const Case cases[] = {
      {"/no/such/plugin",
       "PLUGIN UNKNOWN - proc: start \"/no/such/plugin\": no such file or directory"},
      {not_executable,
       absl::StrCat("PLUGIN UNKNOWN - proc: start \"", not_executable, "\": permission denied")},
      {"no-such-plugin-anywhere",
       "PLUGIN UNKNOWN - proc: look up \"no-such-plugin-anywhere\": executable file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h;
    const state::CheckResult r = h.Run(c.path, {});
    EXPECT_EQ(r, (state::CheckResult{kID, state::Status::kUnknown, c.output, "", kStart,
                                     absl::ZeroDuration(), false}));
    const std::vector<exec::PluginExit> reports = h.diag->Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The report carries the program name as it was passed in, also when the look-up found
    // nothing.
    EXPECT_EQ(reports[0].path, c.path);
    EXPECT_EQ(reports[0].exit_code, -1);
    EXPECT_FALSE(reports[0].timed_out);
  }
}

TEST(LegacyRunner, NameWithoutSlashIsLookedUpOnThePath) {
  Harness h;
  // The shell is the program here and the script its first argument, so the code "1" and the
  // format follow as the script's own arguments.
  const state::CheckResult r = h.Run("sh", {Testdata("plugin.sh"), "1", "WARNING - via sh\n"});
  EXPECT_EQ(r.status, state::Status::kWarning);
  EXPECT_EQ(r.output, "WARNING - via sh");
}

TEST(LegacyRunner, WaitsForAGrandchildThatHoldsStandardOutput) {
  Harness h;
  const state::CheckResult r = h.Run(Testdata("late_grandchild.sh"), {});
  // Status comes from the plugin's own exit, but output is read on until the grandchild lets go of
  // the pipe. Its late line therefore joins both the text and the performance data.
  EXPECT_EQ(r.status, state::Status::kWarning);
  EXPECT_EQ(r.output, "WARNING - parent done\nlate line");
  EXPECT_EQ(r.perfdata, "late=1");
}

TEST(LegacyRunner, GrandchildHoldingStandardOutputIsKilledAfterTheWaitBound) {
  testutil::TempDir dir;
  const std::string pids = dir.Join("pids");
  Harness h;
  const absl::Time before = absl::Now();
  const state::CheckResult r = h.Run(Testdata("stuck_grandchild.sh"), {pids});
  const absl::Duration took = absl::Now() - before;
  // Killing the leftover grandchild does not spoil the result: the parent had already exited with
  // 0, so the status is kOk and no report is made.
  EXPECT_EQ(r.status, state::Status::kOk);
  EXPECT_EQ(r.output, "OK - parent done");
  EXPECT_THAT(h.diag->Reports(), IsEmpty());
  // Well below the grandchild's minute.
  EXPECT_LT(took, absl::Seconds(30));
  const auto [group, grandchild] = ReadPids(pids);
  ASSERT_GT(grandchild, 0);
  // The group keeps the parent's pid as its id after the parent has exited, so the grandchild can
  // still be found through it.
  EXPECT_THAT(testutil::LiveGroupMembers(group), IsEmpty());
}

// A plugin that runs `env` sees the allowlist and its own entries, never
// the service's other variables (a database password, this system's
// settings, cloud credentials).
TEST(LegacyRunner, EnvironmentIsTheAllowlistAndTheChecksOwnEntries) {
  struct Case {
    std::string name;
    bool path_set;
    std::vector<std::string> extra;
    std::string want;
  };
  // Taken from the constant itself, so the expected text follows if the default path is changed.
  const std::string default_path =
      absl::StrCat("PATH=", base::ToAbsl(base::proc::kDefaultPluginPath));
  // Each expected text is in sorted order and ends with a line feed, to match how the output is
  // put together below. In the last row the check's TZ=UTC replaces the service's TZ instead of
  // appearing beside it.
  const Case cases[] = {
      {"allowlist only",
       true,
       {},
       "LANG=de_DE.UTF-8\nLC_ALL=C.UTF-8\nLC_TIME=C\nPATH=/opt/plugins:/usr/bin:/bin\n"
       "TZ=Europe/Berlin\n"},
      {"no PATH gets the default",
       false,
       {},
       absl::StrCat("LANG=de_DE.UTF-8\nLC_ALL=C.UTF-8\nLC_TIME=C\n", default_path,
                    "\nTZ=Europe/Berlin\n")},
      {"the check's entries join and win",
       true,
       {"NAGIOS_HOSTNAME=web1", "TZ=UTC", "MY_SETTING=1"},
       "LANG=de_DE.UTF-8\nLC_ALL=C.UTF-8\nLC_TIME=C\nMY_SETTING=1\nNAGIOS_HOSTNAME=web1\n"
       "PATH=/opt/plugins:/usr/bin:/bin\nTZ=UTC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case starts from the real environment again and the removed
    // PATH of one case cannot leak into the next.
    ScopedEnv env;
    env.Set("MY_DB_PASSWORD", "hunter2");
    env.Set("ORVEL_SESSION_SECRET", "s3cret");
    env.Set("AWS_SECRET_ACCESS_KEY", "abc");
    env.Set("NAUTOBOT_TOKEN", "nb-token");
    // HOME is an ordinary variable but not on the allowlist, so it must be missing from the output
    // like the four set before it.
    env.Set("HOME", "/var/lib/orvel");
    env.Set("LANG", "de_DE.UTF-8");
    env.Set("LC_ALL", "C.UTF-8");
    env.Set("LC_TIME", "C");
    env.Set("TZ", "Europe/Berlin");
    env.Set("PATH", "/opt/plugins:/usr/bin:/bin");
    if (!c.path_set) env.Unset("PATH");
    Harness h;
    // env itself, not a shell, which would add variables of its own.
    auto runner =
        exec::NewLegacyRunner(h.clk, absl::Seconds(20), "/usr/bin/env", {}, h.diag, c.extra);
    const state::CheckResult r = runner->Run(base::Context(), kID);
    EXPECT_EQ(r.status, state::Status::kOk);
    // The output is one sorted list of entries, joined again for the check.
    std::vector<std::string> lines = absl::StrSplit(r.output, '\n');
    // The order in which env prints its entries is not part of the check, so the lines are sorted
    // before they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(absl::StrCat(absl::StrJoin(lines, "\n"), "\n"), c.want);
  }
}

TEST(LegacyRunner, StandardErrorIsCapturedOnlyWhenDiagnosticsWantIt) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Harness h(enabled);
    const state::CheckResult r = h.Run(Testdata("stderr.sh"), {});
    EXPECT_EQ(r.status, state::Status::kCritical);
    EXPECT_EQ(r.output, "CRITICAL - broken");
    const std::vector<exec::PluginExit> reports = h.diag->Reports();
    // The report arrives in both cases. Only its stderr_text depends on Enabled(), and standard
    // error never becomes part of the result's output.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].exit_code, 2);
    EXPECT_EQ(reports[0].stderr_text, enabled ? "disk /dev/sda1 not mounted\n" : "");
  }
}

TEST(LegacyRunner, LatencyIsTheClocksRunTime) {
  // A clock that moves by a second on every reading.
  class Ticking : public clock::Clock {
   public:
    base::Time Now() const override {
      orvel::base::MutexLock lock(mu_);
      // The clock moves before it answers, so the first reading is kStart + 1 s and the second
      // kStart + 2 s. now_ is mutable because Now() is const.
      now_ = now_ + absl::Seconds(1);
      return now_;
    }
    base::Chan<base::Time> After(absl::Duration) const override {
      // Nothing is ever sent on this channel, so a wait on it would not end through this clock.
      return base::Chan<base::Time>(1);
    }

   private:
    mutable orvel::base::Mutex mu_;
    mutable base::Time now_ ABSL_GUARDED_BY(mu_) = kStart;
  };
  auto diag = std::make_shared<RecordingDiagnostics>(false);
  auto runner = exec::NewLegacyRunner(std::make_shared<Ticking>(), absl::Seconds(20),
                                      Testdata("plugin.sh"), {"2", "CRITICAL\n"}, diag);
  const state::CheckResult r = runner->Run(base::Context(), kID);
  EXPECT_EQ(r.executed_at, kStart + absl::Seconds(1));
  // The difference of two consecutive readings, 2 s - 1 s. One more reading between start and end
  // would make it 2 s and fail the test.
  EXPECT_EQ(r.latency, absl::Seconds(1));
  ASSERT_EQ(diag->Reports().size(), 1u);
  EXPECT_EQ(diag->Reports()[0].latency, absl::Seconds(1));
}

TEST(LegacyRunner, ConcurrentRunsOfOneRunnerKeepTheirOwnOutput) {
  auto diag = std::make_shared<RecordingDiagnostics>(true);
  // One runner, many threads, each run told apart by its object id.
  auto runner = std::shared_ptr<exec::LegacyRunner>(
      exec::NewLegacyRunner(std::make_shared<clock::Fake>(kStart), absl::Seconds(20),
                            Testdata("plugin.sh"), {"1", "WARNING - same\n"}, diag));
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<state::CheckResult> results(16);
  {
    // The inner scope ends the jthreads, whose destructors join. All results are therefore written
    // before the loop below reads them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = runner->Run(base::Context(), state::NewHostID(absl::StrCat("h", i)));
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].object_id, state::NewHostID(absl::StrCat("h", i)));
    EXPECT_EQ(results[i].status, state::Status::kWarning);
    EXPECT_EQ(results[i].output, "WARNING - same");
  }
  // One report per run must arrive, 16 in all, since each exits with code 1.
  EXPECT_EQ(diag->Reports().size(), results.size());
}

TEST(LogDiagnostics, LogsOneDebugRecordAndCapturesOnlyAtDebug) {
  auto sink = std::make_shared<log::MemorySink>();
  const absl::Time now = absl::FromUnixSeconds(1772366400);
  const log::Logger logger = log::NewLogger(sink, {.format = log::Format::kJSON,
                                                   .level = log::Level::kDebug,
                                                   .zone = absl::UTCTimeZone(),
                                                   .now = [now] { return now; }});
  // The logger is the same one, set to debug, in all three calls, so it is the level passed as
  // second argument that decides whether capture is enabled.
  EXPECT_FALSE(exec::NewLogDiagnostics(logger, log::Level::kInfo)->Enabled());
  EXPECT_FALSE(exec::NewLogDiagnostics(logger, log::Level::kError)->Enabled());
  auto diag = exec::NewLogDiagnostics(logger, log::Level::kDebug);
  EXPECT_TRUE(diag->Enabled());
  diag->PluginExited(base::Context(), {.object_id = state::NewServiceID("web1", "disk /"),
                                       .path = "/usr/lib/nagios/plugins/check_disk",
                                       .exit_code = -1,
                                       .signal = "killed",
                                       .timed_out = false,
                                       .latency = absl::Milliseconds(1500),
                                       .stderr_text = "oops\n"});
  // The record is compared byte for byte, which also fixes the order of the keys. Latency is
  // written in nanoseconds, 1500 ms as 1500000000, and the line feed in the captured text is
  // escaped so the record stays on one line.
  EXPECT_THAT(sink->Lines(),
              ElementsAre("{\"time\":\"2026-03-01T12:00:00Z\",\"level\":\"DEBUG\","
                          "\"msg\":\"plugin exited\",\"object_id\":\"web1/disk /\","
                          "\"path\":\"/usr/lib/nagios/plugins/check_disk\",\"exit_code\":-1,"
                          "\"signal\":\"killed\",\"timed_out\":false,\"latency\":1500000000,"
                          "\"stderr\":\"oops\\n\"}"));
}

// The monitoring plugins of the distribution, as operators run them.
class RealPlugins : public ::testing::Test {
 protected:
  static constexpr const char* kDir = "/usr/lib/nagios/plugins";
  void SetUp() override {
    // Both programs used below must be present and executable. Skipping in SetUp keeps the test
    // bodies from running on machines without them.
    if (access(absl::StrCat(kDir, "/check_dummy").c_str(), X_OK) != 0 ||
        access(absl::StrCat(kDir, "/check_tcp").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    }
  }
  static std::string Plugin(std::string_view name) {
    return absl::StrCat(kDir, "/", base::ToAbsl(name));
  }
};

TEST_F(RealPlugins, CheckDummyGivesEachStatus) {
  struct Case {
    std::string code;
    state::Status status;
    std::string output;
  };
  const Case cases[] = {
      {"0", state::Status::kOk, "OK: fine"},
      {"1", state::Status::kWarning, "WARNING: fine"},
      {"2", state::Status::kCritical, "CRITICAL: fine"},
      {"3", state::Status::kUnknown, "UNKNOWN: fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h;
    const state::CheckResult r = h.Run(Plugin("check_dummy"), {c.code, "fine"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.perfdata, "");
  }
}

TEST_F(RealPlugins, CheckTCPAgainstListeningAndClosedPorts) {
  // Close-on-exec keeps the plugin from inheriting the listening socket.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the kernel picks a free one, which getsockname
  // reads back below. This avoids clashes with ports already in use.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog by itself, so check_tcp can connect
  // although nothing here calls accept.
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string open_port = absl::StrCat(ntohs(addr.sin_port));

  Harness h;
  const state::CheckResult ok =
      h.Run(Plugin("check_tcp"), {"-H", "127.0.0.1", "-p", open_port, "-t", "5"});
  close(listener);
  EXPECT_EQ(ok.status, state::Status::kOk);
  EXPECT_THAT(ok.output, StartsWith("TCP OK - "));
  const std::vector<exec::PerfdataPoint> points = exec::ParsePerfdata(ok.perfdata);
  ASSERT_EQ(points.size(), 1u) << ok.perfdata;
  EXPECT_EQ(points[0].label, "time");
  EXPECT_EQ(points[0].uom, "s");
  EXPECT_GE(points[0].value, 0);
  EXPECT_EQ(points[0].min, 0);
  // The upper limit matches the "-t 5" passed to the plugin, so this field must be changed
  // together with that argument.
  EXPECT_EQ(points[0].max, 5);

  const std::string closed_port = absl::StrCat(testutil::FreeLoopbackPort());
  const state::CheckResult refused =
      h.Run(Plugin("check_tcp"), {"-H", "127.0.0.1", "-p", closed_port, "-t", "5"});
  EXPECT_EQ(refused.status, state::Status::kCritical);
  EXPECT_EQ(refused.output, absl::StrCat("connect to address 127.0.0.1 and port ", closed_port,
                                         ": Connection refused"));
  EXPECT_EQ(refused.perfdata, "");
  const std::vector<exec::PluginExit> reports = h.diag->Reports();
  // The same Harness made both runs, but the first exited with 0 and left no report, so the single
  // one belongs to the refused connection.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].exit_code, 2);
}

}  // namespace
