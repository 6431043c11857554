#pragma once
// DeliverMetrics: failed notification deliveries. Safe for use from any
// number of threads.
//
//   auto m = metrics::NewDeliverMetrics(*registry);

#include <memory>
#include <string_view>

#include "deliver/dispatcher.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class DeliverMetrics final : public deliver::DeliveryObserver {
 public:
  DeliverMetrics(const DeliverMetrics&) = delete;
  DeliverMetrics& operator=(const DeliverMetrics&) = delete;

  // deliver::DeliveryObserver: counted under reason "adapter".
  void ObserveDeliveryFailure() override;

 private:
  friend std::shared_ptr<DeliverMetrics> NewDeliverMetrics(platform::metrics::Registry& registry);
  explicit DeliverMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> delivery_failures_;
};

// DeliverMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<DeliverMetrics> NewDeliverMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
