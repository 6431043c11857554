#pragma once
// Policy: the escalation levels of an object's notifications, when they may
// be sent at all, and when each contact may be reached.
//
// Built once per configuration and read-only afterwards; periods are shared.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "absl/time/time.h"
#include "calendar/period.h"
#include "notify/contact_id.h"
#include "state/enums.h"

namespace orvel::notify {

struct EscalationLevel {
  std::vector<ContactID> contacts;  // in configured order
  // After this many notices at this level the next one escalates; below 1
  // the level never escalates.
  int threshold = 0;
  absl::Duration renotify_interval;               // least time between PROBLEM notices
  std::vector<state::NotifyKind> disabled_kinds;  // never sent at this level
  calendar::PeriodPtr period;                     // null: always
};

// What one contact is told, by the notices it takes of hosts and of
// services (business processes count as services). Acknowledgement and
// custom notices always pass.
struct ContactFilter {
  enum Notice : uint16_t {
    kDown = 1 << 0,         // a host's problem while it is reachable
    kUnreachable = 1 << 1,  // a host's problem while every parent is down
    kWarning = 1 << 2,
    kUnknown = 1 << 3,
    kCritical = 1 << 4,
    kRecovery = 1 << 5,
    kFlapping = 1 << 6,  // start and stop
    kDowntime = 1 << 7,  // start, end and cancellation
  };
  // By default a contact hears of everything but unreachable hosts, which
  // a down parent stands for.
  uint16_t host = kDown | kRecovery | kFlapping | kDowntime;
  uint16_t service = kWarning | kUnknown | kCritical | kRecovery | kFlapping | kDowntime;

  // Whether a notice of kind about an object of object_kind in status
  // (reachable or not) passes.
  bool Passes(state::Kind object_kind, state::NotifyKind kind, state::Status status,
              bool reachable) const;

  friend bool operator==(const ContactFilter&, const ContactFilter&) = default;
};

struct Policy {
  std::vector<EscalationLevel> levels;  // level 0 first
  calendar::PeriodPtr period;           // null: always
  // When a contact may be notified; a contact without an entry (or with a
  // null period) always may.
  std::map<ContactID, calendar::PeriodPtr> contact_periods;
  // What each contact takes; a contact without an entry takes what the
  // default ContactFilter passes.
  std::map<ContactID, ContactFilter> contact_filters;
  // The configuration keeps the object's notifications off, whatever its
  // switch says.
  bool disabled = false;

  // Level i, or null when i is not a level. Lives as long as this policy.
  const EscalationLevel* LevelAt(int i) const {
    return i >= 0 && static_cast<size_t>(i) < levels.size() ? &levels[static_cast<size_t>(i)]
                                                            : nullptr;
  }
};

}  // namespace orvel::notify
