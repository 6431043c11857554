/*
 * Checks that a ReplaySeed turned into snapshot text by EncodeSnapshot, and read back by
 * NewSnapshotSeed, keeps its content and exact bytes. The seeds are built by folding events with
 * rising sequence numbers, by writing rows straight into Projected(), or both. The text is then
 * held against fixed documents, against the JSON writer and time formatter it must agree with, or
 * against itself after a round trip. The two fixed documents also serve as stored input: tests cut
 * members out of one to get the form an earlier build wrote, so a change to SmallSeed or kGolden
 * reaches several tests. The last tests give the decoder sparse, extreme and broken text and check
 * the values or errors that result.
 */
#include "engine/snapshot_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/time.h"
#include "engine/replay_seed.h"
#include "engine/replay_testing.h"
#include "eventlog/payload.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
using engine::ReplaySeed;
using engine::testing::At;
using engine::testing::Changed;
using engine::testing::Ev;
using engine::testing::Executed;
using engine::testing::Requested;
using state::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Its text is "web/http" and that of kWeb is "web", so kWeb's row comes first in a sorted list
// although its event is folded later. Tests that index Objects() rely on this.
const state::ObjectID kHTTP = state::NewServiceID("web", "http");
const state::ObjectID kWeb = state::NewHostID("web");

// One row with every kind of content, one plain host row, and program
// switches: the fixture of the golden bytes.
ReplaySeed SmallSeed() {
  // Attempt 3, changed at 12:01 and flap value 0.25 are values that differ from a new row's, so a
  // field dropped on the way shows up in the golden text.
  state::State hard{Status::kCritical, state::StateType::kHard, 3, At(1), 0.25, false};
  // The order matters: a downtime is scheduled before it starts, and d-trig names d-fixed, which
  // is already there. Each of the three downtime forms appears once. The start of d-fixed ends up
  // in the "started" list, while the start of d-trig fills that downtime's own "Active" span
  // (12:05 to 13:30), and d-flex never starts, so its span stays zero. At(n) is n minutes after
  // 12:00 at +02:00.
  const std::vector<eventlog::Payload> payloads = {
      Changed(kHTTP, {}, hard, 1),
      Executed(kHTTP, Status::kCritical, "CRITICAL - refused", 2),
      eventlog::NewAcknowledgementSet(kHTTP, "ann", "on it", true, At(3)),
      eventlog::NewCommentAdded(kHTTP, "c1", "ann", "rack <4>", At(3)),
      eventlog::NewDowntimeScheduled(kHTTP, "d-fixed", "bob", "patch", At(0), At(120), At(3)),
      eventlog::NewDowntimeStarted(kHTTP, "d-fixed", At(4), At(120)),
      eventlog::NewFlexibleDowntimeScheduled(kHTTP, "d-flex", "bob", "", At(0), At(60),
                                             absl::Minutes(30), At(4)),
      eventlog::NewTriggeredDowntimeScheduled(kHTTP, "d-trig", "d-fixed", "bob", "", At(0), At(90),
                                              At(4)),
      eventlog::NewDowntimeStarted(kHTTP, "d-trig", At(5), At(90)),
      Requested(kHTTP, "n1", 0, 5),
      eventlog::NewObjectToggleSet(kWeb, state::ObjectToggle::kActiveChecks, false, "admin", At(6)),
      eventlog::NewProgramNotificationsSet(false, "admin", At(6)),
      eventlog::NewContactNotificationsSet("ops", state::Kind::kService, false, "admin", At(6)),
  };
  ReplaySeed seed;
  uint64_t seq = 0;
  // Sequence numbers run from 1 without a gap, so thirteen payloads leave LastSeq at 13, a number
  // the tests below write out. EXPECT is used because ASSERT macros return without a value and do
  // not compile in a function that returns one.
  for (const eventlog::Payload& p : payloads) EXPECT_TRUE(seed.Fold(Ev(++seq, p)));
  return seed;
}

constexpr std::string_view kGolden =
    R"({"objects":[)"
    R"({"ID":"web","State":{"Status":"PENDING","Type":"SOFT","Attempt":0,)"
    R"("LastChange":"0001-01-01T00:00:00Z","FlapValue":0,"Flapping":false},)"
    R"("Output":"","Perfdata":"","LastSeen":"0001-01-01T00:00:00Z","Reachable":true,)"
    R"("AckAuthor":"","AckComment":"","Comments":[],)"
    R"("Suppression":{"Acked":false,"AckSticky":false,"Downtimes":[],"Disabled":false},)"
    R"("Toggles":{"ChecksDisabled":true,"FlapDetectionDisabled":false,"EventHandlerDisabled":false}},)"
    R"({"ID":"web/http","State":{"Status":"CRITICAL","Type":"HARD","Attempt":3,)"
    R"("LastChange":"2026-03-01T12:01:00+02:00","FlapValue":0.25,"Flapping":false},)"
    R"("Output":"CRITICAL - refused","Perfdata":"t=1","LastSeen":"2026-03-01T12:02:00+02:00",)"
    R"("Reachable":true,"AckAuthor":"ann","AckComment":"on it",)"
    R"("Comments":[{"ID":"c1","Author":"ann","Text":"rack \u003c4\u003e",)"
    R"("At":"2026-03-01T12:03:00+02:00"}],)"
    R"("Suppression":{"Acked":true,"AckSticky":true,"Downtimes":[)"
    R"({"ID":"d-fixed","Author":"bob","Comment":"patch","Start":"2026-03-01T12:00:00+02:00",)"
    R"("End":"2026-03-01T14:00:00+02:00"},)"
    R"({"ID":"d-flex","Author":"bob","Comment":"","Start":"2026-03-01T12:00:00+02:00",)"
    R"("End":"2026-03-01T13:00:00+02:00","Duration":1800000000000,)"
    R"("Active":{"From":"0001-01-01T00:00:00Z","Until":"0001-01-01T00:00:00Z"}},)"
    R"({"ID":"d-trig","Author":"bob","Comment":"","By":"d-fixed",)"
    R"("Start":"2026-03-01T12:00:00+02:00","End":"2026-03-01T13:30:00+02:00",)"
    R"("Active":{"From":"2026-03-01T12:05:00+02:00","Until":"2026-03-01T13:30:00+02:00"}}],)"
    R"("Disabled":false},)"
    R"("Toggles":{"ChecksDisabled":false,"FlapDetectionDisabled":false,"EventHandlerDisabled":false},)"
    R"("History":{"LastHardStatus":"CRITICAL","LastHardChange":"2026-03-01T12:01:00+02:00",)"
    R"("LastCritical":"2026-03-01T12:02:00+02:00","Latency":2000000,"NotificationNumber":1},)"
    R"("AckAt":"2026-03-01T12:03:00+02:00",)"
    R"("DowntimeEntries":[{"ID":"d-fixed","At":"2026-03-01T12:03:00+02:00"},)"
    R"({"ID":"d-flex","At":"2026-03-01T12:04:00+02:00"},)"
    R"({"ID":"d-trig","At":"2026-03-01T12:04:00+02:00"}]}],)"
    R"("notifications":[{"id":"web/http","state":{"Level":0,"Count":1,)"
    R"("LastSent":"2026-03-01T12:05:00+02:00","Number":1}}],)"
    R"("seen":[{"id":"web/http","ids":["n1"]}],)"
    R"("program":{"notifications_disabled":true,"contacts_disabled":[{"contact":"ops","kind":1}],)"
    R"("host_checks_disabled":false,"service_checks_disabled":false,)"
    R"("flap_detection_disabled":false,"event_handlers_disabled":false},)"
    R"("started":[{"id":"web/http","ids":["d-fixed"]}],"retired":[],"max_epoch":1})";

