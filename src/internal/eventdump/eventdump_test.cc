/*
 * Checks the dump from event to line and back, and the file it lands in. Hand-written JSON lines
 * are compared byte for byte with what a Dumper writes into an in-memory Output, so key order,
 * escaping and zero values are all pinned down. Other tests feed such lines to ParseRecord and on
 * to Payload, to show what survives the round trip and which texts are refused at which of the two
 * steps. The File tests work on real paths, and the last test joins log, follower, dumper and
 * file, with a counter that tells the test thread how far the follower thread has come.
 */
#include "internal/eventdump/eventdump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventdump = orvel::eventdump;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using state::StateType;
using state::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// 2026-03-01T12:00:00Z, and the same instant shown at +02:00.
const base::Time kAt(absl::FromUnixSeconds(1772366400));
// Equal instants with different offsets show that the line keeps the offset of the time it was
// given: this one is expected as 2026-03-01T14:00:00+02:00, not as 12:00:00Z.
const base::Time kAtPlus2 = kAt.In(absl::FixedTimeZone(7200));
const state::ObjectID kWeb = state::NewServiceID("web1", "http");
const state::ObjectID kHost = state::NewHostID("web1");

// The keys after "reload_error": the details of notifications,
// acknowledgements, comments and downtimes.
struct Detail {
  // The cases fill these members with designated initializers, which must follow the declaration
  // order, so moving a member here can stop the cases from compiling.
  std::string notification_id, kind;
  int level = 0, number = 0;
  // Unlike the other strings, contacts holds finished JSON and goes into the line without added
  // quotes, so a case passes R"(["oncall"])". The default shows that a line without contacts
  // carries an empty array, not null.
  std::string contacts = "[]", contact;
  int attempt = 0;
  std::string error;
  bool terminal = false;
  std::string author, text;
  bool sticky = false;
  std::string comment_id, downtime_id, triggered_by;
  // The zero time is the first instant of year 1, so a record without a window shows that date and
  // not an empty string or null.
  std::string start = "0001-01-01T00:00:00Z", end = "0001-01-01T00:00:00Z";
  int duration_s = 0;

  // Joins the details in the exact key order of the line. Values go in as they are, without
  // escaping, so a case must not use quotes or other characters that JSON or the dump would
  // escape. The last piece is the closing brace of the whole object, so this text can only stand
  // at the end of a line.
  std::string Text() const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return absl::StrCat(R"("notification_id":")", notification_id, R"(","kind":")", kind,
                        R"(","level":)", level, R"(,"number":)", number, R"(,"contacts":)",
                        contacts, R"(,"contact":")", contact, R"(","delivery_attempt":)", attempt,
                        R"(,"error":")", error, R"(","terminal":)", b(terminal), R"(,"author":")",
                        author, R"(","text":")", text, R"(","sticky":)", b(sticky),
                        R"(,"comment_id":")", comment_id, R"(","downtime_id":")", downtime_id,
                        R"(","triggered_by":")", triggered_by, R"(","start":")", start,
                        R"(","end":")", end, R"(","duration_s":)", duration_s, "}");
  }
};
// Has to stay above kZeroTail, which is built from it: both are initialised at run time, in the
// order they are written in this file.
const std::string kNoDetail = Detail{}.Text();

// Every key after "object_id" at its zero value.
const std::string kZeroTail = absl::StrCat(
    R"("status":"","state_type":"","attempt":0,"flapping":false,)"
    R"("last_change":"0001-01-01T00:00:00Z","reachable":false,"output":"","perfdata":"",)"
    R"("latency_ms":0,"added":0,"removed":0,"changed":0,"unchanged":0,"generation":"",)"
    R"("reload_error":"",)",
    kNoDetail);

