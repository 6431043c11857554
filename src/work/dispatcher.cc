/*
 * Turns a blocking Dispatch call into a message exchange over the queue. Dispatch registers a
 * waiter in pending_ under a new id, publishes the request and sleeps on the waiter's channel;
 * RunLoop, on its own thread, decodes each result and has Route look up the id and wake that
 * waiter. The two sides share pending_ and the waiters' entries under mu_, while ready_ and
 * failed_ hold dispatches back until the subscription's outcome is known. RunLoop must therefore
 * be running for a dispatch to get beyond that first wait, unless its context is cancelled.
 */
#include "work/dispatcher.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvel::work {
namespace {

// Takes the place of a null observer, so the dispatcher can call obs_ without checking it.
class NoObserver final : public Observer {
 public:
  void Dispatched(std::string_view) override {}
  void LateResult() override {}
  void Redispatched(std::string_view) override {}
  void Rejected(std::string_view) override {}
  void TimedOut(std::string_view) override {}
};

// Binds one prepared request to a dispatcher. Dispatch takes the request by value, so each Run
// works on its own copy and req_ never changes, even when runs overlap.
class DispatchRunner final : public exec::Runner {
 public:
  DispatchRunner(std::shared_ptr<Dispatcher> d, Request req)
      : d_(std::move(d)), req_(std::move(req)) {}
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID&) override {
    return d_->Dispatch(ctx, req_);
  }

 private:
  const std::shared_ptr<Dispatcher> d_;
  const Request req_;
};

}  // namespace

// The start time is read through clk_, not clk, which has been moved from by then. This relies on
// clk_ being declared before start_nanos_, and on the clock not being null.
Dispatcher::Dispatcher(std::shared_ptr<queue::Queue> q,
                       std::shared_ptr<const codec::Codec<Request>> req,
                       std::shared_ptr<const codec::Codec<Result>> res, std::string engine_id,
                       absl::Duration grace, std::shared_ptr<const clock::Clock> clk,
                       std::shared_ptr<Observer> obs, base::log::Logger logger)
    : q_(std::move(q)),
      req_codec_(std::move(req)),
      res_codec_(std::move(res)),
      engine_id_(std::move(engine_id)),
      grace_(grace),
      clk_(std::move(clk)),
      obs_(obs ? std::move(obs) : std::make_shared<NoObserver>()),
      logger_(std::move(logger)),
      start_nanos_(clk_->Now().UnixNanos()) {}

// Builds ids such as "e1-1772366400000000000-1": engine, start time in nanoseconds, then a count
// from 1. The start time keeps ids of a restarted engine apart from earlier ones. Relaxed order is
// enough, since only the uniqueness of the number matters.
std::string Dispatcher::NextID() {
  const uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return absl::StrFormat("%s-%d-%d", engine_id_, start_nanos_, n);
}

base::Status Dispatcher::RunLoop(const base::Context& ctx) {
  base::Result<std::unique_ptr<queue::Subscription>> sub =
      q_->Subscribe(ctx, ResultsSubject(engine_id_), "");
  if (!sub.ok()) {
    // Dispatch reads this without a lock, and only after it has seen failed_ closed, so the
    // assignment must stay ahead of the Close.
    subscribe_err_ = base::Wrap(sub.error(), "work: dispatcher: subscribe results");
    failed_.Close();
    return subscribe_err_;
  }
  // Raised only once the subscription exists; otherwise a fast worker could answer before anyone
  // listens. Closing, unlike sending one value, releases all dispatches, including those that
  // start later.
  ready_.Close();
  queue::Subscription& stream = **sub;
  while (stream.Next(ctx)) {
    base::Result<Result> result = res_codec_->Decode(stream.Data().data);
    if (!result.ok()) {
      logger_.Error("work: dispatcher: decode result", {{"error", result.error()}});
      // A broken message costs only itself. Its request id cannot be read, so the dispatch it was
      // meant for simply keeps waiting.
      continue;
    }
    Route(std::move(result).value());
  }
  // The stream is closed in either case, but its own error takes precedence over one from closing
  // it.
  base::Status err = stream.Err();
  base::Status closed = stream.Close();
  return err.ok() ? closed : err;
}

