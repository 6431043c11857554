/*
 * Tests how a notification becomes macros, how a command line is expanded and run, and which
 * failures count as permanent. ServiceDelivery builds one fixed delivery that tests copy and
 * alter, so expected texts can be written out in full. The adapter tests start real scripts that
 * write their arguments or process id to a file in a temporary directory, and the test reads that
 * file to learn what ran. Where nothing may start, the file must be absent. The last tests call
 * RunCommand directly for input, environment and the size limit.
 */
#include "deliver/nagios/nagios.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "deliver/dispatcher.h"
#include "deliver/test_helpers.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace nagios = orvel::deliver::nagios;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kTestdata = orvel::testutil::TestData();

// A service notification at 2026-01-01 02:00:00 +02:00 whose problem began
// 1h 2m 3s before.
deliver::Delivery ServiceDelivery() {
  // The zone is two hours off UTC so that a mix-up shows: DATE and TIME must follow this zone,
  // while TIMET stays the Unix time of the same instant.
  const base::Time at = deliver::testing::NewYear().In(absl::FixedTimeZone(2 * 3600));
  deliver::Delivery d;
  d.notification_id = "web1/http|PROBLEM|2|1|2026-01-01T00:00:00Z";
  d.object_id = {.host = "web1", .service = "http", .kind = state::Kind::kService};
  d.kind = state::NotifyKind::kProblem;
  d.level = 2;
  d.number = 5;
  d.contact = "oncall";
  d.address = "oncall@example.com";
  d.macro = {
      .host_name = "web1", .host_address = "10.0.0.1", .service_desc = "http", .is_service = true};
  d.at = at;
  d.status = state::Status::kCritical;
  d.output = "connection refused";
  d.perfdata = "time=0.5s";
  d.problem_since = at - absl::Seconds(3723);
  d.author = "alice";
  d.comment = "on it";
  return d;
}

// The file's bytes, empty when it cannot be read.
std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// One final newline is dropped, since splitting "a\nb\n" would otherwise end with an extra empty
// string. An empty or unreadable file gives one empty string, not an empty vector.
std::vector<std::string> Lines(const std::string& path) {
  std::string text = ReadFile(path);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return absl::StrSplit(text, '\n');
}

// The processes of group pgid that have not exited (zombies do not count:
// whoever reaps them, they run no more).
std::vector<int> LiveMembers(int pgid) {
  std::vector<int> live;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* e = readdir(proc)) {
    int pid = 0;
    if (!absl::SimpleAtoi(e->d_name, &pid)) continue;
    const std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. For "42 (a) b) S 1 40" the rest is "S 1 40": f[0] is the state
    // and f[2] the group, 40.
    const size_t paren = stat.rfind(')');
    // A process can exit between readdir and this read; its text is then empty and it is skipped.
    if (paren == std::string::npos) continue;
    // After the command: state, ppid, pgrp.
    const std::vector<std::string> f = absl::StrSplit(stat.substr(paren + 2), ' ');
    int pgrp = 0;
    if (f.size() > 2 && absl::SimpleAtoi(f[2], &pgrp) && pgrp == pgid && f[0] != "Z") {
      live.push_back(pid);
    }
  }
  closedir(proc);
  return live;
}

TEST(NotificationType, MapsEveryKind) {
  const std::pair<state::NotifyKind, std::string_view> cases[] = {
      {state::NotifyKind::kProblem, "PROBLEM"},
      {state::NotifyKind::kRecovery, "RECOVERY"},
      {state::NotifyKind::kStatusChange, "PROBLEM"},
      {state::NotifyKind::kFlappingStart, "FLAPPINGSTART"},
      {state::NotifyKind::kFlappingStop, "FLAPPINGSTOP"},
      {state::NotifyKind::kAcknowledgement, "ACKNOWLEDGEMENT"},
      {state::NotifyKind::kDowntimeStart, "DOWNTIMESTART"},
      {state::NotifyKind::kDowntimeEnd, "DOWNTIMEEND"},
      {state::NotifyKind::kDowntimeCancelled, "DOWNTIMECANCELLED"},
      {state::NotifyKind::kCustom, "CUSTOM"},
      {static_cast<state::NotifyKind>(10), "UNKNOWN"},
      {static_cast<state::NotifyKind>(255), "UNKNOWN"},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(nagios::NotificationType(kind), want);
  }
}

