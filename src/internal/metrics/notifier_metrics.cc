/*
 * Publishes a notifier's pending, blocked and fenced numbers as one gauge and two counters.
 * NewNotifierMetrics builds the object, whose constructor creates and registers the three metrics;
 * the notifier then reports through the Observer overrides, each a single call on one metric.
 */
#include "internal/metrics/notifier_metrics.h"

#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

std::shared_ptr<NotifierMetrics> NewNotifierMetrics(pm::Registry& registry) {
  // make_shared cannot reach the private constructor, so this friend function calls new itself.
  return std::shared_ptr<NotifierMetrics>(new NotifierMetrics(registry));
}

// The metric names equal three that Recorder registers, so one registry cannot hold both objects.
NotifierMetrics::NotifierMetrics(pm::Registry& registry)
    : notifier_pending_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_notifier_pending",
                                  .help = "Number of notifications currently pending "
                                          "delivery across a notifier's shards."}))),
      notifier_blocked_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_notifier_blocked_total",
                          .help = "Number of times a notifier's log follower blocked because a "
                                  "delivery shard's queue was full (block, never drop)."}))),
      notifier_fenced_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_notifier_fenced_total",
                          .help = "Number of times a notifier left an owned open notification "
                                  "unenqueued because its membership view's epoch was older than "
                                  "the request's (the notifier epoch fence)."}))) {}

// n replaces the gauge's value: pass the current total, not a change.
void NotifierMetrics::ObserveNotifierPending(int n) { notifier_pending_->Set(n); }
void NotifierMetrics::ObserveNotifierBlocked() { notifier_blocked_->Inc(); }
void NotifierMetrics::ObserveNotifierFenced() { notifier_fenced_->Inc(); }

}  // namespace orvel::metrics
