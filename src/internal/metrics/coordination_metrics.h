#pragma once
// CoordinationMetrics: failed membership heartbeats. Safe for use from any
// number of threads.
//
//   auto m = metrics::NewCoordinationMetrics(*registry);

#include <memory>
#include <string_view>

#include "coordination/membership.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class CoordinationMetrics final : public coordination::HeartbeatObserver {
 public:
  CoordinationMetrics(const CoordinationMetrics&) = delete;
  CoordinationMetrics& operator=(const CoordinationMetrics&) = delete;

  // coordination::HeartbeatObserver
  void HeartbeatFailed() override;

 private:
  friend std::shared_ptr<CoordinationMetrics> NewCoordinationMetrics(
      platform::metrics::Registry& registry);
  explicit CoordinationMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Counter> membership_heartbeat_failures_;
};

// CoordinationMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<CoordinationMetrics> NewCoordinationMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