// The whole map is compared, so a macro too many fails as well as a wrong value. The delivery is
// at 1767225600, midnight UTC; 3723 seconds less is 1767221877, the state change, and 3723 = 3600
// + 2 * 60 + 3 gives the duration 0d 1h 2m 3s.
TEST(NotificationMacros, ServiceValues) {
  const orvel::macro::Vars want = {
      {"NOTIFICATIONTYPE", "PROBLEM"},
      {"NOTIFICATIONNUMBER", "5"},
      {"NOTIFICATIONLEVEL", "2"},
      {"CONTACTNAME", "oncall"},
      {"CONTACTEMAIL", "oncall@example.com"},
      {"NOTIFICATIONAUTHOR", "alice"},
      {"NOTIFICATIONCOMMENT", "on it"},
      {"SERVICESTATE", "CRITICAL"},
      {"SERVICEOUTPUT", "connection refused"},
      {"SERVICEPERFDATA", "time=0.5s"},
      {"SERVICEDURATION", "0d 1h 2m 3s"},
      {"LASTSERVICESTATECHANGE", "1767221877"},
      {"TIMET", "1767225600"},
      {"DATE", "2026-01-01"},
      {"TIME", "02:00:00"},
      {"SHORTDATETIME", "2026-01-01 02:00:00"},
      {"LONGDATETIME", "Thu, 01 Jan 2026 02:00:00 +0200"},
  };
  EXPECT_EQ(nagios::NotificationMacros(ServiceDelivery()), want);
}

