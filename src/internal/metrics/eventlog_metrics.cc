/*
 * Publishes how far each named follower has applied the event log, as one gauge family labelled by
 * follower. EventlogMetrics owns the family, and the observers made by NewFollowerObserver write
 * to it through friendship, each under its own name.
 */
#include "internal/metrics/eventlog_metrics.h"

#include <atomic>
#include <string>
#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<EventlogMetrics> NewEventlogMetrics(pm::Registry& registry) {
  return std::shared_ptr<EventlogMetrics>(new EventlogMetrics(registry));
}

EventlogMetrics::EventlogMetrics(pm::Registry& registry)
    : follower_applied_seq_(detail::Register(
          registry, pm::NewGaugeVec({.name = "orvel_eventlog_follower_applied_seq",
                                     .help = "Seq of the event the named follower most recently "
                                             "applied, reported by the follower itself."},
                                    {"follower"}))) {}

namespace detail {

// Lives in the named detail namespace, not an anonymous one, so that it is the class the header
// declares as a friend.
class NamedFollowerObserver final : public eventlog::FollowerObserver {
 public:
  NamedFollowerObserver(std::string name, std::shared_ptr<EventlogMetrics> m)
      : name_(std::move(name)), m_(std::move(m)) {}

  // eventlog::FollowerObserver
  void ObserveApplied(uint64_t seq) override {
    // The first call looks up the gauge and keeps its pointer in applied_; later calls skip the
    // lookup. A double holds seq exactly up to 2^53.
    Child(applied_, *m_->follower_applied_seq_, name_).Set(static_cast<double>(seq));
  }

 private:
  const std::string name_;
  // Keeps the family alive while applied_ points to one of its gauges.
  const std::shared_ptr<EventlogMetrics> m_;
  std::atomic<pm::Gauge*> applied_{nullptr};
};

}  // namespace detail

std::unique_ptr<eventlog::FollowerObserver> NewFollowerObserver(
    std::string name, std::shared_ptr<EventlogMetrics> metrics) {
  return std::make_unique<detail::NamedFollowerObserver>(std::move(name), std::move(metrics));
}

}  // namespace orvel::metrics
