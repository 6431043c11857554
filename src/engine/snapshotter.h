#pragma once
// Snapshotter: the service "snapshotter". Its follower folds every event into
// the snapshotter's own copy of the replay seed (Apply), and the service
// writes that copy as the event log's one snapshot after every `every`
// applied events or `interval`, whichever comes first, and once more when it
// stops. Apply runs on the follower's thread and never waits for a save (the
// store is written outside the lock); RunLoop runs on the service's thread;
// AppliedSeq may be read from any thread.
//
//   auto snap = engine::NewSnapshotter(std::make_unique<engine::LogSnapshotStore>(*log), clk,
//                                      50'000, absl::Minutes(5), logger, seed, recorder);
//   auto follower = eventlog::NewFollower(*log, {.seq = seed.LastSeq(), .follow = true}, *snap);
//   supervisor: snap->RunLoop(ctx)      // service "snapshotter"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "engine/replay_seed.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/snapshot_json.h"

namespace orvel::engine {

// What snapshot loading and saving report; the metrics recorder implements
// it. Called from the thread that loads or saves.
class SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;
  // A stored snapshot was not used: "version", "decode" or "beyond_log".
  virtual void ObserveSnapshotRefused(std::string_view reason) = 0;
  // Loading ended with a seed at seq (0 when nothing was restored).
  virtual void ObserveSnapshotRestored(uint64_t seq) = 0;
  virtual void ObserveSnapshotSaveError(absl::Duration took) = 0;
  // bytes: the size of the state document.
  virtual void ObserveSnapshotSaved(uint64_t seq, size_t bytes, absl::Duration took) = 0;
};

// Where snapshots go. The snapshot stays the caller's: the snapshotter
// writes the next one into the same buffer.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
  virtual base::Status SaveSnapshot(const base::Context& ctx,
                                    const eventlog::Snapshot& snapshot) = 0;
};

// The event log as the store; log must outlive it. The snapshots are
// EncodeSnapshot's, so the log need not check their state again.
class LogSnapshotStore final : public SnapshotStore {
 public:
  explicit LogSnapshotStore(eventlog::Log& log) : log_(log) {}
  base::Status SaveSnapshot(const base::Context& ctx, const eventlog::Snapshot& snapshot) override {
    return eventlog::SaveCompactSnapshot(log_, ctx, snapshot);
  }

 private:
  eventlog::Log& log_;
};

class Snapshotter final : public eventlog::Applier {
 public:
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;

  // eventlog::Applier
  // Folds event into the copy (a refused stale event counts too), makes a
  // save due after every `every` events (never when every is 0), and always
  // succeeds.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // The seq of the last event applied; the seed's LastSeq before the first.
  uint64_t AppliedSeq() const { return applied_.load(std::memory_order_acquire); }

  // Saves each time a save is due or `interval` has passed since the last
  // attempt, until ctx ends; then saves once more under a context that is
  // never cancelled and returns ctx's error. A save writes only when there
  // is something new since the last snapshot this snapshotter stored (so
  // the first save after a start writes whenever the seed holds an event).
  // A failed encoding or store write is logged at error as "engine:
  // snapshot" with "error" and counted; the next save tries again. A
  // written snapshot is logged at info as "engine: snapshot written" with
  // "seq" and "objects". Called once.
  base::Status RunLoop(const base::Context& ctx);

 private:
  friend std::unique_ptr<Snapshotter> NewSnapshotter(std::unique_ptr<SnapshotStore> store,
                                                     std::shared_ptr<const clock::Clock> clk,
                                                     uint64_t every, absl::Duration interval,
                                                     base::log::Logger logger,
                                                     const ReplaySeed& seed,
                                                     SnapshotObserver& observer);
  struct Signal {};

  Snapshotter(std::unique_ptr<SnapshotStore> store, std::shared_ptr<const clock::Clock> clk,
              uint64_t every, absl::Duration interval, base::log::Logger logger, ReplaySeed seed,
              SnapshotObserver& observer);
  void Save(const base::Context& ctx);

  base::Mutex mu_;
  ReplaySeed seed_ ABSL_GUARDED_BY(mu_);
  uint64_t count_ ABSL_GUARDED_BY(mu_) = 0;  // applied since the last count-triggered signal
  const std::unique_ptr<SnapshotStore> store_;
  const std::shared_ptr<const clock::Clock> clk_;
  const uint64_t every_;
  const absl::Duration interval_;
  const base::log::Logger logger_;
  SnapshotObserver& observer_;
  std::atomic<uint64_t> applied_;
  // Only RunLoop's thread touches these. The encoded snapshot keeps its
  // buffer from save to save (memory for speed: a fresh one of tens of
  // megabytes costs about as much as encoding into it).
  uint64_t saved_seq_ = 0;
  eventlog::Snapshot encoded_;
  const base::Chan<Signal> due_{1};
};

// A snapshotter over a copy of seed (NewSeedCopy) that shares nothing with
// it; store is its own, observer must outlive it. Nothing runs until RunLoop.
std::unique_ptr<Snapshotter> NewSnapshotter(std::unique_ptr<SnapshotStore> store,
                                            std::shared_ptr<const clock::Clock> clk, uint64_t every,
                                            absl::Duration interval, base::log::Logger logger,
                                            const ReplaySeed& seed, SnapshotObserver& observer);

}  // namespace orvel::engine
