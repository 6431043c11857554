#pragma once
// EventlogMetrics: how far each named follower of the event log has
// applied, through NewFollowerObserver (one per follower). Safe for use from
// any number of threads.
//
//   auto m = metrics::NewEventlogMetrics(*registry);

#include <memory>
#include <string>
#include <string_view>

#include "eventlog/follower.h"
#include "internal/metrics/families.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

namespace detail {
class NamedFollowerObserver;
}  // namespace detail

class EventlogMetrics final {
 public:
  EventlogMetrics(const EventlogMetrics&) = delete;
  EventlogMetrics& operator=(const EventlogMetrics&) = delete;

 private:
  friend std::shared_ptr<EventlogMetrics> NewEventlogMetrics(platform::metrics::Registry& registry);
  friend class detail::NamedFollowerObserver;
  explicit EventlogMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::GaugeVec> follower_applied_seq_;
};

// EventlogMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<EventlogMetrics> NewEventlogMetrics(platform::metrics::Registry& registry);

// An eventlog::FollowerObserver that sets
// orvel_eventlog_follower_applied_seq{follower=name}.
std::unique_ptr<eventlog::FollowerObserver> NewFollowerObserver(
    std::string name, std::shared_ptr<EventlogMetrics> metrics);

}  // namespace orvel::metrics
