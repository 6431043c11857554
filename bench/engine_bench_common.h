#pragma once
// For the engine loop benchmarks: an observer of the loop and its committer
// that takes every measurement and keeps none.

#include <cstdint>
#include <string_view>

#include "absl/time/time.h"
#include "commit/commit.h"
#include "engine/ports.h"
#include "notify/decision.h"

namespace orvel::bench {

class NoObserver final : public engine::LoopObserver, public commit::Observer {
 public:
  // engine::LoopObserver
  void ObserveCheckDuration(std::string_view, absl::Duration) override {}
  void ObserveCheckTimeout(std::string_view) override {}
  void ObserveEpochBehind() override {}
  void ObserveForwarded(std::string_view) override {}
  void ObserveGenerationMismatch(bool) override {}
  void ObserveMembership(int, uint64_t, int) override {}
  void ObserveNotOwned() override {}
  void ObserveQueueDepth(int) override {}
  void ObserveSchedulerDrift(absl::Duration) override {}
  void ObserveStaleEpoch() override {}
  void ObserveSuppressed(notify::Reason) override {}
  // commit::Observer
  void ObserveCommitBatch(int) override {}
  void ObserveCommitQueueDepth(int) override {}
};

}  // namespace orvel::bench
