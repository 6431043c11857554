#pragma once
// NotifyInput: what one notification evaluation of the loop is given, made
// by the loop and by the downtime timers alike.

#include <string>

#include "base/time.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::engine {

// What one notification evaluation is given.
struct NotifyInput {
  state::ObjectID id;
  state::NotifyKind kind = state::NotifyKind::kProblem;
  state::State state;  // only its last change is used, as the problem's start
  base::Time at;       // the instant of evaluation
  state::Status status = state::Status::kPending;
  std::string output;
  std::string perfdata;
  base::Time anchor;  // names the notification with object, kind, level and count
  std::string author;
  std::string comment;
};

}  // namespace orvel::engine
