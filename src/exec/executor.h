#pragma once
// Executor: the engine's way to run checks. It keeps the runner of every
// object and submits checks to a Pool; results arrive on the pool's channel.

#include <memory>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "exec/pool.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

using Runners = absl::flat_hash_map<state::ObjectID, std::shared_ptr<Runner>>;

// Submit and SetRunners are called from one thread (the engine loop); the
// runners map has no lock.
class Executor {
 public:
  // pool must outlive the executor.
  Executor(Pool& pool, Runners runners, base::log::Logger logger);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Submits the check of id with its runner. An object without a runner is
  // logged at error level ("exec: submit for object with no registered
  // runner", field "object") and dropped: no result comes for it.
  void Submit(const base::Context& ctx, const state::ObjectID& id);
  // As Submit for each id in order, handed to the pool at once.
  void SubmitAll(const base::Context& ctx, std::span<const state::ObjectID> ids);
  // Replaces every runner (on a configuration reload). Checks already
  // submitted keep the runner they were submitted with.
  void SetRunners(Runners runners) { runners_ = std::move(runners); }
  // The pool's result channel.
  base::Chan<state::CheckResult> Results() const { return pool_.Results(); }
  // Closes the pool (see Pool::Close).
  void Close() { pool_.Close(); }

 private:
  Pool& pool_;
  Runners runners_;
  base::log::Logger logger_;
  std::vector<Pool::Submission> checks_;  // kept between calls for its room
};

inline std::unique_ptr<Executor> NewExecutor(Pool& pool, Runners runners,
                                             base::log::Logger logger) {
  return std::make_unique<Executor>(pool, std::move(runners), std::move(logger));
}

}  // namespace orvel::exec