TEST(EncodeSnapshot, GoldenBytesAndRoundTrip) {
  const ReplaySeed seed = SmallSeed();
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  EXPECT_EQ(snap.version, 1);
  // One per payload in SmallSeed; adding an event there changes this number and the ones derived
  // from it in the tests below.
  EXPECT_EQ(snap.seq, 13u);
  // Compared whole, so a new member, another key order or another number form fails here even if
  // the decoder would still read it.
  EXPECT_EQ(snap.state, kGolden);

  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back, engine::NewSnapshotSeed(snap));
  EXPECT_EQ(back.LastSeq(), 13u);
  EXPECT_EQ(back.Objects(), seed.Objects());
  EXPECT_EQ(back.NotifyStates(), seed.NotifyStates());
  EXPECT_EQ(back.SeenNotifications(), seed.SeenNotifications());
  EXPECT_EQ(back.Program(), seed.Program());
  // The start of d-fixed is not part of the downtime's row entry; it travels in the separate
  // "started" list, so it needs a check of its own.
  EXPECT_TRUE(back.DowntimeStarted(kHTTP, "d-fixed"));
  // The snapshot has no epoch per object, so the decoded seed answers 0 although the folded events
  // carried one. Only the highest epoch over all objects survives.
  EXPECT_EQ(back.SeenEpoch(kHTTP), 0u);
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot again, engine::EncodeSnapshot(back));
  // Encoding the decoded seed also covers what is not compared above, such as max_epoch.
  EXPECT_EQ(again.state, snap.state);
}

// What retired objects left goes into the snapshot and comes back whole; a
// document of an older build, without the key, has none.
TEST(EncodeSnapshot, RetiredRowsRoundTrip) {
  ReplaySeed seed = SmallSeed();
  // SmallSeed ends at sequence number 13, so the retirements go on with 14 and 15.
  ASSERT_TRUE(seed.Fold(Ev(14, eventlog::NewObjectRetired(kHTTP, At(7)))));
  ASSERT_TRUE(seed.Fold(Ev(15, eventlog::NewObjectRetired(kWeb, At(7)))));
  // Only kHTTP carried an acknowledgement, comments and downtimes. The row of kWeb had nothing but
  // a switched toggle, and its retirement leaves no entry.
  ASSERT_EQ(seed.Retired().size(), 1u) << "web had nothing to keep";
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  // The kept row starts again as PENDING although the live one was CRITICAL: the check result is
  // dropped, while the acknowledgement tested next stays.
  EXPECT_THAT(snap.state,
              HasSubstr(R"("retired":[{"id":"web/http","at":"2026-03-01T12:07:00+02:00",)"
                        R"("row":{"ID":"web/http","State":{"Status":"PENDING",)"));
  EXPECT_THAT(snap.state, HasSubstr(R"("AckAuthor":"ann","AckComment":"on it",)"));
  // The started downtime is now listed inside the retired entry, after its row, and max_epoch is
  // still the last member of the document.
  EXPECT_THAT(snap.state, ::testing::EndsWith(R"(,"started":["d-fixed"]}],"max_epoch":1})"));

  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back, engine::NewSnapshotSeed(snap));
  EXPECT_EQ(back.Retired(), seed.Retired());
  // Downtimes of all three forms are kept, the never started d-flex among them.
  EXPECT_EQ(back.Retired().at(kHTTP).row.suppression.downtimes.size(), 3u);
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot again, engine::EncodeSnapshot(back));
  EXPECT_EQ(again.state, snap.state);

  std::string older(kGolden);
  // With one argument, erase removes everything from that position to the end, so "max_epoch" and
  // the closing brace go as well as "retired". The next line puts the brace back to make the text
  // one complete object again.
  older.erase(older.find(R"(,"retired":[])"));
  older += "}";
  // The braces fill version, seq and state in that order; seq is 13 because it is not part of the
  // JSON text and has to be given beside it.
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed old_seed, engine::NewSnapshotSeed({1, 13, older}));
  EXPECT_TRUE(old_seed.Retired().empty());
  EXPECT_EQ(old_seed.Objects(), SmallSeed().Objects());
}

// The members a status client's fields need come after the toggles and
// only when set; a document of a build without them reads as rows whose
// fields are zero, and writes again as it was.
TEST(EncodeSnapshot, StatusHistoryIsReadWhenPresentAndZeroWhenNot) {
  const ReplaySeed seed = SmallSeed();
  const std::vector<projection::Object> objects = seed.Objects();
  // Index 1 because "web" sorts before "web/http"; the assertion below guards this in case the
  // fixture gets another row.
  const projection::Object& http = objects.at(1);
  ASSERT_EQ(http.id, kHTTP);
  EXPECT_EQ(http.history.last_hard_status, state::Status::kCritical);
  EXPECT_FALSE(http.ack_at.IsZero());
  // First make sure that the fixture has these members set. Otherwise cutting them out below would
  // prove nothing.
  ASSERT_EQ(http.downtime_entries.size(), 3u);

  std::string older(kGolden);
  // One unbroken stretch of kGolden, from the comma after "Toggles" to the end of the entries. The
  // line breaks between the literals differ from those in kGolden, which has no effect, since
  // adjacent literals are joined.
  const std::string_view cut =
      R"(,"History":{"LastHardStatus":"CRITICAL","LastHardChange":"2026-03-01T12:01:00+02:00",)"
      R"("LastCritical":"2026-03-01T12:02:00+02:00","Latency":2000000,"NotificationNumber":1},)"
      R"("AckAt":"2026-03-01T12:03:00+02:00","DowntimeEntries":[{"ID":"d-fixed",)"
      R"("At":"2026-03-01T12:03:00+02:00"},{"ID":"d-flex","At":"2026-03-01T12:04:00+02:00"},)"
      R"({"ID":"d-trig","At":"2026-03-01T12:04:00+02:00"}])";
  const size_t at = older.find(cut);
  // Must stop the test here: erase at npos would throw std::out_of_range. It fails when kGolden is
  // changed and this copy of its text is not.
  ASSERT_NE(at, std::string::npos);
  older.erase(at, cut.size());
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back, engine::NewSnapshotSeed({1, 13, older}));
  // The expected rows are the full ones with just the cut members set back to zero, so everything
  // else in the shortened document must still be read as before.
  std::vector<projection::Object> want = seed.Objects();
  want[1].history = projection::StatusHistory();
  want[1].ack_at = base::Time();
  want[1].downtime_entries.clear();
  EXPECT_EQ(back.Objects(), want);
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot again, engine::EncodeSnapshot(back));
  // Zero members are left out on writing, so the shortened document comes back unchanged and does
  // not gain empty "History" or "AckAt" members.
  EXPECT_EQ(again.state, older);
}