// The line of a kind with nothing but its details (and status and output).
std::string Bare(int seq, std::string_view type, std::string_view object_id,
                 const Detail& detail = {}, std::string_view status = "",
                 std::string_view output = "") {
  // The time is fixed to the text of kAt, so this fits only events stamped with that instant at
  // UTC; cases with kAtPlus2 spell out their line. Status and output are the only fields before
  // the details that can be set, which is enough for "notification_requested"; everything else
  // there is zero.
  return absl::StrCat(R"({"seq":)", seq, R"(,"at":"2026-03-01T12:00:00Z","type":")",
                      base::ToAbsl(type), R"(","object_id":")", base::ToAbsl(object_id),
                      R"(","status":")", base::ToAbsl(status),
                      R"(","state_type":"","attempt":0,"flapping":false,)"
                      R"("last_change":"0001-01-01T00:00:00Z","reachable":false,"output":")",
                      base::ToAbsl(output),
                      R"(","perfdata":"","latency_ms":0,"added":0,"removed":0,"changed":0,)"
                      R"("unchanged":0,"generation":"","reload_error":"",)",
                      detail.Text());
}

// Keeps the whole dump in memory and counts the calls, so a test can tell one write per event from
// a line written in several pieces.
class StringOutput : public eventdump::Output {
 public:
  base::Status Write(std::string_view data) override {
    ++writes;
    text.append(data);
    return base::OkStatus();
  }
  std::vector<std::string> Lines() const {
    // Splitting "a\nb\n" gives "a", "b" and an empty piece, and the last one is dropped. An empty
    // text still splits into one empty piece, so pop_back has something to remove and the result
    // is empty. If a final line feed were missing, a real line would be dropped instead and the
    // size checks of the callers would fail.
    std::vector<std::string> out = absl::StrSplit(text, '\n');
    out.pop_back();  // after the last line feed
    return out;
  }
  std::string text;
  int writes = 0;
};

// Refuses each write with the same error, kept public so that a test can look for that very error
// inside the one the Dumper returns.
class FailingOutput : public eventdump::Output {
 public:
  base::Status Write(std::string_view) override { return cause; }
  base::Error cause{"write \"/x\": no space left on device"};
};

// Fixes the performance data and the time, so a check built here has "rta=1ms" in its "perfdata"
// and kAt in its "at". Tests vary only what they are about.
state::CheckResult Result(const state::ObjectID& id, Status status, std::string output,
                          absl::Duration latency) {
  return state::NewCheckResult(id, status, std::move(output), "rta=1ms", kAt, latency);
}

