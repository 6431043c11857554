/*
 * Runs extcmd::Parse over two tables of command-pipe lines, one that must be accepted and one that
 * must be refused. For accepted lines the expected command is built by hand with the constructors
 * of the command package, and the two are compared by verb and by their JSON text. Refused lines
 * are compared by their whole error text, so wording and the order of checks are both pinned. Each
 * row gets its own CountingIDs, which makes generated comment identifiers predictable and shows
 * whether the parser asked for one. A separate test reads the fields of one passive check result
 * directly.
 */
#include "internal/extcmd/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "base/time.h"
#include "command/command.h"
#include "command/target.h"
#include "labels/selector.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace command = orvel::command;
namespace extcmd = orvel::extcmd;
namespace labels = orvel::labels;
namespace state = orvel::state;
using command::Command;
using OT = state::ObjectToggle;
using PT = state::ProgramToggle;

// Hands out "c1", "c2", ... and counts the calls.
class CountingIDs : public orvel::ident::Source {
 public:
  // The increment comes before the text is built, so a fresh source answers "c1" and leaves calls
  // at 1. The ADD_HOST_COMMENT and ADD_SVC_COMMENT rows expect exactly "c1", which holds only
  // while a source is not shared between rows.
  std::string NewID() override { return absl::StrCat("c", ++calls); }
  // Read by the tests after Parse returns; 0 means the parser never asked for an identifier.
  int calls = 0;
};

// The table lines, AddPair and the expected "2023-11-14 22:13:20" error text all spell this value
// out as literals. Changing it here alone would make the expected commands disagree with the lines
// they belong to.
constexpr int64_t kLineTime = 1700000000;  // 2023-11-14 22:13:20 UTC

// Takes seconds since the Unix epoch, negative ones included: T(-5) is five seconds before 1970
// began, which the SCHEDULE_FORCED_SVC_CHECK row uses.
base::Time T(int64_t seconds) { return base::Time::FromUnixSeconds(seconds); }

// Target of a command that names one host outright, as in "...;web;...". Commands that go through
// a group or a selector use Sel instead, even when a single host would match.
command::Target Host(std::string name) {
  return command::NewObjectTarget(state::NewHostID(std::move(name)));
}
// A service is identified by both names together, so the lines carry host and service as two
// neighbouring fields, in that order.
command::Target Svc(std::string host, std::string service) {
  return command::NewObjectTarget(state::NewServiceID(std::move(host), std::move(service)));
}
// Target of the commands that pick objects by label. The kind is passed separately because the
// selector text does not say it: "hostgroup.linux-servers" is used with kHost for
// SCHEDULE_HOSTGROUP_HOST_DOWNTIME and with kService for SCHEDULE_HOSTGROUP_SVC_DOWNTIME.
command::Target Sel(std::string_view text, command::Kind kind) {
  // The result is unwrapped without looking at ok(), so pass only text that NewSelector accepts.
  // Refused selectors belong in the refusal table, which reads error() instead.
  return command::NewSelectorTarget(labels::NewSelector(text).value(), kind);
}

// Expected command for a PROCESS_..._CHECK_RESULT line. Output and perfdata are separate arguments
// because the parser splits the last field at its first bar: "xxx|a=1|b=2" gives output "xxx" and
// perfdata "a=1|b=2". The execution time is the bracketed time of the line, so a row that starts
// with something other than [1700000000] must pass it as at; the "[+5]" row passes 5.
Command Passive(state::ObjectID id, state::Status status, std::string output, std::string perf,
                int64_t at = kLineTime) {
  // Latency is zero because the line syntax has no field for it.
  return command::NewProcessCheckResult(state::NewCheckResult(
      std::move(id), status, std::move(output), std::move(perf), T(at), absl::ZeroDuration()));
}

// Turns the expected command of a plain check into that of its SCHEDULE_FORCED_ twin, which has
// the same fields and differs only in this flag. The argument is a copy, so the flag is set on it
// and the return wraps it into the Command variant.
Command Forced(command::ScheduleCheck c) {
  c.forced = true;
  return c;
}

// Sets the third flag of an acknowledgement line, which the constructor does not take. Fields
// "2;0;1" mean sticky, no notify, persistent, and so become
// Persistent(NewAcknowledgeProblem(target, true, false, ...)). The rows with 2 and -1 show that a
// nonzero number other than 1 also counts as set.
Command Persistent(command::AcknowledgeProblem c) {
  c.persistent = true;
  return c;
}

