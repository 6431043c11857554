/*
 * Counts failed notification deliveries in a counter family with a reason label, registered at
 * construction.
 */
#include "internal/metrics/deliver_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<DeliverMetrics> NewDeliverMetrics(pm::Registry& registry) {
  return std::shared_ptr<DeliverMetrics>(new DeliverMetrics(registry));
}

DeliverMetrics::DeliverMetrics(pm::Registry& registry)
    : delivery_failures_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_notify_delivery_failures_total",
                             .help = "Number of notification deliveries that failed, by reason."},
                            {"reason"}))) {}

void DeliverMetrics::ObserveDeliveryFailure() {
  // The observer call carries no reason, so the label is fixed here; another reason would need its
  // own call or a parameter.
  delivery_failures_->WithLabelValues("adapter").Inc();
}

}  // namespace orvel::metrics
