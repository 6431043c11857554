#pragma once
// Recorder: the one owner of the system's own metrics in a process. Every
// component reports through the small observer interface it declares, and
// the recorder turns each call into one metric update. Safe for use from
// any number of threads; an observer call takes no lock of the recorder's
// own.
//
//   auto registry = metrics::NewRegistry();
//   auto recorder = metrics::NewRecorder(*registry);
//   auto dispatcher = work::NewDispatcher(..., recorder, logger);
//   auto observer = metrics::NewFollowerObserver("ui", recorder);

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "audit/log.h"
#include "base/error.h"
#include "base/mutex.h"
#include "cmdbus/cmdbus.h"
#include "commit/commit.h"
#include "coordination/membership.h"
#include "deliver/dispatcher.h"
#include "engine/ports.h"
#include "engine/snapshotter.h"
#include "eventhandler/eventhandler.h"
#include "eventlog/follower.h"
#include "exec/concurrency.h"
#include "notifier/notifier.h"
#include "notify/decision.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "sink/forwarder.h"
#include "sink/health.h"
#include "sink/manager.h"
#include "state/enums.h"
#include "work/dispatcher.h"
#include "work/worker.h"

namespace orvel::metrics {

class Recorder;

namespace detail {

class NamedFollowerObserver;
class NamedSinkObserver;

// The children of one labelled family for its first few label values, found
// without the family's lock: label values on the engine's hot path (check
// kinds) are a handful of words, and a shared lock taken by several threads
// at once costs more than the update itself.
template <class T>
class ChildCache {
 public:
  explicit ChildCache(std::shared_ptr<platform::metrics::Vec<T>> vec) : vec_(std::move(vec)) {}
  T& Get(std::string_view value);

 private:
  static constexpr size_t kSlots = 16;
  struct Slot {
    std::string value;
    T* child = nullptr;
  };
  const std::shared_ptr<platform::metrics::Vec<T>> vec_;
  std::array<Slot, kSlots> slots_;
  std::atomic<size_t> filled_{0};  // slots below this are written for good
  base::Mutex fill_mu_;
};

}  // namespace detail

class Recorder final : public engine::LoopObserver,
                       public engine::SnapshotObserver,
                       public commit::Observer,
                       public work::Observer,
                       public work::WorkerObserver,
                       public cmdbus::Observer,
                       public coordination::HeartbeatObserver,
                       public audit::Observer,
                       public sink::ManagerObserver,
                       public sink::HealthObserver,
                       public deliver::DeliveryObserver,
                       public notifier::Observer,
                       public eventhandler::Observer,
                       public exec::ConcurrencyObserver {
 public:
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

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

  // commit::Observer
  void ObserveCommitBatch(int n) override;
  void ObserveCommitQueueDepth(int n) override;

  // work::Observer
  void Dispatched(std::string_view zone) override;
  void LateResult() override;
  void Redispatched(std::string_view zone) override;
  void Rejected(std::string_view zone) override;
  void TimedOut(std::string_view zone) override;

  // work::WorkerObserver
  void ObserveHandled(std::string_view zone, std::string_view outcome) override;

  // coordination::HeartbeatObserver
  void HeartbeatFailed() override;

  // cmdbus::Observer
  void ObserveReceived(std::string_view source, std::string_view outcome) override;

  // deliver::DeliveryObserver: counted under reason "adapter".
  void ObserveDeliveryFailure() override;

  // notifier::Observer
  void ObserveNotifierBlocked() override;
  void ObserveNotifierFenced() override;
  void ObserveNotifierPending(int n) override;

  // eventhandler::Observer. A status outside the enumeration counts as
  // "unknown".
  void ObserveEventHandlerRun(state::Status status) override;
  void ObserveEventHandlerBlocked() override;
  void ObserveEventHandlerFenced() override;
  void ObserveEventHandlerDisabled() override;

  // Livestatus server.
  void ObserveConnection();
  void ObserveQuery(std::string_view outcome);
  void ObserveCommand(std::string_view outcome);

  // audit::Observer
  void ObserveAuditRecord(std::string_view source, std::string_view outcome) override;
  void ObserveAuditWriteError() override;

  // sink::ManagerObserver
  void ObserveSinkTransition(std::string_view sink, std::string_view transition) override;

  // sink::HealthObserver
  void ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) override;

  // Console command submission.
  void ObserveUICommandSubmitted(std::string_view outcome);

  // exec::ConcurrencyObserver
  void ObserveSlots(const exec::SlotReport& report) override;

