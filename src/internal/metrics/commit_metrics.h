#pragma once
// CommitMetrics: the committer's batch sizes and queue depth. Safe for use
// from any number of threads.
//
//   auto m = metrics::NewCommitMetrics(*registry);

#include <memory>
#include <string_view>

#include "commit/commit.h"
#include "internal/metrics/families.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class CommitMetrics final : public commit::Observer {
 public:
  CommitMetrics(const CommitMetrics&) = delete;
  CommitMetrics& operator=(const CommitMetrics&) = delete;

  // commit::Observer
  void ObserveCommitBatch(int n) override;
  void ObserveCommitQueueDepth(int n) override;

 private:
  friend std::shared_ptr<CommitMetrics> NewCommitMetrics(platform::metrics::Registry& registry);
  explicit CommitMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Histogram> commit_batch_;
  const std::shared_ptr<platform::metrics::Gauge> commit_queue_depth_;
};

// CommitMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<CommitMetrics> NewCommitMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
