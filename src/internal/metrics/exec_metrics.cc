/*
 * Publishes the reports on the global check slots as two gauges and two counters. The constructor
 * registers them, and ObserveSlots then writes one whole report to them, field by field.
 */
#include "internal/metrics/exec_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<ExecMetrics> NewExecMetrics(pm::Registry& registry) {
  return std::shared_ptr<ExecMetrics>(new ExecMetrics(registry));
}

ExecMetrics::ExecMetrics(pm::Registry& registry)
    : check_slots_limit_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_check_slots_limit",
                                  .help = "Checks that may run at once (the global concurrency "
                                          "limit), as set or as fitted to the work."}))),
      check_slots_waiting_(detail::Register(
          registry,
          pm::NewGauge({.name = "orvel_check_slots_waiting",
                        .help = "Checks due that wait for a global slot, at the last look."}))),
      check_slot_delayed_(detail::Register(
          registry, pm::NewCounter({.name = "orvel_check_slot_delayed_total",
                                    .help = "Checks that had to wait for a global slot before "
                                            "they could start."}))),
      check_slot_delay_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_check_slot_delay_seconds_total",
                          .help = "Time checks spent waiting for a global slot, summed; over "
                                  "orvel_check_slot_delayed_total it is the mean delay."}))) {}

// The limit and the waiting count replace the previous values, but delayed and delay are added, so
// a report must carry only what is new since the one before. Two reports with limit 50, delayed 3
// and a delay of one second leave the limit at 50, the delayed count at 6 and the summed delay at
// 2. The four updates are separate, so a concurrent gather can see part of a report.
void ExecMetrics::ObserveSlots(const exec::SlotReport& report) {
  check_slots_limit_->Set(report.limit);
  check_slots_waiting_->Set(static_cast<double>(report.waiting));
  check_slot_delayed_->Add(static_cast<double>(report.delayed));
  check_slot_delay_->Add(Seconds(report.delay));
}

}  // namespace orvel::metrics