// Decides under mu_ what the result is, then calls the observer, the logger or the waiter's
// channel with the lock released, so none of them holds up other dispatches.
void Dispatcher::Route(Result result) {
  std::shared_ptr<Waiter> w;
  std::optional<std::string> rejected_zone;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(result.request_id);
    if (it != pending_.end()) {
      // A worker answering for another object than it was asked about
      // must not settle that object's check; the wait goes on.
      if (result.result.object_id != it->second->object_id) {
        // Copied while the lock is held, because the entry may be erased by its dispatch as soon
        // as the lock is gone.
        rejected_zone = it->second->zone;
      } else {
        w = it->second;
        // One result per dispatch: the answer to its other publication, if
        // it ever comes, finds nobody waiting.
        ForgetLocked(*w);
      }
    }
  }
  if (rejected_zone) {
    obs_->Rejected(*rejected_zone);
    logger_.Warn("work: dispatcher: result names another object than its request",
                 {{"request_id", result.request_id}, {"object", result.result.object_id.String()}});
    return;
  }
  // The id is unknown here: its dispatch was already answered, gave up or was cancelled.
  if (w == nullptr) {
    obs_->LateResult();
    return;
  }
  // Each waiter is taken out once, so its one slot is free.
  w->ch.TrySend(std::move(result));
}

// Erases through the stored iterators, which stay valid in a std::map while other entries come and
// go. Resetting the count makes a second call do nothing, so Forget may follow a Route that
// already took the waiter out.
void Dispatcher::ForgetLocked(Waiter& w) {
  for (size_t i = 0; i < w.pending_entries; ++i) pending_.erase(w.entries[i]);
  w.pending_entries = 0;
}

void Dispatcher::Forget(const std::shared_ptr<Waiter>& w) {
  base::MutexLock lock(mu_);
  ForgetLocked(*w);
}

// Registers the waiter before publishing, since the answer may arrive before the queue's Publish
// returns. On error the entry stays behind, and the caller has to call Forget. A waiter has room
// for two entries, which matches the two attempts in Dispatch.
base::Status Dispatcher::Publish(const base::Context& ctx, const Request& request,
                                 const std::shared_ptr<Waiter>& w) {
  {
    base::MutexLock lock(mu_);
    w->entries[w->pending_entries++] = pending_.insert_or_assign(request.id, w).first;
  }
  base::Result<std::string> bytes = req_codec_->Encode(request);
  if (!bytes.ok()) return bytes.error();
  return q_->Publish(ctx, WorkSubject(request.zone), *bytes);
}

// Latency starts at zero; the time-out paths in Dispatch overwrite it with the time they waited.
state::CheckResult Dispatcher::Synthesized(const Request& req, std::string output) const {
  return state::NewCheckResult(req.object_id, state::Status::kUnknown, std::move(output), "",
                               clk_->Now(), absl::ZeroDuration());
}

