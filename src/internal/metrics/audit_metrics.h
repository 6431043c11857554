#pragma once
// AuditMetrics: records written to the audit log and failed writes. Safe
// for use from any number of threads.
//
//   auto m = metrics::NewAuditMetrics(*registry);

#include <memory>
#include <string_view>

#include "audit/log.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class AuditMetrics final : public audit::Observer {
 public:
  AuditMetrics(const AuditMetrics&) = delete;
  AuditMetrics& operator=(const AuditMetrics&) = delete;

  // audit::Observer
  void ObserveAuditRecord(std::string_view source, std::string_view outcome) override;
  void ObserveAuditWriteError() override;

 private:
  friend std::shared_ptr<AuditMetrics> NewAuditMetrics(platform::metrics::Registry& registry);
  explicit AuditMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> audit_records_;
  const std::shared_ptr<platform::metrics::Counter> audit_write_errors_;
};

// AuditMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<AuditMetrics> NewAuditMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
