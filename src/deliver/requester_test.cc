/*
 * Runs Requester against a log that can be told to refuse, and checks what gets appended, which
 * ids the seen set holds back and how long text is cut; a separate table covers
 * Delivery::AlertKey. The fixture tests start from DiskProblem, change what they need, send it
 * through Request and read back the events the log kept. Log, seen set and requester are fixture
 * members, and GoogleTest builds a new fixture for each test, so an id requested in one test
 * cannot block a request in another.
 */
#include "deliver/requester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/strings.h"
#include "deliver/delivery.h"
#include "deliver/test_helpers.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using deliver::testing::NewYear;
using deliver::testing::RefusingLog;
using ::testing::ElementsAre;

class RequesterTest : public ::testing::Test {
 protected:
  // Requested unchanged, this gives the id "db1/disk|PROBLEM|1|2|2026-01-01T00:00:00Z": object,
  // kind, level 1, count 2, then the anchor. The time in `at` is five minutes later and takes no
  // part in the id.
  deliver::Request DiskProblem() const {
    return deliver::Request{
        .object_id = state::NewServiceID("db1", "disk"),
        .kind = state::NotifyKind::kProblem,
        .decision = {.contacts = {"ops"},
                     .level = 1,
                     .count = 2,
                     .next_due = NewYear() + absl::Hours(1)},
        .problem_since = NewYear(),
        .at = NewYear() + absl::Minutes(5),
        .macro = {.host_name = "db1"},
        .status = state::Status::kCritical,
        .output = "DISK CRITICAL",
        .perfdata = "/=95%",
        .anchor = NewYear(),
    };
  }

  // Keeps the order in which the log yields the payloads; the ElementsAre checks depend on it.
  std::vector<std::string> RequestedIDs() {
    std::vector<std::string> ids;
    for (const auto& p : log_.Payloads<eventlog::NotificationRequested>()) {
      ids.push_back(p.notification_id);
    }
    return ids;
  }

  const base::Context ctx_;
  const eventlog::Stamp stamp_{.epoch = 7, .writer = "engine-a"};
  RefusingLog log_;
  std::shared_ptr<deliver::MemorySeen> seen_ = std::make_shared<deliver::MemorySeen>();
  // Must stay below log_ and seen_: members are initialized in declaration order and this one
  // takes both. Destruction runs in reverse, so the requester also goes before the log it refers
  // to.
  deliver::Requester requester_{log_, seen_};
};

TEST_F(RequesterTest, RecordsTheRequestUnderTheCallersStamp) {
  deliver::Request r = DiskProblem();
  // Deliberately not in alphabetical order, so that sorting the contacts on the way to the log
  // would fail the comparison below.
  r.decision.contacts = {"c", "a", "b"};
  r.author = "alice";
  r.comment = "on it";
  ASSERT_TRUE(requester_.Request(ctx_, r, stamp_).ok());

  std::vector<eventlog::Event> events = log_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].epoch, 7u);
  EXPECT_EQ(events[0].writer, "engine-a");
  // Compares the payload as a whole, so a difference in one field is enough to fail. The pointer
  // is dereferenced to compare contents rather than addresses.
  EXPECT_EQ(*events[0].payload,
            eventlog::Payload(eventlog::NewNotificationRequested(
                state::NewServiceID("db1", "disk"), "db1/disk|PROBLEM|1|2|2026-01-01T00:00:00Z",
                state::NotifyKind::kProblem, 1, std::vector<std::string>{"c", "a", "b"},
                NewYear() + absl::Minutes(5), state::Status::kCritical, "DISK CRITICAL", "/=95%",
                NewYear(), "alice", "on it")));
}

TEST_F(RequesterTest, ARepeatedRequestAppendsOnceAndAnswersTheSentinel) {
  ASSERT_TRUE(requester_.Request(ctx_, DiskProblem(), stamp_).ok());
  base::Status again = requester_.Request(ctx_, DiskProblem(), stamp_);
  EXPECT_EQ(again.ToString(), "deliver: notification already requested");
  // A caller may add its own context to the status; the sentinel has to be found beneath that
  // wrapping too.
  EXPECT_TRUE(base::Is(base::Wrap(again, "engine: notify"), deliver::kErrAlreadyRequested));
  EXPECT_EQ(log_.Events().size(), 1u);
}

TEST_F(RequesterTest, CountAndAnchorEachNameANewNotification) {
  deliver::Request next_count = DiskProblem();
  next_count.decision.count = 3;
  deliver::Request later_anchor = DiskProblem();
  later_anchor.anchor = NewYear() + absl::Seconds(1);
  // The second request differs from the first only in its count, the third only in its anchor, by
  // one second. If the id left out either part, that request would be refused as a repeat.
  for (const deliver::Request& r : {DiskProblem(), next_count, later_anchor}) {
    EXPECT_TRUE(requester_.Request(ctx_, r, stamp_).ok());
  }
  EXPECT_THAT(RequestedIDs(), ElementsAre("db1/disk|PROBLEM|1|2|2026-01-01T00:00:00Z",
                                          "db1/disk|PROBLEM|1|3|2026-01-01T00:00:00Z",
                                          "db1/disk|PROBLEM|1|2|2026-01-01T00:00:01Z"));
}

