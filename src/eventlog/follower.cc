/*
 * Runs a log's stream through an Applier: RunLoop opens the stream, applies each event, publishes
 * its number, and closes the stream at the end. Progress has two sources, the atomic applied_seq_
 * and the stream's scan position under stream_mu_, which AppliedSeq combines for other threads.
 */
#include "eventlog/follower.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace orvel::eventlog {
namespace {

// err, joined with the failure of closing when there is one.
base::Status WithClose(base::Status err, base::Status close) {
  if (close.ok()) return err;
  return base::Join(err, close);
}

}  // namespace

FollowerOption WithFollowerObserver(FollowerObserver& observer) {
  return {[obs = &observer](Follower& f) { f.obs_ = obs; }};
}

std::unique_ptr<Follower> NewFollower(Reader& src, Position from, Applier& apply,
                                      std::initializer_list<FollowerOption> options) {
  std::unique_ptr<Follower> f(new Follower(src, std::move(from), apply));
  for (const FollowerOption& o : options) o.apply(*f);
  return f;
}

base::Status Follower::RunLoop(const base::Context& ctx) {
  std::unique_ptr<ReadStream> stream = src_.Read(ctx, from_);
  {
    base::MutexLock lock(stream_mu_);
    scanner_ = dynamic_cast<const Scanner*>(stream.get());
  }
  // AppliedSeq must stop looking at the stream before it is released.
  struct Forget {
    Follower& f;
    // Declared after stream, this object is destroyed before it on every return path.
    ~Forget() {
      base::MutexLock lock(f.stream_mu_);
      f.scanner_ = nullptr;
    }
  } forget{*this};

  while (stream->Next(ctx)) {
    const Event& event = stream->Data();
    if (base::Status st = apply_.Apply(ctx, event); !st.ok()) {
      return WithClose(st, stream->Close());
    }
    applied_seq_.store(event.seq, std::memory_order_release);
    if (obs_ != nullptr) obs_->ObserveApplied(event.seq);
  }
  base::Status err = stream->Err();
  return WithClose(err, stream->Close());
}

// With 40 applied and 55 scanned this gives 55, and 40 again once the run has ended. The lock is
// held during Scanned() so that Forget cannot let the stream go meanwhile.
uint64_t Follower::AppliedSeq() const {
  const uint64_t applied = applied_seq_.load(std::memory_order_acquire);
  base::MutexLock lock(stream_mu_);
  if (scanner_ == nullptr) return applied;
  return std::max(applied, scanner_->Scanned());
}

}  // namespace orvel::eventlog
