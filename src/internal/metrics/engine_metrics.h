#pragma once
// EngineMetrics: the engine loop's and the snapshotter's metrics (scheduling,
// checks, suppressions, ownership, membership view, snapshots). Safe for
// use from any number of threads; an observer call takes no lock of its
// own.
//
//   auto m = metrics::NewEngineMetrics(*registry);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "absl/time/time.h"
#include "engine/ports.h"
#include "engine/snapshotter.h"
#include "internal/metrics/families.h"
#include "notify/decision.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class EngineMetrics final : public engine::LoopObserver, public engine::SnapshotObserver {
 public:
  EngineMetrics(const EngineMetrics&) = delete;
  EngineMetrics& operator=(const EngineMetrics&) = delete;

  // engine::LoopObserver
  void ObserveSchedulerDrift(absl::Duration drift) override;
  void ObserveQueueDepth(int n) override;
  void ObserveCheckDuration(std::string_view check_type, absl::Duration took) override;
  void ObserveCheckTimeout(std::string_view check_type) override;
  // A reason outside the enumeration counts as "unknown".
  void ObserveSuppressed(notify::Reason reason) override;
  void ObserveNotOwned() override;
  // Also called by the role and sink ownerships, with owned = 0.
  void ObserveMembership(int size, uint64_t epoch, int owned) override;
  void ObserveStaleEpoch() override;
  void ObserveEpochBehind() override;
  // outcome: "sent" or "error".
  void ObserveForwarded(std::string_view outcome) override;
  void ObserveGenerationMismatch(bool mismatch) override;

  // engine::SnapshotObserver
  void ObserveSnapshotRefused(std::string_view reason) override;
  void ObserveSnapshotRestored(uint64_t seq) override;
  void ObserveSnapshotSaveError(absl::Duration took) override;
  void ObserveSnapshotSaved(uint64_t seq, size_t bytes, absl::Duration took) override;

 private:
  friend std::shared_ptr<EngineMetrics> NewEngineMetrics(platform::metrics::Registry& registry);
  explicit EngineMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Histogram> scheduler_drift_;
  const std::shared_ptr<platform::metrics::Gauge> queue_depth_;
  const std::shared_ptr<platform::metrics::HistogramVec> check_duration_;
  const std::shared_ptr<platform::metrics::CounterVec> check_timeouts_;
  const std::shared_ptr<platform::metrics::CounterVec> suppressed_;
  const std::shared_ptr<platform::metrics::Counter> not_owned_;
  const std::shared_ptr<platform::metrics::Gauge> membership_size_;
  const std::shared_ptr<platform::metrics::Gauge> membership_epoch_;
  const std::shared_ptr<platform::metrics::Gauge> engine_owned_objects_;
  const std::shared_ptr<platform::metrics::Counter> stale_epoch_;
  const std::shared_ptr<platform::metrics::Counter> epoch_behind_;
  const std::shared_ptr<platform::metrics::CounterVec> commands_forwarded_;
  const std::shared_ptr<platform::metrics::Gauge> config_generation_mismatch_;
  const std::shared_ptr<platform::metrics::Gauge> snapshot_seq_;
  const std::shared_ptr<platform::metrics::Gauge> snapshot_bytes_;
  const std::shared_ptr<platform::metrics::CounterVec> snapshot_saves_;
  const std::shared_ptr<platform::metrics::Histogram> snapshot_save_duration_;
  const std::shared_ptr<platform::metrics::Gauge> replay_start_seq_;
  const std::shared_ptr<platform::metrics::CounterVec> snapshot_refused_;

  // Lock-free ways to the children the engine loop updates per check.
  detail::ChildCache<platform::metrics::Histogram> check_duration_by_type_;
  detail::ChildCache<platform::metrics::Counter> check_timeouts_by_type_;
};

// EngineMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<EngineMetrics> NewEngineMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