// Text that needs the escapes the writer knows (quotes, control bytes,
// "<" ">" "&", U+2028 and U+2029), times with
// nanoseconds in zones east and west, doubles in both number forms, and
// hosts, services and a process: a document as an older build stored it.
ReplaySeed AwkwardSeed() {
  ReplaySeed seed;
  // The spaces after the hex escapes are needed: a \x escape takes every hex digit that follows,
  // so "\x7f" directly before "caf", or "\xa9" before "end", would be read as one longer escape.
  const std::string odd =
      "tab\t nl\n cr\r bs\\ q\" <b>&amp; \x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9 end";
  // This is 10:00:00.123456789 UTC, written as 04:30 at -05:30, an offset that is not a whole
  // number of hours. The other time is 10:01 UTC and one nanosecond, written as 11:01 at +01:00,
  // so its fraction needs its leading zeros.
  const base::Time west(absl::FromUnixNanos(1772359200123456789),
                        absl::FixedTimeZone(-(5 * 3600 + 30 * 60)));
  const base::Time east(absl::FromUnixNanos(1772359260000000001), absl::FixedTimeZone(3600));
  // Their texts sort as "bp:biz & co", the host, the service on that host, "web/dns". The document
  // therefore lists them by index as 2, 0, 1, 3, which helps when looking for a row in kAwkward.
  const std::vector<state::ObjectID> ids = {
      state::NewHostID("h\xc3\xa9<1>"), state::NewServiceID("h\xc3\xa9<1>", odd),
      state::NewProcessID("biz & co"), state::NewServiceID("web", "dns")};
  // The first two are written with an exponent (1e-7 and 1.5e+21), the other two as plain
  // decimals.
  const double flaps[] = {1e-7, 1.5e21, 0.1, 123456.789};
  for (size_t i = 0; i < ids.size(); ++i) {
    const state::ObjectID& id = ids[i];
    const std::string n = std::to_string(i);
    // Folded for the "seen" list, the sequence number and the highest epoch. It comes before the
    // direct writes below, which then replace the row and the notification state that the request
    // touched; folded after them, it would count on top of the values set by hand.
    EXPECT_TRUE(seed.Fold(Ev(i + 1, Requested(id, odd + n, 0, 0))));
    projection::Object o = projection::NewObject(id);
    // Even rows are UNKNOWN, flapping and use the eastern time; odd rows are WARNING, not flapping
    // and use the western one. The last check below takes the other zone, so both offsets occur in
    // each row.
    o.state = {i % 2 ? Status::kWarning : Status::kUnknown,
               state::StateType::kHard,
               static_cast<int>(i) + 1,
               i % 2 ? west : east,
               flaps[i],
               i % 2 == 0};
    o.output = odd + n;
    o.perfdata = "p=" + n;
    o.last_seen = i % 2 ? east : west;
    o.reachable = i != 2;
    o.ack_author = "<" + n + ">";
    o.ack_comment = n;
    // The second comment has empty texts and the zero time, which must be written as the zero
    // instant and not left out.
    o.comments = {projection::NewComment("c" + n, "ann", odd, west),
                  projection::NewComment("d" + n, "", "", {})};
    notify::FixedDowntime fixed = notify::NewFixedDowntime({"f" + n, "bob", odd}, west, east);
    // The end lies before the start here. The encoder writes the two as they are and does not
    // order or check them, and a duration of one nanosecond must not be rounded away.
    notify::FlexibleDowntime flex =
        notify::NewFlexibleDowntime({"x" + n, "", ""}, east, west, absl::Nanoseconds(1));
    flex.active = {west, east};
    // Left without an active span, unlike the flexible one, so that "Active" is also written when
    // both its times are zero.
    notify::TriggeredDowntime trig =
        notify::NewTriggeredDowntime({"t" + n, "", ""}, "f" + n, {}, east);
    // Downtimes keep the order of this list in the document: "x" is written before "t", so they
    // are not sorted by ID as the outer lists are by object text.
    o.suppression.downtimes = {fixed, flex, trig};
    o.suppression.acked = i % 2 == 1;
    o.suppression.disabled = i == 3;
    // Rows 0, 1 and 2 each set a different toggle and row 3 sets none, so two toggles swapped by
    // the encoder or the decoder would be noticed.
    o.toggles = {i == 0, i == 1, i == 2};
    // Written past Fold, so LastSeq stays what the requests made it: 4 after the last round.
    seed.Projected()[id] = o;
    // The level rises while the count falls below zero (row 3 has 3 and -3), so the two cannot be
    // mistaken for each other, and negative integers are written too. Members not given here stay
    // zero, and no "Number" appears in the document.
    seed.NotifyStates()[id] = notify::State{static_cast<int>(i), -static_cast<int>(i), west};
  }
  return seed;
}

