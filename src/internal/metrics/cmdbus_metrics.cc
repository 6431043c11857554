/*
 * Counts command messages in one counter family split by source and outcome. The constructor
 * creates and registers the family, then each observer call picks the child for its label pair and
 * adds one.
 */
#include "internal/metrics/cmdbus_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<CmdbusMetrics> NewCmdbusMetrics(pm::Registry& registry) {
  // The constructor is private, so std::make_shared could not reach it; this friend function can.
  return std::shared_ptr<CmdbusMetrics>(new CmdbusMetrics(registry));
}

CmdbusMetrics::CmdbusMetrics(pm::Registry& registry)
    : cmdbus_received_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_cmdbus_received_total",
                             .help = "Command messages taken off the queue, by source (bus: "
                                     "forwarded by a peer engine; ingress: submitted by a -target "
                                     "ui process) and outcome (decoded, decode_error)."},
                            {"source", "outcome"}))) {}

void CmdbusMetrics::ObserveReceived(std::string_view source, std::string_view outcome) {
  // Values are matched to the declared label names by position, source before outcome. Both are
  // string views, so a swap would still compile.
  cmdbus_received_->WithLabelValues(source, outcome).Inc();
}

}  // namespace orvel::metrics
