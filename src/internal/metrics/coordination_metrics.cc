/*
 * Counts failed membership heartbeats in a single unlabelled counter, registered at construction
 * and raised by one per observer call.
 */
#include "internal/metrics/coordination_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<CoordinationMetrics> NewCoordinationMetrics(pm::Registry& registry) {
  return std::shared_ptr<CoordinationMetrics>(new CoordinationMetrics(registry));
}

CoordinationMetrics::CoordinationMetrics(pm::Registry& registry)
    : membership_heartbeat_failures_(detail::Register(
          registry, pm::NewCounter({.name = "orvel_membership_heartbeat_failures_total",
                                    .help = "Number of membership heartbeats that failed."}))) {}

// Successful heartbeats are not reported here, so the count alone gives no failure rate.
void CoordinationMetrics::HeartbeatFailed() { membership_heartbeat_failures_->Inc(); }

}  // namespace orvel::metrics
