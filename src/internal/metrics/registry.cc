/*
 * Gives a process its starting metrics registry and the HTTP handler that serves one, keeping no
 * state of its own, so each NewRegistry call builds a separate registry with a separate gauge.
 */
#include "internal/metrics/registry.h"

#include <utility>

#include "platform/metrics/gauge.h"
#include "platform/metrics/handler.h"
#include "platform/metrics/process.h"

namespace orvel::metrics {

namespace {

std::shared_ptr<platform::metrics::Gauge> NewBuildInfoGauge() {
  auto gauge = platform::metrics::NewGauge(
      {.name = "orvel_build_info", .help = "Always 1; proves the metrics pipeline end to end."});
  // Set before NewRegistry registers the gauge, so it is never in the registry without its value.
  gauge->Set(1);
  return gauge;
}

}  // namespace

std::shared_ptr<platform::metrics::Registry> NewRegistry() {
  auto registry = std::make_shared<platform::metrics::Registry>();
  registry->MustRegister(platform::metrics::NewProcessCollector());
  registry->MustRegister(NewBuildInfoGauge());
  return registry;
}

base::Result<std::shared_ptr<platform::http::Handler>> NewHandler(
    std::shared_ptr<platform::metrics::Registry> registry) {
  return platform::metrics::NewHTTPHandler(std::move(registry));
}

}  // namespace orvel::metrics
