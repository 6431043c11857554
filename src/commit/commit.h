#pragma once
// Committers: the one road of engine facts into the event log. Sync appends
// each submitted decision at once; Batched queues decisions and writes them
// in batches from its own task (the service "commit"). A decision comes back
// only once its facts are durable: from Submit itself, or later on
// Committed(). Submit and Close are called from one thread only (the engine
// loop's); RunLoop runs on the service's thread.
//
//   auto c = commit::NewBatched<engine::Decision>(*log, recorder, clk, 512, absl::Milliseconds(2));
//   supervisor: c->RunLoop(ctx)      // service "commit"
//   loop:       c->Submit(ctx, std::move(decision)); ... c->Committed() ...; c->Close();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"

namespace orvel::commit {

// The answer of a batching Submit once its committer task has finished (a
// failed flush, or a stopped service) while it was still open: nothing
// will ever take the decision.
inline const base::Error kErrFinished("commit: committer finished");

// One payload to record, shared read-only with the events that carry it.
using Fact = std::shared_ptr<const eventlog::Payload>;

// What a committer takes and hands back: the stamp every fact is written
// with, the facts in writing order, and what the submitter attached (a
// value-initialised T for facts only).
template <class T>
struct Decision {
  eventlog::Stamp stamp;
  std::vector<Fact> facts;
  T attached{};
};

// Measurements of the committers; the metrics recorder implements it.
// Called from the thread that writes.
class Observer {
 public:
  virtual ~Observer() = default;
  // Decisions written by one flush or one synchronous append.
  virtual void ObserveCommitBatch(int n) = 0;
  // Decisions still queued after a flush.
  virtual void ObserveCommitQueueDepth(int n) = 0;
};

// How a batching committer rides out an event log that fails its writes.
// With a zero limit the first failed flush finishes the task. Above zero,
// the failed batch is written again every `retry`, as it was (a transport
// that is an eventlog::IdempotentWriter stores each fact once however often
// it is written), while what is submitted meanwhile is held behind it in
// submission order, up to max_held decisions. Once a write goes through,
// everything held follows in order. The task finishes with the last failure
// when the writes have failed for `limit`, or when more than max_held
// decisions would be held:
//   commit: event log unavailable for 10s: <cause>
//   commit: more than 100000 decisions held while the event log is unavailable: <cause>
struct Outage {
  absl::Duration limit;
  absl::Duration retry = absl::Milliseconds(200);
  size_t max_held = 100000;
};

namespace detail {
// "commit: batch of %d: <cause>".
base::Error BatchError(size_t decisions, const base::Error& cause);
// The writes of one flush: each fact gets the id prefix + "-" + its place
// in the batch, so that a batch written again is recognised.
struct FlushIDs {
  std::string prefix;
};
// A random prefix no other batch of any process shares.
std::string NewBatchPrefix(std::mt19937_64& rng);
// Appends one decision's facts as one durable batch with its stamp.
base::Status AppendFacts(const base::Context& ctx, eventlog::Log& log, const eventlog::Stamp& stamp,
                         const std::vector<Fact>& facts);
// Writes every fact of every decision through one write stream and flushes
// it once; failures come as BatchError.
template <class T>
base::Status Flush(const base::Context& ctx, eventlog::Log& log,
                   const std::vector<Decision<T>>& batch, const FlushIDs* ids = nullptr) {
  base::Result<std::unique_ptr<eventlog::WriteStream>> opened = log.Writer(ctx);
  if (!opened.ok()) return BatchError(batch.size(), opened.status().error());
  eventlog::WriteStream& stream = **opened;
  auto* once = ids != nullptr ? dynamic_cast<eventlog::IdempotentWriter*>(&stream) : nullptr;
  std::string id;
  size_t n = 0;
  for (const Decision<T>& d : batch) {
    for (const Fact& fact : d.facts) {
      base::Result<size_t> written = base::Error("commit: not written");
      if (once != nullptr) {
        id.assign(ids->prefix);
        id.push_back('-');
        id.append(std::to_string(n++));
        written = once->WriteOnce(ctx, eventlog::NewEvent(0, d.stamp, fact), id);
      } else {
        written = stream.Write(ctx, eventlog::NewEvent(0, d.stamp, fact));
      }
      if (!written.ok()) {
        base::Status closed = stream.Close();
        return BatchError(batch.size(), base::Join(written.status(), closed).error());
      }
    }
  }
  base::Status flushed = stream.Flush(ctx);
  base::Status closed = stream.Close();
  if (!flushed.ok()) return BatchError(batch.size(), flushed.error());
  closed.IgnoreError();  // everything is durable once the flush succeeded
  return base::OkStatus();
}
}  // namespace detail

// Appends each decision as it is submitted.
template <class T>
class Sync {
 public:
  // log and observer must outlive the committer.
  Sync(eventlog::Log& log, Observer& observer) : log_(log), observer_(observer) {}
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Appends the decision's facts as one durable batch and returns the
  // decision itself; the log's error unchanged and no decision on failure.
  base::Result<std::vector<Decision<T>>> Submit(const base::Context& ctx, Decision<T> decision) {
    ORVEL_RETURN_IF_ERROR(detail::AppendFacts(ctx, log_, decision.stamp, decision.facts));
    observer_.ObserveCommitBatch(1);
    std::vector<Decision<T>> out;
    out.push_back(std::move(decision));
    return out;
  }
  // As Submit for each decision in order; on a failure the decisions
  // appended before it are not returned either.
  base::Result<std::vector<Decision<T>>> SubmitMany(const base::Context& ctx,
                                                    std::vector<Decision<T>> decisions) {
    for (const Decision<T>& d : decisions) {
      ORVEL_RETURN_IF_ERROR(detail::AppendFacts(ctx, log_, d.stamp, d.facts));
      observer_.ObserveCommitBatch(1);
    }
    return decisions;
  }
  // Never receives anything; closed by Close.
  base::Chan<Decision<T>> Committed() const { return committed_; }
  // Idempotent.
  void Close() { committed_.Close(); }
  // Waits for ctx to end; nothing to do.
  base::Status RunLoop(const base::Context& ctx) {
    ctx.Wait();
    return base::OkStatus();
  }