TEST(Dumper, GoldenLineOfEveryKind) {
  // Nothing of this state may show up in the line: the expected text for "state_changed" holds
  // only values of the state below.
  const state::State from{Status::kOk, StateType::kHard, 0, kAt - absl::Hours(1), 0.5, false};
  // The quarter second makes last_change differ from the event's own time and shows the fraction
  // without trailing zeros: 14:00:00.25+02:00. The 0.75 has no key in the line.
  const state::State to{
      Status::kCritical, StateType::kSoft, 2, kAtPlus2 + absl::Milliseconds(250), 0.75, true};
  struct Case {
    eventlog::Payload payload;
    std::string line;
  };
  const std::vector<Case> cases = {
      {eventlog::NewCheckExecuted(
           Result(kWeb, Status::kCritical, "<b>disk full</b> & more", absl::Nanoseconds(1999999)),
           eventlog::WithOrigin(eventlog::Origin::kStale)),
       R"({"seq":1,"at":"2026-03-01T12:00:00Z","type":"check_executed","object_id":"web1/http",)"
       R"("status":"CRITICAL","state_type":"","attempt":0,"flapping":false,)"
       R"("last_change":"0001-01-01T00:00:00Z","reachable":false,)"
       R"("output":"\u003cb\u003edisk full\u003c/b\u003e \u0026 more","perfdata":"rta=1ms",)"
       R"("latency_ms":1,"added":0,"removed":0,"changed":0,"unchanged":0,"generation":"",)"
       R"("reload_error":"",)" +
           kNoDetail},
      {eventlog::NewStateChanged(kWeb, from, to, kAtPlus2),
       R"({"seq":2,"at":"2026-03-01T14:00:00+02:00","type":"state_changed",)"
       R"("object_id":"web1/http","status":"CRITICAL","state_type":"SOFT","attempt":2,)"
       R"("flapping":true,"last_change":"2026-03-01T14:00:00.25+02:00","reachable":false,)"
       R"("output":"","perfdata":"","latency_ms":0,"added":0,"removed":0,"changed":0,)"
       R"("unchanged":0,"generation":"","reload_error":"",)" +
           kNoDetail},
      {eventlog::NewReachabilityChanged(kHost, true, kAt),
       R"({"seq":3,"at":"2026-03-01T12:00:00Z","type":"reachability_changed","object_id":"web1",)"
       R"("status":"","state_type":"","attempt":0,"flapping":false,)"
       R"("last_change":"0001-01-01T00:00:00Z","reachable":true,"output":"","perfdata":"",)"
       R"("latency_ms":0,"added":0,"removed":0,"changed":0,"unchanged":0,"generation":"",)"
       R"("reload_error":"",)" +
           kNoDetail},
      {eventlog::NewHandlerExecuted("restart", state::HandlerTrigger::kHard,
                                    Result(kWeb, Status::kOk, "restarted", absl::Seconds(1))),
       Bare(4, "handler_executed", "web1/http")},
      {eventlog::NewNotificationRequested(kWeb, "n1", state::NotifyKind::kProblem, 1,
                                          std::vector<std::string>{"oncall"}, kAt,
                                          Status::kCritical, "down", "", kAt, "", ""),
       Bare(5, "notification_requested", "web1/http",
            {.notification_id = "n1", .kind = "PROBLEM", .level = 1, .contacts = R"(["oncall"])"},
            "CRITICAL", "down")},
      {eventlog::NewNotificationSent(kWeb, "n1", "oncall", kAt),
       Bare(6, "notification_sent", "web1/http", {.notification_id = "n1", .contact = "oncall"})},
      {eventlog::NewNotificationFailed(kWeb, "n1", "oncall", 2, "timeout", kAt, true),
       Bare(7, "notification_failed", "web1/http",
            {.notification_id = "n1",
             .contact = "oncall",
             .attempt = 2,
             .error = "timeout",
             .terminal = true})},
      {eventlog::NewAcknowledgementSet(kWeb, "alice", "on it", true, kAt),
       Bare(8, "acknowledgement_set", "web1/http",
            {.author = "alice", .text = "on it", .sticky = true})},
      {eventlog::NewAcknowledgementCleared(kWeb, "alice", kAt),
       Bare(9, "acknowledgement_cleared", "web1/http", {.author = "alice"})},
      {eventlog::NewCommentAdded(kWeb, "c1", "bob", "note", kAt),
       Bare(10, "comment_added", "web1/http",
            {.author = "bob", .text = "note", .comment_id = "c1"})},
      {eventlog::NewCommentDeleted(kWeb, "c1", kAt),
       Bare(11, "comment_deleted", "web1/http", {.comment_id = "c1"})},
      {eventlog::NewDowntimeScheduled(kWeb, "d1", "bob", "patch", kAt, kAt + absl::Hours(1), kAt),
       Bare(12, "downtime_scheduled", "web1/http",
            {.author = "bob",
             .text = "patch",
             .downtime_id = "d1",
             .start = "2026-03-01T12:00:00Z",
             .end = "2026-03-01T13:00:00Z"})},
      {eventlog::NewFlexibleDowntimeScheduled(kWeb, "d2", "bob", "patch", kAt, kAt + absl::Hours(1),
                                              absl::Minutes(5), kAt),
       Bare(13, "flexible_downtime_scheduled", "web1/http",
            {.author = "bob",
             .text = "patch",
             .downtime_id = "d2",
             .start = "2026-03-01T12:00:00Z",
             .end = "2026-03-01T13:00:00Z",
             .duration_s = 300})},
      {eventlog::NewTriggeredDowntimeScheduled(kWeb, "d3", "d1", "bob", "patch", kAt,
                                               kAt + absl::Hours(1), kAt),
       Bare(14, "triggered_downtime_scheduled", "web1/http",
            {.author = "bob",
             .text = "patch",
             .downtime_id = "d3",
             .triggered_by = "d1",
             .start = "2026-03-01T12:00:00Z",
             .end = "2026-03-01T13:00:00Z"})},
      {eventlog::NewDowntimeStarted(kWeb, "d2", kAt, kAt + absl::Minutes(5)),
       Bare(15, "downtime_started", "web1/http",
            {.downtime_id = "d2", .start = "2026-03-01T12:00:00Z", .end = "2026-03-01T12:05:00Z"})},
      {eventlog::NewDowntimeCancelled(kWeb, "d3", "", kAt),
       Bare(16, "downtime_cancelled", "web1/http", {.downtime_id = "d3"})},
      {eventlog::NewObjectNotificationsSet(kHost, false, "eve", kAt),
       Bare(17, "object_notifications_set", "web1")},
      {eventlog::NewObjectToggleSet(state::NewProcessID("shop"), state::ObjectToggle::kActiveChecks,
                                    false, "eve", kAt),
       Bare(18, "object_toggle_set", "bp:shop")},
      {eventlog::NewProgramNotificationsSet(false, "eve", kAt),
       Bare(19, "program_notifications_set", "")},
      {eventlog::NewProgramToggleSet(state::ProgramToggle::kEventHandlers, true, "eve", kAt),
       Bare(20, "program_toggle_set", "")},
      {eventlog::NewContactNotificationsSet("oncall", state::Kind::kService, false, "eve", kAt),
       Bare(21, "contact_notifications_set", "")},
      {eventlog::NewObjectRetired(kWeb, kAtPlus2),
       R"({"seq":22,"at":"2026-03-01T14:00:00+02:00","type":"object_retired",)"
       R"("object_id":"web1/http",)" +
           std::string(kZeroTail)},
      {eventlog::NewConfigReloaded(3, 1, 2, 40, kAt, "0123456789abcdef"),
       R"({"seq":23,"at":"2026-03-01T12:00:00Z","type":"config_reloaded","object_id":"",)"
       R"("status":"","state_type":"","attempt":0,"flapping":false,)"
       R"("last_change":"0001-01-01T00:00:00Z","reachable":false,"output":"","perfdata":"",)"
       R"("latency_ms":0,"added":3,"removed":1,"changed":2,"unchanged":40,)"
       R"("generation":"0123456789abcdef","reload_error":"",)" +
           kNoDetail},
      {eventlog::NewConfigReloadRejected("config: host \"a\": <bad>", kAt),
       R"({"seq":24,"at":"2026-03-01T12:00:00Z","type":"config_reload_rejected","object_id":"",)"
       R"("status":"","state_type":"","attempt":0,"flapping":false,)"
       R"("last_change":"0001-01-01T00:00:00Z","reachable":false,"output":"","perfdata":"",)"
       R"("latency_ms":0,"added":0,"removed":0,"changed":0,"unchanged":0,"generation":"",)"
       R"("reload_error":"config: host \"a\": \u003cbad\u003e",)" +
           kNoDetail},
  };
  // Makes a new payload kind fail here until it gets a case. Together with the index check in the
  // loop, this leaves room for neither a gap nor a duplicate.
  ASSERT_THAT(cases, SizeIs(eventlog::kPayloadKinds));

  StringOutput out;
  auto dumper = eventdump::NewDumper(out);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(eventlog::TypeOf(cases[i].payload));
    ASSERT_EQ(cases[i].payload.index(), i) << "one case per kind, in declaration order";
    // The {3, "engine-1"} has no key in any expected line; the line takes only the sequence number
    // and the payload.
    ORVEL_ASSERT_OK(dumper->Apply(base::Context::Background(),
                                  eventlog::NewEvent(i + 1, {3, "engine-1"}, cases[i].payload)));
  }
  const std::vector<std::string> lines = out.Lines();
  // Must be an assertion that ends the test, since the loop below indexes lines by the number of
  // cases.
  ASSERT_THAT(lines, SizeIs(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(eventlog::TypeOf(cases[i].payload));
    EXPECT_EQ(lines[i], cases[i].line);
  }
  EXPECT_EQ(out.writes, static_cast<int>(cases.size())) << "one write per event";
}

