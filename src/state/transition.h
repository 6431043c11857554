#pragma once
// The check state machine: Transition folds one result into an object's
// State and yields the ordered effects (notices to ask for, when to check
// next); TriggerHandler says whether a state change runs an event handler.
// Both are pure functions and never allocate.
//
//   auto [next, effects] = state::Transition(prev, check, result);
//   for (const state::Effect& e : effects) ...  // carry out in this order

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <variant>

#include "absl/time/time.h"
#include "base/time.h"
#include "state/check.h"
#include "state/check_result.h"
#include "state/enums.h"

namespace orvel::state {

// The check state of one object. The zero State (PENDING, SOFT, attempt 0,
// zero time, flap value 0, not flapping) is that of an object never checked.
struct State {
  Status status = Status::kPending;
  StateType type = StateType::kSoft;
  int attempt = 0;         // 0 in OK states, the attempt number in problem states
  base::Time last_change;  // when status last changed
  double flap_value = 0;   // smoothed rate of status changes, in [0, 1] with sane settings
  bool flapping = false;

  friend bool operator==(const State&, const State&) = default;
};

// Ask for a notification of this kind.
struct NotifyEffect {
  NotifyKind kind;
  friend bool operator==(const NotifyEffect&, const NotifyEffect&) = default;
};
// Run the object's next check this long after now.
struct ScheduleEffect {
  absl::Duration after;
  friend bool operator==(const ScheduleEffect&, const ScheduleEffect&) = default;
};
using Effect = std::variant<NotifyEffect, ScheduleEffect>;

// The ordered effects of one transition: at most a flap notice, one other
// notice and the schedule, held in place.
class Effects {
 public:
  static constexpr size_t kCapacity = 3;

  Effects() = default;
  Effects(std::initializer_list<Effect> effects) {
    for (const Effect& e : effects) push_back(e);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Effect& operator[](size_t i) const { return items_[i]; }
  const Effect* begin() const { return items_.data(); }
  const Effect* end() const { return items_.data() + size_; }

  // Precondition: size() < kCapacity.
  void push_back(const Effect& e) { items_[size_++] = e; }

  friend bool operator==(const Effects& a, const Effects& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<Effect, kCapacity> items_{};
  size_t size_ = 0;
};

struct TransitionOutcome {
  State state;
  Effects effects;
};

// How a problem result counts towards a hard state.
enum class Attempts {
  kCount,  // soft until the check's attempts are used up
  // Hard at once (a service whose host is not UP): attempt 1 from an OK
  // state, the check's maximum from a soft problem.
  kHardAtOnce,
};

// The next state and effects after `result`, given the previous state and
// the object's check. A PENDING result reads as UNKNOWN. Flap detection is
// off for this transition when check.flap.enabled is false (the flap value
// then drops to 0 and flapping ends without a notice).
//
// Effects, in order: a FLAPPING_START or FLAPPING_STOP notice when flapping
// starts or stops; then the transition's own notice (RECOVERY after a hard
// problem, PROBLEM when attempts are used up or a hard problem goes on,
// STATUS_CHANGE between hard problem statuses), left out while flapping and,
// in the transition where flapping stops, kept only when it is RECOVERY or
// flap.notify_on_stop is set; last the schedule (the check interval in OK
// and hard states, the retry interval in soft ones).
TransitionOutcome Transition(const State& prev, const Check& check, const CheckResult& result,
                             Attempts attempts = Attempts::kCount);

// Why an event handler runs for the change from `from` to `to`, or none:
// SOFT for a soft problem; HARD for a hard problem reached from a soft state
// or another status; RECOVERY for OK after any problem. A hard problem that
// keeps its status, and a change to or from PENDING with no problem on
// either side, run nothing.
std::optional<HandlerTrigger> TriggerHandler(const State& from, const State& to);

}  // namespace orvel::state