 private:
  friend std::shared_ptr<Recorder> NewRecorder(platform::metrics::Registry& registry);
  friend class detail::NamedFollowerObserver;
  friend class detail::NamedSinkObserver;
  explicit Recorder(platform::metrics::Registry& registry);

  // In the order of registration.
  const std::shared_ptr<platform::metrics::Histogram> scheduler_drift_;
  const std::shared_ptr<platform::metrics::Gauge> queue_depth_;
  const std::shared_ptr<platform::metrics::HistogramVec> check_duration_;
  const std::shared_ptr<platform::metrics::CounterVec> check_timeouts_;
  const std::shared_ptr<platform::metrics::CounterVec> suppressed_;
  const std::shared_ptr<platform::metrics::CounterVec> delivery_failures_;
  const std::shared_ptr<platform::metrics::CounterVec> work_dispatched_;
  const std::shared_ptr<platform::metrics::CounterVec> work_timeouts_;
  const std::shared_ptr<platform::metrics::CounterVec> work_redispatched_;
  const std::shared_ptr<platform::metrics::CounterVec> work_rejected_;
  const std::shared_ptr<platform::metrics::Counter> work_late_results_;
  const std::shared_ptr<platform::metrics::CounterVec> work_handled_;
  const std::shared_ptr<platform::metrics::Counter> not_owned_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_dropped_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_write_errors_;
  const std::shared_ptr<platform::metrics::HistogramVec> sink_write_duration_;
  const std::shared_ptr<platform::metrics::HistogramVec> sink_write_rows_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_rejected_;
  const std::shared_ptr<platform::metrics::GaugeVec> sink_misconfigured_;
  const std::shared_ptr<platform::metrics::Gauge> notifier_pending_;
  const std::shared_ptr<platform::metrics::Counter> notifier_blocked_;
  const std::shared_ptr<platform::metrics::Counter> notifier_fenced_;
  const std::shared_ptr<platform::metrics::CounterVec> event_handler_runs_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_blocked_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_fenced_;
  const std::shared_ptr<platform::metrics::Counter> event_handler_disabled_;
  const std::shared_ptr<platform::metrics::CounterVec> ui_commands_submitted_;
  const std::shared_ptr<platform::metrics::CounterVec> cmdbus_received_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_transitions_;
  const std::shared_ptr<platform::metrics::Counter> livestatus_conns_;
  const std::shared_ptr<platform::metrics::CounterVec> livestatus_queries_;
  const std::shared_ptr<platform::metrics::CounterVec> livestatus_commands_;
  const std::shared_ptr<platform::metrics::CounterVec> audit_records_;
  const std::shared_ptr<platform::metrics::Counter> audit_write_errors_;
  const std::shared_ptr<platform::metrics::Gauge> membership_size_;
  const std::shared_ptr<platform::metrics::Gauge> membership_epoch_;
  const std::shared_ptr<platform::metrics::Gauge> engine_owned_objects_;
  const std::shared_ptr<platform::metrics::Counter> membership_heartbeat_failures_;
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
  const std::shared_ptr<platform::metrics::GaugeVec> follower_applied_seq_;
  const std::shared_ptr<platform::metrics::Histogram> commit_batch_;
  const std::shared_ptr<platform::metrics::Gauge> commit_queue_depth_;
  const std::shared_ptr<platform::metrics::Gauge> check_slots_limit_;
  const std::shared_ptr<platform::metrics::Gauge> check_slots_waiting_;
  const std::shared_ptr<platform::metrics::Counter> check_slot_delayed_;
  const std::shared_ptr<platform::metrics::Counter> check_slot_delay_;

  // Lock-free ways to the children the engine loop updates per check.
  detail::ChildCache<platform::metrics::Histogram> check_duration_by_type_;
  detail::ChildCache<platform::metrics::Counter> check_timeouts_by_type_;
};

// A recorder with every metric created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<Recorder> NewRecorder(platform::metrics::Registry& registry);

// An eventlog::FollowerObserver that sets
// orvel_eventlog_follower_applied_seq{follower=name}.
std::unique_ptr<eventlog::FollowerObserver> NewFollowerObserver(std::string name,
                                                                std::shared_ptr<Recorder> recorder);

// A sink::Observer that labels the sink metrics with sink=name.
std::unique_ptr<sink::Observer> NewSinkObserver(std::string name,
                                                std::shared_ptr<Recorder> recorder);

// Whole seconds plus nanoseconds divided by 10^9, as every duration metric
// records it.
double Seconds(absl::Duration d);

}  // namespace orvel::metrics
