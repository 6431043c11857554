/*
 * Turns the raw downtimes of a draft into lists of recurring downtimes, kept under the hosts and
 * services they cover. Each entry has its period looked up by name, then its selector parsed, then
 * the selected objects narrowed to its scope. The draft's time periods and label index must
 * therefore be filled in before this runs. The first problem ends the build with an error that
 * names the downtime.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/build.h"
#include "labels/index.h"
#include "labels/selector.h"
#include "state/objects.h"

namespace orvel::config::detail {

base::Status BuildDowntimes(Draft& draft) {
  Config& config = draft.config;
  for (const auto& [name, downtime] : draft.raw.downtimes) {
    const std::string prefix = absl::StrFormat("config: downtime %s", base::Quote(name));
    auto period = config.time_periods.find(downtime.period);
    if (period == config.time_periods.end()) {
      return base::Error(
          absl::StrFormat("%s: unknown timeperiod %s", prefix, base::Quote(downtime.period)));
    }
    base::Result<labels::Selector> selector = labels::NewSelector(downtime.selector);
    if (!selector.ok()) return base::Wrap(selector.error(), prefix + ": selector");

    const bool hosts = downtime.scope == "host";
    const bool services = downtime.scope == "service";
    bool matched = false;
    for (const state::ObjectID& id : config.labels->Select(*selector)) {
      // A selector may pick both web and web/http; scope "host" then keeps only web. A scope other
      // than these two keeps nothing and ends in the "matches no" error.
      if (!(hosts && id.IsHost()) && !(services && id.IsService())) continue;
      config.downtimes[id].push_back(
          state::NewRecurringDowntime(name, downtime.comment, period->second));
      matched = true;
    }
    if (!matched) {
      return base::Error(absl::StrFormat("%s: selector %s matches no %s", prefix,
                                         base::Quote(downtime.selector), downtime.scope));
    }
  }
  // Already in name order, as the downtimes were walked; kept explicit so
  // the order does not hang on the walk.
  for (auto& [id, list] : config.downtimes) {
    std::stable_sort(list.begin(), list.end(),
                     [](const state::RecurringDowntime& a, const state::RecurringDowntime& b) {
                       return a.name < b.name;
                     });
  }
  return base::OkStatus();
}

}  // namespace orvel::config::detail
