#pragma once
// UIMetrics: the commands a -target ui process submitted to the engines.
// Safe for use from any number of threads.
//
//   auto m = metrics::NewUIMetrics(*registry);

#include <memory>
#include <string_view>

#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class UIMetrics final {
 public:
  UIMetrics(const UIMetrics&) = delete;
  UIMetrics& operator=(const UIMetrics&) = delete;

  // Console command submission.
  void ObserveUICommandSubmitted(std::string_view outcome);

 private:
  friend std::shared_ptr<UIMetrics> NewUIMetrics(platform::metrics::Registry& registry);
  explicit UIMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> ui_commands_submitted_;
};

// UIMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<UIMetrics> NewUIMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
