#pragma once
// Clock: the one way long-lived components read the time and wait, so that
// tests can replace time. System is the operating system's clock; Fake (in
// clock/fake.h) moves only when a test advances it. Components hold their
// clock as std::shared_ptr<const Clock>.

#include <utility>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"

namespace orvel::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time.
  virtual base::Time Now() const = 0;

  // A channel that receives the current time once, d from now (as soon as
  // possible when d <= 0). The timer cannot be stopped. The channel has room
  // for its one value, so a caller that stops caring need not receive it.
  virtual base::Chan<base::Time> After(absl::Duration d) const = 0;

  // As After, falling due at instant t (at once when t has passed). Unlike
  // After(t - Now()), a clock moved between the two reads cannot make it
  // late; this default has that gap, which only a clock that jumps can show.
  virtual base::Chan<base::Time> At(const base::Time& t) const { return After(t - Now()); }

  // A child of parent that ends with base::kErrDeadlineExceeded once d has
  // passed on this clock (at once when d <= 0). Call the canceler when done
  // with it. This default keeps the deadline on the real clock.
  virtual std::pair<base::Context, base::Canceler> WithTimeout(const base::Context& parent,
                                                               absl::Duration d) const;
};

// The operating system's clock: Now is the wall clock in the local zone;
// every After with a positive span starts a one-shot timer on the
// monotonic clock, served by one thread for all System clocks.
// Keeps no state; any number of threads may use one instance.
class System final : public Clock {
 public:
  base::Time Now() const override;
  base::Chan<base::Time> After(absl::Duration d) const override;
};

}  // namespace orvel::clock