 private:
  eventlog::Log& log_;
  Observer& observer_;
  const base::Chan<Decision<T>> committed_{0};
};

// Queues decisions and writes them in batches of up to max_decisions, a
// partial batch lingering once for more when the queue runs empty.
template <class T>
class Batched {
 public:
  // log, observer and clk must outlive the committer. max_decisions >= 1.
  Batched(eventlog::Log& log, Observer& observer, std::shared_ptr<const clock::Clock> clk,
          size_t max_decisions, absl::Duration linger, Outage outage = {})
      : log_(log),
        observer_(observer),
        clk_(std::move(clk)),
        max_decisions_(max_decisions < 1 ? 1 : max_decisions),
        linger_(linger),
        outage_(outage),
        rng_(std::random_device{}()),
        queue_(max_decisions_),
        committed_(2 * max_decisions_) {}
  Batched(const Batched&) = delete;
  Batched& operator=(const Batched&) = delete;

  // Open: queues the decision, waiting for room, and returns no decisions
  // (it comes back on Committed()). kErrFinished when the task has finished
  // first, ctx's error when ctx ends first. After Close: waits until the
  // task has finished with everything queued before, then appends as Sync
  // does and returns the decision.
  base::Result<std::vector<Decision<T>>> Submit(const base::Context& ctx, Decision<T> decision) {
    std::vector<Decision<T>> one;
    one.push_back(std::move(decision));
    return SubmitMany(ctx, std::move(one));
  }
  // As Submit for each decision in order, queued together: one hand-over
  // and one wake-up of the task for them all.
  base::Result<std::vector<Decision<T>>> SubmitMany(const base::Context& ctx,
                                                    std::vector<Decision<T>> decisions) {
    if (decisions.empty()) return decisions;
    if (closed_.load(std::memory_order_acquire)) {
      base::Result<int> waited =
          base::Select(ctx, base::OnRecv(drained_, [](std::optional<int>) {}));
      if (!waited.ok()) return waited.status().error();
      for (const Decision<T>& d : decisions) {
        ORVEL_RETURN_IF_ERROR(detail::AppendFacts(ctx, log_, d.stamp, d.facts));
        observer_.ObserveCommitBatch(1);
      }
      return decisions;
    }
    // A finished task never takes from the queue again, so a decision that
    // found room there would be lost.
    if (finished_.load(std::memory_order_acquire)) return kErrFinished;
    const auto n = static_cast<int64_t>(decisions.size());
    queued_.fetch_add(n, std::memory_order_relaxed);
    // Room at once is the common case: one lock, no wait set up.
    if (std::optional<base::Status> queued = queue_.PollSend(decisions)) {
      if (!queued->ok()) {
        queued_.fetch_sub(n, std::memory_order_relaxed);
        return queued->error();
      }
      return std::vector<Decision<T>>{};
    }
    base::Status sent;
    base::Result<int> r = base::Select(
        ctx, base::OnSend(queue_, std::move(decisions), [&](base::Status s) { sent = s; }),
        base::OnRecv(drained_, [&](std::optional<int>) { sent = kErrFinished; }));
    if (!r.ok() || !sent.ok()) queued_.fetch_sub(n, std::memory_order_relaxed);
    if (!r.ok()) return r.status().error();
    if (!sent.ok()) return sent.error();
    return std::vector<Decision<T>>{};
  }
  base::Chan<Decision<T>> Committed() const { return committed_; }
  // An empty vector with the room of a submission the task is done with
  // (or none), for the next SubmitMany: the room goes back and forth
  // instead of being made by one thread and freed by the other.
  std::vector<Decision<T>> Spare() {
    base::MutexLock lock(spare_mu_);
    if (spare_.empty()) return {};
    std::vector<Decision<T>> room = std::move(spare_.back());
    spare_.pop_back();
    return room;
  }
  // The flush error that finished the task, once it has; ok otherwise.
  base::Status Failure() const {
    base::MutexLock lock(failure_mu_);
    return failure_;
  }
  // While the task holds decisions because the log fails its writes (see
  // Outage): the last failure; ok otherwise. Any thread.
  base::Status Unavailable() const {
    base::MutexLock lock(failure_mu_);
    return unavailable_;
  }
  // Once: later submissions append synchronously; the task writes and
  // hands back what was queued, then finishes. Idempotent.
  void Close() {
    std::call_once(once_, [this] {
      closed_.store(true, std::memory_order_release);
      queue_.Close();
    });
  }
  // The committer task. Returns no error when ctx ends or after the last
  // batch (then once ctx ends); a failed flush's error at once. On every
  // way out the task has finished: Committed() is closed.
  base::Status RunLoop(const base::Context& ctx);

