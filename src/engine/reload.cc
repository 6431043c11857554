// The loop's reload: recording it, retiring what left, swapping in the new
// objects, runners and tables, re-arming what changed and recording the
// reachability the new host graph gives.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "config/generation.h"
#include "engine/loop.h"
#include "eventlog/payload.h"
#include "labels/index.h"

namespace orvel::engine {

namespace {

int64_t Len(const std::vector<state::ObjectID>& ids) { return static_cast<int64_t>(ids.size()); }

// The processes of `before` that `after` no longer has, in ObjectID order.
std::vector<state::ObjectID> DroppedProcesses(const bp::Program& before, const bp::Program& after) {
  std::vector<state::ObjectID> out;
  for (const bp::Process& p : before.Ordered()) {
    if (after.Get(p.name) == nullptr) out.push_back(state::NewProcessID(p.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::shared_ptr<const LabelIndex> NewLabelIndex(std::shared_ptr<const labels::Index> index) {
  class IndexOf final : public LabelIndex {
   public:
    explicit IndexOf(std::shared_ptr<const labels::Index> index) : index_(std::move(index)) {}
    // engine::LabelIndex
    std::vector<state::ObjectID> Select(const labels::Selector& selector) const override {
      return index_->Select(selector);
    }

   private:
    const std::shared_ptr<const labels::Index> index_;
  };
  return std::make_shared<IndexOf>(std::move(index));
}

std::shared_ptr<const Topology> NewTopology(std::shared_ptr<const graph::Graph> graph) {
  class TopologyOf final : public Topology {
   public:
    explicit TopologyOf(std::shared_ptr<const graph::Graph> graph) : graph_(std::move(graph)) {}
    // engine::Topology
    std::vector<std::string> Services(std::string_view host) const override {
      return graph_->Services(host);
    }

   private:
    const std::shared_ptr<const graph::Graph> graph_;
  };
  return std::make_shared<TopologyOf>(std::move(graph));
}

base::Status Loop::ApplyReload(const base::Context& ctx, const Reload& reload) {
  const base::Time now = clk_->Now();
  const std::string generation = config::Generation(reload.config.get());
  const config::Delta& delta = reload.delta;
  ORVEL_RETURN_IF_ERROR(AppendFacts(
      ctx, {NewFact(eventlog::NewConfigReloaded(Len(delta.added), Len(delta.removed),
                                                 Len(delta.changed), Len(delta.unchanged), now,
                                                 generation))}));
  generation_ = generation;

  // A process the new configuration drops is retired like a removed host or
  // service, after them; otherwise its row would stay in every projection.
  const std::vector<state::ObjectID> dropped = DroppedProcesses(processes_, reload.processes);
  for (const std::vector<state::ObjectID>* ids : {&delta.removed, &dropped}) {
    for (const state::ObjectID& id : *ids) {
      ORVEL_RETURN_IF_ERROR(AppendFacts(ctx, {NewFact(eventlog::NewObjectRetired(id, now))}));
    }
  }

  const std::shared_ptr<graph::Reachability> previous = reach_;
  const std::shared_ptr<const state::Objects> previous_objects = objects_;

  objects_ = reload.assembly.objects;
  RefreshSlots();
  executor_->SetRunners(reload.assembly.runners);
  check_types_ = reload.assembly.types;
  reach_ = std::make_shared<graph::Reachability>(*reload.reach);
  if (reload.config) {
    // Without policies at start the process built no requester and no
    // delivery, which only a start builds.
    if (!requester_ && policies_.empty() && !reload.config->policies.empty()) {
      slogger_.Warn("notify: notification policies added by reload take effect after a restart");
    }
    policies_ = reload.config->policies;
    macros_ = reload.config->macros;
    label_index_ = reload.config->labels ? NewLabelIndex(reload.config->labels) : nullptr;
    topology_ = reload.config->graph ? NewTopology(reload.config->graph) : nullptr;
    dependencies_ = reload.config->dependencies;
  }
  processes_ = reload.processes;

  for (const std::vector<state::ObjectID>* ids : {&delta.removed, &dropped}) {
    for (const state::ObjectID& id : *ids) Retire(id);
  }
  for (const state::ObjectID& id : delta.changed) {
    Unschedule(id);
    ClearDue(id);
    ArmObject(id, now);
  }
  for (const state::ObjectID& id : delta.added) ArmObject(id, now);
  RearmRecurringDowntimes(now);

  ORVEL_RETURN_IF_ERROR(ReevaluateProcesses(ctx, now));
  ORVEL_RETURN_IF_ERROR(ApplyReloadReachability(ctx, *previous, *previous_objects, reload, now));
  ObserveGeneration();
  return base::OkStatus();
}

void Loop::Retire(const state::ObjectID& id) {
  Unschedule(id);
  if (requester_) requester_->Forget(id);
  projected_->erase(id);
  ForgetRow(id);
  notify_states_->erase(id);
  ClearDue(id);
  timers_->Cancel(id);
  hard_status_.erase(id);
}

base::Status Loop::ApplyReloadReachability(const base::Context& ctx,
                                           const graph::Reachability& previous,
                                           const state::Objects& previous_objects,
                                           const Reload& reload, const base::Time& now) {
  const std::vector<state::ObjectID> ids = objects_->IDs();
  for (const state::ObjectID& id : ids) {
    if (!id.IsHost()) continue;
    auto row = projected_->find(id);
    const bool down = row != projected_->end() && row->second.state.type == state::StateType::kHard &&
                      state::IsProblem(row->second.state.status);
    (void)reach_->SetHostDown(id.host, down);
  }
  // Only the few objects whose answer differs are sorted, not every candidate.
  const absl::flat_hash_set<state::ObjectID> removed(reload.delta.removed.begin(),
                                                     reload.delta.removed.end());
  std::vector<std::pair<state::ObjectID, bool>> changed;
  for (const state::ObjectID& id : previous_objects.IDs()) {
    if (removed.contains(id)) continue;
    const bool reachable = reach_->IsReachable(id);
    if (previous.IsReachable(id) != reachable) changed.emplace_back(id, reachable);
  }
  // A new object was reachable as far as anyone could see (a new row is), even
  // when the old graph would call it unreachable by its host's name.
  for (const state::ObjectID& id : ids) {
    if (previous_objects.Has(id)) continue;
    if (!reach_->IsReachable(id)) changed.emplace_back(id, false);
  }
  std::sort(changed.begin(), changed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, reachable] : changed) {
    ORVEL_RETURN_IF_ERROR(
        AppendFacts(ctx, {NewFact(eventlog::NewReachabilityChanged(id, reachable, now))}));
    slogger_.Info("reachability", {{"object", id.String()}, {"reachable", reachable}});
  }
  return base::OkStatus();
}

}  // namespace orvel::engine
