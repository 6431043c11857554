#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/build.h"

namespace orvel::config::detail {

// Builds no time period yet: the calendar builders come in a change of
// their own, into this function, so config.time_periods stays empty.
base::Status BuildTimePeriods(Draft&) { return base::OkStatus(); }

base::Result<calendar::PeriodPtr> ResolvePeriod(std::string_view name, const PeriodTable& periods) {
  if (name.empty()) return calendar::PeriodPtr();
  auto it = periods.find(std::string(name));
  if (it == periods.end()) {
    return base::Error(absl::StrFormat("unknown timeperiod %s", base::Quote(name)));
  }
  return it->second;
}

}  // namespace orvel::config::detail