// The bytes the previous encoder wrote for AwkwardSeed.
constexpr std::string_view kAwkward =
    "{\"objects\":[{\"ID\":\"bp:biz \\u0026 co\",\"State\":{\"Status\":\"UNKNOWN\",\"Type\":\"H"
    "ARD\",\"Attempt\":3,\"LastChange\":\"2026-03-01T11:01:00.000000001+01:00\",\"FlapValue\":0"
    ".1,\"Flapping\":true},\"Output\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026a"
    "mp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end2\",\"Perfdata\":\"p=2\",\"LastSeen\""
    ":\"2026-03-01T04:30:00.123456789-05:30\",\"Reachable\":false,\"AckAuthor\":\"\\u003c2\\u00"
    "3e\",\"AckComment\":\"2\",\"Comments\":[{\"ID\":\"c2\",\"Author\":\"ann\",\"Text\":\"tab\\"
    "t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u20"
    "28\\u2029 end\",\"At\":\"2026-03-01T04:30:00.123456789-05:30\"},{\"ID\":\"d2\",\"Author\":"
    "\"\",\"Text\":\"\",\"At\":\"0001-01-01T00:00:00Z\"}],\"Suppression\":{\"Acked\":false,\"Ac"
    "kSticky\":false,\"Downtimes\":[{\"ID\":\"f2\",\"Author\":\"bob\",\"Comment\":\"tab\\t nl\\"
    "n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2"
    "029 end\",\"Start\":\"2026-03-01T04:30:00.123456789-05:30\",\"End\":\"2026-03-01T11:01:00."
    "000000001+01:00\"},{\"ID\":\"x2\",\"Author\":\"\",\"Comment\":\"\",\"Start\":\"2026-03-01T"
    "11:01:00.000000001+01:00\",\"End\":\"2026-03-01T04:30:00.123456789-05:30\",\"Duration\":1,"
    "\"Active\":{\"From\":\"2026-03-01T04:30:00.123456789-05:30\",\"Until\":\"2026-03-01T11:01:"
    "00.000000001+01:00\"}},{\"ID\":\"t2\",\"Author\":\"\",\"Comment\":\"\",\"By\":\"f2\",\"Sta"
    "rt\":\"0001-01-01T00:00:00Z\",\"End\":\"2026-03-01T11:01:00.000000001+01:00\",\"Active\":{"
    "\"From\":\"0001-01-01T00:00:00Z\",\"Until\":\"0001-01-01T00:00:00Z\"}}],\"Disabled\":false"
    "},\"Toggles\":{\"ChecksDisabled\":false,\"FlapDetectionDisabled\":false,\"EventHandlerDisa"
    "bled\":true}},{\"ID\":\"h\303\251\\u003c1\\u003e\",\"State\":{\"Status\":\"UNKNOWN\",\"Typ"
    "e\":\"HARD\",\"Attempt\":1,\"LastChange\":\"2026-03-01T11:01:00.000000001+01:00\",\"FlapVa"
    "lue\":1e-7,\"Flapping\":true},\"Output\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e"
    "\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end0\",\"Perfdata\":\"p=0\",\"La"
    "stSeen\":\"2026-03-01T04:30:00.123456789-05:30\",\"Reachable\":true,\"AckAuthor\":\"\\u003"
    "c0\\u003e\",\"AckComment\":\"0\",\"Comments\":[{\"ID\":\"c0\",\"Author\":\"ann\",\"Text\":"
    "\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303"
    "\251 \\u2028\\u2029 end\",\"At\":\"2026-03-01T04:30:00.123456789-05:30\"},{\"ID\":\"d0\","
    "\"Author\":\"\",\"Text\":\"\",\"At\":\"0001-01-01T00:00:00Z\"}],\"Suppression\":{\"Acked\""
    ":false,\"AckSticky\":false,\"Downtimes\":[{\"ID\":\"f0\",\"Author\":\"bob\",\"Comment\":\""
    "tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 "
    "\\u2028\\u2029 end\",\"Start\":\"2026-03-01T04:30:00.123456789-05:30\",\"End\":\"2026-03-0"
    "1T11:01:00.000000001+01:00\"},{\"ID\":\"x0\",\"Author\":\"\",\"Comment\":\"\",\"Start\":\""
    "2026-03-01T11:01:00.000000001+01:00\",\"End\":\"2026-03-01T04:30:00.123456789-05:30\",\"Du"
    "ration\":1,\"Active\":{\"From\":\"2026-03-01T04:30:00.123456789-05:30\",\"Until\":\"2026-0"
    "3-01T11:01:00.000000001+01:00\"}},{\"ID\":\"t0\",\"Author\":\"\",\"Comment\":\"\",\"By\":"
    "\"f0\",\"Start\":\"0001-01-01T00:00:00Z\",\"End\":\"2026-03-01T11:01:00.000000001+01:00\","
    "\"Active\":{\"From\":\"0001-01-01T00:00:00Z\",\"Until\":\"0001-01-01T00:00:00Z\"}}],\"Disa"
    "bled\":false},\"Toggles\":{\"ChecksDisabled\":true,\"FlapDetectionDisabled\":false,\"Event"
    "HandlerDisabled\":false}},{\"ID\":\"h\303\251\\u003c1\\u003e/tab\\t nl\\n cr\\r bs\\\\ q\\"
    "\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"State"
    "\":{\"Status\":\"WARNING\",\"Type\":\"HARD\",\"Attempt\":2,\"LastChange\":\"2026-03-01T04:"
    "30:00.123456789-05:30\",\"FlapValue\":1.5e+21,\"Flapping\":false},\"Output\":\"tab\\t nl\\"
    "n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2"
    "029 end1\",\"Perfdata\":\"p=1\",\"LastSeen\":\"2026-03-01T11:01:00.000000001+01:00\",\"Rea"
    "chable\":true,\"AckAuthor\":\"\\u003c1\\u003e\",\"AckComment\":\"1\",\"Comments\":[{\"ID\""
    ":\"c1\",\"Author\":\"ann\",\"Text\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u00"
    "26amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"At\":\"2026-03-01T04:30:00.12"
    "3456789-05:30\"},{\"ID\":\"d1\",\"Author\":\"\",\"Text\":\"\",\"At\":\"0001-01-01T00:00:00"
    "Z\"}],\"Suppression\":{\"Acked\":true,\"AckSticky\":false,\"Downtimes\":[{\"ID\":\"f1\",\""
    "Author\":\"bob\",\"Comment\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; "
    "\\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"Start\":\"2026-03-01T04:30:00.123456"
    "789-05:30\",\"End\":\"2026-03-01T11:01:00.000000001+01:00\"},{\"ID\":\"x1\",\"Author\":\""
    "\",\"Comment\":\"\",\"Start\":\"2026-03-01T11:01:00.000000001+01:00\",\"End\":\"2026-03-01"
    "T04:30:00.123456789-05:30\",\"Duration\":1,\"Active\":{\"From\":\"2026-03-01T04:30:00.1234"
    "56789-05:30\",\"Until\":\"2026-03-01T11:01:00.000000001+01:00\"}},{\"ID\":\"t1\",\"Author"
    "\":\"\",\"Comment\":\"\",\"By\":\"f1\",\"Start\":\"0001-01-01T00:00:00Z\",\"End\":\"2026-0"
    "3-01T11:01:00.000000001+01:00\",\"Active\":{\"From\":\"0001-01-01T00:00:00Z\",\"Until\":\""
    "0001-01-01T00:00:00Z\"}}],\"Disabled\":false},\"Toggles\":{\"ChecksDisabled\":false,\"Flap"
    "DetectionDisabled\":true,\"EventHandlerDisabled\":false}},{\"ID\":\"web/dns\",\"State\":{"
    "\"Status\":\"WARNING\",\"Type\":\"HARD\",\"Attempt\":4,\"LastChange\":\"2026-03-01T04:30:0"
    "0.123456789-05:30\",\"FlapValue\":123456.789,\"Flapping\":false},\"Output\":\"tab\\t nl\\n"
    " cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u20"
    "29 end3\",\"Perfdata\":\"p=3\",\"LastSeen\":\"2026-03-01T11:01:00.000000001+01:00\",\"Reac"
    "hable\":true,\"AckAuthor\":\"\\u003c3\\u003e\",\"AckComment\":\"3\",\"Comments\":[{\"ID\":"
    "\"c3\",\"Author\":\"ann\",\"Text\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u002"
    "6amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"At\":\"2026-03-01T04:30:00.123"
    "456789-05:30\"},{\"ID\":\"d3\",\"Author\":\"\",\"Text\":\"\",\"At\":\"0001-01-01T00:00:00Z"
    "\"}],\"Suppression\":{\"Acked\":true,\"AckSticky\":false,\"Downtimes\":[{\"ID\":\"f3\",\"A"
    "uthor\":\"bob\",\"Comment\":\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; "
    "\\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"Start\":\"2026-03-01T04:30:00.123456"
    "789-05:30\",\"End\":\"2026-03-01T11:01:00.000000001+01:00\"},{\"ID\":\"x3\",\"Author\":\""
    "\",\"Comment\":\"\",\"Start\":\"2026-03-01T11:01:00.000000001+01:00\",\"End\":\"2026-03-01"
    "T04:30:00.123456789-05:30\",\"Duration\":1,\"Active\":{\"From\":\"2026-03-01T04:30:00.1234"
    "56789-05:30\",\"Until\":\"2026-03-01T11:01:00.000000001+01:00\"}},{\"ID\":\"t3\",\"Author"
    "\":\"\",\"Comment\":\"\",\"By\":\"f3\",\"Start\":\"0001-01-01T00:00:00Z\",\"End\":\"2026-0"
    "3-01T11:01:00.000000001+01:00\",\"Active\":{\"From\":\"0001-01-01T00:00:00Z\",\"Until\":\""
    "0001-01-01T00:00:00Z\"}}],\"Disabled\":true},\"Toggles\":{\"ChecksDisabled\":false,\"FlapD"
    "etectionDisabled\":false,\"EventHandlerDisabled\":false}}],\"notifications\":[{\"id\":\"bp"
    ":biz \\u0026 co\",\"state\":{\"Level\":2,\"Count\":-2,\"LastSent\":\"2026-03-01T04:30:00.1"
    "23456789-05:30\"}},{\"id\":\"h\303\251\\u003c1\\u003e\",\"state\":{\"Level\":0,\"Count\":0"
    ",\"LastSent\":\"2026-03-01T04:30:00.123456789-05:30\"}},{\"id\":\"h\303\251\\u003c1\\u003e"
    "/tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251"
    " \\u2028\\u2029 end\",\"state\":{\"Level\":1,\"Count\":-1,\"LastSent\":\"2026-03-01T04:30:"
    "00.123456789-05:30\"}},{\"id\":\"web/dns\",\"state\":{\"Level\":3,\"Count\":-3,\"LastSent"
    "\":\"2026-03-01T04:30:00.123456789-05:30\"}}],\"seen\":[{\"id\":\"bp:biz \\u0026 co\",\"id"
    "s\":[\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf"
    "\303\251 \\u2028\\u2029 end2\"]},{\"id\":\"h\303\251\\u003c1\\u003e\",\"ids\":[\"tab\\t nl"
    "\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\"
    "u2029 end0\"]},{\"id\":\"h\303\251\\u003c1\\u003e/tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb"
    "\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end\",\"ids\":[\"tab\\t n"
    "l\\n cr\\r bs\\\\ q\\\" \\u003cb\\u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028"
    "\\u2029 end1\"]},{\"id\":\"web/dns\",\"ids\":[\"tab\\t nl\\n cr\\r bs\\\\ q\\\" \\u003cb\\"
    "u003e\\u0026amp; \\u0001\\u001f\177 caf\303\251 \\u2028\\u2029 end3\"]}],\"program\":{\"no"
    "tifications_disabled\":false,\"contacts_disabled\":[],\"host_checks_disabled\":false,\"ser"
    "vice_checks_disabled\":false,\"flap_detection_disabled\":false,\"event_handlers_disabled\""
    ":false},\"started\":[],\"retired\":[],\"max_epoch\":1}";