TEST(NotificationMacros, HostStateAndProcessValues) {
  struct Case {
    std::string_view name;
    state::ObjectID object;
    state::Status status;
    std::string_view state_macro;
    std::string_view want_state;
  };
  const Case cases[] = {
      {"host ok", {.host = "web1"}, state::Status::kOk, "HOSTSTATE", "UP"},
      {"host unknown", {.host = "web1"}, state::Status::kUnknown, "HOSTSTATE", "DOWN"},
      {"host pending", {.host = "web1"}, state::Status::kPending, "HOSTSTATE", "DOWN"},
      {"host warning", {.host = "web1"}, state::Status::kWarning, "HOSTSTATE", "DOWN"},
      {"process",
       {.host = "shop", .kind = state::Kind::kProcess},
       state::Status::kWarning,
       "SERVICESTATE",
       "WARNING"},
      {"service out of set",
       {.host = "web1", .service = "http", .kind = state::Kind::kService},
       static_cast<state::Status>(9),
       "SERVICESTATE",
       "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver::Delivery d = ServiceDelivery();
    // d.macro still describes a service here, so the host rows pass only if the HOST or SERVICE
    // prefix follows object_id.
    d.object_id = c.object;
    d.status = c.status;
    const orvel::macro::Vars vars = nagios::NotificationMacros(d);
    EXPECT_EQ(vars.at(std::string(c.state_macro)), c.want_state);
    const std::string prefix = c.object.IsHost() ? "HOST" : "SERVICE";
    const std::string other = c.object.IsHost() ? "SERVICE" : "HOST";
    EXPECT_EQ(vars.at(prefix + "OUTPUT"), "connection refused");
    EXPECT_EQ(vars.at(prefix + "PERFDATA"), "time=0.5s");
    EXPECT_EQ(vars.at(prefix + "DURATION"), "0d 1h 2m 3s");
    EXPECT_EQ(vars.at("LAST" + prefix + "STATECHANGE"), "1767221877");
    // A notice carries one family of names, not both: for a host this looks for SERVICESTATE,
    // SERVICEOUTPUT and so on, which must be absent.
    for (const char* name : {"STATE", "OUTPUT", "PERFDATA", "DURATION"}) {
      EXPECT_FALSE(vars.contains(other + name)) << other + name;
    }
  }
}

class CommandAdapterTest : public ::testing::Test {
 protected:
  // Builds a new adapter and passes a default context, so a test sets its time limit through
  // command.timeout.
  base::Status Deliver(nagios::Command command, const deliver::Delivery& d = ServiceDelivery()) {
    return nagios::NewAdapter(std::move(command))->Deliver(base::Context(), d);
  }
  std::string Script(const char* name) const { return absl::StrCat(kTestdata, "/", name); }

  testutil::TempDir dir_;
};

// The output holds backquotes, $(...) and ';' and must arrive as one unchanged argument, since no
// shell reads it. Quotes in the line still group words: "$ARG1$" stays the single argument "first
// arg" despite its space. The script takes the output file first and writes the other arguments
// there, one to a line.
TEST_F(CommandAdapterTest, RunsArgvWordsWithoutAShell) {
  const std::string out = dir_.Join("argv");
  deliver::Delivery d = ServiceDelivery();
  d.output = "a `id` $(id) ; b";
  // The delivery's own runtime values lose to the notification macros of
  // the same names, the time macros included.
  d.macro.runtime_vars = {{"NOTIFICATIONTYPE", "stale"}, {"DATE", "stale"}, {"EXTRA", "kept"}};
  ORVEL_ASSERT_OK(Deliver(
      {.line = absl::StrCat(Script("print_argv.sh"), " ", out,
                            " $HOSTNAME$ '$SERVICEOUTPUT$' \"$ARG1$\" $ARG2$ $NOTIFICATIONTYPE$ "
                            "$DATE$ $EXTRA$ $CONTACTEMAIL$"),
       .args = {"first arg", "x"}},
      d));
  EXPECT_THAT(Lines(out), ElementsAre("web1", "a `id` $(id) ; b", "first arg", "x", "PROBLEM",
                                      "2026-01-01", "kept", "oncall@example.com"));
}

// Host notices run the contact's host command when it has one (a service
// line naming $SERVICEDESC$ would fail for a host), and $USERn$ comes from
// the configuration's resources.
TEST_F(CommandAdapterTest, HostNoticesRunTheHostCommandWithResources) {
  const std::string out = dir_.Join("argv");
  // Each line has its own fixed word, svc or host, so the file shows which one ran. ARG1 differs
  // too, s from args and h from host_args, so swapped arguments would show.
  const nagios::Command command{
      .line = absl::StrCat("$USER1$/print_argv.sh ", out, " svc $SERVICEDESC$ $ARG1$"),
      .args = {"s"},
      .host_line = absl::StrCat("$USER1$/print_argv.sh ", out,
                                " host $HOSTNAME$ $ARG1$ $NOTIFICATIONNUMBER$"),
      .host_args = {"h"},
      .resources = {{"USER1", kTestdata}}};
  struct Case {
    std::string name;
    state::ObjectID object;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"service",
       {.host = "web1", .service = "http", .kind = state::Kind::kService},
       {"svc", "http", "s"}},
      {"host", {.host = "web1"}, {"host", "web1", "h", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver::Delivery d = ServiceDelivery();
    d.object_id = c.object;
    d.macro.is_service = c.object.kind == state::Kind::kService;
    ORVEL_ASSERT_OK(Deliver(command, d));
    // Both cases write the same file and are compared with the whole of it, so the script has to
    // replace its content on each run.
    EXPECT_THAT(Lines(out), ElementsAreArray(c.want));
  }
}

TEST_F(CommandAdapterTest, ShellLineCannotBeTurnedByOutputOrComment) {
  const std::string out = dir_.Join("argv");
  deliver::Delivery d = ServiceDelivery();
  // Each file stands for one way to start a command from a value: x1 backquotes, x2 ';', x3
  // $(...), x4 a pipe, x5 a quote closing the one around $NOTIFICATIONAUTHOR$. A file that appears
  // names the construct that got through.
  d.output = absl::StrCat("`touch ", dir_.Join("x1"), "`; touch ", dir_.Join("x2"));
  d.comment = absl::StrCat("$(touch ", dir_.Join("x3"), ") | touch ", dir_.Join("x4"));
  d.author = absl::StrCat("'; touch ", dir_.Join("x5"), " #");
  ORVEL_ASSERT_OK(Deliver(
      {.line = absl::StrCat(Script("print_argv.sh"), " ", out,
                            " \"$SERVICEOUTPUT$\" $NOTIFICATIONCOMMENT$ '$NOTIFICATIONAUTHOR$' "
                            "$HOSTNAME$"),
       .shell = true},
      d));
  for (const char* f : {"x1", "x2", "x3", "x4", "x5"}) {
    EXPECT_FALSE(Exists(dir_.Join(f))) << f;
  }
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  // The double quotes keep what is left of the output as one argument. The comment stands unquoted
  // and is split into several, so the test looks at the first and last lines and not at those
  // between.
  EXPECT_EQ(lines.front(), absl::StrCat("touch ", dir_.Join("x1"), " touch ", dir_.Join("x2")));
  EXPECT_EQ(lines.back(), "web1");
}

TEST_F(CommandAdapterTest, BadTemplateFailsPermanentlyWithoutStarting) {
  const std::string out = dir_.Join("argv");
  const std::string prog = Script("print_argv.sh");
  struct Case {
    nagios::Command command;
    std::string want;
  };
  // An unknown macro fails with the same text in both modes. The open quote is tried without a
  // shell, where the line has to be split into words. Empty and blank lines expand without error
  // but leave no program to run.
  const Case cases[] = {
      {{.line = absl::StrCat(prog, " ", out, " $NOSUCH$")},
       "deliver: expand command template: unknown macro `$NOSUCH$`: "
       "deliver: permanent delivery failure"},
      {{.line = absl::StrCat(prog, " ", out, " $NOSUCH$"), .shell = true},
       "deliver: expand command template: unknown macro `$NOSUCH$`: "
       "deliver: permanent delivery failure"},
      {{.line = absl::StrCat(prog, " '", out)},
       "deliver: expand command template: unterminated quote in command line: "
       "deliver: permanent delivery failure"},
      {{.line = ""},
       "deliver: command template expanded to no argv: deliver: permanent delivery failure"},
      {{.line = "  \t "},
       "deliver: command template expanded to no argv: deliver: permanent delivery failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.line);
    const base::Status st = Deliver(c.command);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
    EXPECT_FALSE(Exists(out));
  }
}

TEST_F(CommandAdapterTest, NonZeroExitCarriesTheFirst4096BytesOfStderr) {
  std::string lines;
  // Builds the expected flood, the numbers from 1 on, one to a line. Numbers up to 999 take 18 +
  // 270 + 3600 = 3888 bytes and later ones 5 each, so the loop ends after 1041 with 4098 bytes.
  // The cut to 4096 then ends in "104": the limit counts bytes, not lines.
  for (int i = 1; lines.size() < nagios::kStderrLimit; ++i) absl::StrAppend(&lines, i, "\n");
  const base::Status st = Deliver({.line = Script("stderr_flood.sh")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            absl::StrCat("deliver: command exited 2: ", lines.substr(0, nagios::kStderrLimit)));
  EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
}

// The script has a child of its own. Killing just the process the adapter started would leave that
// grandchild running, and waiting for it would stretch the run past the timeout, hence the checks
// on both the time taken and the group.
TEST_F(CommandAdapterTest, SleeperIsKilledWithItsWholeGroup) {
  const std::string pid_file = dir_.Join("pid");
  const absl::Time start = absl::Now();
  const base::Status st = Deliver(
      {.line = absl::StrCat(Script("sleeper.sh"), " ", pid_file), .timeout = absl::Seconds(2)});
  const absl::Duration took = absl::Now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "deliver: command timed out after 2s: context deadline exceeded");
  EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
  EXPECT_LT(took, absl::Seconds(6)) << "the grandchild held the run";

  int pgid = 0;
  // The command leads a process group of its own, so the process id its script wrote is also the
  // group's id.
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(ReadFile(pid_file)), &pgid));
  // SIGKILL was sent before Deliver returned; the members may take a moment
  // to be gone.
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  while (!LiveMembers(pgid).empty() && absl::Now() < deadline)
    absl::SleepFor(absl::Milliseconds(20));
  EXPECT_THAT(LiveMembers(pgid), ::testing::IsEmpty());
}

TEST_F(CommandAdapterTest, MissingProgramIsARunFailure) {
  // A path with a slash is used as it stands, a bare name is looked up on PATH; both must fail at
  // the start. The failure is not permanent, so a later try may find the program installed.
  for (const char* line : {"/nonexistent/notify-me", "orvel-no-such-program-anywhere"}) {
    SCOPED_TRACE(line);
    const base::Status st = Deliver({.line = line});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Text(), StartsWith("deliver: run command: proc: "));
    EXPECT_THAT(st.error().Text(), HasSubstr(line));
    EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
  }
}

