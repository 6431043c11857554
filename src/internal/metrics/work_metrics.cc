/*
 * Registers six metric families, five counters split by labels and one plain counter, and adds one
 * to the matching family on each observer call. All families are created and registered in the
 * constructor, so the recording methods only look up a child by its label values and increment it.
 * The const family pointers are the only state they share.
 */
#include "internal/metrics/work_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<WorkMetrics> NewWorkMetrics(pm::Registry& registry) {
  // std::make_shared could not reach the private constructor; this friend function can, with a
  // plain new.
  return std::shared_ptr<WorkMetrics>(new WorkMetrics(registry));
}

// The list follows the order of the members in the header, which is also the order in which the
// families are registered.
WorkMetrics::WorkMetrics(pm::Registry& registry)
    : work_dispatched_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_work_dispatched_total",
                             .help = "Number of checks dispatched to a remote worker, by zone."},
                            {"zone"}))),
      work_timeouts_(detail::Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_work_timeouts_total",
               .help = "Number of dispatched checks that timed out waiting for a result, by zone."},
              {"zone"}))),
      work_redispatched_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_work_redispatched_total",
                             .help = "Number of dispatched checks published once more because no "
                                     "result came within their time-out plus grace, by zone."},
                            {"zone"}))),
      work_rejected_(detail::Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_work_rejected_total",
               .help = "Number of checks that failed to dispatch to the work queue, by zone."},
              {"zone"}))),
      work_late_results_(detail::Register(
          registry, pm::NewCounter(
                        {.name = "orvel_work_late_results_total",
                         .help = "Number of results received for a dispatch no longer pending."}))),
      work_handled_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_work_handled_total",
                                       .help = "Number of requests a -target worker process took "
                                               "off its zone's queue, by outcome."},
                                      {"zone", "outcome"}))) {}

void WorkMetrics::Dispatched(std::string_view zone) {
  work_dispatched_->WithLabelValues(zone).Inc();
}
// The family has no zone label, so late results from all zones add up in one number.
void WorkMetrics::LateResult() { work_late_results_->Inc(); }
void WorkMetrics::Redispatched(std::string_view zone) {
  work_redispatched_->WithLabelValues(zone).Inc();
}
void WorkMetrics::Rejected(std::string_view zone) { work_rejected_->WithLabelValues(zone).Inc(); }
void WorkMetrics::TimedOut(std::string_view zone) { work_timeouts_->WithLabelValues(zone).Inc(); }
void WorkMetrics::ObserveHandled(std::string_view zone, std::string_view outcome) {
  // Values match the label names by position, zone first and then outcome. Both are string views,
  // so swapped arguments would still compile and count under the wrong labels.
  work_handled_->WithLabelValues(zone, outcome).Inc();
}

}  // namespace orvel::metrics