// Runs in three stages: wait for the subscription, publish, then wait up to twice for an answer.
// The request is a private copy, whose id is replaced before each publication.
state::CheckResult Dispatcher::Dispatch(const base::Context& ctx, Request request) {
  request.id = NextID();

  enum class Start { kReady, kFailed };
  std::optional<Start> start;
  base::Result<int> picked =
      base::Select(ctx, base::OnRecv(ready_, [&](std::optional<int>) { start = Start::kReady; }),
                   base::OnRecv(failed_, [&](std::optional<int>) { start = Start::kFailed; }));
  // An error means the context ended first and neither callback ran, so start is empty and must
  // not be read before this check.
  if (!picked.ok()) return Synthesized(request, "remote check cancelled");
  if (*start == Start::kFailed) {
    return Synthesized(request, "remote check not dispatched: " + subscribe_err_.ToString());
  }

  auto w = std::make_shared<Waiter>();
  w->object_id = request.object_id;
  w->zone = request.zone;
  if (base::Status published = Publish(ctx, request, w); !published.ok()) {
    // Publish has already registered the waiter; without this its entry would stay in pending_ for
    // good.
    Forget(w);
    obs_->Rejected(request.zone);
    return Synthesized(request, "remote check not dispatched: " + published.ToString());
  }
  obs_->Dispatched(request.zone);

  // With a 10 s time-out and 5 s grace each attempt waits 15 s, so a lost check is reported after
  // about 30 s.
  const absl::Duration wait = request.timeout + grace_;
  // A worker that dies (or hangs) holding the request leaves it unanswered:
  // the queue hands it on only after its own, much longer, redelivery wait
  // if at all. So the second chance is a new publication that a live worker
  // takes at once.
  for (int attempt = 1;; ++attempt) {
    // Made anew for each attempt, so the second publication gets a full wait too.
    const base::Chan<base::Time> timer = clk_->After(wait);
    std::optional<Result> got;
    base::Result<int> done =
        base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}),
                     base::OnRecv(w->ch, [&](std::optional<Result> r) { got = std::move(r); }));
    if (!done.ok()) {
      Forget(w);
      return Synthesized(request, "remote check cancelled");
    }
    // A result that came with the timer still counts.
    if (!got) got = w->ch.TryRecv();
    if (got) {
      // The first answer routed here took every id then pending; one
      // published after that would stay behind.
      if (attempt > 1) Forget(w);
      // Route has already matched the object, so the worker's result can be passed on as it is.
      return std::move(got->result);
    }

    const std::string timeout_text = base::FormatDuration(request.timeout);
    if (attempt == 2) {
      Forget(w);
      obs_->TimedOut(request.zone);
      state::CheckResult r =
          Synthesized(request, "remote check lost: worker did not answer twice (timed out after " +
                                   timeout_text + ")");
      // Both waits ran out in full: 30 s in the example above, while the text names only the
      // request's own 10 s.
      r.latency = 2 * wait;
      r.timed_out = true;
      return r;
    }
    // Keeps the old id for the log line while the request takes on the new one.
    const std::string first_id = std::exchange(request.id, NextID());
    // The first id stays pending: a worker that was only slow may still
    // answer it while the second publication is out.
    if (base::Status published = Publish(ctx, request, w); !published.ok()) {
      // Drops the first id as well, so an answer to it from now on counts as late.
      Forget(w);
      obs_->Rejected(request.zone);
      obs_->TimedOut(request.zone);
      state::CheckResult r = Synthesized(
          request, "remote check lost: worker did not answer (timed out after " + timeout_text +
                       "), dispatching again failed: " + published.ToString());
      // Only one wait has passed when the second publication fails.
      r.latency = wait;
      r.timed_out = true;
      return r;
    }
    // Dispatched is not reported again, so that count stays one per dispatch, however often it was
    // published.
    obs_->Redispatched(request.zone);
    logger_.Warn("work: dispatcher: no result in time, dispatched again",
                 {{"object", request.object_id.String()},
                  {"zone", request.zone},
                  {"request_id", first_id},
                  {"redispatch_id", request.id},
                  {"timeout", timeout_text}});
  }
}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<queue::Queue> q,
                                          std::shared_ptr<const codec::Codec<Request>> req_codec,
                                          std::shared_ptr<const codec::Codec<Result>> res_codec,
                                          std::string engine_id, absl::Duration grace,
                                          std::shared_ptr<const clock::Clock> clk,
                                          std::shared_ptr<Observer> obs, base::log::Logger logger) {
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  return std::shared_ptr<Dispatcher>(
      new Dispatcher(std::move(q), std::move(req_codec), std::move(res_codec), std::move(engine_id),
                     grace, std::move(clk), std::move(obs), std::move(logger)));
}

// The runner shares ownership, so the dispatcher lives at least as long as its runners.
std::shared_ptr<exec::Runner> NewRunner(std::shared_ptr<Dispatcher> d, Request request) {
  return std::make_shared<DispatchRunner>(std::move(d), std::move(request));
}

}  // namespace orvel::work