TEST(Dumper, StatusOutsideTheEnumerationIsWrittenUnknown) {
  StringOutput out;
  auto dumper = eventdump::NewDumper(out);
  // 42 and 9 stand for values no enumerator has. The event must still give a line, with UNKNOWN in
  // both places, and not an error from Apply.
  const state::State to{static_cast<Status>(42), static_cast<StateType>(9), 1, kAt, 0, false};
  ORVEL_ASSERT_OK(
      dumper->Apply(base::Context::Background(),
                    eventlog::NewEvent(1, {}, eventlog::NewStateChanged(kWeb, {}, to, kAt))));
  EXPECT_THAT(out.text, HasSubstr(R"("status":"UNKNOWN","state_type":"UNKNOWN")"));
}

TEST(Dumper, LatencyKeepsWholeMillisecondsTowardZero) {
  // The samples separate cutting from rounding: 1999999 ns must give 1, where rounding to the
  // nearest would give 2, and -1500 us must give -1, where rounding down would give -2.
  for (const auto& [latency, want] :
       std::vector<std::pair<absl::Duration, int64_t>>{{absl::Nanoseconds(999999), 0},
                                                       {absl::Milliseconds(1), 1},
                                                       {absl::Nanoseconds(1999999), 1},
                                                       {absl::Microseconds(-1500), -1},
                                                       {absl::Hours(1), 3600000}}) {
    SCOPED_TRACE(absl::FormatDuration(latency));
    StringOutput out;
    auto dumper = eventdump::NewDumper(out);
    ORVEL_ASSERT_OK(dumper->Apply(
        base::Context::Background(),
        eventlog::NewEvent(1, {},
                           eventlog::NewCheckExecuted(Result(kWeb, Status::kOk, "", latency)))));
    // The text still ends in its line feed, which ParseRecord accepts as white space around the
    // object.
    ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record r, eventdump::ParseRecord(out.text));
    EXPECT_EQ(r.latency_ms, want);
  }
}

