/*
 * Counts submitted console commands in a single counter family, labelled by how each submission
 * ended.
 */
#include "internal/metrics/ui_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

// Uses new because the constructor is private and open only to this friend function.
std::shared_ptr<UIMetrics> NewUIMetrics(pm::Registry& registry) {
  return std::shared_ptr<UIMetrics>(new UIMetrics(registry));
}

UIMetrics::UIMetrics(pm::Registry& registry)
    : ui_commands_submitted_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_ui_commands_submitted_total",
                             .help = "Commands a -target ui process submitted to the engine fleet "
                                     "over orvel.work.cmd.ingress, by outcome (sent, error)."},
                            {"outcome"}))) {}

// The outcome becomes the label value unchecked, so callers must keep to the words in the help
// text.
void UIMetrics::ObserveUICommandSubmitted(std::string_view outcome) {
  ui_commands_submitted_->WithLabelValues(outcome).Inc();
}

}  // namespace orvel::metrics
