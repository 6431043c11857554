/*
 * Counts audit log records and failed audit writes in two counters, which the constructor creates
 * and registers and the observer calls increment by one.
 */
#include "internal/metrics/audit_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

// The constructor is private, so make_shared could not call it; this function is a friend.
std::shared_ptr<AuditMetrics> NewAuditMetrics(pm::Registry& registry) {
  return std::shared_ptr<AuditMetrics>(new AuditMetrics(registry));
}

AuditMetrics::AuditMetrics(pm::Registry& registry)
    : audit_records_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_audit_records_total",
                                       .help = "Commands written to the audit log, by source (api, "
                                               "extcmd) and outcome (accepted, rejected)."},
                                      {"source", "outcome"}))),
      audit_write_errors_(detail::Register(
          registry, pm::NewCounter({.name = "orvel_audit_write_errors_total",
                                    .help = "Audit log writes that failed; each one refused the "
                                            "command it was about to record."}))) {}

// Label values are matched by position, so source must stay ahead of outcome, as in the family's
// label list.
void AuditMetrics::ObserveAuditRecord(std::string_view source, std::string_view outcome) {
  audit_records_->WithLabelValues(source, outcome).Inc();
}
void AuditMetrics::ObserveAuditWriteError() { audit_write_errors_->Inc(); }

}  // namespace orvel::metrics
