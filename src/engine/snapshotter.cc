/*
 * Keeps a private replay seed up to date from the event stream and periodically encodes it for the
 * store. Apply folds under mu_ and passes a one-slot signal to RunLoop, which wakes on that
 * signal, a timer or the end of its context and then calls Save. Save holds mu_ only to compare
 * sequence numbers and encode, so the follower can be held up by an encoding but not by the store
 * write.
 */
#include "engine/snapshotter.h"

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/snapshot_format.h"

namespace orvel::engine {

// applied_ reads the member seed_, not the moved-from parameter; this relies on seed_ being
// declared before applied_.
Snapshotter::Snapshotter(std::unique_ptr<SnapshotStore> store,
                         std::shared_ptr<const clock::Clock> clk, uint64_t every,
                         absl::Duration interval, base::log::Logger logger, ReplaySeed seed,
                         SnapshotObserver& observer)
    : seed_(std::move(seed)),
      store_(std::move(store)),
      clk_(std::move(clk)),
      every_(every),
      interval_(interval),
      logger_(std::move(logger)),
      observer_(observer),
      applied_(seed_.LastSeq()) {}

base::Status Snapshotter::Apply(const base::Context&, const eventlog::Event& event) {
  bool due = false;
  {
    base::MutexLock lock(mu_);
    (void)seed_.Fold(event);
    // With every_ at 3, the third event resets the count to 0 and marks a save due. The increment
    // comes first, so an every_ of 0 does not match.
    if (++count_ == every_) {
      count_ = 0;
      due = true;
    }
  }
  applied_.store(event.seq, std::memory_order_release);
  // A signal already pending covers this one; the follower never waits.
  if (due) (void)due_.TrySend(Signal{});
  return base::OkStatus();
}

base::Status Snapshotter::RunLoop(const base::Context& ctx) {
  for (;;) {
    // A new timer on each pass makes the interval run from the end of the previous save attempt.
    const base::Chan<base::Time> timer = clk_->After(interval_);
    (void)base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}),
                       base::OnRecv(due_, [](std::optional<Signal>) {}));
    // Checked whichever case woke the select, so a stop that coincides with a tick still takes the
    // final save.
    if (ctx.Done()) {
      Save(base::Context::Background());
      return ctx.Err();
    }
    Save(ctx);
  }
}

void Snapshotter::Save(const base::Context& ctx) {
  const base::Time begun = clk_->Now();
  base::Status encoded;
  size_t objects = 0;
  {
    base::MutexLock lock(mu_);
    // Checked before encoding, so that an idle interval does not hold the
    // follower for a whole encoding only to write nothing.
    const uint64_t seq = seed_.LastSeq();
    if (seq == 0 || seq == saved_seq_) return;
    encoded = EncodeSnapshot(seed_, encoded_);
    objects = seed_.StateCount();
  }
  if (!encoded.ok()) {
    observer_.ObserveSnapshotSaveError(clk_->Now() - begun);
    logger_.Error("engine: snapshot", {{"error", encoded.error()}});
    return;
  }
  // Taken from the encoded copy because seed_ may have moved on since the unlock. If 120 was
  // encoded and the seed is now at 125, recording 120 lets the next save see the difference.
  const uint64_t seq = encoded_.seq;
  const size_t bytes = encoded_.state.size();
  if (base::Status st = store_->SaveSnapshot(ctx, encoded_); !st.ok()) {
    observer_.ObserveSnapshotSaveError(clk_->Now() - begun);
    logger_.Error("engine: snapshot", {{"error", st}});
    return;
  }
  // Set only after the store succeeds, so a failed save leaves the old value and is not skipped
  // next time.
  saved_seq_ = seq;
  observer_.ObserveSnapshotSaved(seq, bytes, clk_->Now() - begun);
  logger_.Info("engine: snapshot written", {{"seq", seq}, {"objects", objects}});
}

std::unique_ptr<Snapshotter> NewSnapshotter(std::unique_ptr<SnapshotStore> store,
                                            std::shared_ptr<const clock::Clock> clk, uint64_t every,
                                            absl::Duration interval, base::log::Logger logger,
                                            const ReplaySeed& seed, SnapshotObserver& observer) {
  // std::make_unique could not reach the private constructor; this friend function can.
  return std::unique_ptr<Snapshotter>(new Snapshotter(std::move(store), std::move(clk), every,
                                                      interval, std::move(logger),
                                                      NewSeedCopy(seed), observer));
}

}  // namespace orvel::engine
