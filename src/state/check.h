#pragma once
// Check: how one object is checked (intervals, attempts, time-out, flap
// detection and the period in which it may run).
//
// A value-initialised Check is the zero check (interval 0, attempts 0, flap
// detection off); NewCheck starts from the default flap settings.

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "absl/time/time.h"

namespace orvel::calendar {
class Period;
}  // namespace orvel::calendar

namespace orvel::state {

// Flap detection of one object. The zero value has detection off.
struct FlapSettings {
  bool enabled = false;
  double alpha = 0;           // weight of the newest observation
  double high_threshold = 0;  // flapping starts above this
  double low_threshold = 0;   // and stops below this
  bool notify_on_stop = false;

  friend bool operator==(const FlapSettings&, const FlapSettings&) = default;
};

// Enabled, alpha 0.1, high 0.3, low 0.15, no notices when flapping stops.
constexpr FlapSettings NewFlapSettings() {
  return {.enabled = true,
          .alpha = 0.1,
          .high_threshold = 0.3,
          .low_threshold = 0.15,
          .notify_on_stop = false};
}

struct Check {
  absl::Duration check_interval;  // next check in OK and in hard states
  absl::Duration retry_interval;  // next check in a soft problem state
  int max_attempts = 0;           // before a problem is hard; below 1 counts as 1
  absl::Duration timeout;         // limit for one run
  FlapSettings flap;
  // Null: the object may be checked at any time.
  std::shared_ptr<const calendar::Period> check_period;
  // A host check's WARNING counts as a problem; by default it counts as UP,
  // as plugins such as check_ping exit 1 for a host that answers.
  bool warning_is_down = false;
  // An actively checked object also takes results submitted from outside.
  bool accept_passive = false;
};

// An option of NewCheck, applied in the order given.
struct CheckOption {
  std::function<void(Check&)> apply;
};

// Replaces the whole flap settings (all-zero settings switch detection off).
inline CheckOption WithFlap(FlapSettings settings) {
  return {[settings](Check& c) { c.flap = settings; }};
}
inline CheckOption WithCheckPeriod(std::shared_ptr<const calendar::Period> period) {
  return {[period = std::move(period)](Check& c) { c.check_period = period; }};
}

// A check from the four values (note: time-out before attempts), the default
// flap settings and no period, then the options in order. Nothing is
// validated here.
template <class... Options>
requires(std::same_as<std::remove_cvref_t<Options>, CheckOption>&&...) Check
    NewCheck(absl::Duration check_interval, absl::Duration retry_interval, absl::Duration timeout,
             int max_attempts, const Options&... options) {
  Check c{.check_interval = check_interval,
          .retry_interval = retry_interval,
          .max_attempts = max_attempts,
          .timeout = timeout,
          .flap = NewFlapSettings()};
  (options.apply(c), ...);
  return c;
}

}  // namespace orvel::state
