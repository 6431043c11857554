#include "clock/clock.h"

#include "absl/time/clock.h"
#include "base/timer.h"

namespace orvel::clock {

namespace {

// Looking the zone up takes a lock and reads the environment; the loop asks
// for the time several times per check, and the zone never changes while
// the process runs.
const absl::TimeZone& LocalZone() {
  static const absl::TimeZone zone = absl::LocalTimeZone();
  return zone;
}

}  // namespace

std::pair<base::Context, base::Canceler> Clock::WithTimeout(const base::Context& parent,
                                                            absl::Duration d) const {
  return base::WithTimeout(parent, d);
}

base::Time System::Now() const { return base::Time(absl::Now(), LocalZone()); }

base::Chan<base::Time> System::After(absl::Duration d) const {
  base::Chan<base::Time> ch(1);
  // The timer keeps the channel alive until it fires; the send cannot block
  // because nothing else ever sends on ch.
  base::AfterFunc(d, [ch] { ch.TrySend(base::Time(absl::Now(), LocalZone())); });
  return ch;
}

}  // namespace orvel::clock