TEST(EncodeSnapshot, WritesAStoredDocumentAgainByteForByte) {
  const ReplaySeed seed = AwkwardSeed();
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  EXPECT_EQ(snap.state, kAwkward);
  // The sequence number 7 is given on purpose: it differs from the 4 that seed itself has, which
  // lets the last check tell whose number was written.
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back,
                             engine::NewSnapshotSeed({1, 7, std::string(kAwkward)}));
  EXPECT_EQ(back.Objects(), seed.Objects());
  // One buffer written again and again, starting with old text in it.
  eventlog::Snapshot reused{9, 9, std::string(3 * kAwkward.size(), 'x')};
  // The old text is three times as long as the document, so the encoder has to shorten the buffer
  // as well as overwrite it. The later rounds start with a buffer holding a document of the same
  // length. Encoding the decoded seed to the same bytes also shows that each time kept its offset.
  for (const ReplaySeed* from : std::initializer_list<const ReplaySeed*>{&back, &seed, &back}) {
    ORVEL_ASSERT_OK(engine::EncodeSnapshot(*from, reused));
    EXPECT_EQ(reused.state, kAwkward);
    EXPECT_EQ(reused.version, engine::kSnapshotVersion);
  }
  // The last round encodes back, which was decoded with 7. The 9 the buffer started with and the 4
  // of seed have both been replaced.
  EXPECT_EQ(reused.seq, 7u);
}

// The JSON writer's text of s as a string value.
std::string Written(std::string_view s) {
  // The writer appends to the string it is given, so it must start empty.
  std::string out;
  base::JSONWriter(out).String(s);
  return out;
}

// EncodeSnapshot must give the same text as base::JSONWriter for each string, whatever way it
// takes to write it. The expected text is therefore taken from the writer itself. For the two
// inputs that are not valid UTF-8, "\xff" and "\xc3", the test asks only for agreement and does
// not settle what stands in their place.
TEST(EncodeSnapshot, WritesTextAsTheJSONWriterDoes) {
  // Each byte the writer escapes or checks, and a plain one, at every place
  // in and around two sixteen-byte blocks, in object texts and in other
  // text.
  const std::string_view bytes[] = {"\"",       "\\",           "<",    ">",
                                    "&",        "\x01",         "\x1f", "\x7f",
                                    "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xc3"};
  ReplaySeed seed;
  std::vector<state::ObjectID> ids;
  for (const std::string_view b : bytes) {
    // The inserted bytes start at offsets 0 to 33, which is from the first byte of one block to
    // the second byte after two blocks of sixteen. Multi-byte characters thus also lie across the
    // block borders, for example the three bytes of U+2028 at offset 15. The plain text around
    // them always adds up to 33 bytes.
    for (size_t at = 0; at <= 33; ++at) {
      const std::string text = std::string(at, 'a') + std::string(b) + std::string(33 - at, 'b');
      // The service's text has "h/" in front, so the same byte sits two places further on there
      // than in the host's text.
      for (const state::ObjectID& id : {state::NewServiceID("h", text), state::NewHostID(text)}) {
        projection::Object o = projection::NewObject(id);
        // The same text is used as a value that is not an object text, since the two kinds may be
        // written in different ways.
        o.output = text;
        seed.Projected()[id] = o;
        ids.push_back(id);
      }
    }
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  for (const state::ObjectID& id : ids) {
    SCOPED_TRACE(id.String());
    const projection::Object& o = seed.Projected().at(id);
    // The key before and the key after are part of the search, so the whole string has to match
    // and not just a piece of a longer one.
    EXPECT_THAT(snap.state,
                HasSubstr(absl::StrCat(R"({"ID":)", Written(id.String()), R"(,"State":)")));
    EXPECT_THAT(snap.state,
                HasSubstr(absl::StrCat(R"(,"Output":)", Written(o.output), R"(,"Perfdata":)")));
  }
}

TEST(EncodeSnapshot, TextThatOutgrowsTheSizeGivenAheadKeepsWhatWasWritten) {
  // Escaped, each of these bytes takes six: the document outgrows the room
  // its raw sizes promised, in the middle of rows and after them.
  ReplaySeed seed;
  for (const char* host : {"a", "b", "c"}) {
    projection::Object o = projection::NewObject(state::NewHostID(host));
    o.output = std::string(40000, '\x01');
    // Comes right after the long text in the row and differs from host to host, so bytes lost or
    // overwritten when the buffer grows would show here.
    o.perfdata = absl::StrCat("after ", host);
    seed.Projected()[o.id] = o;
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot fresh, engine::EncodeSnapshot(seed));
  EXPECT_THAT(fresh.state,
              HasSubstr(absl::StrCat(R"(,"Output":)", Written(std::string(40000, '\x01')),
                                     R"(,"Perfdata":"after b")")));
  // Starts with a buffer of a few bytes, so the overload that writes into an existing snapshot has
  // to grow it too.
  eventlog::Snapshot kept{1, 1, "short"};
  ORVEL_ASSERT_OK(engine::EncodeSnapshot(seed, kept));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of over 700000 bytes
  // each, as EXPECT_EQ would.
  EXPECT_TRUE(kept.state == fresh.state);
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back, engine::NewSnapshotSeed(fresh));
  EXPECT_EQ(back.Projected().at(state::NewHostID("c")).output, std::string(40000, '\x01'));
  EXPECT_EQ(back.Projected().at(state::NewHostID("c")).perfdata, "after c");
}

