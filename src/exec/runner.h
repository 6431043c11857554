#pragma once
// Runner: one prepared check. Every kind of check implements it, and the
// pool runs it.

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
};

}  // namespace orvel::exec
