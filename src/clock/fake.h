#pragma once
// Fake: a Clock for tests that stands still until Advance moves it. Timers
// made by After, and the deadlines of WithTimeout, fire during Advance, in
// the order they fall due.
//
//   auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(0));
//   auto ch = clk->After(absl::Seconds(5));
//   clk->Advance(absl::Seconds(5));   // ch now holds the time 00:00:05

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/clock.h"

namespace orvel::clock {

// Thread-safe: Now, After and Advance may be called from any threads.
class Fake final : public Clock {
 public:
  explicit Fake(base::Time start);

  base::Time Now() const override;
  // The timer falls due at Now() + d; with d <= 0 it fires at once.
  base::Chan<base::Time> After(absl::Duration d) const override;
  // The timer falls due at t, read against the time under the same lock.
  base::Chan<base::Time> At(const base::Time& t) const override;
  // The deadline is a timer like those of After: it falls due at Now() + d
  // and expires the context during Advance.
  std::pair<base::Context, base::Canceler> WithTimeout(const base::Context& parent,
                                                       absl::Duration d) const override;

  // Moves the time forward by d (a negative d moves it back and fires
  // nothing). Every timer due at or before the new time fires, earliest first
  // (ties in the order After was called), each receiving its own due time.
  // Now() gives the new time by the time the first timer fires.
  void Advance(absl::Duration d);

  // Timers made by After that have not fired yet, and deadlines of
  // WithTimeout whose context has not ended yet.
  size_t PendingTimers() const;
  // Blocks until at least n timers are pending; ctx.Err() when ctx ends
  // first. Lets a test advance only once the code under test waits.
  base::Status WaitForTimers(const base::Context& ctx, size_t n) const;

 private:
  mutable base::Mutex mu_;
  base::Time now_ ABSL_GUARDED_BY(mu_);
  mutable uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
  // A channel of After, or a deadline of WithTimeout.
  struct Deadline {
    base::Context ctx;
    base::Canceler expire;
  };
  using Timer = std::variant<base::Chan<base::Time>, Deadline>;
  size_t LiveTimersLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AddTimerLocked(absl::Duration d, Timer timer) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable std::map<std::pair<absl::Time, uint64_t>, Timer> timers_ ABSL_GUARDED_BY(mu_);
  // Closed and replaced whenever a timer is added, waking every waiter.
  mutable base::Chan<int> added_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvel::clock