TEST(Dumper, FailedWriteIsAnEncodeError) {
  FailingOutput out;
  auto dumper = eventdump::NewDumper(out);
  const base::Status st =
      dumper->Apply(base::Context::Background(),
                    eventlog::NewEvent(1, {}, eventlog::NewObjectRetired(kWeb, kAt)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "eventdump: encode: write \"/x\": no space left on device");
  // The text alone would not show this: the prefix has to wrap the output's error, so that callers
  // can still recognise the cause with base::Is.
  EXPECT_TRUE(base::Is(st, out.cause));
}

TEST(Record, ReadBackKeepsWhatTheLineHolds) {
  const state::State from{Status::kOk, StateType::kHard, 0, kAt, 0.5, false};
  const state::State to{Status::kWarning, StateType::kHard, 3, kAtPlus2, 0.75, true};
  // Built in a lambda because the flag has to be set after the factory call while the result stays
  // const. The 2500 us are chosen to lose their half millisecond on the way through the line.
  const state::CheckResult timed_out = [] {
    state::CheckResult r = Result(kWeb, Status::kUnknown, "timeout", absl::Microseconds(2500));
    r.timed_out = true;
    return r;
  }();
  struct Case {
    eventlog::Payload in;
    eventlog::Payload want;
  };
  // Where a payload has more than its line holds, want is the reduced form. The state change loses
  // its From state, and its 0.75 becomes 0. The check loses its passive origin and its time-out
  // flag, and 2500 us become 2 ms. The other kinds come back equal to what went in, among them the
  // process id, which has to survive being written as text and parsed again.
  const std::vector<Case> cases = {
      {eventlog::NewStateChanged(kWeb, from, to, kAtPlus2),
       eventlog::NewStateChanged(
           kWeb, {}, {Status::kWarning, StateType::kHard, 3, kAtPlus2, 0, true}, kAtPlus2)},
      {eventlog::NewCheckExecuted(timed_out, eventlog::WithOrigin(eventlog::Origin::kPassive)),
       eventlog::NewCheckExecuted(
           Result(kWeb, Status::kUnknown, "timeout", absl::Milliseconds(2)))},
      {eventlog::NewObjectRetired(state::NewProcessID("shop"), kAt),
       eventlog::NewObjectRetired(state::NewProcessID("shop"), kAt)},
      {eventlog::NewConfigReloaded(1, 2, 3, 4, kAt, "gen"),
       eventlog::NewConfigReloaded(1, 2, 3, 4, kAt, "gen")},
      {eventlog::NewReachabilityChanged(kHost, true, kAt),
       eventlog::NewReachabilityChanged(kHost, true, kAt)},
      {eventlog::NewConfigReloadRejected("bad <x>", kAt),
       eventlog::NewConfigReloadRejected("bad <x>", kAt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(eventlog::TypeOf(c.in));
    StringOutput out;
    auto dumper = eventdump::NewDumper(out);
    ORVEL_ASSERT_OK(dumper->Apply(base::Context::Background(), eventlog::NewEvent(9, {}, c.in)));
    ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record r, eventdump::ParseRecord(out.text));
    // The sequence number belongs to the record and not to the payload, so it is checked before
    // Payload drops it.
    EXPECT_EQ(r.seq, 9u);
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Payload got, r.Payload());
    EXPECT_EQ(got, c.want);
  }
}

// The dump answers "who was told what, when": a request's kind, level,
// number and contacts, and each contact's outcome, read back from the line.
TEST(Record, NotificationDetailsReadBack) {
  eventlog::NotificationRequested requested = eventlog::NewNotificationRequested(
      kWeb, "n1", state::NotifyKind::kRecovery, 1, std::vector<std::string>{"ann", "bob"}, kAt,
      Status::kOk, "fine", "", kAt, "", "");
  // The factory call has no argument for the number, and the golden line of this kind shows 0. A
  // value other than zero is needed to see that the field reaches the line at all.
  requested.number = 3;
  const eventlog::Payload failed =
      eventlog::NewNotificationFailed(kWeb, "n1", "bob", 2, "exit 1", kAt, false);
  StringOutput out;
  auto dumper = eventdump::NewDumper(out);
  ORVEL_ASSERT_OK(dumper->Apply(base::Context::Background(), eventlog::NewEvent(1, {}, requested)));
  ORVEL_ASSERT_OK(dumper->Apply(base::Context::Background(), eventlog::NewEvent(2, {}, failed)));
  const std::vector<std::string> lines = out.Lines();
  ASSERT_THAT(lines, SizeIs(2));
  // These details are checked on the Record itself: Payload refuses the notification kinds as
  // unknown record types, so there is no payload to compare.
  ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record r, eventdump::ParseRecord(lines[0]));
  EXPECT_EQ(r.type, "notification_requested");
  EXPECT_EQ(r.kind, "RECOVERY");
  EXPECT_EQ(r.level, 1);
  EXPECT_EQ(r.number, 3);
  EXPECT_THAT(r.contacts, ElementsAre("ann", "bob"));
  ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record f, eventdump::ParseRecord(lines[1]));
  EXPECT_EQ(f.contact, "bob");
  // The delivery attempt has its own key; "attempt" belongs to the object's state and stays 0 on
  // this line.
  EXPECT_EQ(f.delivery_attempt, 2);
  EXPECT_EQ(f.error, "exit 1");
  EXPECT_FALSE(f.terminal);
}

