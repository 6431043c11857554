#pragma once
// The arithmetic of the loop's engine timers: when an object's re_notify
// timer is due, which start and end timers its downtimes need, and the next
// start or end of each of its recurring downtimes. Pure functions of their
// arguments; the loop schedules what they give.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "engine/notify_input.h"
#include "notify/decision.h"
#include "notify/downtime.h"
#include "notify/policy.h"
#include "projection/object.h"
#include "sched/sched.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::engine {

// When the re_notify timer of an object notified before is due: its last
// notice plus the re-notification interval of its level, but not before
// now. None unless the row is in a HARD problem and not flapping, the
// notice state has been sent, and the policy has the state's level with a
// finite interval.
std::optional<base::Time> ReNotifyAt(const notify::Policy& policy, const notify::State& state,
                                     const projection::Object& row, const base::Time& now);

// Whether a notification timer that fires now re-evaluates the problem:
// the row is HARD in a problem status and not flapping.
bool InHardProblem(const projection::Object& row);

// The start and end timers of the row's downtimes, keyed by downtime id. A
// fixed downtime that `started` reports as started and that runs at now
// gets only its end timer, so that arming it again never starts it twice.
// Downtimes whose end has passed get none.
std::vector<sched::Timer> DowntimeTimers(const projection::Object& row,
                                         const std::function<bool(std::string_view)>& started,
                                         const base::Time& now);

// The next start of each recurring downtime of id, or its end when the
// occurrence runs at now; nothing for one whose period never opens, and no
// end for an occurrence that never closes.
std::vector<sched::Timer> RecurringTimers(const state::Objects& objects, const state::ObjectID& id,
                                          const base::Time& now);

// The input of a DOWNTIME_START, DOWNTIME_END or DOWNTIME_CANCELLED
// evaluation: the row's state and last result, at now, anchored at the
// start of the downtime's window, with the downtime's author and comment.
NotifyInput NewDowntimeNotifyInput(const state::ObjectID& id, state::NotifyKind kind,
                                   const notify::Downtime& d, const projection::Object& row,
                                   const base::Time& now);

}  // namespace orvel::engine
