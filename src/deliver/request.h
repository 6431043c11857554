#pragma once
// Request: what the engine asks to notify, one record per notify decision it
// settles. The requester (deliver/requester.h) turns it into one
// "notification_requested" event per notification id.

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "macro/macro.h"
#include "notify/decision.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::deliver {

// The answer to a request whose notification id was requested before;
// callers recognise it with base::Is, also through wrapping.
inline const base::Error kErrAlreadyRequested("deliver: notification already requested");

struct Request {
  state::ObjectID object_id;  // the notified object
  state::NotifyKind kind = state::NotifyKind::kProblem;
  notify::NotifyDecision decision;  // contacts, level, count and next due time
  base::Time problem_since;         // when the object's current state began
  base::Time at;                    // when the notification was raised
  macro::Context macro;             // the object's macro values; not recorded
  state::Status status = state::Status::kPending;
  std::string output;    // the object's last plugin output
  std::string perfdata;  // its last performance data
  // With kind, level and count, names the notification.
  base::Time anchor;
  std::string author;   // of an acknowledgement, downtime or custom notice
  std::string comment;  // its comment
};

}  // namespace orvel::deliver
