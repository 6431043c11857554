#pragma once
// NotifierMetrics: a notifier's pending deliveries, blocks and fenced
// notifications. Safe for use from any number of threads.
//
//   auto m = metrics::NewNotifierMetrics(*registry);

#include <memory>
#include <string_view>

#include "internal/metrics/families.h"
#include "notifier/notifier.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class NotifierMetrics final : public notifier::Observer {
 public:
  NotifierMetrics(const NotifierMetrics&) = delete;
  NotifierMetrics& operator=(const NotifierMetrics&) = delete;

  // notifier::Observer
  void ObserveNotifierBlocked() override;
  void ObserveNotifierFenced() override;
  void ObserveNotifierPending(int n) override;

 private:
  friend std::shared_ptr<NotifierMetrics> NewNotifierMetrics(platform::metrics::Registry& registry);
  explicit NotifierMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Gauge> notifier_pending_;
  const std::shared_ptr<platform::metrics::Counter> notifier_blocked_;
  const std::shared_ptr<platform::metrics::Counter> notifier_fenced_;
};

// NotifierMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<NotifierMetrics> NewNotifierMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
