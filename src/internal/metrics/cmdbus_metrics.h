#pragma once
// CmdbusMetrics: the command messages the bus and the ingress took off
// their queue. Safe for use from any number of threads.
//
//   auto m = metrics::NewCmdbusMetrics(*registry);

#include <memory>
#include <string_view>

#include "cmdbus/cmdbus.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class CmdbusMetrics final : public cmdbus::Observer {
 public:
  CmdbusMetrics(const CmdbusMetrics&) = delete;
  CmdbusMetrics& operator=(const CmdbusMetrics&) = delete;

  // cmdbus::Observer
  void ObserveReceived(std::string_view source, std::string_view outcome) override;

 private:
  friend std::shared_ptr<CmdbusMetrics> NewCmdbusMetrics(platform::metrics::Registry& registry);
  explicit CmdbusMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> cmdbus_received_;
};

// CmdbusMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<CmdbusMetrics> NewCmdbusMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