TEST(EncodeSnapshot, EmptySeedAndTextOrder) {
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot empty, engine::EncodeSnapshot(ReplaySeed()));
  EXPECT_EQ(empty.seq, 0u);
  // Empty lists are written as [] and no member is left out, so a reader finds the same top-level
  // keys in a document without any rows.
  EXPECT_EQ(empty.state,
            R"({"objects":[],"notifications":[],"seen":[],"program":{"notifications_disabled":)"
            R"(false,"contacts_disabled":[],"host_checks_disabled":false,)"
            R"("service_checks_disabled":false,"flap_detection_disabled":false,)"
            R"("event_handlers_disabled":false},"started":[],"retired":[],"max_epoch":0})");

  ReplaySeed seed;
  uint64_t seq = 0;
  // Folded in reverse of the expected order. By bytes, "-" (0x2d) comes before "/" (0x2f), so the
  // order is "a", "a-1", "a/x". Sorting by host first and then by service would put "a/x" directly
  // after "a" and fail.
  for (const char* text : {"a/x", "a-1", "a"}) {
    const state::ObjectID id = state::ParseObjectID(text).value();
    ASSERT_TRUE(seed.Fold(Ev(++seq, Executed(id, Status::kOk, "", 0))));
    // The request adds the notification state and the seen ID, so all three lists checked below
    // hold all three objects.
    ASSERT_TRUE(seed.Fold(Ev(++seq, Requested(id, text, 0, 0))));
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  // Collects where each key starts. The keys are listed in the order expected in the document: the
  // objects, then the notifications, then the seen IDs. One check for rising positions thus covers
  // the order within each list and of the lists. The closing quote in each key keeps "a" from
  // matching "a-1".
  std::vector<size_t> at;
  for (const char* key :
       {R"({"ID":"a",)", R"({"ID":"a-1",)", R"({"ID":"a/x",)", R"({"id":"a","state")",
        R"({"id":"a-1","state")", R"({"id":"a/x","state")", R"({"id":"a","ids")",
        R"({"id":"a-1","ids")", R"({"id":"a/x","ids")"}) {
    at.push_back(snap.state.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << snap.state;
}

TEST(EncodeSnapshot, WritesTimesAsTheTimeFormatterDoes) {
  // Instants around the ends of days, years and the four-digit range, with
  // fractions down to a quarter nanosecond, in UTC and in other zones, and
  // rows whose days alternate so that no date is taken from the row before.
  const absl::Time epoch = absl::UnixEpoch();
  // The quarter nanoseconds are the smallest steps an absl::Time holds: 1234567891 / 4 is
  // 308641972.75 ns. 1772366400 is 2026-03-01T12:00:00Z, and the value one nanosecond below it is
  // the end of the second before. March 2100 follows a February without a 29th. Years 0 and 9999
  // bound what four digits can show, and the list steps one past each end. The two infinite times
  // have no calendar date at all.
  const std::vector<base::Time> times = {
      base::Time(),
      base::Time(epoch),
      base::Time(epoch - absl::Nanoseconds(1)),
      base::Time(epoch - absl::Seconds(1) / 4),
      base::Time(epoch + absl::Nanoseconds(1) / 4),
      base::Time(epoch + absl::Nanoseconds(1234567891) / 4),
      base::Time::FromUnixNanos(1772366400'000000000),
      base::Time::FromUnixNanos(1772366400'120000000),
      base::Time::FromUnixNanos(1772366399'999999999),
      base::Time::FromUnixNanos(1709164800'000000100),  // 2024-02-29
      base::Time(absl::FromCivil(absl::CivilSecond(2100, 3, 1, 0, 0, 0), absl::UTCTimeZone())),
      base::Time(absl::FromCivil(absl::CivilSecond(0, 1, 1, 0, 0, 0), absl::UTCTimeZone())),
      base::Time(absl::FromCivil(absl::CivilSecond(0, 1, 1, 0, 0, 0), absl::UTCTimeZone()) -
                 absl::Nanoseconds(1)),
      base::Time(absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone()) +
                 absl::Nanoseconds(999999999)),
      base::Time(absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), absl::UTCTimeZone())),
      base::Time::FromUnixSeconds(1772366400).In(absl::FixedTimeZone(2 * 3600)),
      base::Time::FromUnixSeconds(1772366400).In(absl::FixedTimeZone(-(9 * 3600 + 30 * 60))),
      base::Time::FromUnixSeconds(1772366400).In(absl::FixedTimeZone(0)),
      base::Time(absl::InfiniteFuture()),
      base::Time(absl::InfinitePast()),
  };
  ReplaySeed seed;
  for (size_t i = 0; i < times.size(); ++i) {
    // Texts that sort in the order of the list, with each time once as the
    // row's last change (after the one before it) and once as its last
    // check (after the one after it).
    const state::ObjectID id = state::NewHostID(absl::StrCat("h", 100 + i));
    projection::Object o = projection::NewObject(id);
    o.state.last_change = times[i];
    // The index wraps round, so the last row takes the first time of the list.
    o.last_seen = times[(i + 1) % times.size()];
    seed.Projected()[id] = o;
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  // Carried over from one search to the next, so the values must be found in document order, with
  // "LastChange" before "LastSeen" in each row.
  size_t at = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    for (const std::string& want :
         {absl::StrCat(R"("LastChange":")", base::FormatRFC3339Nano(times[i]), "\""),
          absl::StrCat(R"("LastSeen":")", base::FormatRFC3339Nano(times[(i + 1) % times.size()]),
                       "\"")}) {
      const size_t found = snap.state.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << " after " << snap.state.substr(at, 300);
      // Going on from the start of the match is enough, because the next search is for the other
      // key and cannot match here again.
      at = found;
    }
  }
}

TEST(EncodeSnapshot, ListsComeInTheBytewiseOrderOfTheirTexts) {
  // Texts that agree in their first eight bytes or more, are shorter than
  // eight, end in the middle of another, hold a zero byte or a byte above
  // 0x7f, or need escaping; every list holds every object, each filled in
  // an order of its own.
  std::vector<state::ObjectID> ids;
  // The zero byte needs the constructor with a length: from a plain literal the string would end
  // at "host-1", giving a second object with that text. The 8 counts the six characters before it,
  // the zero byte and the "x".
  for (const std::string& host : std::vector<std::string>{
           "host-1.example.com", "host-1.example.co", "host-10.example.com", "host-1", "host-", "h",
           "host-1.example.com\xc3\xa9", std::string("host-1\0x", 8), "host-1\x01", "host-1\"x",
           "host-2.example.com", "bp"}) {
    ids.push_back(state::NewHostID(host));
    for (const char* service : {"http", "http2", "a<b", "service-10", "service-9"}) {
      ids.push_back(state::NewServiceID(host, service));
    }
  }
  // These texts start with "bp:", so they sort close to the host "bp" and its services "bp/...",
  // with ":" (0x3a) after "/" (0x2f).
  ids.push_back(state::NewProcessID("bp"));
  ids.push_back(state::NewProcessID("a"));
  const size_t n = ids.size();
  // Twelve hosts with five services each and two processes make 74 objects. Stepping through them
  // by 7, 11 or 13 reaches each index once only if the step shares no factor with 74 = 2 * 37.
  // After adding texts above, this line fails if that no longer holds, instead of leaving objects
  // out of a list.
  ASSERT_EQ(std::gcd(n, size_t{7 * 11 * 13}), 1u);
  ReplaySeed seed;
  uint64_t seq = 0;
  for (size_t i = 0; i < n; ++i) {
    // With a step of 7 the indexes run 0, 7, 14 and so on up to 70, and then go on at 77 % 74 = 3.
    ASSERT_TRUE(seed.Fold(Ev(++seq, Executed(ids[i * 7 % n], Status::kOk, "", 0))));
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(seed.Fold(Ev(++seq, Requested(ids[i * 11 % n], "n1", 0, 1))));
  }
  for (size_t i = 0; i < n; ++i) {
    const state::ObjectID& id = ids[i * 13 % n];
    // A fixed downtime, since the start of a fixed one is what the "started" list records. It has
    // to be scheduled before the start is folded.
    ASSERT_TRUE(seed.Fold(
        Ev(++seq, eventlog::NewDowntimeScheduled(id, "d1", "bob", "", At(0), At(60), At(1)))));
    ASSERT_TRUE(seed.Fold(Ev(++seq, eventlog::NewDowntimeStarted(id, "d1", At(1), At(60)))));
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  std::vector<std::string> texts;
  for (const state::ObjectID& id : ids) texts.push_back(id.String());
  // std::string compares its characters as unsigned bytes, also where char is signed, so this is
  // the bytewise order the document promises, with bytes above 0x7f last.
  std::sort(texts.begin(), texts.end());
  // The texts before and after an object's text differ from list to list, so an entry of one list
  // is not taken for one of another. "retired" is not here because nothing was retired.
  const struct {
    const char* list;
    const char* before;  // each entry of the list
    const char* after;
  } lists[] = {
      {R"({"objects":[)", R"({"ID":)", R"(,"State":)"},
      {R"(],"notifications":[)", R"({"id":)", R"(,"state":)"},
      {R"(,"seen":[)", R"({"id":)", R"(,"ids":["n1"]})"},
      {R"(,"started":[)", R"({"id":)", R"(,"ids":["d1"]})"},
  };
  for (size_t k = 0; k < std::size(lists); ++k) {
    SCOPED_TRACE(lists[k].list);
    size_t at = snap.state.find(lists[k].list);
    // A list reaches to the start of the next one in the table, and the last one to the end of the
    // document.
    const size_t end =
        k + 1 < std::size(lists) ? snap.state.find(lists[k + 1].list) : snap.state.size();
    ASSERT_NE(at, std::string::npos);
    for (const std::string& text : texts) {
      const std::string want = absl::StrCat(lists[k].before, Written(text), lists[k].after);
      const size_t found = snap.state.find(want, at);
      // Also catches a text that is not found at all, because npos is the largest size_t. A text
      // that is present but out of order is either missing after the current position or found
      // only beyond this list, and fails the same way.
      ASSERT_LT(found, end) << want << " after " << snap.state.substr(at, 200);
      // Moves past the whole entry, so each expected text needs an entry of its own.
      at = found + want.size();
    }
  }
}

TEST(EncodeSnapshot, FailsOnValuesWithoutText) {
  struct Case {
    std::string name;
    // Changes the row in place to a value that folding the fixture's events does not produce. An
    // enum can hold such a number after a cast.
    std::function<void(projection::Object&)> spoil;
    std::string want;
  };
  // The enum errors name the object and the number, while the flap value error comes from the JSON
  // side and names only the value.
  const Case cases[] = {
      {"status", [](projection::Object& o) { o.state.status = static_cast<Status>(9); },
       R"(engine: encode snapshot: object "web/http": state: unknown enum value: status 9)"},
      {"state type", [](projection::Object& o) { o.state.type = static_cast<state::StateType>(5); },
       R"(engine: encode snapshot: object "web/http": state: unknown enum value: state type 5)"},
      {"flap value",
       [](projection::Object& o) { o.state.flap_value = std::numeric_limits<double>::quiet_NaN(); },
       "engine: encode snapshot: json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new seed for each case, so that a value spoiled earlier cannot cause the error of a later
    // one.
    ReplaySeed seed = SmallSeed();
    c.spoil(seed.Projected().at(kHTTP));
    base::Result<eventlog::Snapshot> snap = engine::EncodeSnapshot(seed);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().Text(), c.want);
  }
}

// Wraps a state text in a snapshot with version 1 and sequence number 4. The text is not checked,
// so it may be broken on purpose.
eventlog::Snapshot State(std::string state) { return {1, 4, std::move(state)}; }

TEST(NewSnapshotSeed, ReadsWhatItsWriterLeavesOpen) {
  // Null lists, unknown and missing members, names in another case.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      ReplaySeed nulls,
      engine::NewSnapshotSeed(State(R"({"objects":null,"notifications":null,"seen":null,)"
                                    R"("program":null,"started":null,"retired":null,)"
                                    R"("epochs":[1]})")));
  EXPECT_EQ(nulls.StateCount(), 0u);
  // LastSeq comes from the snapshot itself and not from its state text, so it is set even when
  // there is nothing to read.
  EXPECT_EQ(nulls.LastSeq(), 4u);

  ORVEL_ASSERT_OK_AND_ASSIGN(
      ReplaySeed sparse,
      engine::NewSnapshotSeed(State(
          R"({"objects":[{"ID":"h","Comments":null,"Suppression":{"Downtimes":null},"Extra":{}},)"
          R"({"id":"h/s","state":{"status":"warning","type":"soft","attempt":2}}],)"
          R"("seen":[{"id":"h","ids":null}]})")));
  projection::Object h = projection::NewObject(state::NewHostID("h"));
  // A new object is reachable, but a "Reachable" missing from the document reads as false. The
  // decoder leaves missing members at zero and does not fill in the defaults of a new row.
  h.reachable = false;
  // The second row is written with lower-case keys and lower-case status words, and both are
  // accepted. Its flap value, change time and flapping flag are absent and must be zero. Only its
  // state is compared.
  EXPECT_THAT(sparse.Objects(),
              ElementsAre(h, ::testing::Field(
                                 &projection::Object::state,
                                 state::State{
                                     Status::kWarning, state::StateType::kSoft, 2, {}, 0, false})));
  EXPECT_FALSE(sparse.DowntimeStarted(state::NewHostID("h"), "d"));

  // The form of a downtime is told by its keys.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      ReplaySeed forms,
      engine::NewSnapshotSeed(State(
          R"({"objects":[{"ID":"h","Suppression":{"Downtimes":[)"
          R"({"ID":"t","By":"p","Active":{"From":"2026-03-01T12:00:00+02:00","Until":null}},)"
          R"({"ID":"f","Duration":5},{"ID":"x","Active":{"From":"2026-03-01T12:00:00Z"}}]}}]})")));
  // Kept in a variable because dts below refers into it.
  const std::vector<projection::Object> rows = forms.Objects();
  const std::vector<notify::Downtime>& dts = rows[0].suppression.downtimes;
  ASSERT_EQ(dts.size(), 3u);
  // "From" is 12:00 at +02:00, which is At(0), and the null "Until" leaves that end at the zero
  // time.
  notify::TriggeredDowntime t = notify::NewTriggeredDowntime({"t", "", ""}, "p", {}, {});
  t.active.from = At(0);
  EXPECT_EQ(dts[0], notify::Downtime(t));
  EXPECT_EQ(dts[1], notify::Downtime(
                        notify::NewFlexibleDowntime({"f", "", ""}, {}, {}, absl::Nanoseconds(5))));
  // An "Active" member alone does not make a downtime flexible or triggered. With neither "By" nor
  // "Duration" it is fixed, and the span is ignored.
  EXPECT_EQ(dts[2], notify::Downtime(notify::NewFixedDowntime({"x", "", ""}, {}, {})));
}