// One accepted line together with the command it must turn into.
struct Valid {
  std::string line;
  Command want;
};

// Adds the two rows of an enable/disable pair, which share their fields and differ in the command
// name and one bool. args is glued straight onto the name, so it must be empty or begin with ";":
// "ENABLE_HOST_CHECK" and ";web" give "[1700000000] ENABLE_HOST_CHECK;web". The views are only
// read during the call, since StrCat copies them into the row, so callers may pass temporary
// strings.
void AddPair(std::vector<Valid>& rows, std::string_view on, std::string_view off,
             std::string_view args, const std::function<Command(bool)>& make) {
  // The first name always pairs with make(true); swapping on and off at a call site would make
  // both rows fail.
  rows.push_back({absl::StrCat("[1700000000] ", base::ToAbsl(on), base::ToAbsl(args)), make(true)});
  rows.push_back(
      {absl::StrCat("[1700000000] ", base::ToAbsl(off), base::ToAbsl(args)), make(false)});
}

// Builds the accepted lines afresh on each call: first the rows written out by hand, then the
// enable/disable pairs, whose names are regular enough to be generated. A new command with fields
// of its own belongs in the first group, and a new switch in one of the loops or AddPair calls
// below.
std::vector<Valid> ValidLines() {
  const base::Time start = T(kLineTime);
  // One hour after start, which is the 1700003600 written in the downtime lines.
  const base::Time end = T(kLineTime + 3600);
  // The last field takes the rest of the line, semicolons included: "web;disk;0;OK;
  // fine|time=0.1s" is four fields, not five. In a downtime line the fields after the window are
  // fixed, trigger, duration, author and comment. "1;0;-7" is a fixed downtime whose duration is
  // read but not used, "0;0;3600" a flexible one of an hour, and "1;abc;0" one triggered by "abc".
  // Group names are normalised into label keys, so "Linux Servers" is expected as
  // "hostgroup.linux-servers".
  std::vector<Valid> rows = {
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;web;1;PING WARNING|rta=1ms",
       Passive(state::NewHostID("web"), state::Status::kWarning, "PING WARNING", "rta=1ms")},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;OK; fine|time=0.1s",
       Passive(state::NewServiceID("web", "disk"), state::Status::kOk, "OK; fine", "time=0.1s")},
      // Output past any inline buffer, a bar inside the perfdata, escapes
      // kept as written, and empty parts.
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;2;" + std::string(300, 'x') + "|a=1|b=2",
       Passive(state::NewServiceID("web", "disk"), state::Status::kCritical, std::string(300, 'x'),
               "a=1|b=2")},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;a-very-long-host-name.example.com;"
       "a service name that is long;1;one\\ntwo|t=1",
       Passive(
           state::NewServiceID("a-very-long-host-name.example.com", "a service name that is long"),
           state::Status::kWarning, "one\\ntwo", "t=1")},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;|only=perf",
       Passive(state::NewServiceID("web", "disk"), state::Status::kOk, "", "only=perf")},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;",
       Passive(state::NewServiceID("web", "disk"), state::Status::kOk, "", "")},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;bp:x/y;3;caf\xc3\xa9 \xe2\x82\xac",
       Passive(state::NewServiceID("web", "bp:x/y"), state::Status::kUnknown,
               "caf\xc3\xa9 \xe2\x82\xac", "")},
      {"[1700000000] ACKNOWLEDGE_HOST_PROBLEM;web;2;0;1;ops;looking",
       Persistent(command::NewAcknowledgeProblem(Host("web"), true, false, "ops", "looking"))},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;0;-1;1;ops;x",
       Persistent(command::NewAcknowledgeProblem(Svc("web", "disk"), false, true, "ops", "x"))},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;1;1;0;ops;x",
       command::NewAcknowledgeProblem(Svc("web", "disk"), true, true, "ops", "x")},
      {"[1700000000] ACKNOWLEDGE_PROBLEM;env=prod;service;1;0;ops;on it; really",
       command::NewAcknowledgeProblem(Sel("env=prod", command::Kind::kService), true, false, "ops",
                                      "on it; really")},
      {"[1700000000] REMOVE_SVC_ACKNOWLEDGEMENT;web;bp:x/y",
       command::NewRemoveAcknowledgement(Svc("web", "bp:x/y"))},
      {"[1700000000] REMOVE_SVC_ACKNOWLEDGEMENT;web;disk",
       command::NewRemoveAcknowledgement(Svc("web", "disk"))},
      {"[1700000000] REMOVE_ACKNOWLEDGEMENT;env=prod;host",
       command::NewRemoveAcknowledgement(Sel("env=prod", command::Kind::kHost))},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;1;0;-7;ops;p",
       command::NewScheduleDowntime(Host("web"), start, end, "ops", "p")},
      {"[1700000000] SCHEDULE_SVC_DOWNTIME;web;disk;1700000000;1700003600;0;0;3600;ops;patch",
       command::NewScheduleFlexibleDowntime(Svc("web", "disk"), start, end, absl::Hours(1), "ops",
                                            "patch")},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;0;0;9223372036;ops;p",
       command::NewScheduleFlexibleDowntime(Host("web"), start, end, absl::Seconds(9223372036),
                                            "ops", "p")},
      {"[1700000000] SCHEDULE_HOSTGROUP_HOST_DOWNTIME;Linux Servers;1700000000;1700003600;1;abc;"
       "0;ops;p",
       command::NewScheduleTriggeredDowntime(Sel("hostgroup.linux-servers", command::Kind::kHost),
                                             "abc", start, end, "ops", "p")},
      {"[1700000000] SCHEDULE_HOSTGROUP_SVC_DOWNTIME;Linux Servers;1700000000;1700003600;1;0;0;"
       "ops;p",
       command::NewScheduleDowntime(Sel("hostgroup.linux-servers", command::Kind::kService), start,
                                    end, "ops", "p")},
      {"[1700000000] SCHEDULE_SERVICEGROUP_HOST_DOWNTIME;DB;1700000000;1700003600;0;0;60;ops;p",
       command::NewScheduleFlexibleDowntime(Sel("servicegroup.db", command::Kind::kHost), start,
                                            end, absl::Minutes(1), "ops", "p")},
      {"[1700000000] SCHEDULE_SERVICEGROUP_SVC_DOWNTIME;DB;1700000000;1700003600;1;0;0;ops;p",
       command::NewScheduleDowntime(Sel("servicegroup.db", command::Kind::kService), start, end,
                                    "ops", "p")},
      {"[1700000000] SCHEDULE_DOWNTIME;env=prod, tier in (web, db);service;1700000000;1700003600;"
       "ops;a;b",
       command::NewScheduleDowntime(Sel("env=prod, tier in (web, db)", command::Kind::kService),
                                    start, end, "ops", "a;b")},
      {"[1700000000] DEL_HOST_DOWNTIME;a;b", command::DeleteDowntime{.downtime_id = "a;b"}},
      {"[1700000000] DEL_SVC_DOWNTIME;d1", command::DeleteDowntime{.downtime_id = "d1"}},
      {"[1700000000] ADD_HOST_COMMENT;web;1;ops;hello",
       command::NewAddComment("c1", Host("web"), "ops", "hello")},
      {"[1700000000] ADD_SVC_COMMENT;web;disk;0;ops;a;b",
       command::NewAddComment("c1", Svc("web", "disk"), "ops", "a;b")},
      {"[1700000000] DEL_HOST_COMMENT;c9", command::DeleteComment{.comment_id = "c9"}},
      {"[1700000000] DEL_SVC_COMMENT;x;y", command::DeleteComment{.comment_id = "x;y"}},
      {"[1700000000] SCHEDULE_HOST_CHECK;web;1700000100",
       command::NewScheduleCheck(Host("web"), T(1700000100))},
      {"[1700000000] SCHEDULE_FORCED_HOST_CHECK;web;1700000100",
       Forced(command::NewScheduleCheck(Host("web"), T(1700000100)))},
      {"[1700000000] SCHEDULE_SVC_CHECK;web;disk;1700000100",
       command::NewScheduleCheck(Svc("web", "disk"), T(1700000100))},
      {"[1700000000] SCHEDULE_FORCED_SVC_CHECK;web;disk;-5",
       Forced(command::NewScheduleCheck(Svc("web", "disk"), T(-5)))},
      {"[1700000000] SCHEDULE_CHECK;env=prod;host",
       command::NewScheduleCheck(Sel("env=prod", command::Kind::kHost), base::Time())},
      {"[1700000000] SEND_CUSTOM_HOST_NOTIFICATION;web;4;ops;hi",
       command::NewSendCustomNotification(Host("web"), "ops", "hi")},
      {"[1700000000] SEND_CUSTOM_SVC_NOTIFICATION;web;disk;0;ops;hi",
       command::NewSendCustomNotification(Svc("web", "disk"), "ops", "hi")},
      // Blanks around the line and after "]" do not matter; signs do not either.
      {" \t[1700000000]   ENABLE_NOTIFICATIONS \r\n",
       command::SetProgramNotifications{.enabled = true}},
      {"[-1] DISABLE_NOTIFICATIONS", command::SetProgramNotifications{.enabled = false}},
      {"[+5] PROCESS_HOST_CHECK_RESULT;web;-1;x",
       Passive(state::NewHostID("web"), state::Status::kUnknown, "x", "", 5)},
      // The outermost times the logs can write, and a line time that no
      // command carries.
      {"[253402300799] PROCESS_HOST_CHECK_RESULT;web;2;x|",
       Passive(state::NewHostID("web"), state::Status::kCritical, "x", "", 253402300799)},
      {"[-62167219200] PROCESS_HOST_CHECK_RESULT;web;255;x",
       Passive(state::NewHostID("web"), state::Status::kUnknown, "x", "", -62167219200)},
      {"[999999999999] ENABLE_NOTIFICATIONS", command::SetProgramNotifications{.enabled = true}},
      {"[1700000000] SCHEDULE_HOST_CHECK;web;253402300799",
       command::NewScheduleCheck(Host("web"), T(253402300799))},
  };
  // Engine-wide switches name no object, so their lines end after the command name and args is
  // empty. The names are listed in full because they follow two patterns, START_/STOP_ and
  // ENABLE_/DISABLE_.
  for (const auto& [on, off, toggle] : std::vector<std::tuple<std::string, std::string, PT>>{
           {"START_EXECUTING_HOST_CHECKS", "STOP_EXECUTING_HOST_CHECKS", PT::kExecuteHostChecks},
           {"START_EXECUTING_SVC_CHECKS", "STOP_EXECUTING_SVC_CHECKS", PT::kExecuteServiceChecks},
           {"ENABLE_FLAP_DETECTION", "DISABLE_FLAP_DETECTION", PT::kFlapDetection},
           {"ENABLE_EVENT_HANDLERS", "DISABLE_EVENT_HANDLERS", PT::kEventHandlers}}) {
    // The lambda copies the toggle into t. Inside it, on is the bool parameter and hides the
    // command name of the same spelling from the loop.
    AddPair(rows, on, off, "", [t = toggle](bool on) -> Command {
      return command::SetProgramToggle{.toggle = t, .enabled = on};
    });
  }
  // Switches for one object: each suffix gives a host pair and a service pair, so the three
  // entries add twelve rows. The suffix "CHECK" stands for active checks here, while the selector
  // form below spells it "ACTIVE_CHECKS", which is why the two loops cannot share a list.
  for (const auto& [kind, toggle] :
       std::vector<std::pair<std::string, OT>>{{"CHECK", OT::kActiveChecks},
                                               {"FLAP_DETECTION", OT::kFlapDetection},
                                               {"EVENT_HANDLER", OT::kEventHandler}}) {
    // The concatenated names are temporaries that live until the end of this statement, long
    // enough for AddPair to copy them.
    AddPair(rows, "ENABLE_HOST_" + kind, "DISABLE_HOST_" + kind, ";web",
            [t = toggle](bool on) -> Command {
              return command::NewSetObjectToggle(Host("web"), t, on, "");
            });
    // Same suffix and toggle as the host pair, but with two target fields; a parser that read only
    // the host would build a different target.
    AddPair(rows, "ENABLE_SVC_" + kind, "DISABLE_SVC_" + kind, ";web;disk",
            [t = toggle](bool on) -> Command {
              return command::NewSetObjectToggle(Svc("web", "disk"), t, on, "");
            });
  }
  // Selector form of the same switches, adding six rows. The fields are the selector and then the
  // scope, "host" or "service", which becomes the kind of the target. "!legacy" also shows that a
  // negated selector passes through the field unchanged.
  for (const auto& [kind, toggle] :
       std::vector<std::pair<std::string, OT>>{{"ACTIVE_CHECKS", OT::kActiveChecks},
                                               {"FLAP_DETECTION", OT::kFlapDetection},
                                               {"EVENT_HANDLER", OT::kEventHandler}}) {
    AddPair(rows, "ENABLE_OBJECT_" + kind, "DISABLE_OBJECT_" + kind, ";!legacy;service",
            [t = toggle](bool on) -> Command {
              return command::NewSetObjectToggle(Sel("!legacy", command::Kind::kService), t, on,
                                                 "");
            });
  }
  // Notifications have a command type of their own rather than an ObjectToggle value, so these
  // pairs stand outside the loops above.
  AddPair(
      rows, "ENABLE_HOST_NOTIFICATIONS", "DISABLE_HOST_NOTIFICATIONS", ";web",
      [](bool on) -> Command { return command::NewSetObjectNotifications(Host("web"), on, ""); });
  AddPair(rows, "ENABLE_SVC_NOTIFICATIONS", "DISABLE_SVC_NOTIFICATIONS", ";web;disk",
          [](bool on) -> Command {
            return command::NewSetObjectNotifications(Svc("web", "disk"), on, "");
          });
  // The scope here is "host", the counterpart of the "service" scope in the selector loop, so both
  // scope words are accepted somewhere in the table.
  AddPair(rows, "ENABLE_OBJECT_NOTIFICATIONS", "DISABLE_OBJECT_NOTIFICATIONS", ";env=prod;host",
          [](bool on) -> Command {
            return command::NewSetObjectNotifications(Sel("env=prod", command::Kind::kHost), on,
                                                      "");
          });
  // The contact is the whole rest of the line, so ";ops;team" names one contact called "ops;team"
  // and is not a field count error. Whether host or service notifications are meant comes from the
  // command name, since the line has no scope field.
  AddPair(rows, "ENABLE_CONTACT_HOST_NOTIFICATIONS", "DISABLE_CONTACT_HOST_NOTIFICATIONS",
          ";ops;team", [](bool on) -> Command {
            return command::NewSetContactNotifications("ops;team", state::Kind::kHost, on, "");
          });
  // Service twin of the pair above; only the command name changes the kind from kHost to kService.
  AddPair(rows, "ENABLE_CONTACT_SVC_NOTIFICATIONS", "DISABLE_CONTACT_SVC_NOTIFICATIONS", ";ops",
          [](bool on) -> Command {
            return command::NewSetContactNotifications("ops", state::Kind::kService, on, "");
          });
  return rows;
}

