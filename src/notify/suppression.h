#pragma once
// Suppression: the facts that silence one object's notifications (its
// acknowledgement, its downtimes, its own notification switch).
//
// A plain value: every operation returns a new Suppression and leaves the
// one it was called on unchanged. The zero value (not acknowledged, no
// downtimes, notifications on) is the state of a new object.

#include <string_view>
#include <vector>

#include "base/time.h"
#include "notify/downtime.h"
#include "state/transition.h"

namespace orvel::notify {

struct Suppression {
  bool acked = false;               // the current problem is acknowledged
  bool ack_sticky = false;          // the acknowledgement survives changes between problem statuses
  std::vector<Downtime> downtimes;  // oldest first
  bool disabled = false;            // notifications are off for this object

  Suppression SetAck(bool sticky) const;
  Suppression ClearAck() const;
  Suppression SetNotifications(bool enabled) const;

  // The downtimes not expired at now, in their order, then d unless d is
  // expired at now. The only operation that drops expired downtimes.
  Suppression ScheduleDowntime(Downtime d, const base::Time& now) const;
  // Every flexible or triggered downtime with this id gets `active`; fixed
  // downtimes and other ids are kept as they are.
  Suppression StartDowntime(std::string_view id, const Interval& active) const;
  // Without every downtime of this id (none is an error).
  Suppression CancelDowntime(std::string_view id) const;

  // The oldest downtime with this id, or null. The pointer lives as long as
  // this value.
  const Downtime* FindDowntime(std::string_view id) const;
  // How many downtimes are active at now.
  int ActiveDowntimes(const base::Time& now) const;
  // Whether any downtime is active at now.
  bool InDowntime(const base::Time& now) const;

  // The acknowledgement after a recorded state change: a soft state keeps
  // it; a hard OK or PENDING clears it; a hard change to another problem
  // status clears it unless it is sticky (the first problem after PENDING
  // is no such change).
  Suppression ObserveStateChange(const state::State& prev, const state::State& next) const;

  friend bool operator==(const Suppression&, const Suppression&) = default;
};

}  // namespace orvel::notify
