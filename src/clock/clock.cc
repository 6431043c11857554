#include "clock/clock.h"

#include "absl/time/clock.h"
#include "base/timer.h"

namespace orvel::clock {

std::pair<base::Context, base::Canceler> Clock::WithTimeout(const base::Context& parent,
                                                            absl::Duration d) const {
  return base::WithTimeout(parent, d);
}

base::Time System::Now() const { return base::Time(absl::Now(), absl::LocalTimeZone()); }

base::Chan<base::Time> System::After(absl::Duration d) const {
  base::Chan<base::Time> ch(1);
  // The timer keeps the channel alive until it fires; the send cannot block
  // because nothing else ever sends on ch.
  base::AfterFunc(d, [ch] { ch.TrySend(base::Time(absl::Now(), absl::LocalTimeZone())); });
  return ch;
}

}  // namespace orvel::clock
