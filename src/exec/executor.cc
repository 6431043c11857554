#include "exec/executor.h"

#include <string>
#include <utility>
#include <vector>

namespace orvel::exec {

Executor::Executor(Pool& pool, Runners runners, base::log::Logger logger)
    : pool_(pool), runners_(std::move(runners)), logger_(std::move(logger)) {}

void Executor::Submit(const base::Context& ctx, const state::ObjectID& id) {
  SubmitAll(ctx, std::span(&id, 1));
}

void Executor::SubmitAll(const base::Context& ctx, std::span<const state::ObjectID> ids) {
  std::vector<Pool::Submission>& checks = checks_;
  checks.clear();
  // Every look-up's memory is asked for first, so that their cache misses
  // overlap instead of coming one after another.
  for (const state::ObjectID& id : ids) runners_.prefetch(id);
  for (const state::ObjectID& id : ids) {
    auto it = runners_.find(id);
    if (it == runners_.end()) {
      logger_.Error("exec: submit for object with no registered runner", {{"object", id.String()}});
      continue;
    }
    checks.push_back({id, it->second});
  }
  pool_.SubmitAll(ctx, checks);
}

}  // namespace orvel::exec
