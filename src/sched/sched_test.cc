/*
 * Tests the grid and jitter arithmetic with fixed numbers, then the pop order, replacement and
 * cancelling of both queues, with and without slots. Equal instants are used on purpose in the
 * ordering tests, so that only the tie-breaking rules decide. The last test runs random operations
 * against a plain map as a model and checks the heap's structure after each one.
 */
#include "sched/sched.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "state/object_id.h"

namespace {

namespace sched = orvel::sched;
namespace state = orvel::state;
using orvel::base::Time;

// 10:00:00 UTC of an arbitrary day, plus s seconds.
Time Clock(double s) {
  // A fixed base keeps the tests independent of the wall clock; s may be fractional, as in
  // Clock(19.999).
  return Time(absl::FromUnixSeconds(1772359200) + absl::Seconds(s), absl::UTCTimeZone());
}

TEST(NextAt, KeepsTheGridAndSkipsMissedPoints) {
  struct Case {
    const char* name;
    Time anchor;
    absl::Duration interval;
    Time now;
    Time want;
  };
  // "Now on a grid point" gives 240 and not 180 because the next point must be strictly after now.
  // The zero anchor lies too far back for int64 nanoseconds, so the result is now plus the
  // interval: 150 + 60 = 210.
  const Case cases[] = {
      {"zero interval", Clock(0), absl::ZeroDuration(), Clock(150), Clock(150)},
      {"negative interval", Clock(0), absl::Seconds(-5), Clock(150), Clock(150)},
      {"next point still ahead", Clock(0), absl::Seconds(60), Clock(30), Clock(60)},
      {"missed points skipped", Clock(0), absl::Seconds(60), Clock(150), Clock(180)},
      {"now on a grid point", Clock(0), absl::Seconds(60), Clock(180), Clock(240)},
      {"zero anchor", Time(), absl::Seconds(60), Clock(150), Clock(210)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only instants are compared, so the time zone a result carries does not matter.
    EXPECT_EQ(sched::NextAt(c.anchor, c.interval, c.now).instant(), c.want.instant());
  }
}

// The literal offsets pin the hash itself: another hash function would still spread the checks but
// would move every object's first one. Both values lie inside the 60 s interval.
TEST(Jitter, IsTheIdentityHashModuloTheInterval) {
  EXPECT_EQ(sched::Jitter("web1", absl::Seconds(60)), absl::Nanoseconds(35'608'467'520));
  EXPECT_EQ(sched::Jitter("web1/ping", absl::Seconds(60)), absl::Nanoseconds(5'708'302'625));
  EXPECT_EQ(sched::Jitter("web1", absl::ZeroDuration()), absl::ZeroDuration());
  EXPECT_EQ(sched::Jitter("web1", absl::Seconds(-1)), absl::ZeroDuration());
}

TEST(TimerKind, Texts) {
  EXPECT_EQ(sched::String(sched::TimerKind::kReNotify), "re_notify");
  EXPECT_EQ(sched::String(sched::TimerKind::kPeriodReopen), "period_reopen");
  EXPECT_EQ(sched::String(sched::TimerKind::kDowntimeStart), "downtime_start");
  EXPECT_EQ(sched::String(sched::TimerKind::kDowntimeEnd), "downtime_end");
  EXPECT_EQ(sched::String(sched::TimerKind::kRecurringDowntimeStart), "recurring_downtime_start");
  EXPECT_EQ(sched::String(sched::TimerKind::kRecurringDowntimeEnd), "recurring_downtime_end");
  // 6 is one past the last enumerator.
  EXPECT_EQ(sched::String(static_cast<sched::TimerKind>(6)), "unknown");
}

// Drains the entries due at now in pop order; later ones stay queued.
std::vector<std::string> PopAll(sched::Heap& heap, const Time& now) {
  std::vector<std::string> out;
  while (auto e = heap.PopDue(now)) out.push_back(e->id.String());
  return out;
}

TEST(Heap, EqualInstantsPopInIdentityTextOrder) {
  sched::Heap heap;
  // Scheduled in the reverse of the expected order, so popping by insertion order would fail. The
  // process sorts under its text "bp:shop", not under "shop".
  heap.Schedule({state::NewProcessID("shop"), Clock(0)});
  heap.Schedule({state::NewServiceID("app", "cpu"), Clock(0)});
  heap.Schedule({state::NewHostID("app"), Clock(0)});
  EXPECT_THAT(PopAll(heap, Clock(0)), testing::ElementsAre("app", "app/cpu", "bp:shop"));
}

TEST(Heap, ScheduleMovesAQueuedObjectAndPopDueHonoursNow) {
  sched::Heap heap;
  const state::ObjectID web = state::NewHostID("web");
  heap.Schedule({web, Clock(10)});
  heap.Schedule({state::NewHostID("db"), Clock(20)});
  // Moves web from 10 s to 30 s instead of adding a second entry, which leaves db at the head.
  heap.Schedule({web, Clock(30)});
  EXPECT_EQ(heap.Len(), 2u);
  EXPECT_EQ(heap.Peek()->id.String(), "db");
  // One millisecond before db is due.
  EXPECT_FALSE(heap.PopDue(Clock(19.999)).has_value());
  EXPECT_EQ(heap.PopDue(Clock(20))->id.String(), "db");  // due exactly at now
  heap.Cancel(web);
  // Cancelling an object that is no longer queued does nothing.
  heap.Cancel(web);
  EXPECT_EQ(heap.Len(), 0u);
  EXPECT_FALSE(heap.Peek().has_value());
}

TEST(TimerQueue, OneObjectsTimersPopByKindThenKey) {
  sched::TimerQueue q;
  const state::ObjectID web = state::NewHostID("web");
  q.Schedule({web, sched::TimerKind::kDowntimeEnd, "b", Clock(5)});
  q.Schedule({web, sched::TimerKind::kDowntimeEnd, "a", Clock(5)});
  q.Schedule({web, sched::TimerKind::kReNotify, "", Clock(5)});
  // Pops first although its kind and key are the largest here: the identity text "app" is compared
  // before either.
  q.Schedule({state::NewHostID("app"), sched::TimerKind::kDowntimeEnd, "z", Clock(5)});
  q.Schedule({web, sched::TimerKind::kReNotify, "", Clock(5)});  // replaces, does not add
  EXPECT_EQ(q.Len(), 4u);
  std::vector<std::string> got;
  while (auto t = q.PopDue(Clock(5))) {
    got.push_back(t->id.String() + ":" + std::string(sched::String(t->kind)) + ":" + t->key);
  }
  // Within web, re_notify (0) comes before downtime_end (3), and only then does key "a" come
  // before "b", although "b" was scheduled first.
  EXPECT_THAT(got, testing::ElementsAre("app:downtime_end:z", "web:re_notify:",
                                        "web:downtime_end:a", "web:downtime_end:b"));
}

TEST(TimerQueue, CancelRemovesEveryTimerOfTheObjectOnly) {
  sched::TimerQueue q;
  const state::ObjectID web = state::NewHostID("web");
  // Shares the host name "web" but is another identity, so cancelling the host must leave its
  // timer queued.
  const state::ObjectID svc = state::NewServiceID("web", "http");
  q.Schedule({web, sched::TimerKind::kReNotify, "", Clock(1)});
  q.Schedule({web, sched::TimerKind::kDowntimeStart, "d1", Clock(2)});
  q.Schedule({web, sched::TimerKind::kRecurringDowntimeEnd, "nightly", Clock(3)});
  q.Schedule({svc, sched::TimerKind::kReNotify, "", Clock(4)});
  q.Cancel(web);
  EXPECT_EQ(q.Len(), 1u);
  // Shows that the index lost the three cancelled keys too, not just the heap.
  EXPECT_TRUE(q.Consistent());
  EXPECT_EQ(q.Peek()->id, svc);
}

TEST(Heap, EqualInstantsCompareWholeTextsAlsoUnderSlots) {
  // "-" sorts before "/", which sorts before "q": whole texts decide, not
  // the host names alone.
  const state::ObjectID ids[] = {state::NewHostID("apq"), state::NewServiceID("app", "cpu"),
                                 state::NewProcessID("a"), state::NewHostID("app-x"),
                                 state::NewHostID("app")};
  // Both runs must give the same order, as a slot only speeds up finding an entry and takes no
  // part in comparing.
  for (bool slotted : {false, true}) {
    SCOPED_TRACE(slotted ? "slots" : "no slots");
    sched::Heap heap;
    for (uint32_t i = 0; i < std::size(ids); ++i) {
      heap.Schedule({ids[i], Clock(0), slotted ? i : sched::kNoSlot});
    }
    // "bp:a" comes last although its bare name "a" would sort first, because the prefix is part of
    // the text.
    EXPECT_THAT(PopAll(heap, Clock(0)),
                testing::ElementsAre("app", "app-x", "app/cpu", "apq", "bp:a"));
  }
}

TEST(Heap, AnObjectUnderItsSlotIsQueuedOnce) {
  sched::Heap heap;
  const state::ObjectID web = state::NewHostID("web");
  const state::ObjectID db = state::NewHostID("db");
  heap.Schedule({web, Clock(10), 7});
  // One object with a slot and one without share the heap, so both indexes are in use at once.
  heap.Schedule({db, Clock(20)});
  heap.Schedule({web, Clock(30), 7});
  EXPECT_EQ(heap.Len(), 2u);
  // Slot 7 leaves cells 0 to 6 at kNone, which must not be counted as entries.
  EXPECT_TRUE(heap.Consistent());
  // web's first time, 10 s, would also be due now; getting db shows that the old time is gone.
  std::optional<sched::Entry> head = heap.PopDue(Clock(20));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->id, db);
  EXPECT_EQ(head->slot, sched::kNoSlot);
  head = heap.Peek();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->slot, 7u);  // popped entries carry their slot
  heap.Cancel(web, 7);
  EXPECT_EQ(heap.Len(), 0u);
  EXPECT_TRUE(heap.Consistent());
}

// The map holds what should be queued, and each step applies one operation to both it and the
// heap. Removals from the middle, reused handles and moves in either direction all come up this
// way.
TEST(Heap, IndexStaysExactThroughRandomOperations) {
  for (bool slotted : {false, true}) {
    SCOPED_TRACE(slotted ? "slots" : "no slots");
    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(42);
    sched::Heap heap;
    std::map<std::string, absl::Duration> want;  // identity text -> due offset
    for (int step = 0; step < 5000; ++step) {
      // 200 objects over 5000 steps make it common to reschedule a queued object and to cancel an
      // absent one.
      const uint32_t n = rng() % 200;
      const std::string host = "h" + std::to_string(n);
      const state::ObjectID id = state::NewHostID(host);
      const uint32_t slot = slotted ? n : sched::kNoSlot;
      switch (rng() % 4) {
        case 0:
        case 1: {
          // Only 100 different due times for up to 200 objects, so ties are frequent.
          const absl::Duration at = absl::Seconds(static_cast<int>(rng() % 100));
          heap.Schedule({id, Clock(0) + at, slot});
          want[host] = at;
          break;
        }
        case 2:
          heap.Cancel(id, slot);
          want.erase(host);
          break;
        case 3:
          if (auto e = heap.PopDue(Clock(0) + absl::Seconds(static_cast<int>(rng() % 100)))) {
            // The popped entry is the earliest, ties by text.
            auto best = want.begin();
            for (auto it = want.begin(); it != want.end(); ++it) {
              // The strict comparison keeps the first of equal times. The map iterates in byte
              // order of its keys, and a host's identity text is its name, so this is the entry
              // with the smallest text.
              if (it->second < best->second) best = it;
            }
            ASSERT_EQ(e->id.String(), best->first);
            want.erase(best);
          }
          break;
      }
      // Checked after every step, so a failure names the operation that broke the structure and
      // not a later one that stumbled over it.
      ASSERT_TRUE(heap.Consistent()) << "step " << step;
      ASSERT_EQ(heap.Len(), want.size());
    }
  }
}

}  // namespace