TEST(Record, PayloadFailures) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The kinds of failure are an unknown type, a bad object id, a bad status and a bad state type.
  // "notification_sent" is a kind the Dumper writes, yet it has no way back to a payload. The
  // lines without an object id are expected to fail on their status or state type, so an empty id
  // is not what stops them. The last case shows that an empty status is refused like any other
  // unknown text.
  const std::vector<Case> cases = {
      {Bare(6, "", "web1/http"), R"(eventdump: unknown record type "")"},
      {R"({"type":"notification_sent"})", R"(eventdump: unknown record type "notification_sent")"},
      {R"({"type":"state_changed","object_id":"/disk","status":"OK","state_type":"HARD"})",
       R"(eventdump: object id: state: invalid object id: object id "/disk")"},
      {R"({"type":"state_changed","status":"FINE","state_type":"HARD"})",
       R"(eventdump: status: state: unknown enum value: status "FINE")"},
      {R"({"type":"state_changed","status":"OK","state_type":"firm"})",
       R"(eventdump: state type: state: unknown enum value: state type "firm")"},
      {R"({"type":"check_executed","status":""})",
       R"(eventdump: status: state: unknown enum value: status "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Parsing has to succeed for each line: a Record keeps type, id, status and state type as
    // plain strings, and only Payload checks what they say.
    ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record r, eventdump::ParseRecord(c.line));
    const base::Result<eventlog::Payload> p = r.Payload();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.error);
  }
}

