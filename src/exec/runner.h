#pragma once
// Runner: one prepared check. Every kind of check implements it, and the
// pool runs it; one that can conclude without waiting also Begins.

#include <memory>
#include <optional>

#include "base/context.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs the check of id under ctx and returns its complete result, which
  // carries id. Never fails: a failure, a time-out or the end of ctx becomes
  // a result with a status and a one-line explanation. May be called from
  // several threads at once.
  virtual state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) = 0;

  // Whether Begin may conclude a check; false (the default) for runners
  // whose checks always wait for something.
  virtual bool Begins() const { return false; }

  // Begins the check of id with no wait, on whichever thread the pool
  // grants it: the check's result when it concluded so, as Run's. Otherwise
  // nullopt, with rest set to a runner whose Run completes this same check
  // (when Begin started it) or left null (Run is to run it whole). Never
  // blocks; may be called from several threads at once.
  virtual std::optional<state::CheckResult> Begin(const base::Context& /*ctx*/,
                                                  const state::ObjectID& /*id*/,
                                                  std::shared_ptr<Runner>& /*rest*/) {
    return std::nullopt;
  }
};

}  // namespace orvel::exec