// Walks the accepted rows and compares what Parse built with what the row wants. To cover another
// command, add a row to ValidLines; nothing here needs to change.
TEST(Parse, BuildsTheCommandOfEveryName) {
  for (const Valid& row : ValidLines()) {
    // The rows share the assertions below, so the trace is what tells from a failure message which
    // line it was.
    SCOPED_TRACE(row.line);
    // Declared inside the loop so that numbering restarts at "c1" and the count covers this line
    // alone.
    CountingIDs ids;
    base::Result<Command> got = extcmd::Parse(row.line, ids);
    // An ASSERT, because the checks below dereference the result, which holds no command when the
    // line was refused. It ends the whole test, so rows after a refused one are not tried.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(command::VerbOf(*got), command::VerbOf(row.want));
    // On a mismatch gtest prints both JSON texts, so the differing field can be read from the log.
    EXPECT_EQ(command::MarshalJSON(*got).value(), command::MarshalJSON(row.want).value());
    // The expected count follows from the wanted type: one identifier for an AddComment and none
    // for the others, including the delete-comment rows, whose identifier comes from the line.
    EXPECT_EQ(ids.calls, std::holds_alternative<command::AddComment>(row.want) ? 1 : 0);
  }
}

// Looks at the stored result itself instead of its JSON, so that the offset, the latency and the
// timeout flag are each checked by name.
TEST(Parse, PassiveResultTimeIsUTC) {
  CountingIDs ids;
  base::Result<Command> got =
      extcmd::Parse("[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;3;x", ids);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // r refers into got and must not outlive it. std::get throws if the line produced another kind
  // of command, which fails the test.
  const state::CheckResult& r = std::get<command::ProcessCheckResult>(*got).result;
  EXPECT_EQ(r.executed_at, T(kLineTime));
  // Checked apart from the instant, so that the time is also known to be held in UTC and not in
  // the zone of the machine running the test.
  EXPECT_EQ(r.executed_at.OffsetSeconds(), 0);
  // Exit code 3 maps to unknown, as -1 and 255 do in the accepted rows; 0, 1 and 2 map to ok,
  // warning and critical.
  EXPECT_EQ(r.status, state::Status::kUnknown);
  EXPECT_EQ(r.latency, absl::ZeroDuration());
  // The line has no way to report a timeout, so the flag must stay false even for an unknown
  // status.
  EXPECT_FALSE(r.timed_out);
}