TEST(ParseRecord, MemberNamesIgnoreCaseAndUnknownMembersAreSkipped) {
  // One line covers several rules: white space on both sides, three spellings of letter case, an
  // unknown member whose nested value has to be skipped whole, and a null that leaves attempt at
  // 0.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      eventdump::Record r,
      eventdump::ParseRecord(
          R"( {"SEQ":5,"Type":"object_retired","Object_ID":"a","x":{"y":[1]},"attempt":null} )"
          "\n"));
  EXPECT_EQ(r.seq, 5u);
  EXPECT_EQ(r.type, "object_retired");
  EXPECT_EQ(r.object_id, "a");
  EXPECT_EQ(r.attempt, 0);
}

TEST(ParseRecord, RejectsMalformedLines) {
  // Among these, 2147483648 is one above the largest 32-bit int: Record::attempt is 64 bits wide
  // and could hold it, but the parser must still refuse it. "{} {}" shows that a second value
  // after the object is an error, and "[]" that valid JSON which is not an object is one too.
  for (std::string_view line :
       {"", "{", R"({"seq":-1})", R"({"seq":"1"})", R"({"at":"yesterday"})",
        R"({"attempt":2147483648})", R"({"flapping":1})", R"({} {})", "[]"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(eventdump::ParseRecord(line).ok());
  }
}

// --- File ---

TEST(OpenFile, CreatesWithMode0640AndTruncates) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  // With a umask of 0 the mode on disk is exactly the one OpenFile asks for; a usual mask such as
  // 027 or 077 could hide bits that were asked for by mistake. The mask belongs to the whole
  // process, so it is put back right after the open and before the first assertion, which might
  // leave the test early.
  const mode_t old_mask = umask(0);
  base::Result<std::unique_ptr<eventdump::File>> f = eventdump::OpenFile(path);
  umask(old_mask);
  ORVEL_ASSERT_OK(f);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 removes the file type but keeps the set-id and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ORVEL_ASSERT_OK((*f)->Write("one\n"));
  ORVEL_ASSERT_OK((*f)->Write("two\n"));
  ORVEL_ASSERT_OK((*f)->Close());
  ORVEL_EXPECT_OK((*f)->Close());
  EXPECT_FALSE((*f)->Write("three\n").ok()) << "after Close";
  // Two writes through one File follow each other, and the write refused after Close has left
  // nothing behind.
  EXPECT_EQ(base::ReadFile(path).value_or(""), "one\ntwo\n");

  // The new text is shorter than the old on purpose: "fresh\n" covers six of the eight bytes, so
  // without truncation the file would read "fresh\no\n".
  ORVEL_ASSERT_OK_AND_ASSIGN(auto again, eventdump::OpenFile(path));
  ORVEL_ASSERT_OK(again->Write("fresh\n"));
  ORVEL_ASSERT_OK(again->Close());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "fresh\n");
}

