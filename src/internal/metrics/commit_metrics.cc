/*
 * Records how many decisions each flush made durable in a histogram and how many are waiting in a
 * gauge. Both families are registered at construction; the observer calls then only forward their
 * number.
 */
#include "internal/metrics/commit_metrics.h"

#include <utility>
#include <vector>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

namespace {

// Each twice the one before.
std::vector<double> DecisionsPerFlushBuckets() { return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}; }

}  // namespace

std::shared_ptr<CommitMetrics> NewCommitMetrics(pm::Registry& registry) {
  return std::shared_ptr<CommitMetrics>(new CommitMetrics(registry));
}

// The doubling bounds give small batches fine detail and still reach 512 with ten values.
CommitMetrics::CommitMetrics(pm::Registry& registry)
    : commit_batch_(detail::Register(
          registry, pm::NewHistogram({.name = "orvel_commit_batch_decisions",
                                      .help = "Decisions made durable per event log flush.",
                                      .buckets = DecisionsPerFlushBuckets()}))),
      commit_queue_depth_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_commit_queue_depth",
                                  .help = "Decisions waiting for the next event log flush."}))) {}

void CommitMetrics::ObserveCommitBatch(int n) { commit_batch_->Observe(n); }
// Set overwrites, so the gauge shows the depth last reported, and the caller must report again
// when the queue drains.
void CommitMetrics::ObserveCommitQueueDepth(int n) { commit_queue_depth_->Set(n); }

}  // namespace orvel::metrics
