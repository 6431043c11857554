#pragma once
// Delta and Diff: which hosts and services a reload adds, removes, changes
// or keeps. Pure; safe from any thread.

#include <vector>

#include "config/config.h"
#include "state/object_id.h"

namespace orvel::config {

// Four disjoint lists of host and service identities, each sorted by
// ObjectID order (Compare). Business processes never appear.
struct Delta {
  std::vector<state::ObjectID> added;      // only in the new configuration
  std::vector<state::ObjectID> removed;    // only in the old one
  std::vector<state::ObjectID> changed;    // in both, and checked differently
  std::vector<state::ObjectID> unchanged;  // in both, and checked the same way

  friend bool operator==(const Delta&, const Delta&) = default;
};

// The difference from `old_config` to `new_config`; a null side counts as
// empty. An object in both is changed when its Check differs (a check
// period by its content: name, zone, rules and exclusions, not by which
// object it is), when its CheckSpec differs (kind or any field; a missing
// one counts as none), or when its zone differs (a missing zone counts as
// empty). Parents, labels, policies, handlers and contacts do not count; an
// address or variable counts only through the CheckSpec built from it.
Delta Diff(const Config* old_config, const Config* new_config);

}  // namespace orvel::config
