/*
 * Decides whether a dependency fails at a given instant by trying its causes in a fixed order and
 * returning at the first that applies. A small adapter hands the rule evaluator either current or
 * hard statuses through one interface, so the rule code needs no notion of soft states. The
 * adapter holds only a reference to the source and lives no longer than one call.
 */
#include "bp/dependency.h"

#include <algorithm>

namespace orvel::bp {
namespace {

// The statuses a dependency judges by: current ones when soft, else hard.
class Reader final : public StatusSource {
 public:
  Reader(DependencySource& source, bool soft) : source_(source), soft_(soft) {}

  // bp::StatusSource
  std::optional<state::Status> HardStatus(const state::ObjectID& id) override {
    return soft_ ? source_.CurrentStatus(id) : source_.HardStatus(id);
  }

 private:
  DependencySource& source_;
  bool soft_;
};

}  // namespace

bool EvaluateDependency(DependencySource& source, const base::Time& at,
                        const Dependency& dependency) {
  if (!calendar::Contains(dependency.period, at)) return false;
  Reader reader(source, dependency.soft);
  const auto fails_on = [&](state::Status s) {
    return std::find(dependency.fails_on.begin(), dependency.fails_on.end(), s) !=
           dependency.fails_on.end();
  };

  const Ref* ref = dependency.rule.AsRef();
  // A bare reference skips Evaluate, which would turn PENDING into UNKNOWN and so fail a
  // dependency that lists only UNKNOWN.
  const state::Status status = ref != nullptr
                                   ? reader.HardStatus(ref->id).value_or(state::Status::kPending)
                                   : Evaluate(dependency.rule, reader).status;
  if (fails_on(status)) return true;

  const std::vector<state::ObjectID> refs = Refs(dependency.rule);
  if (fails_on(state::Status::kPending)) {
    // The rule's status can hide a gap: an "or" over an OK and a missing object is OK.
    for (const state::ObjectID& id : refs) {
      if (reader.HardStatus(id).value_or(state::Status::kPending) == state::Status::kPending) {
        return true;
      }
    }
  }
  if (dependency.fails_on_unreachable) {
    for (const state::ObjectID& id : refs) {
      if (!source.Reachable(id)) return true;
    }
  }
  if (dependency.inherits) {
    for (const state::ObjectID& id : refs) {
      if (source.DependencyFails(id)) return true;
    }
  }
  return false;
}

}  // namespace orvel::bp
