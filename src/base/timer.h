#pragma once
// Real-time callbacks run on one process-wide timer thread. Callbacks must be
// short and must not block (cancel a context, TrySend on a channel); the
// thread starts on first use and serves until the process ends.

#include <cstdint>
#include <functional>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace orvel::base {

class TimerHandle {
 public:
  TimerHandle() = default;
  // Keeps fn from running if it has not started; true when it was stopped
  // before running. A callback already running is not waited for.
  bool Stop();
  bool valid() const { return id_ != 0; }

 private:
  friend TimerHandle AtFunc(absl::Time, std::function<void()>);
  explicit TimerHandle(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn on the timer thread at `when` on the real clock (at once when it
// has passed).
TimerHandle AtFunc(absl::Time when, std::function<void()> fn);
inline TimerHandle AfterFunc(absl::Duration d, std::function<void()> fn) {
  return AtFunc(absl::Now() + d, std::move(fn));
}

}  // namespace orvel::base
