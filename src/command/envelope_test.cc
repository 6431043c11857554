/*
 * Pins the JSON text of command envelopes and answers, and the wording of errors, so that a change
 * on the wire shows as a failed comparison. AllKinds pairs one command of each kind with its text
 * and drives the round trip; refusals and the rules for members are tables of cases run in a loop.
 * Expected errors include what the JSON reader and the state parsers say, so a change of wording
 * there fails here as well. The helpers at the top build instants and targets with fixed values.
 */
#include "command/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command/reply.h"
#include "labels/selector.h"

namespace {

namespace base = orvel::base;
namespace command = orvel::command;
namespace labels = orvel::labels;
namespace state = orvel::state;
using command::Command;

// A minute of 1 March 2026 in UTC: T(1, 0) is written as "2026-03-01T01:00:00Z".
base::Time T(int h, int m) {
  return base::Time(absl::FromCivil(absl::CivilMinute(2026, 3, 1, h, m), absl::UTCTimeZone()));
}

// Wraps one object as a target, the only form of target that Encode accepts.
command::Target On(state::ObjectID id) { return command::NewObjectTarget(std::move(id)); }

// A target given by a selector, for the cases in which Encode must refuse. The text is a fixed,
// well-formed selector, so the result is unwrapped without a check.
command::Target ProdHosts() {
  return command::NewSelectorTarget(labels::NewSelector("env=prod").value(), command::Kind::kHost);
}

// Covers escaping, instants with an offset and fractions, durations, and an empty text. Whole
// strings are compared, so the order of members counts too.
TEST(Encode, WritesTheEnvelope) {
  base::Result<std::string> got = command::Encode(
      command::NewAcknowledgeProblem(On(state::NewHostID("web1")), true, false, "op", "a & b"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"version":2,"verb":"acknowledge_problem","acknowledge_problem":)"
                  R"({"object_id":"web1","sticky":true,"notify":false,"author":"op",)"
                  R"("comment":"a \u0026 b"}})");

  // 11:00 UTC plus one nanosecond, seen from an offset of -16200 seconds, which is four and a half
  // hours west: 06:30 local time. The single nanosecond forces all nine digits of the fraction.
  const base::Time start(absl::FromUnixNanos(1772362800'000000001), absl::FixedTimeZone(-16200));
  // The end is a plain UTC instant and must be printed with Z, next to a start that keeps its own
  // offset. The 90 minutes become 5400 seconds, or 5400000000000 nanoseconds.
  got = command::Encode(command::NewScheduleFlexibleDowntime(
      On(state::NewServiceID("db1", "disk")), start, T(23, 0), absl::Minutes(90), "op", "x"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got,
            R"({"version":2,"verb":"schedule_flexible_downtime","schedule_flexible_downtime":)"
            R"({"object_id":"db1/disk","author":"op","comment":"x",)"
            R"("start":"2026-03-01T06:30:00.000000001-04:30","end":"2026-03-01T23:00:00Z",)"
            R"("duration_ns":5400000000000}})");

  // Encode checks no contents: the process kind is written although Decode refuses it, and the
  // empty author still gets its member.
  got =
      command::Encode(command::NewSetContactNotifications("bob", state::Kind::kProcess, true, ""));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"version":2,"verb":"set_contact_notifications","set_contact_notifications":)"
                  R"({"contact":"bob","kind":"process","enabled":true,"author":""}})");
}

// Every kind with every field set and its envelope; targets on each kind of
// object.
struct Wire {
  Command cmd;
  // A view of a string literal, so it outlives the table that holds it.
  std::string_view text;
};

// Flags passed to these commands are true, which is not what the decoder starts from. Were such a
// member lost on the way, it would come back false and the comparison would fail.
std::vector<Wire> AllKinds() {
  const state::ObjectID host = state::NewHostID("web1");
  // The service name has a slash of its own. The id reads "a/b/c", and the round trip holds only
  // if parsing splits at the first slash.
  const state::ObjectID svc = state::NewServiceID("a", "b/c");
  // Written with a prefix, as "bp:shop", which tells it from a host of the same name.
  const state::ObjectID proc = state::NewProcessID("shop");
  // 11:00 UTC at an offset of 19800 seconds, five and a half hours east, hence 16:30 in the texts
  // below, with nine digits of fraction.
  const base::Time offset(absl::FromUnixNanos(1772362800'123456789), absl::FixedTimeZone(19800));
  return {
      {command::NewProcessCheckResult(state::NewCheckResult(svc, state::Status::kCritical,
                                                            "DISK <10%", "/=91%;80;90", offset,
                                                            absl::ZeroDuration())),
       R"({"version":2,"verb":"process_check_result","process_check_result":{"object_id":"a/b/c",)"
       R"("status":"CRITICAL","output":"DISK \u003c10%","perfdata":"/=91%;80;90",)"
       R"("executed_at":"2026-03-01T16:30:00.123456789+05:30"}})"},
      {command::NewAcknowledgeProblem(On(host), true, true, "op", "on it"),
       R"({"version":2,"verb":"acknowledge_problem","acknowledge_problem":{"object_id":"web1",)"
       R"("sticky":true,"notify":true,"author":"op","comment":"on it"}})"},
      {command::NewRemoveAcknowledgement(On(proc)),
       R"({"version":2,"verb":"remove_acknowledgement",)"
       R"("remove_acknowledgement":{"object_id":"bp:shop"}})"},
      {command::NewScheduleDowntime(On(svc), T(1, 0), offset, "op", "patch"),
       R"({"version":2,"verb":"schedule_downtime","schedule_downtime":{"object_id":"a/b/c",)"
       R"("author":"op","comment":"patch","start":"2026-03-01T01:00:00Z",)"
       R"("end":"2026-03-01T16:30:00.123456789+05:30"}})"},
      {command::NewScheduleFlexibleDowntime(On(host), T(1, 0), T(5, 0), absl::Nanoseconds(-7), "op",
                                            "flex"),
       R"({"version":2,"verb":"schedule_flexible_downtime","schedule_flexible_downtime":)"
       R"({"object_id":"web1","author":"op","comment":"flex","start":"2026-03-01T01:00:00Z",)"
       R"("end":"2026-03-01T05:00:00Z","duration_ns":-7}})"},
      {command::NewScheduleTriggeredDowntime(On(proc), "web1|2026-03-01T01:00:00Z|x", T(1, 0),
                                             T(2, 0), "op", "chain"),
       R"({"version":2,"verb":"schedule_triggered_downtime","schedule_triggered_downtime":)"
       R"({"object_id":"bp:shop","by":"web1|2026-03-01T01:00:00Z|x","author":"op",)"
       R"("comment":"chain","start":"2026-03-01T01:00:00Z","end":"2026-03-01T02:00:00Z"}})"},
      {command::DeleteDowntime{"d1", "op"},
       R"({"version":2,"verb":"delete_downtime","delete_downtime":)"
       R"({"downtime_id":"d1","author":"op"}})"},
      {command::NewSendCustomNotification(On(svc), "op", "hello\nworld \xe2\x80\xa8"),
       R"({"version":2,"verb":"send_custom_notification","send_custom_notification":)"
       R"({"object_id":"a/b/c","author":"op","comment":"hello\nworld \u2028"}})"},
      {command::SetProgramNotifications{true, "op"},
       R"({"version":2,"verb":"set_program_notifications","set_program_notifications":)"
       R"({"enabled":true,"author":"op"}})"},
      {command::NewSetObjectNotifications(On(host), true, "op"),
       R"({"version":2,"verb":"set_object_notifications","set_object_notifications":)"
       R"({"object_id":"web1","enabled":true,"author":"op"}})"},
      {command::NewSetContactNotifications("alice", state::Kind::kService, true, "op"),
       R"({"version":2,"verb":"set_contact_notifications","set_contact_notifications":)"
       R"({"contact":"alice","kind":"service","enabled":true,"author":"op"}})"},
      {command::SetProgramToggle{state::ProgramToggle::kExecuteServiceChecks, true, "op"},
       R"({"version":2,"verb":"set_program_toggle","set_program_toggle":)"
       R"({"toggle":"execute_service_checks","enabled":true,"author":"op"}})"},
      {command::NewSetObjectToggle(On(svc), state::ObjectToggle::kActiveChecks, true, "op"),
       R"({"version":2,"verb":"set_object_toggle","set_object_toggle":)"
       R"({"object_id":"a/b/c","toggle":"active_checks","enabled":true,"author":"op"}})"},
      {command::NewScheduleCheck(On(host), offset),
       R"({"version":2,"verb":"schedule_check","schedule_check":)"
       R"({"object_id":"web1","at":"2026-03-01T16:30:00.123456789+05:30"}})"},
      {command::NewAddComment("c-1", On(proc), "op", "<b>"),
       R"({"version":2,"verb":"add_comment","add_comment":)"
       R"({"id":"c-1","object_id":"bp:shop","author":"op","text":"\u003cb\u003e"}})"},
      {command::DeleteComment{"c-1"},
       R"({"version":2,"verb":"delete_comment","delete_comment":{"comment_id":"c-1"}})"},
  };
}

// Compares the text before decoding it, so a mistake made alike in the writer and the reader
// cannot cancel itself out.
TEST(Envelope, EveryKindEncodesToItsTextAndDecodesBack) {
  std::vector<std::string_view> verbs;
  for (const Wire& w : AllKinds()) {
    verbs.push_back(command::VerbOf(w.cmd));
    // Names the verb in a failure, as the loop would otherwise not show which row it came from.
    SCOPED_TRACE(std::string(command::VerbOf(w.cmd)));
    base::Result<std::string> text = command::Encode(w.cmd);
    // ASSERT rather than EXPECT: the next lines dereference the result, which needs a value.
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, w.text);
    base::Result<Command> got = command::Decode(*text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compares the whole command, so both the kind and the fields have to survive the trip.
    EXPECT_EQ(*got, w.cmd);
  }
  // std::unique drops only equal neighbours, so the verbs are sorted first; it returns the end
  // just when no two of them are equal.
  std::sort(verbs.begin(), verbs.end());
  EXPECT_EQ(std::unique(verbs.begin(), verbs.end()), verbs.end());
  // Together with the check above this means 16 different verbs, the same number as kBodies. A new
  // kind of command needs a row in AllKinds and a new count here.
  EXPECT_EQ(verbs.size(), 16u);
}

// Builds a result with both values the body has no member for, and expects them back as zero and
// false.
TEST(Decode, PassiveResultLosesLatencyAndTimeOut) {
  state::CheckResult r = state::NewCheckResult(state::NewHostID("h"), state::Status::kOk, "ok", "",
                                               T(1, 0), absl::Seconds(3));
  // Set by hand, since NewCheckResult is not given it.
  r.timed_out = true;
  base::Result<Command> got =
      command::Decode(command::Encode(command::NewProcessCheckResult(r)).value());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The original is changed to what should arrive and then compared as a whole, which also shows
  // that nothing else was lost.
  r.latency = absl::ZeroDuration();
  r.timed_out = false;
  EXPECT_EQ(*got, Command(command::NewProcessCheckResult(r)));
}

// Goes through the reasons for Encode to fail: a target that is not one object, a status without a
// name, and years on both sides of the allowed range.
TEST(Encode, RefusesWhatCannotTravel) {
  // Has no object id either, but the status is looked up before anything is written, so that is
  // the error reported.
  state::CheckResult bad_status;
  bad_status.status = static_cast<state::Status>(9);
  // One below the lowest year that can be written, 0.
  const base::Time year_minus_one(
      absl::FromCivil(absl::CivilSecond(-1, 12, 31, 0, 0, 0), absl::UTCTimeZone()));
  // 9999-12-31T23:30:00Z is year 10000 one hour east.
  const base::Time east(
      absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 30, 0), absl::UTCTimeZone()),
      absl::FixedTimeZone(3600));
  // A default target holds neither an object nor a selector, and is refused with the same text as
  // a selector.
  const command::Target none;
  constexpr std::string_view kSelector = "command: encode: selector target cannot be forwarded";
  struct Case {
    Command cmd;
    std::string_view error;
  };
  // The first ten rows are the ten bodies that write their target through BodyWriter::Object. The
  // last three have a good target, or none to check, and fail on a field. In the final row the
  // start is fine and only the end is out of range, so the second instant must be checked as well.
  const Case kCases[] = {
      {command::NewAcknowledgeProblem(ProdHosts(), false, false, "", ""), kSelector},
      {command::NewRemoveAcknowledgement(none), kSelector},
      {command::NewAddComment("c", ProdHosts(), "", ""), kSelector},
      {command::NewScheduleDowntime(ProdHosts(), T(1, 0), T(2, 0), "", ""), kSelector},
      {command::NewScheduleFlexibleDowntime(none, T(1, 0), T(2, 0), absl::Seconds(1), "", ""),
       kSelector},
      {command::NewScheduleTriggeredDowntime(ProdHosts(), "d", T(1, 0), T(2, 0), "", ""),
       kSelector},
      {command::NewSendCustomNotification(ProdHosts(), "", ""), kSelector},
      {command::NewSetObjectNotifications(ProdHosts(), true, ""), kSelector},
      {command::NewSetObjectToggle(none, state::ObjectToggle::kActiveChecks, true, ""), kSelector},
      {command::NewScheduleCheck(ProdHosts(), T(1, 0)), kSelector},
      {command::NewProcessCheckResult(bad_status),
       "command: encode: state: unknown enum value: status 9"},
      {command::NewScheduleCheck(On(state::NewHostID("h")), year_minus_one),
       "command: encode: json: instant year -1 outside of range [0,9999]"},
      {command::NewScheduleDowntime(On(state::NewHostID("h")), T(1, 0), east, "", ""),
       "command: encode: json: instant year 10000 outside of range [0,9999]"},
  };
  // The verb marks the row in a failure; if encoding succeeds against expectation, the text it
  // produced is printed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(command::VerbOf(c.cmd)));
    base::Result<std::string> got = command::Encode(c.cmd);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  base::Result<std::string> got = command::Encode(command::NewProcessCheckResult(bad_status));
  ASSERT_FALSE(got.ok());
  // The added prefix must not hide the cause: callers can still test for the sentinel on the
  // wrapped error.
  EXPECT_TRUE(base::Is(got.error(), state::kErrUnknownEnum));
}

// Each row breaks one thing, or two where the point is which of them is reported first.
TEST(Decode, ErrorsSayWhatIsWrong) {
  struct Case {
    std::string_view data;
    std::string_view error;
  };
  // Offsets count bytes from the start of the input: in {"version":"2" the value begins at 11,
  // after the brace, nine bytes of quoted name and the colon. Editing the input of a row can
  // therefore move the number in its error. A bare null is accepted as JSON but brings no version,
  // so it fails as version 0. A body followed by a null one counts as missing, since null clears
  // the slot. With "/disk" and a bad toggle together the object id is reported; with no id at all
  // the toggle is.
  const Case kCases[] = {
      {"", "command: decode: json: unexpected end of input at offset 0"},
      {"not json", "command: decode: json: invalid character 'o' in literal null at offset 1"},
      {"[]", "command: decode: json: expected object, found array at offset 0"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":{}} x)",
       "command: decode: json: invalid character 'x' after top-level value at offset 58"},
      {R"({"version":"2","verb":"schedule_check","schedule_check":{}})",
       "command: decode: json: member \"version\": expected number, found string at offset 11"},
      {R"({"version":2.5,"verb":"schedule_check","schedule_check":{}})",
       "command: decode: json: member \"version\": cannot read number 2.5 as int64 at offset 11"},
      {R"({"version":2,"verb":7})",
       "command: decode: json: member \"verb\": expected string, found number at offset 20"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":[]})",
       "command: decode: json: member \"schedule_check\": expected object, found array at offset "
       "54"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":{"at":"yesterday"}})",
       "command: decode: json: member \"schedule_check.at\": parsing time \"yesterday\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},

      {R"({"version":2,"verb":"process_check_result","process_check_result":{"status":"warn"}})",
       "command: decode: json: member \"process_check_result.status\": state: unknown enum "
       "value: status \"warn\""},
      // Bodies of other verbs are not used but must still be well formed.
      {R"({"version":2,"verb":"delete_comment","delete_comment":{},"schedule_check":{"at":1}})",
       "command: decode: json: member \"schedule_check.at\": expected RFC 3339 string, found "
       "number at offset 80"},
      {"null", "command: decode: unsupported wire version 0"},
      {R"({"verb":"schedule_check","schedule_check":{}})",
       "command: decode: unsupported wire version 0"},
      {R"({"version":1,"verb":"schedule_check","schedule_check":{}})",
       "command: decode: unsupported wire version 1"},
      {R"({"version":-3})", "command: decode: unsupported wire version -3"},
      {R"({"version":2,"verb":"Schedule_Check","schedule_check":{}})",
       "command: decode: unknown verb \"Schedule_Check\""},
      {R"({"version":2})", "command: decode: unknown verb \"\""},
      {R"({"version":2,"verb":"reboot\n"})", "command: decode: unknown verb \"reboot\\n\""},
      {R"({"version":2,"verb":"schedule_check","delete_comment":{"comment_id":"x"}})",
       "command: decode: verb \"schedule_check\": missing body"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":null})",
       "command: decode: verb \"schedule_check\": missing body"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":{"object_id":"a"},)"
       R"("schedule_check":null})",
       "command: decode: verb \"schedule_check\": missing body"},
      {R"({"version":2,"verb":"schedule_check","schedule_check":{"object_id":"/disk"}})",
       "command: decode: object id \"/disk\": state: invalid object id: object id \"/disk\""},
      {R"({"version":2,"verb":"process_check_result","process_check_result":{"object_id":"/x"}})",
       "command: decode: object id \"/x\": state: invalid object id: object id \"/x\""},
      {R"({"version":2,"verb":"set_object_toggle",)"
       R"("set_object_toggle":{"object_id":"/disk","toggle":"unknown"}})",
       "command: decode: object id \"/disk\": state: invalid object id: object id \"/disk\""},
      {R"({"version":2,"verb":"set_object_toggle","set_object_toggle":{"toggle":"unknown"}})",
       "state: unknown object toggle \"unknown\""},
      {R"({"version":2,"verb":"set_object_toggle","set_object_toggle":{"toggle":"Active_Checks"}})",
       "state: unknown object toggle \"Active_Checks\""},
      {R"({"version":2,"verb":"set_program_toggle","set_program_toggle":{}})",
       "state: unknown program toggle \"\""},
      {R"({"version":2,"verb":"set_contact_notifications",)"
       R"("set_contact_notifications":{"contact":"a","kind":"process"}})",
       "command: decode: bad kind \"process\""},
      {R"({"version":2,"verb":"set_contact_notifications",)"
       R"("set_contact_notifications":{"contact":"a","kind":"Host"}})",
       "command: decode: bad kind \"Host\""},
      {R"({"version":2,"verb":"set_contact_notifications","set_contact_notifications":{}})",
       "command: decode: bad kind \"\""},
  };
  for (const Case& c : kCases) {
    // Shows the input in a failure, because many rows share the same verb.
    SCOPED_TRACE(c.data);
    base::Result<Command> got = command::Decode(c.data);
    ASSERT_FALSE(got.ok()) << command::VerbOf(*got);
    // The whole text is compared, prefix included; the toggle errors have none, as the parser's
    // own message is passed on.
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// The counterpart of the error table: unusual input that must still decode, and the command it has
// to give.
TEST(Decode, FollowsTheMemberRules) {
  struct Case {
    std::string_view data;
    // Written with the same functions a caller would use, so an absent member has to be spelled
    // out here as its default.
    Command want;
  };
  // In the second row the version is first 1 and then 2, which works because it is judged only
  // after the whole object is read. Its "author" of 5 has the wrong type for a text, but
  // delete_comment has no such member, so it is skipped unread. The check result takes the status
  // "ok" in lower case and ignores "latency_ns" and "timed_out". The last row has no object id at
  // all, and the empty text parses as a host with an empty name.
  const Case kCases[] = {
      {R"({"VERSION":2,"Verb":"schedule_check","Schedule_Check":{"OBJECT_ID":"bp:x"}})",
       command::NewScheduleCheck(On(state::NewProcessID("x")), base::Time())},
      {R"({"version":1,"verb":"delete_comment","version":2,"extra":[1,{"a":null}],)"
       R"("delete_comment":{"comment_id":"old","comment_id":"new","author":5}})",
       command::DeleteComment{"new"}},
      // A repeated body adds to the first; a null member leaves a field as it was.
      {R"({"version":2,"verb":"schedule_check","schedule_check":{"object_id":"a/b/c"},)"
       R"("schedule_check":{"at":"2026-03-01T01:00:00Z","object_id":null}})",
       command::NewScheduleCheck(On(state::NewServiceID("a", "b/c")), T(1, 0))},
      {R"({"version":2,"verb":"delete_comment","schedule_check":null,)"
       R"("delete_comment":null,"delete_comment":{"comment_id":"c"}})",
       command::DeleteComment{"c"}},
      {R"({"version":2,"verb":"process_check_result","process_check_result":)"
       R"({"object_id":"h","status":"ok","latency_ns":5,"timed_out":true}})",
       command::NewProcessCheckResult(state::NewCheckResult(
           state::NewHostID("h"), state::Status::kOk, "", "", base::Time(), absl::ZeroDuration()))},
      {R"({"version":2,"verb":"remove_acknowledgement","remove_acknowledgement":{}})",
       command::NewRemoveAcknowledgement(On(state::NewHostID("")))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    base::Result<Command> got = command::Decode(c.data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Fields the input does not mention are compared too, so leftovers from a cleared or repeated
    // body would show.
    EXPECT_EQ(*got, c.want);
  }
}

// A sender that waits for the answer adds where it goes; a reader that
// knows nothing of it reads the command alike.
TEST(Envelope, CarriesWhereTheAnswerGoes) {
  // A command with a single member keeps the expected text short; the reply members do not depend
  // on the kind.
  const Command c = command::NewRemoveAcknowledgement(On(state::NewHostID("web1")));
  const command::ReplyTo to{"orvel.cmd.answer.a1", "7"};
  base::Result<std::string> data = command::Encode(c, to);
  ASSERT_TRUE(data.ok()) << data.error().Text();
  // Fixes the place of the two reply members, between the verb and the body.
  EXPECT_EQ(*data, R"({"version":2,"verb":"remove_acknowledgement",)"
                   R"("reply_to":"orvel.cmd.answer.a1","request_id":"7",)"
                   R"("remove_acknowledgement":{"object_id":"web1"}})");
  base::Result<command::Received> got = command::DecodeReceived(*data);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->command, c);
  EXPECT_EQ(got->reply_to, to);
  // The same bytes through the plain entry point, which must give the same command and leave the
  // reply part out.
  base::Result<Command> plain = command::Decode(*data);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, c);
  // Without the members nobody waits.
  got = command::DecodeReceived(*command::Encode(c));
  ASSERT_TRUE(got.ok());
  // Both strings are empty, which is how a receiver tells that no answer is expected.
  EXPECT_EQ(got->reply_to, command::ReplyTo{});
}

// Each row is checked in both directions: the outcome must encode to the text, and the text must
// decode to an outcome with the same message and the kind named in the row.
TEST(Answer, RoundTripsEachKindAndReadsAnUnknownOneAsUnavailable) {
  const struct {
    base::Status outcome;
    // Complete text of the answer for request "7".
    std::string_view wire;
    const base::Error* kind;  // null: ok
  } cases[] = {
      {base::OkStatus(), R"({"version":2,"request_id":"7","kind":"ok","message":""})", nullptr},
      {command::NewOutcomeError(command::kErrNotFound, "engine: gone"),
       R"({"version":2,"request_id":"7","kind":"not_found","message":"engine: gone"})",
       &command::kErrNotFound},
      {command::NewOutcomeError(command::kErrFailedPrecondition, "engine: fine"),
       R"({"version":2,"request_id":"7","kind":"failed_precondition","message":"engine: fine"})",
       &command::kErrFailedPrecondition},
      {command::WrapOutcomeError(command::kErrUnavailable, base::Error("disk full"), "engine: x"),
       R"({"version":2,"request_id":"7","kind":"unavailable","message":"engine: x: disk full"})",
       &command::kErrUnavailable},
      // An error of no kind travels as unavailable.
      {base::Error("odd"), R"({"version":2,"request_id":"7","kind":"unavailable","message":"odd"})",
       &command::kErrUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(command::EncodeAnswer("7", c.outcome), c.wire);
    // Decodes the text from the table and not the output of EncodeAnswer, so each direction is
    // judged on its own.
    base::Result<command::Answer> got = command::DecodeAnswer(c.wire);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->request_id, "7");
    // Only the text of a wrapped error crosses over: "engine: x: disk full" comes back as one
    // message.
    EXPECT_EQ(got->outcome.ToString(), c.outcome.ToString());
    // A success has no sentinel, and its null pointer must not be dereferenced below.
    if (c.kind == nullptr) {
      EXPECT_TRUE(got->outcome.ok());
    } else {
      // The kind has to be rebuilt as a sentinel and not just as text. The plain error "odd" had
      // none when it was sent and comes back as unavailable.
      EXPECT_TRUE(base::Is(got->outcome, *c.kind));
    }
  }
  // A kind outside the table is not a decoding error: the answer arrives, with unavailable as its
  // kind.
  base::Result<command::Answer> later =
      command::DecodeAnswer(R"({"version":2,"request_id":"8","kind":"aborted","message":"m"})");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(base::Is(later->outcome, command::kErrUnavailable));
  // The missing kind goes unreported, since the version is checked first.
  EXPECT_EQ(command::DecodeAnswer(R"({"version":1,"request_id":"8"})").status().ToString(),
            "command: decode answer: unsupported wire version 1");
  // Even an "ok" is refused without an id, because the id is checked before the kind.
  EXPECT_EQ(command::DecodeAnswer(R"({"version":2,"kind":"ok"})").status().ToString(),
            "command: decode answer: missing request_id");
  // Only the prefix is compared; the rest is the JSON reader's own wording for input that ends too
  // early.
  EXPECT_THAT(command::DecodeAnswer("{").status().ToString(),
              ::testing::StartsWith("command: decode answer: "));
}

}  // namespace