 private:
  // Moves decisions held through an outage, then those taken from the
  // queue, into batch until it is full.
  void FillFromTaken(std::vector<Decision<T>>& batch) {
    while (batch.size() < max_decisions_ && !held_.empty()) {
      batch.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    while (batch.size() < max_decisions_ && taken_pos_ < taken_.size()) {
      batch.push_back(std::move(taken_[taken_pos_++]));
    }
    if (taken_pos_ == taken_.size()) {
      taken_.clear();
      taken_pos_ = 0;
    }
  }
  // Holds one submission taken from the queue (taken_ is empty then).
  void Take(std::vector<Decision<T>> submitted) {
    queued_.fetch_sub(static_cast<int64_t>(submitted.size()), std::memory_order_relaxed);
    if (taken_.capacity() > 0) {
      taken_.clear();
      base::MutexLock lock(spare_mu_);
      if (spare_.size() < kSpares) spare_.push_back(std::move(taken_));
    }
    taken_ = std::move(submitted);
    taken_pos_ = 0;
  }
  // Takes queued decisions without waiting until the batch is full or the
  // queue is empty; true when the queue was found closed.
  bool TakeReady(std::vector<Decision<T>>& batch) {
    for (;;) {
      FillFromTaken(batch);
      if (batch.size() >= max_decisions_) return false;
      std::optional<std::optional<std::vector<Decision<T>>>> got = queue_.Poll();
      if (!got) return false;
      if (!*got) return true;
      Take(std::move(**got));
    }
  }
  // Writes batch, riding out failures as outage_ says. Ok once written;
  // the error that finishes the task otherwise. cancelled: ctx ended first.
  base::Status FlushThroughOutage(const base::Context& ctx, std::vector<Decision<T>>& batch,
                                  bool& last, bool& cancelled);
  void SetUnavailable(base::Status st) {
    base::MutexLock lock(failure_mu_);
    unavailable_ = std::move(st);
  }
  void Finish() {
    finished_.store(true, std::memory_order_release);
    drained_.Close();
    committed_.Close();
  }

  eventlog::Log& log_;
  Observer& observer_;
  const std::shared_ptr<const clock::Clock> clk_;
  const size_t max_decisions_;
  const absl::Duration linger_;
  const Outage outage_;
  std::mt19937_64 rng_;  // the task's own
  // The task's own: decisions taken from the queue during an outage, in
  // order, written before anything taken_ holds.
  std::deque<Decision<T>> held_;
  // Submissions, each one or more decisions; the capacity counts them.
  const base::Chan<std::vector<Decision<T>>> queue_;
  const base::Chan<Decision<T>> committed_;
  // Decisions submitted and not yet taken by the task.
  std::atomic<int64_t> queued_{0};
  // The task's own: a submission taken from the queue whose decisions from
  // taken_pos_ on did not fit the batch before.
  std::vector<Decision<T>> taken_;
  size_t taken_pos_ = 0;
  // Closed once the task has finished with its queue; never carries a value.
  const base::Chan<int> drained_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};  // set just before drained_ closes
  std::once_flag once_;
  static constexpr size_t kSpares = 4;
  base::Mutex spare_mu_;
  std::vector<std::vector<Decision<T>>> spare_;
  mutable base::Mutex failure_mu_;
  base::Status failure_;      // guarded by failure_mu_
  base::Status unavailable_;  // guarded by failure_mu_
};

template <class T>
base::Status Batched<T>::FlushThroughOutage(const base::Context& ctx,
                                            std::vector<Decision<T>>& batch, bool& last,
                                            bool& cancelled) {
  const detail::FlushIDs ids{detail::NewBatchPrefix(rng_)};
  base::Status flushed = detail::Flush(ctx, log_, batch, &ids);
  if (flushed.ok() || outage_.limit <= absl::ZeroDuration()) return flushed;
  const absl::Time since = clk_->Now().instant();
  // Everything taken already is older than what the queue still holds.
  while (taken_pos_ < taken_.size()) held_.push_back(std::move(taken_[taken_pos_++]));
  taken_.clear();
  taken_pos_ = 0;
  for (;;) {
    SetUnavailable(flushed);
    const absl::Duration failing = clk_->Now().instant() - since;
    if (failing >= outage_.limit) {
      SetUnavailable(base::OkStatus());
      return base::Wrap(flushed.error(), absl::StrCat("commit: event log unavailable for ",
                                                      base::FormatDuration(outage_.limit)));
    }
    const base::Chan<base::Time> timer =
        clk_->After(std::min(outage_.retry, outage_.limit - failing));
    bool waiting = true;
    while (waiting) {
      base::Result<int> r = base::Select(
          ctx, base::OnRecv(timer, [&](std::optional<base::Time>) { waiting = false; }),
          base::OnRecv(last ? base::Chan<std::vector<Decision<T>>>() : queue_,
                       [&](std::optional<std::vector<Decision<T>>> d) {
                         if (!d) {
                           last = true;
                           return;
                         }
                         queued_.fetch_sub(static_cast<int64_t>(d->size()),
                                           std::memory_order_relaxed);
                         for (Decision<T>& one : *d) held_.push_back(std::move(one));
                       }));
      if (!r.ok()) {
        SetUnavailable(base::OkStatus());
        cancelled = true;
        return base::OkStatus();
      }
      if (batch.size() + held_.size() > outage_.max_held) {
        SetUnavailable(base::OkStatus());
        return base::Wrap(flushed.error(),
                          absl::StrCat("commit: more than ", outage_.max_held,
                                       " decisions held while the event log is unavailable"));
      }
    }
    flushed = detail::Flush(ctx, log_, batch, &ids);
    if (flushed.ok()) {
      SetUnavailable(base::OkStatus());
      return flushed;
    }
  }
}

template <class T>
base::Status Batched<T>::RunLoop(const base::Context& ctx) {
  bool last = false;  // the queue was found closed and drained
  // Kept across batches for its room: a batch of large decisions grown
  // anew each time would move every decision again and again.
  std::vector<Decision<T>> batch;
  batch.reserve(max_decisions_);
  for (;;) {
    batch.clear();
    if (held_.empty() && taken_pos_ == taken_.size() && !last) {
      base::Result<int> first =
          base::Select(ctx, base::OnRecv(queue_, [&](std::optional<std::vector<Decision<T>>> d) {
                         if (d) {
                           Take(std::move(*d));
                         } else {
                           last = true;
                         }
                       }));
      if (!first.ok()) {
        Finish();
        return base::OkStatus();
      }
    }
    FillFromTaken(batch);
    if (!last) last = TakeReady(batch);
    if (batch.empty()) {  // closed and drained
      Finish();
      ctx.Wait();
      return base::OkStatus();
    }
    if (!last && held_.empty() && batch.size() < max_decisions_ && linger_ > absl::ZeroDuration()) {
      base::Result<int> waited =
          base::Select(ctx, base::OnRecv(clk_->After(linger_), [](std::optional<base::Time>) {}),
                       base::OnRecv(queue_, [&](std::optional<std::vector<Decision<T>>> d) {
                         if (d) {
                           Take(std::move(*d));
                         } else {
                           last = true;
                         }
                       }));
      if (!waited.ok()) {
        Finish();
        return base::OkStatus();
      }
      FillFromTaken(batch);
      if (!last) last = TakeReady(batch);
    }
    bool cancelled = false;
    base::Status flushed = FlushThroughOutage(ctx, batch, last, cancelled);
    if (cancelled) {
      Finish();
      return base::OkStatus();
    }
    if (!flushed.ok()) {
      {
        base::MutexLock lock(failure_mu_);
        failure_ = flushed;
      }
      Finish();
      return flushed;
    }
    observer_.ObserveCommitBatch(static_cast<int>(batch.size()));
    observer_.ObserveCommitQueueDepth(static_cast<int>(queued_.load(std::memory_order_relaxed)) +
                                      static_cast<int>(taken_.size() - taken_pos_ + held_.size()));
    if (!committed_.SendMany(ctx, std::span(batch)).ok()) {
      Finish();
      return base::OkStatus();
    }
    if (last && held_.empty() && taken_pos_ == taken_.size()) {
      Finish();
      ctx.Wait();
      return base::OkStatus();
    }
  }
}

template <class T>
std::unique_ptr<Sync<T>> NewSync(eventlog::Log& log, Observer& observer) {
  return std::make_unique<Sync<T>>(log, observer);
}

template <class T>
std::unique_ptr<Batched<T>> NewBatched(eventlog::Log& log, Observer& observer,
                                       std::shared_ptr<const clock::Clock> clk,
                                       size_t max_decisions, absl::Duration linger,
                                       Outage outage = {}) {
  return std::make_unique<Batched<T>>(log, observer, std::move(clk), max_decisions, linger, outage);
}

}  // namespace orvel::commit
