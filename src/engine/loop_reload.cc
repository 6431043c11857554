// The loop's reload: recording it, retiring what left, swapping in the new
// objects, runners and tables, giving returning objects back what they left,
// re-arming what changed and recording the reachability the new host graph
// gives.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/time.h"
#include "config/generation.h"
#include "engine/loop_internal.h"
#include "eventlog/payload.h"
#include "labels/index.h"
#include "notify/downtime.h"
#include "projection/object.h"

namespace orvel::engine {

using detail::LoopCore;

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

// The facts that give id back what its retired row kept, at now: the
// acknowledgement, the comments with their own times, then each downtime
// whose window has not ended, followed by its start when it had started.
std::vector<eventlog::Payload> RestoringFacts(const state::ObjectID& id, const RetiredRow& kept,
                                              const base::Time& now) {
  std::vector<eventlog::Payload> out;
  const projection::Object& row = kept.row;
  if (row.suppression.acked) {
    out.emplace_back(eventlog::NewAcknowledgementSet(id, row.ack_author, row.ack_comment,
                                                     row.suppression.ack_sticky, now));
  }
  for (const projection::Comment& c : row.comments) {
    out.emplace_back(eventlog::NewCommentAdded(id, c.id, c.author, c.text, c.at));
  }
  auto started = [&](const notify::DowntimeID& dt) {
    return std::find(kept.started.begin(), kept.started.end(), dt) != kept.started.end();
  };
  for (const notify::Downtime& d : row.suppression.downtimes) {
    if (notify::Expired(d, now)) continue;
    const notify::DowntimeMeta& m = notify::Meta(d);
    if (const auto* f = std::get_if<notify::FixedDowntime>(&d)) {
      out.emplace_back(
          eventlog::NewDowntimeScheduled(id, m.id, m.author, m.comment, f->start, f->end, now));
      // Started again, it would notify its start a second time.
      if (started(m.id) && f->IsActive(now)) {
        out.emplace_back(eventlog::NewDowntimeStarted(id, m.id, f->start, f->end));
      }
    } else if (const auto* x = std::get_if<notify::FlexibleDowntime>(&d)) {
      out.emplace_back(eventlog::NewFlexibleDowntimeScheduled(id, m.id, m.author, m.comment,
                                                              x->start, x->end, x->duration, now));
      if (!x->Pending()) {
        out.emplace_back(eventlog::NewDowntimeStarted(id, m.id, x->active.from, x->active.until));
      }
    } else {
      const auto& t = std::get<notify::TriggeredDowntime>(d);
      out.emplace_back(eventlog::NewTriggeredDowntimeScheduled(id, m.id, t.by, m.author, m.comment,
                                                               t.start, t.end, now));
      if (!t.Pending()) {
        out.emplace_back(eventlog::NewDowntimeStarted(id, m.id, t.active.from, t.active.until));
      }
    }
  }
  return out;
}

}  // namespace