TEST(NewSnapshotSeed, ReadsTheHighestEpoch) {
  struct Case {
    std::string name;
    std::string state;
    uint64_t want;
  };
  // The largest value, 2^64 - 1, does not fit a signed integer or a double exactly, so it has to
  // be read as an unsigned integer.
  const Case cases[] = {
      {"an older build's document", R"({"objects":[],"started":[]})", 0},
      {"null", R"({"max_epoch":null})", 0},
      {"any letter case", R"({"Max_Epoch":42})", 42},
      {"the largest", R"({"max_epoch":18446744073709551615})", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed seed, engine::NewSnapshotSeed(State(c.state)));
    EXPECT_EQ(seed.MaxEpoch(), c.want);
  }

  // Written back as read, also above what a signed integer holds. An event
  // that keeps no epoch of its own (a retirement) raises it too.
  ReplaySeed seed;
  // The third argument of Ev is the writer epoch: 5 here and the largest one in the next event,
  // which concerns an object without a row in this seed.
  ASSERT_TRUE(seed.Fold(Ev(1, Executed(kHTTP, Status::kOk, "", 0), 5)));
  ASSERT_TRUE(seed.Fold(Ev(2, eventlog::NewObjectRetired(kWeb, At(2)), UINT64_MAX)));
  EXPECT_EQ(seed.MaxEpoch(), UINT64_MAX);
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  EXPECT_THAT(snap.state, ::testing::EndsWith(R"(,"max_epoch":18446744073709551615})"));
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed back, engine::NewSnapshotSeed(snap));
  EXPECT_EQ(back.MaxEpoch(), UINT64_MAX);
  // A copy of the seed has to carry the highest epoch along as well.
  EXPECT_EQ(engine::NewSeedCopy(back).MaxEpoch(), UINT64_MAX);
}

