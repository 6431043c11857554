#pragma once
// Worker: the worker process's side of remote check execution. It consumes
// the work subjects of its zones in the group "workers", builds a runner for
// each request through the RunnerFactory, runs it under the pool's per-host
// and global limits, publishes the result to the request's reply subject and
// then acknowledges the request (so a worker that dies in between leaves it
// to run again).
//
// Each zone holds at most max_in_flight requests at once (taken from the
// queue and not yet answered); it takes no more from the queue than it can
// start, on as many handler threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "codec/codec.h"
#include "exec/pool.h"
#include "exec/runner.h"
#include "queue/queue.h"
#include "work/wire.h"

namespace orvel::work {

// Builds the runner of one request (the engine subsystem implements it). It
// is called once per delivered request, from many threads at once; the
// runner must end its run at the request's time-out. An error's text
// becomes the output of an UNKNOWN result ("runner: <text>").
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  virtual base::Result<std::shared_ptr<exec::Runner>> NewRunner(const Request& request) = 0;
};

// How each request ended: "ok", "runner_error", "gate_timeout",
// "reply_error", "wire_version" or "poison". Cheap, never failing, safe for
// concurrent calls.
class WorkerObserver {
 public:
  virtual ~WorkerObserver() = default;
  virtual void ObserveHandled(std::string_view zone, std::string_view outcome) = 0;
};

struct WorkerOptions {
  // Requests one zone handles at once.
  int max_in_flight = 256;
};

class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Handles the zones' requests until ctx ends, then waits for every
  // request in hand (a request still waiting for a slot when ctx ends is
  // neither answered nor acknowledged, so the queue delivers it again) and
  // returns the first error of a zone's stream that is not ctx's own. A
  // zone that cannot be subscribed stops the others and gives
  //   work: worker: subscribe zone "eu": <cause>
  // With no zones it returns at once.
  base::Status RunLoop(const base::Context& ctx);

 private:
  friend std::unique_ptr<Worker> NewWorker(std::shared_ptr<queue::Queue>,
                                           std::shared_ptr<const codec::Codec<Request>>,
                                           std::shared_ptr<const codec::Codec<Result>>,
                                           std::shared_ptr<exec::Pool>,
                                           std::shared_ptr<RunnerFactory>, std::vector<std::string>,
                                           std::shared_ptr<const clock::Clock>, base::log::Logger,
                                           std::shared_ptr<WorkerObserver>, WorkerOptions);
  Worker() = default;

  base::Status ConsumeZone(const base::Context& ctx, const std::string& zone,
                           queue::Subscription& stream);
  void Handle(const base::Context& ctx, const std::string& zone, const queue::Message& msg);
  bool Reply(const base::Context& ctx, const Request& req, state::CheckResult result,
             const queue::Message& msg);
  void Ack(const queue::Message& msg);
  void Nak(const queue::Message& msg);
  state::CheckResult Unknown(const Request& req, std::string output) const;

  std::shared_ptr<queue::Queue> q_;
  std::shared_ptr<const codec::Codec<Request>> req_codec_;
  std::shared_ptr<const codec::Codec<Result>> res_codec_;
  std::shared_ptr<exec::Pool> pool_;
  std::shared_ptr<RunnerFactory> factory_;
  std::vector<std::string> zones_;
  std::shared_ptr<const clock::Clock> clk_;
  base::log::Logger logger_;
  std::shared_ptr<WorkerObserver> obs_;
  WorkerOptions options_;
};

// obs may be null.
std::unique_ptr<Worker> NewWorker(std::shared_ptr<queue::Queue> q,
                                  std::shared_ptr<const codec::Codec<Request>> req_codec,
                                  std::shared_ptr<const codec::Codec<Result>> res_codec,
                                  std::shared_ptr<exec::Pool> pool,
                                  std::shared_ptr<RunnerFactory> factory,
                                  std::vector<std::string> zones,
                                  std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                                  std::shared_ptr<WorkerObserver> obs, WorkerOptions options = {});

}  // namespace orvel::work
