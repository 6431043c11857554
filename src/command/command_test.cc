/*
 * Pins down what callers can observe of the command records: the error text Validate gives, what
 * Retarget keeps, and the exact JSON written for a command and its target. The validation and
 * command JSON cases are tables of a Command and an expected text, sent through the variant-level
 * Validate, VerbOf and MarshalJSON, so the dispatch is exercised along with the record. Retarget
 * has no variant-level form, so its test calls it on the concrete records. The helpers build fresh
 * values on each call, so the tests share no state and run in any order. Texts are compared whole:
 * rewording a message or reordering JSON members fails a row.
 */
#include "command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labels/selector.h"

namespace {

namespace base = orvel::base;
namespace command = orvel::command;
namespace labels = orvel::labels;
namespace state = orvel::state;
using command::Command;

// 2026-03-01 at h:m UTC.
base::Time T(int h, int m) {
  // The civil minute widens to a civil second with zero seconds. No zone is passed to base::Time,
  // and the expected texts below rely on such a value printing as UTC: T(10, 0) gives "10:00:00
  // +0000 UTC" in messages and a "Z" suffix in JSON.
  return base::Time(absl::FromCivil(absl::CivilMinute(2026, 3, 1, h, m), absl::UTCTimeZone()));
}

// The single-object target, a service, which JSON shows as "web1/disk".
command::Target Web1() { return command::NewObjectTarget(state::NewServiceID("web1", "disk")); }

// The many-object target. Its selector is already in the spacing that String() produces, so
// expected JSON can repeat it character for character; the values stay in the order web, db.
command::Target ProdHosts() {
  return command::NewSelectorTarget(labels::NewSelector("env=prod, tier in (web, db)").value(),
                                    command::Kind::kHost);
}

// Several rows break two rules at once, because the order of the checks is part of the contract:
// the window comes before the duration, "by" before the window, and the empty contact before its
// kind.
TEST(Validate, ReportsTheFirstBrokenRule) {
  // 1772362800 seconds is 11:00 UTC, so at an offset of 7200 seconds this reads 13:00:00.5. The
  // zone has an offset but no name, which is why the expected message shows "+0200" twice, and the
  // half second shows that fractions are printed.
  const base::Time berlin_noon =
      base::Time(absl::FromUnixNanos(1772362800'500000000), absl::FixedTimeZone(7200));
  struct Case {
    std::string name;
    Command cmd;
    std::string_view error;  // empty: valid
  };
  // Boundaries are tested from both sides: an equal start and end fails while one minute apart
  // passes, and a zero duration fails while one nanosecond passes. A missing target is accepted
  // for an acknowledgement, an object toggle and a scheduled check; only the comment rows demand
  // one object, so they refuse both a selector and an empty target.
  const std::vector<Case> kCases = {
      {"ack without target", command::AcknowledgeProblem{}, ""},
      {"comment without id", command::NewAddComment("", ProdHosts(), "op", "x"), "id: required"},
      {"comment on selector", command::NewAddComment("c1", ProdHosts(), "op", "x"),
       "target: must name one object"},
      {"comment without target", command::NewAddComment("c1", {}, "op", "x"),
       "target: must name one object"},
      {"comment", command::NewAddComment("c1", Web1(), "op", "x"), ""},
      {"delete comment", command::DeleteComment{}, "comment_id: required"},
      {"downtime empty window", command::NewScheduleDowntime(Web1(), T(10, 0), T(10, 0), "", ""),
       "start: must be before end (start=2026-03-01 10:00:00 +0000 UTC, "
       "end=2026-03-01 10:00:00 +0000 UTC)"},
      {"downtime reversed, offset zone",
       command::NewScheduleDowntime(Web1(), berlin_noon, T(9, 0), "", ""),
       "start: must be before end (start=2026-03-01 13:00:00.5 +0200 +0200, "
       "end=2026-03-01 09:00:00 +0000 UTC)"},
      {"downtime", command::NewScheduleDowntime(ProdHosts(), T(10, 0), T(10, 1), "", ""), ""},
      {"flexible without duration",
       command::NewScheduleFlexibleDowntime(Web1(), T(10, 0), T(11, 0), absl::ZeroDuration(), "",
                                            ""),
       "duration: must be positive"},
      {"flexible negative duration",
       command::NewScheduleFlexibleDowntime(Web1(), T(10, 0), T(11, 0), -absl::Seconds(1), "", ""),
       "duration: must be positive"},
      {"flexible reversed without duration",
       command::NewScheduleFlexibleDowntime(Web1(), T(11, 0), T(10, 0), absl::ZeroDuration(), "",
                                            ""),
       "start: must be before end (start=2026-03-01 11:00:00 +0000 UTC, "
       "end=2026-03-01 10:00:00 +0000 UTC)"},
      {"flexible",
       command::NewScheduleFlexibleDowntime(Web1(), T(10, 0), T(11, 0), absl::Nanoseconds(1), "",
                                            ""),
       ""},
      {"triggered without by, reversed",
       command::NewScheduleTriggeredDowntime(Web1(), "", T(11, 0), T(10, 0), "", ""),
       "by: required"},
      {"triggered reversed",
       command::NewScheduleTriggeredDowntime(Web1(), "d1", T(11, 0), T(10, 0), "", ""),
       "start: must be before end (start=2026-03-01 11:00:00 +0000 UTC, "
       "end=2026-03-01 10:00:00 +0000 UTC)"},
      {"triggered", command::NewScheduleTriggeredDowntime(Web1(), "d1", T(10, 0), T(11, 0), "", ""),
       ""},
      {"delete downtime", command::DeleteDowntime{"", "op"}, "downtime_id: required"},
      {"contact empty, process kind",
       command::NewSetContactNotifications("", state::Kind::kProcess, true, ""),
       "command: set contact notifications: empty contact"},
      {"contact, process kind",
       command::NewSetContactNotifications("alice", state::Kind::kProcess, true, ""),
       "command: set contact notifications: kind must be host or service"},
      {"contact, kind outside the table",
       command::NewSetContactNotifications("alice", static_cast<state::Kind>(9), true, ""),
       "command: set contact notifications: kind must be host or service"},
      {"contact", command::NewSetContactNotifications("alice", state::Kind::kService, false, ""),
       ""},
      {"program toggle none", command::SetProgramToggle{},
       "command: set program toggle: toggle required"},
      {"program toggle",
       command::SetProgramToggle{state::ProgramToggle::kExecuteHostChecks, true, ""}, ""},
      {"object toggle none",
       command::NewSetObjectToggle(Web1(), state::ObjectToggle::kNone, true, ""),
       "command: set object toggle: toggle required"},
      {"object toggle without target",
       command::NewSetObjectToggle({}, state::ObjectToggle::kActiveChecks, true, ""), ""},
      {"schedule check", command::NewScheduleCheck({}, base::Time()), ""},
      {"passive result", command::NewProcessCheckResult(state::CheckResult{}), ""},
  };
  for (const Case& c : kCases) {
    // The rows share the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    base::Status st = command::Validate(c.cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.ToString();
    } else {
      // ToString() must equal the message alone, with no code or prefix added by the status.
      EXPECT_EQ(st.ToString(), c.error);
    }
  }
}

// Runs all nine records that offer Retarget; a new one needs its own line here.
TEST(Retarget, ReplacesOnlyTheTarget) {
  const state::ObjectID db1 = state::NewHostID("db1");
  // Generic because Retarget and target belong to the concrete records, not to the variant.
  auto check = [&](const auto& cmd) {
    SCOPED_TRACE(std::string(cmd.Verb()));
    auto narrowed = cmd.Retarget(command::NewObjectTarget(db1));
    EXPECT_EQ(narrowed.target.Object(), db1);
    // An object and a selector exclude each other, so the old selector must be gone and not merely
    // joined by the object.
    EXPECT_FALSE(narrowed.target.Selector());
    // Putting the old target back leaves the other fields as the only possible difference, so one
    // comparison through the defaulted operator== covers them all without naming them.
    narrowed.target = cmd.target;
    EXPECT_EQ(narrowed, cmd);
    // Retarget must work on a copy; the source still holds its selector.
    EXPECT_EQ(cmd.target, ProdHosts());
  };
  // The arguments here differ from the field defaults, so a Retarget that dropped one of them
  // would fail the comparison.
  check(command::NewAcknowledgeProblem(ProdHosts(), true, true, "op", "looking"));
  check(command::NewRemoveAcknowledgement(ProdHosts()));
  check(command::NewScheduleDowntime(ProdHosts(), T(1, 0), T(2, 0), "op", "patch"));
  check(command::NewScheduleFlexibleDowntime(ProdHosts(), T(1, 0), T(2, 0), absl::Minutes(5), "op",
                                             "patch"));
  check(command::NewScheduleTriggeredDowntime(ProdHosts(), "d1", T(1, 0), T(2, 0), "op", "x"));
  check(command::NewSendCustomNotification(ProdHosts(), "op", "hello"));
  check(command::NewSetObjectNotifications(ProdHosts(), true, "op"));
  check(command::NewSetObjectToggle(ProdHosts(), state::ObjectToggle::kEventHandler, true, "op"));
  check(command::NewScheduleCheck(ProdHosts(), T(3, 0)));
}

// Covers the three modes of a target: one object, a selector with a kind, and neither.
TEST(Target, AccessorsAndJSONFollowTheMode) {
  const command::Target object = Web1();
  EXPECT_EQ(object.Object(), state::NewServiceID("web1", "disk"));
  EXPECT_FALSE(object.Selector());
  EXPECT_EQ(object.MarshalJSON().value(), R"({"object":"web1/disk"})");

  // The spacing is deliberately irregular: "env = prod,tier in(a,b)" must come back as "env=prod,
  // tier in (a, b)", so text and JSON depend on the parsed selector and not on how it was typed.
  const command::Target sel = command::NewSelectorTarget(
      labels::NewSelector("env = prod,tier in(a,b)").value(), command::Kind::kService);
  EXPECT_FALSE(sel.Object());
  // Stops the test when there is no selector, since the next lines dereference it.
  ASSERT_TRUE(sel.Selector());
  EXPECT_EQ(sel.Selector()->kind, command::Kind::kService);
  EXPECT_EQ(sel.Selector()->selector.String(), "env=prod, tier in (a, b)");
  // The raw string needs the j delimiter because the JSON itself contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(sel.MarshalJSON().value(),
            R"j({"selector":"env=prod, tier in (a, b)","kind":"service"})j");

  const command::Target none;
  EXPECT_FALSE(none.Object());
  EXPECT_FALSE(none.Selector());
  EXPECT_EQ(none.MarshalJSON().value(), "{}");
  // An object target with an empty host name is still a different value from no target, although
  // both are written as "{}"; the JSON therefore cannot tell them apart.
  EXPECT_NE(none, command::NewObjectTarget(state::NewHostID("")));
  EXPECT_EQ(command::NewObjectTarget(state::NewHostID("")).MarshalJSON().value(), "{}");
  // An empty selector drops its member but the kind stays, so this mode remains distinguishable
  // from "{}".
  EXPECT_EQ(command::NewSelectorTarget({}, command::Kind::kHost).MarshalJSON().value(),
            R"({"kind":"host"})");

  EXPECT_EQ(command::String(command::Kind::kHost), "host");
  EXPECT_EQ(command::String(command::Kind::kService), "service");
  // A number outside the enum gets a fallback word here instead of an error.
  EXPECT_EQ(command::String(static_cast<command::Kind>(2)), "unknown");
}

TEST(CommandJSON, WritesFieldsUnderTheirNames) {
  // 11:00:00.25 UTC held at an offset of one hour. The JSON must keep that offset and trim the
  // fraction, giving "12:00:00.25+01:00", not convert to UTC.
  const base::Time start(absl::FromUnixNanos(1772362800'250000000), absl::FixedTimeZone(3600));
  state::CheckResult result =
      state::NewCheckResult(state::NewProcessID("shop"), state::Status::kWarning, "slow", "t=3s",
                            T(12, 0), absl::Milliseconds(2));
  // Set by hand, as the call above takes no argument for it.
  result.timed_out = true;
  struct Case {
    Command cmd;
    std::string_view want;
  };
  const Case kCases[] = {
      {command::NewAcknowledgeProblem(Web1(), true, false, "op", "disk <90%> & rising"),
       R"({"Target":{"object":"web1/disk"},"Sticky":true,"Notify":false,"Author":"op",)"
       R"("Comment":"disk \u003c90%\u003e \u0026 rising"})"},
      {command::NewRemoveAcknowledgement({}), R"({"Target":{}})"},
      {command::NewAddComment("c1", Web1(), "op", "hi"),
       R"({"ID":"c1","Target":{"object":"web1/disk"},"Author":"op","Text":"hi"})"},
      {command::DeleteComment{"c1"}, R"({"CommentID":"c1"})"},
      {command::NewScheduleFlexibleDowntime(ProdHosts(), start, T(13, 0), absl::Minutes(30), "op",
                                            "patch"),
       R"j({"Target":{"selector":"env=prod, tier in (web, db)","kind":"host"},)j"
       R"("Start":"2026-03-01T12:00:00.25+01:00","End":"2026-03-01T13:00:00Z",)"
       R"("Duration":1800000000000,"Author":"op","Comment":"patch"})"},
      {command::NewScheduleTriggeredDowntime(Web1(), "d1", T(1, 0), T(2, 0), "op", ""),
       R"({"Target":{"object":"web1/disk"},"By":"d1","Start":"2026-03-01T01:00:00Z",)"
       R"("End":"2026-03-01T02:00:00Z","Author":"op","Comment":""})"},
      {command::DeleteDowntime{"d1", "op"}, R"({"DowntimeID":"d1","Author":"op"})"},
      {command::SetProgramNotifications{true, "op"}, R"({"Enabled":true,"Author":"op"})"},
      {command::NewSetContactNotifications("alice", state::Kind::kService, false, "op"),
       R"({"Contact":"alice","Kind":1,"Enabled":false,"Author":"op"})"},
      {command::SetProgramToggle{state::ProgramToggle::kEventHandlers, false, "op"},
       R"({"Toggle":4,"Enabled":false,"Author":"op"})"},
      {command::NewSetObjectToggle(Web1(), state::ObjectToggle::kFlapDetection, true, "op"),
       R"({"Target":{"object":"web1/disk"},"Toggle":2,"Enabled":true,"Author":"op"})"},
      {command::NewScheduleCheck(Web1(), T(0, 5)),
       R"({"Target":{"object":"web1/disk"},"At":"2026-03-01T00:05:00Z"})"},
      {command::NewProcessCheckResult(result),
       R"({"Result":{"object_id":"bp:shop","status":"WARNING","output":"slow",)"
       R"("perfdata":"t=3s","executed_at":"2026-03-01T12:00:00Z","latency_ns":2000000,)"
       R"("timed_out":true}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(command::VerbOf(c.cmd)));
    base::Result<std::string> got = command::MarshalJSON(c.cmd);
    // Must stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A value that has no valid text must fail the whole call with an error, not yield partial or
// invented JSON.
TEST(CommandJSON, RefusesValuesWithoutAText) {
  state::CheckResult bad_status;
  bad_status.status = static_cast<state::Status>(7);
  // The first instant past the permitted years, one second after the end of 9999.
  const base::Time year_10000(
      absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
  struct Case {
    Command cmd;
    std::string_view error;
  };
  // In the downtime row the start is fine and only the end is out of range, so the failure comes
  // after earlier members have been written and must still reach the caller.
  const Case kCases[] = {
      {command::NewProcessCheckResult(bad_status), "state: unknown enum value: status 7"},
      {command::NewScheduleCheck(Web1(), year_10000),
       "json: instant year 10000 outside of range [0,9999]"},
      {command::NewScheduleDowntime(Web1(), T(1, 0), year_10000, "", ""),
       "json: instant year 10000 outside of range [0,9999]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    base::Result<std::string> got = command::MarshalJSON(c.cmd);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