base::Status LoopCore::ApplyReload(const base::Context& ctx, const Reload& reload) {
  const base::Time now = clk_->Now();
  const std::string generation = config::Generation(reload.config.get());
  const config::Delta& delta = reload.delta;
  ORVEL_RETURN_IF_ERROR(AppendFacts(
      ctx, {spare_.NewFact(eventlog::NewConfigReloaded(Len(delta.added), Len(delta.removed),
                                                       Len(delta.changed), Len(delta.unchanged),
                                                       now, generation))}));
  generation_ = generation;

  // A process the new configuration drops is retired like a removed host or
  // service, after them; otherwise its row would stay in every projection.
  const std::vector<state::ObjectID> dropped = DroppedProcesses(processes_, reload.processes);
  for (const std::vector<state::ObjectID>* ids : {&delta.removed, &dropped}) {
    for (const state::ObjectID& id : *ids) {
      ORVEL_RETURN_IF_ERROR(
          AppendFacts(ctx, {spare_.NewFact(eventlog::NewObjectRetired(id, now))}));
    }
  }

  // Processes come back outside the delta, which knows hosts and services only.
  const std::vector<state::ObjectID> returned = DroppedProcesses(reload.processes, processes_);

  const std::shared_ptr<graph::Reachability> previous = reach_;
  const std::shared_ptr<const state::Objects> previous_objects = objects_;

  objects_ = reload.assembly.objects;
  slots_.Refresh(*objects_);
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
    host_check_horizon_ = reload.config->host_check_horizon;
  }
  processes_ = reload.processes;

  for (const std::vector<state::ObjectID>* ids : {&delta.removed, &dropped}) {
    for (const state::ObjectID& id : *ids) Retire(id);
  }
  // Before any arming: arming a passive object starts its row outside the
  // log, and the restoring facts must be the ones that start it.
  for (const std::vector<state::ObjectID>* ids : {&delta.added, &returned}) {
    for (const state::ObjectID& id : *ids) ORVEL_RETURN_IF_ERROR(RestoreRetired(ctx, id, now));
  }
  for (const state::ObjectID& id : delta.changed) {
    Unschedule(id);
    slots_.ClearDue(id);
    ArmObject(id, now);
  }
  for (const state::ObjectID& id : delta.added) ArmObject(id, now);
  RearmRecurringDowntimes(now);

  ORVEL_RETURN_IF_ERROR(ReevaluateProcesses(ctx, now));
  ORVEL_RETURN_IF_ERROR(ApplyReloadReachability(ctx, *previous, *previous_objects, reload, now));
  ObserveGeneration();
  slogger_.Info("engine: configuration reloaded", {{"added", Len(delta.added)},
                                                   {"changed", Len(delta.changed)},
                                                   {"removed", Len(delta.removed)},
                                                   {"unchanged", Len(delta.unchanged)},
                                                   {"generation", generation}});
  return base::OkStatus();
}

void LoopCore::Retire(const state::ObjectID& id) {
  Unschedule(id);
  if (requester_) requester_->Forget(id);
  projected_->erase(id);
  slots_.ForgetRow(id);
  notify_states_->erase(id);
  slots_.ClearDue(id);
  timers_->Cancel(id);
  hard_status_.erase(id);
}

base::Status LoopCore::RestoreRetired(const base::Context& ctx, const state::ObjectID& id,
                                      const base::Time& now) {
  auto it = replay_.Retired().find(id);
  if (it == replay_.Retired().end() || !(now < it->second.at + kRetiredKept)) {
    return base::OkStatus();
  }
  if (!Owns(id)) return base::OkStatus();
  // A copy: the first restoring fact starts the row, which drops the entry.
  const RetiredRow kept = it->second;
  std::vector<eventlog::Payload> payloads = RestoringFacts(id, kept, now);
  if (payloads.empty()) return base::OkStatus();
  const size_t downtimes = kept.row.suppression.downtimes.size();
  std::vector<commit::Fact> facts = spare_.TakeList();
  for (eventlog::Payload& p : payloads) facts.push_back(spare_.NewFact(std::move(p)));
  // One submission, so that the log holds all of it or none.
  ORVEL_RETURN_IF_ERROR(AppendFacts(ctx, std::move(facts)));
  ArmDowntimeTimers(id, now);
  slogger_.Info("engine: restored what a retired object left",
                {{"object", id.String()},
                 {"retired_at", kept.at},
                 {"acknowledged", kept.row.suppression.acked},
                 {"comments", kept.row.comments.size()},
                 {"downtimes", downtimes}});
  return base::OkStatus();
}

base::Status LoopCore::RestoreReturned(const base::Context& ctx, const base::Time& now) {
  std::vector<state::ObjectID> ids;
  for (const auto& [id, kept] : replay_.Retired()) {
    if (objects_->Has(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (const state::ObjectID& id : ids) ORVEL_RETURN_IF_ERROR(RestoreRetired(ctx, id, now));
  return base::OkStatus();
}

base::Status LoopCore::ApplyReloadReachability(const base::Context& ctx,
                                               const graph::Reachability& previous,
                                               const state::Objects& previous_objects,
                                               const Reload& reload, const base::Time& now) {
  const std::vector<state::ObjectID> ids = objects_->IDs();
  for (const state::ObjectID& id : ids) {
    if (!id.IsHost()) continue;
    auto row = projected_->find(id);
    const bool down = row != projected_->end() && graph::HostDown(row->second.state);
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
        AppendFacts(ctx, {spare_.NewFact(eventlog::NewReachabilityChanged(id, reachable, now))}));
    slogger_.Info("reachability", {{"object", id.String()}, {"reachable", reachable}});
  }
  return base::OkStatus();
}

}  // namespace orvel::engine
