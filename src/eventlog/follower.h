#pragma once
// Follower feeds the events of a log, from a fixed position, to an Applier
// (a projection, a consumer, a sink) until the stream ends, its context ends
// or applying fails. It never retries: its supervisor decides what a
// returned run means, and a second RunLoop reads again from the start
// position.
//
//   auto f = eventlog::NewFollower(*log, {.seq = 0, .follow = true}, projection,
//                                  {eventlog::WithFollowerObserver(observer)});
//   base::Status st = f->RunLoop(ctx);   // on the follower's own thread
//   f->AppliedSeq();                     // from any thread

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "eventlog/event.h"
#include "eventlog/log.h"

namespace orvel::eventlog {

// Folds events. Called on the follower's thread, once per event in log order.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual base::Status Apply(const base::Context& ctx, const Event& event) = 0;
};

// Told the sequence number of every event a follower applied.
class FollowerObserver {
 public:
  virtual ~FollowerObserver() = default;
  virtual void ObserveApplied(uint64_t seq) = 0;
};

class Follower;

// An option of NewFollower, applied in the order given.
struct FollowerOption {
  std::function<void(Follower&)> apply;
};

// Tells observer of every applied sequence number; observer must outlive
// the follower. Without it nothing is told.
FollowerOption WithFollowerObserver(FollowerObserver& observer);

class Follower {
 public:
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Reads from the start position and applies every event. Returns ok when
  // the stream ended by itself (a log that does not follow reached its end,
  // or the log was closed); the stream's error (for a memory log whose ctx
  // ended, ctx's own error); or an apply error joined with the error of
  // closing the stream, after which the events behind it are not applied.
  // Runs on one thread at a time.
  base::Status RunLoop(const base::Context& ctx);

  // How far the follower has got: the number of the last event applied, or,
  // while a run is reading, the stream's Scanned() when that is higher (an
  // idle tail or events its filter skips still count as caught up).
  // Callable from any thread.
  uint64_t AppliedSeq() const;

 private:
  friend FollowerOption WithFollowerObserver(FollowerObserver& observer);
  friend std::unique_ptr<Follower> NewFollower(Reader& src, Position from, Applier& apply,
                                               std::initializer_list<FollowerOption> options);
  Follower(Reader& src, Position from, Applier& apply)
      : src_(src), from_(std::move(from)), apply_(apply) {}

  Reader& src_;
  const Position from_;
  Applier& apply_;
  FollowerObserver* obs_ = nullptr;
  std::atomic<uint64_t> applied_seq_{0};
  mutable base::Mutex stream_mu_;
  // The Scanner of the run's stream, null when the stream offers none.
  const Scanner* scanner_ ABSL_GUARDED_BY(stream_mu_) = nullptr;
};

// A follower reading src from `from` into apply; src and apply must outlive it.
std::unique_ptr<Follower> NewFollower(Reader& src, Position from, Applier& apply,
                                      std::initializer_list<FollowerOption> options = {});

}  // namespace orvel::eventlog
