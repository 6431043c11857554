/*
 * Counts the connections, queries and commands of the Livestatus server. The constructor registers
 * the three families; queries and commands are split by an outcome label that the caller supplies,
 * while connections have a single unlabelled counter.
 */
#include "internal/metrics/livestatus_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

// Uses new because the constructor is private and open only to this friend.
std::shared_ptr<LivestatusMetrics> NewLivestatusMetrics(pm::Registry& registry) {
  return std::shared_ptr<LivestatusMetrics>(new LivestatusMetrics(registry));
}

LivestatusMetrics::LivestatusMetrics(pm::Registry& registry)
    : livestatus_conns_(detail::Register(
          registry, pm::NewCounter({.name = "orvel_livestatus_connections_total",
                                    .help = "Connections the Livestatus server accepted."}))),
      livestatus_queries_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_livestatus_queries_total",
                                       .help = "Livestatus requests served, by outcome (ok, "
                                               "not_found, bad_request, write_error)."},
                                      {"outcome"}))),
      livestatus_commands_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_livestatus_commands_total",
                                       .help = "Livestatus COMMAND requests served, by outcome "
                                               "(accepted, rejected, refused, unavailable)."},
                                      {"outcome"}))) {}

void LivestatusMetrics::ObserveConnection() { livestatus_conns_->Inc(); }
// The outcome becomes the label value as it stands and is not compared with the words in the help
// text, so a new word from a caller starts a new series. ObserveCommand works the same way.
void LivestatusMetrics::ObserveQuery(std::string_view outcome) {
  livestatus_queries_->WithLabelValues(outcome).Inc();
}
void LivestatusMetrics::ObserveCommand(std::string_view outcome) {
  livestatus_commands_->WithLabelValues(outcome).Inc();
}

}  // namespace orvel::metrics