TEST_F(RequesterTest, ForgetLetsTheObjectsSeenIdsThroughAgain) {
  deliver::Request other = DiskProblem();
  // Same kind, level, count and anchor as the disk problem, so only the object tells the two ids
  // apart.
  other.object_id = state::NewHostID("db1");
  ASSERT_TRUE(requester_.Request(ctx_, DiskProblem(), stamp_).ok());
  ASSERT_TRUE(requester_.Request(ctx_, other, stamp_).ok());

  requester_.Forget(state::NewServiceID("db1", "disk"));
  // An object that was never requested: forgetting it must leave the other sets as they are.
  requester_.Forget(state::NewHostID("nobody"));
  EXPECT_TRUE(requester_.Request(ctx_, DiskProblem(), stamp_).ok());
  EXPECT_TRUE(base::Is(requester_.Request(ctx_, other, stamp_), deliver::kErrAlreadyRequested));
  // Disk, host, and disk again after Forget; the refused host request adds nothing.
  EXPECT_EQ(log_.Events().size(), 3u);
}

TEST_F(RequesterTest, AFailedAppendUnmarksTheId) {
  log_.Refuse(true);
  base::Status st = requester_.Request(ctx_, DiskProblem(), stamp_);
  EXPECT_EQ(st.ToString(), "deliver: append NotificationRequested: log: disk full");
  EXPECT_TRUE(base::Is(st, deliver::testing::kErrRefused));

  // Had the id stayed marked after the failure, this identical request would answer
  // kErrAlreadyRequested and the notification would be lost. The single event is the one from the
  // retry.
  log_.Refuse(false);
  EXPECT_TRUE(requester_.Request(ctx_, DiskProblem(), stamp_).ok());
  EXPECT_EQ(log_.Events().size(), 1u);
}

TEST_F(RequesterTest, ASeededSetRefusesAnIdAlreadyOnTheLog) {
  // Plain strings in a std::map serve as the seed because MemorySeen's constructor takes any such
  // map and converts each id itself.
  const std::map<state::ObjectID, std::vector<std::string>> replayed = {
      {state::NewServiceID("db1", "disk"), {"db1/disk|PROBLEM|1|2|2026-01-01T00:00:00Z"}}};
  // Shares the log but not seen_, and the log is still empty, so the refusal below can only come
  // from the seed.
  deliver::Requester restarted(log_, std::make_shared<deliver::MemorySeen>(replayed));
  EXPECT_TRUE(
      base::Is(restarted.Request(ctx_, DiskProblem(), stamp_), deliver::kErrAlreadyRequested));
  deliver::Request next = DiskProblem();
  next.decision.count = 3;
  EXPECT_TRUE(restarted.Request(ctx_, next, stamp_).ok());
  EXPECT_THAT(RequestedIDs(), ElementsAre("db1/disk|PROBLEM|1|3|2026-01-01T00:00:00Z"));
}

TEST_F(RequesterTest, OutputAndPerfdataAreCutWholeCharacterAt4096Bytes) {
  // Three bytes in UTF-8, so a cut by bytes alone could split it.
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In the third case the euro sign would fill bytes 4096 to 4098, so it is dropped whole and 4095
  // bytes remain. In the fourth, 4093 + 3 = 4096, so it just fits and only "tail" goes.
  const Case cases[] = {
      {"5000 bytes", std::string(5000, 'x'), std::string(4096, 'x')},
      {"exactly 4096", std::string(4096, 'y'), std::string(4096, 'y')},
      {"a character over byte 4096", std::string(4095, 'z') + euro + "tail",
       std::string(4095, 'z')},
      {"a character ending at byte 4096", std::string(4093, 'w') + euro + "tail",
       std::string(4093, 'w') + euro},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver::Request r = DiskProblem();
    // A new count gives each case its own id; with a fixed one, the second case would be refused
    // as already requested.
    r.decision.count = ++count;
    r.output = c.text;
    r.perfdata = c.text;
    ASSERT_TRUE(requester_.Request(ctx_, r, stamp_).ok());
    // The log keeps the events of the earlier cases, so the newest is the last.
    const eventlog::NotificationRequested got =
        log_.Payloads<eventlog::NotificationRequested>().back();
    EXPECT_EQ(got.output, c.want);
    EXPECT_EQ(got.perfdata, c.want);
  }
}

TEST(Delivery, AlertKeyNamesTheObjectAndItsProblemStart) {
  struct Case {
    state::ObjectID object;
    base::Time since;
    std::string want;
  };
  // The start is printed in the zone it carries: the third case is the same instant as the first,
  // yet its key reads 02:00:00+02:00 and therefore differs. Half a second prints as ".5" without
  // trailing zeros, and a process has "bp:" before its name.
  const Case cases[] = {
      {state::NewServiceID("db1", "disk"), NewYear(), "db1/disk|2026-01-01T00:00:00Z"},
      {state::NewHostID("web1"), NewYear() + absl::Milliseconds(500),
       "web1|2026-01-01T00:00:00.5Z"},
      {state::NewServiceID("db1", "disk"), NewYear().In(absl::FixedTimeZone(2 * 3600)),
       "db1/disk|2026-01-01T02:00:00+02:00"},
      {state::NewProcessID("shop"), NewYear(), "bp:shop|2026-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const deliver::Delivery d{.object_id = c.object, .problem_since = c.since};
    EXPECT_EQ(d.AlertKey(), c.want);
  }
}

}  // namespace
