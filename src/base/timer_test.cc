#include "base/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "absl/time/time.h"
#include "base/mutex.h"

namespace {

namespace base = orvel::base;

// What the timers of one case did; waited for without a timer of our own.
// Standard locks, not absl's: the system's absl is built without the thread
// sanitizer, which would then see no ordering between the two threads.
struct Fired {
  orvel::base::Mutex mu;
  orvel::base::CondVar cv;
  std::vector<int> order;  // guarded by mu
  size_t want = 0;
};

// The timer thread sleeps until its nearest timer: every timer armed nearer
// than that must still wake it, whatever else is pending or was stopped.
TEST(AtFunc, NearerTimerFiresWhateverIsPending) {
  struct Timer {
    absl::Duration after;
    bool stop;  // stopped right after it is armed
  };
  struct Case {
    const char* name;
    std::vector<Timer> timers;
    std::vector<int> fired;  // indexes into timers, in firing order
  };
  const Case cases[] = {
      {"nearer behind a far one", {{absl::Hours(1), false}, {absl::Milliseconds(10), false}}, {1}},
      {"after the far one was stopped",
       {{absl::Hours(1), true}, {absl::Milliseconds(10), false}},
       {1}},
      {"a later one behind a near one",
       {{absl::Milliseconds(30), false}, {absl::Milliseconds(60), false}},
       {0, 1}},
      {"a nearer one behind a near one",
       {{absl::Milliseconds(60), false}, {absl::Milliseconds(30), false}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fired fired;
    fired.want = c.fired.size();
    std::vector<base::TimerHandle> handles;
    for (int i = 0; i < static_cast<int>(c.timers.size()); ++i) {
      handles.push_back(base::AfterFunc(c.timers[i].after, [&fired, i] {
        orvel::base::MutexLock lock(fired.mu);
        fired.order.push_back(i);
        fired.cv.NotifyAll();
      }));
      if (c.timers[i].stop) handles.back().Stop();
    }
    {
      orvel::base::MutexLock lock(fired.mu);
      // Far below the hour of the far timer that a missed wake-up would wait.
      fired.cv.WaitFor(lock, std::chrono::seconds(10),
                       [&fired]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(fired.mu) {
                         return fired.order.size() >= fired.want;
                       });
      EXPECT_EQ(fired.order, c.fired);
    }
    for (base::TimerHandle& h : handles) h.Stop();
  }
}

}  // namespace
