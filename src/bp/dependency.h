#pragma once
// Dependencies: a rule over other objects that, while it fails, holds back
// the notifications of the hosts and services depending on it.
//
// A Dependency is an immutable value built once per configuration;
// EvaluateDependency reads everything it needs through DependencySource.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::bp {

// What a failing dependency holds back. Any value other than the two below
// holds back nothing.
enum class Suppress : uint8_t {
  kAll = 0,       // every notice kind
  kProblems = 1,  // PROBLEM and STATUS_CHANGE only
};

struct Dependency {
  std::string name;
  Rule rule;
  std::vector<state::Status> fails_on;
  bool fails_on_unreachable = false;
  Suppress suppress = Suppress::kAll;
  bool soft = false;           // judge by current instead of hard statuses
  bool inherits = false;       // also fail when a referenced object's own dependencies fail
  calendar::PeriodPtr period;  // null: always in force
};

// Where a dependency's evaluation reads the state of the objects it refers
// to. Methods are called from one evaluation at a time.
class DependencySource : public StatusSource {
 public:
  // The current (soft or hard) status, or none when none is known.
  virtual std::optional<state::Status> CurrentStatus(const state::ObjectID& id) = 0;
  // Whether any dependency of `id` fails at the same instant. Must
  // terminate on cyclic dependency graphs (answer false for an object
  // already visited in this evaluation).
  virtual bool DependencyFails(const state::ObjectID& id) = 0;
  // Whether the object is reachable; true for an object the source does not know.
  virtual bool Reachable(const state::ObjectID& id) = 0;
};

// An option of NewDependency, applied in the order given.
struct DependencyOption {
  std::function<void(Dependency&)> apply;
};

inline DependencyOption WithUnreachable() {
  return {[](Dependency& d) { d.fails_on_unreachable = true; }};
}
inline DependencyOption WithSuppress(Suppress value) {
  return {[value](Dependency& d) { d.suppress = value; }};
}
inline DependencyOption WithSoftStates() {
  return {[](Dependency& d) { d.soft = true; }};
}
inline DependencyOption WithInherits() {
  return {[](Dependency& d) { d.inherits = true; }};
}
inline DependencyOption WithDependencyPeriod(calendar::PeriodPtr period) {
  return {[period = std::move(period)](Dependency& d) { d.period = period; }};
}

// A dependency with its own copy of `fails_on`, hard states, suppressing
// every kind, always in force; then the options in order.
template <class... Options>
requires(std::same_as<std::remove_cvref_t<Options>, DependencyOption>&&...) Dependency
    NewDependency(std::string name, Rule rule, std::vector<state::Status> fails_on,
                  const Options&... options) {
  Dependency d{.name = std::move(name), .rule = std::move(rule), .fails_on = std::move(fails_on)};
  (options.apply(d), ...);
  return d;
}

// Whether `dependency` fails at `at`. Outside its period it never fails.
// Otherwise it fails when the rule's status is in fails_on (a single
// reference reads its object's status as it stands, a missing one as
// PENDING; any other rule is evaluated, where missing and PENDING objects
// are UNKNOWN); or, with PENDING in fails_on, when a referenced object is
// missing or PENDING; or, with fails_on_unreachable, when one is
// unreachable; or, with inherits, when one's own dependencies fail. These
// are asked in that order, and no further once one fails. `suppress` plays
// no part here.
bool EvaluateDependency(DependencySource& source, const base::Time& at,
                        const Dependency& dependency);

}  // namespace orvel::bp