TEST(NewSnapshotSeed, RefusesWhatItCannotRead) {
  struct Case {
    std::string state;
    std::string want;  // part of the error text
  };
  // The numbers lie just outside what fits or are of the wrong kind. 4294967296 is 2^32 and would
  // turn into 0 if cut to 32 bits, and -2147483649 is one below the smallest 32-bit integer. 300
  // would become 44 in eight bits, and 1.5 is not a whole number of nanoseconds. Errors on values
  // name the path of the member with dots, such as "objects.State.Attempt", and list positions are
  // not part of it.
  const Case cases[] = {
      {"", "unexpected end"},
      {R"({"objects":[)", "unexpected end"},
      {"[]", "expected object"},
      {R"({} x)", "after top-level value"},
      {R"({"objects":{}})", R"(member "objects")"},
      {R"({"objects":[{"ID":"/x"}]})", R"(object id "/x")"},
      {R"({"notifications":[{"id":"/x","state":{}}]})", R"(object id "/x")"},
      {R"({"seen":[{"id":"/x","ids":[]}]})", R"(object id "/x")"},
      {R"({"seen":[{"id":"h","ids":[1]}]})", R"(member "seen.ids")"},
      {R"({"retired":[{"id":"/x"}]})", R"(object id "/x")"},
      {R"({"retired":[{"id":"h","at":"today"}]})", R"(parsing time "today")"},
      {R"({"retired":[{"id":"h","row":{"State":{"Status":"BAD"}}}]})", R"(status "BAD")"},
      {R"({"objects":[{"ID":"h","State":{"Status":"BAD"}}]})", R"(status "BAD")"},
      {R"({"objects":[{"ID":"h","State":{"Type":"MEDIUM"}}]})", R"(state type "MEDIUM")"},
      {R"({"objects":[{"ID":"h","State":{"Attempt":"3"}}]})", R"(member "objects.State.Attempt")"},
      {R"({"objects":[{"ID":"h","State":{"Attempt":4294967296}}]})", "out of range"},
      {R"({"notifications":[{"id":"h","state":{"Level":-2147483649}}]})", "out of range"},
      {R"({"objects":[{"ID":"h","Reachable":"yes"}]})", R"(member "objects.Reachable")"},
      {R"({"objects":[{"ID":"h","LastSeen":"yesterday"}]})", R"(parsing time "yesterday")"},
      {R"({"objects":[{"ID":"h","Suppression":{"Downtimes":[{"ID":"d","Duration":1.5}]}}]})",
       R"(Duration)"},
      {R"({"objects":[{"ID":"h","Suppression":{"Downtimes":[{"ID":"d","By":"p","Duration":5}]}}]})",
       R"(downtime "d" has both "By" and "Duration")"},
      {R"({"program":{"contacts_disabled":[{"contact":"ops","kind":300}]}})", "out of range"},
      {R"({"max_epoch":-1})", R"(member "max_epoch")"},
      {R"({"max_epoch":"7"})", R"(member "max_epoch")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    base::Result<ReplaySeed> seed = engine::NewSnapshotSeed(State(c.state));
    ASSERT_FALSE(seed.ok());
    // The prefix is checked for each case, so an error from the JSON reader or the object ID
    // parser must not come through without it.
    EXPECT_THAT(seed.error().Text(), StartsWith("engine: decode snapshot: "));
    EXPECT_THAT(seed.error().Text(), HasSubstr(c.want));
  }
}

TEST(NewSnapshotSeed, RefusesEveryCutOfTheGoldenDocument) {
  // Encoded from the fixture, which the first test holds equal to kGolden.
  const std::string full = engine::EncodeSnapshot(SmallSeed()).value().state;
  // Stops one short of the full length, since only the complete text may decode. Each shorter
  // text, the empty one included, lacks at least the last closing brace.
  for (size_t n = 0; n < full.size(); ++n) {
    if (engine::NewSnapshotSeed(State(full.substr(0, n))).ok()) {
      ADD_FAILURE() << "a cut at " << n << " decoded";
      // One failure is enough. Without the break, a decoder that accepts cut text could report
      // thousands of them.
      break;
    }
  }
}

}  // namespace
