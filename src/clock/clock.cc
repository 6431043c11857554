#include "clock/clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "base/mutex.h"

namespace orvel::clock {

namespace {

// Looking the zone up takes a lock and reads the environment; the loop asks
// for the time several times per check, and the zone never changes while
// the process runs.
const absl::TimeZone& LocalZone() {
  static const absl::TimeZone zone = absl::LocalTimeZone();
  return zone;
}

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The timers of every System clock, on one thread of their own that sleeps
// on a timerfd. A new timer due before the others re-arms the timerfd from
// the adding thread, so the sleeping thread wakes only when one falls due:
// a condition variable would have to wake it for every earlier timer, and
// the engine's wake and the commit's linger each arm one several times a
// second.
class Timers {
 public:
  static Timers& Get() {
    // Never joined, as the process's other timer thread: no exit-time
    // destructor can race it.
    static Timers* timers = new Timers();
    return *timers;
  }

  // Sends the time on ch once the monotonic clock reads due_ns.
  void Add(int64_t due_ns, base::Chan<base::Time> ch) {
    base::MutexLock lock(mu_);
    queue_.push({due_ns, next_seq_++, std::move(ch)});
    if (due_ns < armed_ns_) ArmLocked(due_ns);
  }

 private:
  struct Timer {
    int64_t due_ns;
    uint64_t seq;  // equal instants fire in the order they were made
    base::Chan<base::Time> ch;
    bool operator>(const Timer& o) const {
      return due_ns != o.due_ns ? due_ns > o.due_ns : seq > o.seq;
    }
  };

  Timers() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)), thread_([this] { Loop(); }) {}

  void ArmLocked(int64_t due_ns) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    armed_ns_ = due_ns;
    itimerspec spec{};
    // Zero would disarm it; a time already past fires at once.
    const int64_t at = due_ns > 0 ? due_ns : 1;
    spec.it_value.tv_sec = at / 1'000'000'000;
    spec.it_value.tv_nsec = at % 1'000'000'000;
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void Loop() {
    std::vector<base::Chan<base::Time>> due;
    for (;;) {
      uint64_t expirations = 0;
      if (read(fd_, &expirations, sizeof expirations) < 0 && errno != EINTR) {
        // Not a timerfd after all: nothing would ever wake this thread, so
        // it looks by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        base::MutexLock lock(mu_);
        const int64_t now = MonotonicNanos();
        while (!queue_.empty() && queue_.top().due_ns <= now) {
          due.push_back(queue_.top().ch);
          queue_.pop();
        }
        armed_ns_ = INT64_MAX;
        if (!queue_.empty()) ArmLocked(queue_.top().due_ns);
      }
      // Each channel has room for its one value and nothing else sends on
      // it, so no send blocks.
      for (base::Chan<base::Time>& ch : due) ch.TrySend(base::Time(absl::Now(), LocalZone()));
      due.clear();
    }
  }

  const int fd_;
  base::Mutex mu_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
  // What the timerfd is set to; INT64_MAX when it is not set.
  int64_t armed_ns_ ABSL_GUARDED_BY(mu_) = INT64_MAX;
  std::thread thread_;
};

}  // namespace

std::pair<base::Context, base::Canceler> Clock::WithTimeout(const base::Context& parent,
                                                            absl::Duration d) const {
  return base::WithTimeout(parent, d);
}

base::Time System::Now() const { return base::Time(absl::Now(), LocalZone()); }

base::Chan<base::Time> System::After(absl::Duration d) const {
  base::Chan<base::Time> ch(1);
  if (d <= absl::ZeroDuration()) {
    // Due already: no thread needs to wake for it.
    ch.TrySend(Now());
    return ch;
  }
  const int64_t now = MonotonicNanos();
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  Timers::Get().Add(ns > INT64_MAX - now ? INT64_MAX - 1 : now + ns, ch);
  return ch;
}

}  // namespace orvel::clock