// The command gets only the plugin environment (PATH, LANG, LC_*, TZ):
// neither this system's settings nor any other variable of the service.
TEST(RunCommand, FeedsInputAndKeepsSecretsFromTheChild) {
  testutil::TempDir dir;
  const std::string out = dir.Join("seen");
  ASSERT_EQ(setenv("ORVEL_SMTP_PASS", "hunter2", 1), 0);
  ASSERT_EQ(setenv("MAIL_TEST_DB_PASSWORD", "hunter3", 1), 0);
  ASSERT_EQ(setenv("LC_MAIL_TEST", "yes", 1), 0);
  // RunCommand discards standard output, so the shell itself redirects to a file. cat returns once
  // its input ends, so the run also depends on standard input being closed after the text.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c",
      absl::StrCat("{ cat; env | grep -E '^(ORVEL_|MAIL_TEST_|LC_MAIL_TEST)' | sort; } > ", out)};
  const base::Status st =
      nagios::RunCommand(base::Context(), argv, "PROBLEM for web1\n", absl::Seconds(10));
  // Unset before the first check on the result, so that a failure does not leave the variables to
  // later tests.
  unsetenv("ORVEL_SMTP_PASS");
  unsetenv("MAIL_TEST_DB_PASSWORD");
  unsetenv("LC_MAIL_TEST");
  ORVEL_ASSERT_OK(st);
  EXPECT_EQ(ReadFile(out), "PROBLEM for web1\nLC_MAIL_TEST=yes\n");
}

// The input is one byte over the limit, 4096 + 1. The command would create the file, so its
// absence shows that the size is checked before anything starts.
TEST(RunCommand, RefusesInputAPipeMightNotHold) {
  testutil::TempDir dir;
  const std::vector<std::string> argv = {"/bin/sh", "-c", absl::StrCat("touch ", dir.Join("ran"))};
  const base::Status st = nagios::RunCommand(
      base::Context(), argv, std::string(nagios::kMaxInput + 1, 'x'), absl::Seconds(10));
  EXPECT_EQ(st.ToString(), "deliver: run command: input of 4097 bytes is over 4096");
  EXPECT_FALSE(Exists(dir.Join("ran")));
}

}  // namespace
