// The loop's engine timers, downtimes, operator commands and passive
// results. Until they are built, timers arm and fire nothing, downtimes
// never start, and commands and passive results taken from the inputs are
// dropped.

#include "engine/loop.h"

namespace orvel::engine {

void Loop::ArmNotifyTimer(const state::ObjectID&, const base::Time&) {}

void Loop::ArmDowntimeTimers(const state::ObjectID&, const base::Time&) {}

void Loop::ArmRecurringTimers(const state::ObjectID&, const base::Time&) {}

base::Status Loop::FireTimer(const base::Context&, const base::Time&, const sched::Timer&) {
  return base::OkStatus();
}

base::Status Loop::TriggerFlexibleDowntimes(const base::Context&, const state::ObjectID&,
                                            const base::Time&) {
  return base::OkStatus();
}

base::Status Loop::StartTriggeredChildren(const base::Context&, std::string_view,
                                          const base::Time&, const base::Time&) {
  return base::OkStatus();
}

base::Status Loop::CancelTriggeredChildren(const base::Context&, std::string_view) {
  return base::OkStatus();
}

base::Status Loop::ApplyCommand(const base::Context&, const command::Command&, bool) {
  return base::OkStatus();
}

base::Status Loop::ApplyPassive(const base::Context&, const state::CheckResult&, bool) {
  return base::OkStatus();
}

}  // namespace orvel::engine
