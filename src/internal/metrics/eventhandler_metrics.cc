/*
 * Turns the callbacks of an event handler consumer into counters in a shared registry. The
 * constructor creates and registers the families and keeps shared pointers to them, so the
 * observer methods only have to increment. Runs go to one family split by an outcome label, which
 * is looked up from the status at the time of the call; the blocked, fenced and disabled counts
 * have no label.
 */
#include "internal/metrics/eventhandler_metrics.h"

#include <iterator>
#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

namespace {

// The lower-case words of state::Status, in its order.
constexpr std::string_view kStatusWords[] = {"pending", "ok", "warning", "critical", "unknown"};

}  // namespace

// The constructor is private, so std::make_shared could not call it; this function is a friend and
// uses new directly.
std::shared_ptr<EventHandlerMetrics> NewEventHandlerMetrics(pm::Registry& registry) {
  return std::shared_ptr<EventHandlerMetrics>(new EventHandlerMetrics(registry));
}

EventHandlerMetrics::EventHandlerMetrics(pm::Registry& registry)
    : event_handler_runs_(detail::Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_eventhandler_runs_total",
               .help = "Number of event handler runs, by outcome (the mapped status, lower case)."},
              {"outcome"}))),
      event_handler_blocked_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_eventhandler_blocked_total",
                          .help = "Number of times an event handler consumer's log "
                                  "follower blocked because a shard's queue was full."}))),
      event_handler_fenced_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_eventhandler_fenced_total",
                          .help = "Number of times an event handler consumer left an owned firing "
                                  "unrun because its membership view's epoch was older than the "
                                  "event's (the eventhandler epoch fence)."}))),
      event_handler_disabled_(detail::Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_eventhandler_disabled_total",
               .help = "Number of times an event handler consumer left a firing unrun because "
                       "event handlers are disabled for the program or the object."}))) {}

void EventHandlerMetrics::ObserveEventHandlerRun(state::Status status) {
  // The cast makes the status an index into kStatusWords, which has five entries: kCritical gives
  // "critical", while a value of 9 fails the bounds check and counts as "unknown" instead of
  // reading past the array. A status added to the enumeration needs its word at the same position.
  const size_t i = static_cast<size_t>(status);
  event_handler_runs_->WithLabelValues(i < std::size(kStatusWords) ? kStatusWords[i] : "unknown")
      .Inc();
}
void EventHandlerMetrics::ObserveEventHandlerBlocked() { event_handler_blocked_->Inc(); }
void EventHandlerMetrics::ObserveEventHandlerFenced() { event_handler_fenced_->Inc(); }
void EventHandlerMetrics::ObserveEventHandlerDisabled() { event_handler_disabled_->Inc(); }

}  // namespace orvel::metrics
