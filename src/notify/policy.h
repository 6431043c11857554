#pragma once
// Policy: the escalation levels of an object's notifications, when they may
// be sent at all, and when each contact may be reached.
//
// Built once per configuration and read-only afterwards; periods are shared.

#include <cstddef>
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

struct Policy {
  std::vector<EscalationLevel> levels;  // level 0 first
  calendar::PeriodPtr period;           // null: always
  // When a contact may be notified; a contact without an entry (or with a
  // null period) always may.
  std::map<ContactID, calendar::PeriodPtr> contact_periods;

  // Level i, or null when i is not a level. Lives as long as this policy.
  const EscalationLevel* LevelAt(int i) const {
    return i >= 0 && static_cast<size_t>(i) < levels.size() ? &levels[static_cast<size_t>(i)]
                                                            : nullptr;
  }
};

}  // namespace orvel::notify
