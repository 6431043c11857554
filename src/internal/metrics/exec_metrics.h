#pragma once
// ExecMetrics: the global check slots, as the concurrency watch reports
// them. Safe for use from any number of threads.
//
//   auto m = metrics::NewExecMetrics(*registry);

#include <memory>
#include <string_view>

#include "exec/concurrency.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class ExecMetrics final : public exec::ConcurrencyObserver {
 public:
  ExecMetrics(const ExecMetrics&) = delete;
  ExecMetrics& operator=(const ExecMetrics&) = delete;

  // exec::ConcurrencyObserver
  void ObserveSlots(const exec::SlotReport& report) override;

 private:
  friend std::shared_ptr<ExecMetrics> NewExecMetrics(platform::metrics::Registry& registry);
  explicit ExecMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Gauge> check_slots_limit_;
  const std::shared_ptr<platform::metrics::Gauge> check_slots_waiting_;
  const std::shared_ptr<platform::metrics::Counter> check_slot_delayed_;
  const std::shared_ptr<platform::metrics::Counter> check_slot_delay_;
};

// ExecMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<ExecMetrics> NewExecMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
