#pragma once
// Dispatcher: the engine's side of remote check execution. Dispatch
// publishes a check request on the work subject of its zone and waits for
// the worker's result on the engine's own results subject, which RunLoop
// reads and routes to the waiting dispatch. A request that gets no result
// within its time-out plus the grace (its worker died, hangs or lost it) is
// published once more, for another worker to take. A dispatch never fails:
// every failure, the second time-out and cancellation become an UNKNOWN
// result for the request's object.
//
//   auto d = work::NewDispatcher(q, req_codec, res_codec, "e1", absl::Seconds(5), clk, obs, log);
//   supervisor: d->RunLoop(ctx)                       // service "work-dispatcher"
//   executor:   work::NewRunner(d, request)->Run(ctx, id)
//
// Dispatch and NewRunner's runners may be called from many threads at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "codec/codec.h"
#include "exec/runner.h"
#include "queue/queue.h"
#include "state/check_result.h"
#include "work/wire.h"

namespace orvel::work {

// What the dispatcher counts; cheap, never failing, safe for concurrent calls.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Dispatched(std::string_view zone) = 0;
  // A result for a request nobody waits for (any more).
  virtual void LateResult() = 0;
  // A request published once more after its first wait went unanswered.
  virtual void Redispatched(std::string_view zone) = 0;
  // A request that could not be encoded or published, or a result naming
  // another object than its request.
  virtual void Rejected(std::string_view zone) = 0;
  // A dispatch that ended without a result: its second wait ran out too.
  virtual void TimedOut(std::string_view zone) = 0;
};

class Dispatcher {
 public:
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Subscribes to ResultsSubject(engine id) and routes every result to its
  // waiting dispatch until the subscription ends (with the stream's error,
  // or the error of closing it). A failed subscription is returned as
  //   work: dispatcher: subscribe results: <cause>
  // and makes every dispatch return at once. Call once.
  base::Status RunLoop(const base::Context& ctx);

  // Sends the request (its id replaced by a new one; the rest as the caller
  // filled it: object, type, params, timeout, zone, and reply_to =
  // ResultsSubject of this dispatcher's engine id) and waits for its result.
  // Waits first until RunLoop has subscribed. A result is accepted only
  // when it names the request's object; any other is counted as rejected
  // and the wait goes on. When no result came within the request's time-out
  // plus the grace, the request is published again under another new id and
  // waited for as long once more; a result for either id settles the
  // dispatch and the other, should it come, is a late result. The
  // synthesized results:
  //   remote check not dispatched: <error>
  //   remote check lost: worker did not answer twice (timed out after 10s)
  //     (latency 2 x (timeout + grace), timed out)
  //   remote check lost: worker did not answer (timed out after 10s), dispatching
  //   again failed: <error>
  //     (the second publication failed; latency timeout + grace, timed out)
  //   remote check cancelled
  state::CheckResult Dispatch(const base::Context& ctx, Request request);

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<queue::Queue>,
                                                   std::shared_ptr<const codec::Codec<Request>>,
                                                   std::shared_ptr<const codec::Codec<Result>>,
                                                   std::string, absl::Duration,
                                                   std::shared_ptr<const clock::Clock>,
                                                   std::shared_ptr<Observer>, base::log::Logger);

  struct Waiter;
  using Pending = std::map<std::string, std::shared_ptr<Waiter>>;

  // One dispatch, waiting under every id it was published with.
  struct Waiter {
    base::Chan<Result> ch{1};
    state::ObjectID object_id;
    std::string zone;
    // Its entries in pending_ (a first and a second publication), guarded
    // by the dispatcher's mu_.
    std::array<Pending::iterator, 2> entries;
    size_t pending_entries = 0;
  };

  Dispatcher(std::shared_ptr<queue::Queue> q, std::shared_ptr<const codec::Codec<Request>> req,
             std::shared_ptr<const codec::Codec<Result>> res, std::string engine_id,
             absl::Duration grace, std::shared_ptr<const clock::Clock> clk,
             std::shared_ptr<Observer> obs, base::log::Logger logger);

  std::string NextID();
  void Route(Result result);
  // Publishes request under its id, which routes to w from then on; an
  // error when it could not be encoded or published.
  base::Status Publish(const base::Context& ctx, const Request& request,
                       const std::shared_ptr<Waiter>& w);
  void Forget(const std::shared_ptr<Waiter>& w);
  void ForgetLocked(Waiter& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  state::CheckResult Synthesized(const Request& req, std::string output) const;

  const std::shared_ptr<queue::Queue> q_;
  const std::shared_ptr<const codec::Codec<Request>> req_codec_;
  const std::shared_ptr<const codec::Codec<Result>> res_codec_;
  const std::string engine_id_;
  const absl::Duration grace_;
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<Observer> obs_;
  const base::log::Logger logger_;
  const int64_t start_nanos_;
  std::atomic<uint64_t> counter_{0};

  // Closed when raised; subscribe_err_ is written before failed_ closes.
  const base::Chan<int> ready_;
  const base::Chan<int> failed_;
  base::Status subscribe_err_;

  base::Mutex mu_;
  Pending pending_ ABSL_GUARDED_BY(mu_);
};

// grace is added to every request's time-out (the engine's process gives 5
// s); obs may be null.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<queue::Queue> q,
                                          std::shared_ptr<const codec::Codec<Request>> req_codec,
                                          std::shared_ptr<const codec::Codec<Result>> res_codec,
                                          std::string engine_id, absl::Duration grace,
                                          std::shared_ptr<const clock::Clock> clk,
                                          std::shared_ptr<Observer> obs, base::log::Logger logger);

// An exec::Runner that dispatches the prepared request on every Run (its id
// argument is not used: the request's own object is sent).
std::shared_ptr<exec::Runner> NewRunner(std::shared_ptr<Dispatcher> d, Request request);

}  // namespace orvel::work