// Pins the error text in full. Several rows hold two faults to fix which one is reported:
// "Env=prod;hosts" must blame the selector before the scope, "!!!;x;..." the start time before the
// group name, and "!!!;...;7" the group name before the fixed flag. Reordering checks in the
// parser shows up here even though the line is refused either way.
TEST(Parse, RefusesWithTheExactReason) {
  // The selector's own message is fetched rather than written out, so rewording it in the labels
  // package does not break this test. The prefix that the parser puts in front of it is still
  // compared literally.
  const std::string bad_key = labels::NewSelector("Env=prod").error().Text();
  const std::string empty_selector = labels::NewSelector("").error().Text();
  // Shared by the three rows whose window starts and ends at 1700000000: a start equal to the end
  // is refused, not just a later one. The rows cover a host, a selector and a service group, the
  // last with a flexible downtime.
  const std::string same =
      "extcmd: start: must be before end (start=2023-11-14 22:13:20 +0000 UTC, "
      "end=2023-11-14 22:13:20 +0000 UTC)";
  // Many rows sit one step past a limit whose last good value is in ValidLines: 253402300800
  // against 253402300799 for times, and 9223372037 against 9223372036 seconds for a duration.
  // Field counts depend on the semicolon: "ENABLE_NOTIFICATIONS;" has one empty field, while the
  // bare name has none. Only "0" means no trigger, so the row with an empty trigger field fails
  // with "by: required".
  const struct {
    std::string line;
    // Quoted input appears escaped: the raw byte 0xe9 in the line is expected as the four
    // characters \xe9.
    std::string error;
  } kCases[] = {
      // Line syntax.
      {"", "extcmd: empty line"},
      {" \t\r\n", "extcmd: empty line"},
      {" ENABLE_NOTIFICATIONS ",
       "extcmd: line does not start with a timestamp: \"ENABLE_NOTIFICATIONS\""},
      {"[1700000000 ENABLE_NOTIFICATIONS",
       "extcmd: unterminated timestamp: \"[1700000000 ENABLE_NOTIFICATIONS\""},
      {"[ 1700000000] ENABLE_NOTIFICATIONS",
       "extcmd: bad timestamp \" 1700000000\": strconv: parsing \" 1700000000\": invalid syntax"},
      {"[1700000000 ] ENABLE_NOTIFICATIONS",
       "extcmd: bad timestamp \"1700000000 \": strconv: parsing \"1700000000 \": invalid syntax"},
      {"[] ENABLE_NOTIFICATIONS",
       "extcmd: bad timestamp \"\": strconv: parsing \"\": invalid syntax"},
      {"[9223372036854775808] ENABLE_NOTIFICATIONS",
       "extcmd: bad timestamp \"9223372036854775808\": strconv: parsing \"9223372036854775808\": "
       "value out of range"},
      {"[1700000000]  ", "extcmd: missing command name: \"[1700000000]\""},
      {"[1700000000] ;web", "extcmd: missing command name: \"[1700000000] ;web\""},
      {"[1700000000] enable_notifications", "extcmd: unknown command \"enable_notifications\""},
      {"[1700000000] ENABLE_NOTIFICATIONS ;", "extcmd: unknown command \"ENABLE_NOTIFICATIONS \""},
      {"[1700000000] NO_SUCH_THING;web", "extcmd: unknown command \"NO_SUCH_THING\""},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULTS;web;disk;0;ok",
       "extcmd: unknown command \"PROCESS_SERVICE_CHECK_RESULTS\""},
      {"[1700000000] process_service_check_result;web;disk;0;ok",
       "extcmd: unknown command \"process_service_check_result\""},
      // Field counts.
      {"[1700000000] ENABLE_NOTIFICATIONS;", "extcmd: want 0 fields, got 1: \"\""},
      {"[1700000000] STOP_EXECUTING_SVC_CHECKS;a;b", "extcmd: want 0 fields, got 2: \"a;b\""},
      {"[1700000000] REMOVE_HOST_ACKNOWLEDGEMENT", "extcmd: want 1 fields, got 0"},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM", "extcmd: want 7 fields, got 0"},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;1",
       "extcmd: want 7 fields, got 3: \"web;disk;1\""},
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;;0", "extcmd: want 3 fields, got 2: \";0\""},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT", "extcmd: want 4 fields, got 0"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0",
       "extcmd: want 4 fields, got 3: \"web;disk;0\""},
      {"[1700000000] SCHEDULE_SVC_DOWNTIME;web;1;2;1;0;0;a;c",
       "extcmd: want 9 fields, got 8: \"web;1;2;1;0;0;a;c\""},
      // Empty targets and identifiers.
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;;0;ok", "extcmd: empty host"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;;0;ok", "extcmd: empty host or service"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;;disk;x;ok", "extcmd: empty host or service"},
      {"[1700000000] ADD_SVC_COMMENT;web;;0;ops;hi", "extcmd: empty host or service"},
      {"[1700000000] SCHEDULE_HOSTGROUP_HOST_DOWNTIME;;x;2;1;0;0;a;c", "extcmd: empty group name"},
      // Host names that an object id's text would read as another object.
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;/eb;0;ok",
       "extcmd: host name \"/eb\": an object id cannot hold a '/' in a host name"},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web/x;disk;2;0;1;ops;c",
       "extcmd: host name \"web/x\": an object id cannot hold a '/' in a host name"},
      {"[1700000000] REMOVE_HOST_ACKNOWLEDGEMENT;bp:x/y",
       "extcmd: host name \"bp:x/y\": an object id cannot hold a '/' in a host name"},
      {"[1700000000] SCHEDULE_FORCED_HOST_CHECK;bp:shop;1700000000",
       "extcmd: host name \"bp:shop\": the prefix \"bp:\" marks a business process"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;caf\xe9",
       "extcmd: not valid UTF-8: \"[1700000000] "
       "PROCESS_SERVICE_CHECK_RESULT;web;disk;0;caf\\xe9\""},
      {"[1700000000] DEL_HOST_DOWNTIME", "extcmd: empty downtime id"},
      {"[1700000000] DEL_SVC_DOWNTIME;", "extcmd: downtime_id: required"},
      {"[1700000000] DEL_HOST_COMMENT", "extcmd: empty comment id"},
      {"[1700000000] DEL_SVC_COMMENT;", "extcmd: comment_id: required"},
      {"[1700000000] ENABLE_CONTACT_HOST_NOTIFICATIONS", "extcmd: empty contact"},
      {"[1700000000] DISABLE_CONTACT_SVC_NOTIFICATIONS;", "extcmd: empty contact"},
      // Selectors and scopes: the selector first.
      {"[1700000000] SCHEDULE_CHECK;Env=prod;hosts",
       "extcmd: bad selector \"Env=prod\": " + bad_key},
      {"[1700000000] REMOVE_ACKNOWLEDGEMENT;;host", "extcmd: bad selector \"\": " + empty_selector},
      {"[1700000000] SCHEDULE_CHECK;env=prod;hosts", "extcmd: unknown scope \"hosts\""},
      {"[1700000000] ENABLE_OBJECT_NOTIFICATIONS;env=prod;Host", "extcmd: unknown scope \"Host\""},
      // Flags, exit codes and durations.
      {"[1700000000] ACKNOWLEDGE_HOST_PROBLEM;web;x;0;1;ops;c",
       "extcmd: bad sticky flag \"x\": strconv: parsing \"x\": invalid syntax"},
      {"[1700000000] ACKNOWLEDGE_PROBLEM;env=prod;host;1; 1;ops;c",
       "extcmd: bad notify flag \" 1\": strconv: parsing \" 1\": invalid syntax"},
      {"[1700000000] ACKNOWLEDGE_HOST_PROBLEM;web;2;0;yes;ops;looking",
       "extcmd: bad persistent flag \"yes\": strconv: parsing \"yes\": invalid syntax"},
      {"[1700000000] ADD_HOST_COMMENT;web;;ops;hi",
       "extcmd: bad persistent flag \"\": strconv: parsing \"\": invalid syntax"},
      {"[1700000000] SEND_CUSTOM_SVC_NOTIFICATION;web;disk;1.5;ops;hi",
       "extcmd: bad options flag \"1.5\": strconv: parsing \"1.5\": invalid syntax"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;x;ok",
       "extcmd: bad exit code \"x\": strconv: parsing \"x\": invalid syntax"},
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;web;99999999999999999999;ok",
       "extcmd: bad exit code \"99999999999999999999\": strconv: parsing "
       "\"99999999999999999999\": value out of range"},
      // Times.
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;soon;2;1;0;0;a;c",
       "extcmd: bad start time \"soon\": bad timestamp \"soon\": strconv: parsing \"soon\": "
       "invalid syntax"},
      {"[1700000000] SCHEDULE_DOWNTIME;env=prod;host;1;later;a;c",
       "extcmd: bad end time \"later\": bad timestamp \"later\": strconv: parsing \"later\": "
       "invalid syntax"},
      {"[1700000000] SCHEDULE_SVC_CHECK;web;disk;now",
       "extcmd: bad check time \"now\": bad timestamp \"now\": strconv: parsing \"now\": invalid "
       "syntax"},
      // Times the event and audit logs could not write.
      {"[253402300800] PROCESS_HOST_CHECK_RESULT;web;0;ok",
       "extcmd: bad timestamp \"253402300800\": time out of range (years 0000 to 9999)"},
      {"[-62167219201] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;ok",
       "extcmd: bad timestamp \"-62167219201\": time out of range (years 0000 to 9999)"},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;999999999999;1700003600;1;0;0;a;c",
       "extcmd: bad start time \"999999999999\": bad timestamp \"999999999999\": time out of "
       "range (years 0000 to 9999)"},
      {"[1700000000] SCHEDULE_HOSTGROUP_SVC_DOWNTIME;g;1700000000;-99999999999;1;0;0;a;c",
       "extcmd: bad end time \"-99999999999\": bad timestamp \"-99999999999\": time out of "
       "range (years 0000 to 9999)"},
      {"[1700000000] SCHEDULE_FORCED_HOST_CHECK;web;253402300800",
       "extcmd: bad check time \"253402300800\": bad timestamp \"253402300800\": time out of "
       "range (years 0000 to 9999)"},
      // The downtime decision, after the window and, for groups, the key.
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;0;0;0;a;c",
       "extcmd: bad duration \"0\": must be positive"},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;0;0;-60;a;c",
       "extcmd: bad duration \"-60\": must be positive"},
      {"[1700000000] SCHEDULE_SVC_DOWNTIME;web;disk;1700000000;1700003600;0;0;9223372037;a;c",
       "extcmd: bad duration \"9223372037\": out of range (at most 9223372036s)"},
      {"[1700000000] SCHEDULE_SVC_DOWNTIME;web;disk;1700000000;1700003600;1;;0;a;c",
       "extcmd: by: required"},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;0;abc;60;a;c",
       "extcmd: flexible and triggered at once"},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;2;0;0;a;c",
       "extcmd: bad fixed flag \"2\""},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;01;0;0;a;c",
       "extcmd: bad fixed flag \"01\""},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700003600;1;0;x;a;c",
       "extcmd: bad duration \"x\": strconv: parsing \"x\": invalid syntax"},
      {"[1700000000] SCHEDULE_HOST_DOWNTIME;web;1700000000;1700000000;1;0;0;a;c", same},
      {"[1700000000] SCHEDULE_DOWNTIME;env=prod;host;1700000000;1700000000;a;c", same},
      {"[1700000000] SCHEDULE_SERVICEGROUP_HOST_DOWNTIME;g;1700000000;1700000000;0;0;5;a;c", same},
      {"[1700000000] SCHEDULE_HOSTGROUP_HOST_DOWNTIME;!!!;1700000000;1700003600;1;0;0;a;c",
       "extcmd: group \"!!!\" does not normalise to a usable label key"},
      {"[1700000000] SCHEDULE_HOSTGROUP_HOST_DOWNTIME;!!!;x;1700003600;1;0;0;a;c",
       "extcmd: bad start time \"x\": bad timestamp \"x\": strconv: parsing \"x\": invalid syntax"},
      {"[1700000000] SCHEDULE_SERVICEGROUP_SVC_DOWNTIME;!!!;1700000000;1700003600;7;0;0;a;c",
       "extcmd: group \"!!!\" does not normalise to a usable label key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    CountingIDs ids;
    base::Result<Command> got = extcmd::Parse(c.line, ids);
    // Ends the test if a line is accepted, because the next check reads the error, which exists
    // only in a refused result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
    // Matters most for the two refused comment lines, one with an empty service and one with an
    // empty persistent flag: the identifier may be drawn only after those fields have passed, or a
    // refused line would use one up.
    EXPECT_EQ(ids.calls, 0);
  }
}

}  // namespace
