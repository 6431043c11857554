#include "sink/event_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace state = orvel::state;
using sink::testing::Check;
using sink::testing::kAt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const state::ObjectID kHttp = state::NewServiceID("web1", "http");
const base::Time kStart = kAt + absl::Hours(1);
const base::Time kEnd = kAt + absl::Hours(2);
const base::Time kEpoch = base::Time::FromUnixSeconds(0);

TEST(NewEventRows, MapsEachKindInEventOrder) {
  const state::State from{
      .status = state::Status::kOk, .type = state::StateType::kHard, .attempt = 0};
  const state::State to{.status = state::Status::kCritical,
                        .type = state::StateType::kSoft,
                        .attempt = 2,
                        .flapping = true};
  std::vector<eventlog::Event> events;
  auto add = [&](eventlog::Payload p) {
    events.push_back(eventlog::NewEvent(events.size() + 1, {}, std::move(p)));
  };
  add(eventlog::NewStateChanged(kHttp, from, to, kAt));
  add(eventlog::NewReachabilityChanged(state::NewHostID("web1"), false, kAt));
  add(eventlog::NewDowntimeScheduled(kHttp, "d1", "ann", "patch", kStart, kEnd, kAt));
  add(eventlog::NewFlexibleDowntimeScheduled(kHttp, "d2", "bob", "flex", kStart, kEnd,
                                             absl::Minutes(30), kAt));
  add(eventlog::NewTriggeredDowntimeScheduled(state::NewProcessID("shop"), "d3", "d1", "cy",
                                              "chain", kStart, kEnd, kAt));
  add(eventlog::NewDowntimeStarted(kHttp, "d1", kStart, kEnd));
  add(eventlog::NewDowntimeCancelled(kHttp, "d2", "dan", kAt));
  add(Check(kHttp, "a=1"));
  add(eventlog::NewCommentAdded(kHttp, "c1", "ann", "text", kAt));

  const sink::EventRows rows = sink::NewEventRows(events);
  EXPECT_THAT(rows.state_changed,
              ElementsAre(sink::StateChangedRow{1, "web1/http", kAt, "OK", "HARD", 0, "CRITICAL",
                                                "SOFT", 2, true}));
  EXPECT_THAT(rows.reachability, ElementsAre(sink::ReachabilityRow{2, "web1", kAt, false}));
  using A = sink::DowntimeAction;
  EXPECT_THAT(
      rows.downtimes,
      ElementsAre(
          sink::DowntimeRow{3, "web1/http", kAt, "d1", A::kScheduled, "ann", "patch", kStart, kEnd},
          sink::DowntimeRow{4, "web1/http", kAt, "d2", A::kScheduled, "bob", "flex", kStart, kEnd},
          sink::DowntimeRow{5, "bp:shop", kAt, "d3", A::kScheduled, "cy", "chain", kStart, kEnd},
          sink::DowntimeRow{6, "web1/http", kStart, "d1", A::kStarted, "", "", kStart, kEnd},
          // The cancellation's author is not carried; its window is the epoch.
          sink::DowntimeRow{7, "web1/http", kAt, "d2", A::kCancelled, "", "", kEpoch, kEpoch}));
  EXPECT_EQ(sink::String(A::kScheduled), "scheduled");
  EXPECT_EQ(sink::String(A::kStarted), "started");
  EXPECT_EQ(sink::String(A::kCancelled), "cancelled");
}

TEST(NewEventRows, NoEventsGiveThreeEmptyLists) {
  const sink::EventRows rows = sink::NewEventRows({});
  EXPECT_THAT(rows.state_changed, IsEmpty());
  EXPECT_THAT(rows.downtimes, IsEmpty());
  EXPECT_THAT(rows.reachability, IsEmpty());
}

}  // namespace