TEST(OpenFile, MissingFolderFails) {
  orvel::testutil::TempDir dir;
  // Only the temporary folder exists, not "no" inside it. OpenFile creates a missing file but no
  // folders.
  const std::string path = dir.Join("no/events.jsonl");
  const auto f = eventdump::OpenFile(path);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), base::kErrNotExist));
  EXPECT_EQ(f.error().Text(), absl::StrCat("open \"", path, "\": no such file or directory"));
}

TEST(File, WriteFailureNamesThePath) {
  // On Linux this device opens normally and answers writes with "no space left on device", which
  // gives a real write failure without filling a disk.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto f, eventdump::OpenFile("/dev/full"));
  const base::Status st = f->Write("x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write \"/dev/full\": no space left on device");
  // A failed write does not close the file or spoil it for Close.
  ORVEL_EXPECT_OK(f->Close());
}

// A follower from the first event writes what the log holds, then each new
// event as it comes.
class Counter : public eventlog::FollowerObserver {
 public:
  // Runs on the follower's thread while the test waits on its own, so the number is changed under
  // the mutex before the waiter is woken.
  void ObserveApplied(uint64_t seq) override {
    orvel::base::MutexLock lock(mu_);
    seq_ = seq;
    cv_.NotifyAll();
  }
  // Returns false if the number is not reached within a minute, so a stuck follower fails the test
  // and does not hang it. The comparison is >= because the follower may already be past seq when
  // the waiter looks. The predicate runs with the mutex held, which the annotation tells the
  // thread-safety analysis.
  bool Wait(uint64_t seq) {
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::minutes(1),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return seq_ >= seq; });
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  uint64_t seq_ = 0;
};

TEST(Dumper, FollowsTheLogFromItsFirstEvent) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  std::vector<eventlog::Payload> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(eventlog::NewObjectRetired(kWeb, kAt));
  // Appended before the follower exists, so these 1000 events can reach the file only by being
  // read back from the log.
  ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {}, std::move(batch)));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto file, eventdump::OpenFile(path));
  auto dumper = eventdump::NewDumper(*file);
  Counter counter;
  // Starting from 0 delivers event 1 first, as the first line below shows. With follow set, the
  // loop does not end at the last event held but waits for the next one.
  auto follower = eventlog::NewFollower(*log, {.seq = 0, .follow = true}, *dumper,
                                        {eventlog::WithFollowerObserver(counter)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status run;
  // The init capture names ctx explicitly because it comes from a structured binding, which not
  // every compiler lets a lambda capture by default.
  std::thread t([&, &ctx = ctx] { run = follower->RunLoop(ctx); });
  ASSERT_TRUE(counter.Wait(1000));
  // Sent only once event 1000 is applied, so this one arrives while the follower is already
  // waiting for new events.
  ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {},
                              {eventlog::NewReachabilityChanged(kHost, false, kAt)}));
  // Cancelling before this wait could stop the follower before the last line is written.
  ASSERT_TRUE(counter.Wait(1001));
  cancel.Cancel();
  // The thread writes through the dumper to the file, and a File serves one thread at a time, so
  // it must have ended before Close.
  t.join();
  ORVEL_ASSERT_OK(file->Close());

  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(path));
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  // 1001 events and the empty piece after the final line feed, which is kept here and checked at
  // the end. Event n is therefore at index n - 1.
  ASSERT_THAT(lines, SizeIs(1002));
  EXPECT_EQ(lines[0], R"({"seq":1,"at":"2026-03-01T12:00:00Z","type":"object_retired",)"
                      R"("object_id":"web1/http",)" +
                          std::string(kZeroTail));
  EXPECT_THAT(
      lines[1000],
      HasSubstr(R"({"seq":1001,"at":"2026-03-01T12:00:00Z","type":"reachability_changed")"));
  EXPECT_EQ(lines[1001], "");
}

}  // namespace
