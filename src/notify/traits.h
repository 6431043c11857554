#pragma once
// KindTraits: how each notice kind is treated by the notification decision,
// by the engine and by the paging and alerting delivery adapters.

#include <cstdint>

#include "state/enums.h"

namespace orvel::notify {

// How the decision treats a kind.
enum class DecisionClass : uint8_t { kMeta = 0, kStatusChange = 1, kProblem = 2, kRecovery = 3 };

// The kind's place in an incident's life for paging and alerting services.
enum class Lifecycle : uint8_t { kNone = 0, kOpen = 1, kAcknowledge = 2, kResolve = 3 };

struct Traits {
  DecisionClass decision_class = DecisionClass::kMeta;
  Lifecycle lifecycle = Lifecycle::kNone;
  bool ignores_downtime = false;  // sent even while the object is in downtime

  // PROBLEM and STATUS_CHANGE: the notices that acknowledgements,
  // unreachability and problem-only dependencies hold back.
  bool ProblemClass() const {
    return decision_class == DecisionClass::kProblem ||
           decision_class == DecisionClass::kStatusChange;
  }

  friend bool operator==(const Traits&, const Traits&) = default;
};

// The traits of `kind`; a value outside the enumeration is meta, none, and
// does not ignore downtime.
Traits KindTraits(state::NotifyKind kind);

}  // namespace orvel::notify
