// The loop's business processes: which processes a hard change reaches,
// which are evaluated at start, and deciding their results like checks.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "bp/rule.h"
#include "engine/loop_internal.h"

namespace orvel::engine {

using detail::LoopCore;

// Walks breadth-first from the direct dependents of id to the processes that refer to those. With
// shop referring to db and top to shop, a change of db collects shop, then top. The order found
// here does not matter, since EvaluateProcesses follows the program's order.
base::Status LoopCore::ApplyProcesses(const base::Context& ctx, const state::ObjectID& id,
                                      const base::Time& at) {
  std::span<const std::string> direct = processes_.DependentsOf(id);
  std::deque<std::string> queue(direct.begin(), direct.end());
  absl::flat_hash_set<std::string> names;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // A process reached by two paths is expanded once, which also ends the walk should references
    // form a circle.
    if (names.contains(name)) continue;
    for (const std::string& next : processes_.DependentsOf(state::NewProcessID(name))) {
      queue.push_back(next);
    }
    names.insert(std::move(name));
  }
  if (names.empty()) return base::OkStatus();
  return EvaluateProcesses(ctx, names, at);
}

// Takes processes without any hard status behind them too, unlike SeedProcesses.
base::Status LoopCore::ReevaluateProcesses(const base::Context& ctx, const base::Time& at) {
  absl::flat_hash_set<std::string> names;
  for (const bp::Process& p : processes_.Ordered()) names.insert(p.name);
  return EvaluateProcesses(ctx, names, at);
}

base::Status LoopCore::SeedProcesses(const base::Context& ctx, const base::Time& now) {
  absl::flat_hash_set<std::string> names;
  for (const bp::Process& p : processes_.Ordered()) {
    for (const state::ObjectID& ref : bp::Refs(p.rule)) {
      // A process counts as reached through one taken earlier in this same pass, so the pass
      // relies on Ordered() listing a process before those that refer to it.
      if (hard_status_.contains(ref) || (ref.IsProcess() && names.contains(ref.host))) {
        names.insert(p.name);
        break;
      }
    }
  }
  if (names.empty()) return base::OkStatus();
  return EvaluateProcesses(ctx, names, now);
}

base::Status LoopCore::EvaluateProcesses(const base::Context& ctx,
                                         const absl::flat_hash_set<std::string>& names,
                                         const base::Time& at) {
  HardStatusSource source(hard_status_);
  for (const bp::Process& p : processes_.Ordered()) {
    if (!names.contains(p.name)) continue;
    state::ObjectID id = state::NewProcessID(p.name);
    // Asks the ownership directly, without the epoch fence of Owns. A skipped process keeps its
    // entry in hard_status_, or none, and that is what processes referring to it read.
    if (!ownership_->Owns(id)) continue;
    const bp::Node root = bp::Evaluate(p.rule, source);
    // An error ends the pass here: this process's status is not stored and the later ones are not
    // evaluated.
    ORVEL_RETURN_IF_ERROR(Decide(
        ctx, eventlog::Origin::kActive,
        state::NewCheckResult(id, root.status, bp::Summarize(root), "", at, absl::ZeroDuration())));
    // A process later in the order that refers to this one reads it now.
    hard_status_[std::move(id)] = root.status;
  }
  return base::OkStatus();
}

}  // namespace orvel::engine
