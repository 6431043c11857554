#pragma once
// EventHandlerMetrics: event handler runs and the firings left unrun. Safe
// for use from any number of threads.
//
//   auto m = metrics::NewEventHandlerMetrics(*registry);

#include <memory>
#include <string_view>

#include "eventhandler/eventhandler.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"
#include "state/enums.h"

namespace orvel::metrics {

class EventHandlerMetrics final : public eventhandler::Observer {
 public:
  EventHandlerMetrics(const EventHandlerMetrics&) = delete;
  EventHandlerMetrics& operator=(const EventHandlerMetrics&) = delete;

  // eventhandler::Observer. A status outside the enumeration counts as
  // "unknown".
  void ObserveEventHandlerRun(state::Status status) override;
  void ObserveEventHandlerBlocked() override;
  void ObserveEventHandlerFenced() override;
  void ObserveEventHandlerDisabled() override;

 private:
  friend std::shared_ptr<EventHandlerMetrics> NewEventHandlerMetrics(
      platform::metrics::Registry& registry);
  explicit EventHandlerMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> event_handler_runs_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_blocked_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_fenced_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_disabled_;
};

// EventHandlerMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<EventHandlerMetrics> NewEventHandlerMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
