// The loop's engine timers and the life of downtimes: arming, firing,
// starting, and starting or cancelling triggered children.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "engine/downtimes.h"
#include "engine/loop_internal.h"

namespace orvel::engine {

using detail::LoopCore;

namespace {

// The pointer leads into the row and is null if the downtime is gone. Do not keep it across
// AppendFacts, which folds into the row; copy the downtime or look it up again.
const notify::Downtime* FindByID(const projection::Object& row, std::string_view id) {
  return row.suppression.FindDowntime(id);
}

// The earlier of a child's own end and its parent's; a parent that never
// ends leaves the child's.
base::Time ChildUntil(const base::Time& end, const base::Time& parent_until) {
  // With a child ending at 14:00 and a parent until 13:00 the result is 13:00. If the parent's
  // time is zero, it stays 14:00.
  if (parent_until.IsZero()) return end;
  return parent_until < end ? parent_until : end;
}

// The triggered downtimes of parent_id on the objects owns() holds, by
// object text and then in row order; copies, since acting on one folds into
// its row.
template <class Owns>
std::vector<std::pair<state::ObjectID, notify::TriggeredDowntime>> ChildrenOf(
    DowntimeIndex& index, const ProjectedMap& rows, const std::string& parent_id, Owns owns) {
  std::vector<std::pair<state::ObjectID, notify::TriggeredDowntime>> out;
  for (const state::ObjectID& id : index.Children(rows, parent_id)) {
    if (!owns(id)) continue;
    // The index names objects, not downtimes, so each list is filtered by parent again. The call
    // to at() relies on the index naming only objects that have a row.
    for (const notify::Downtime& d : rows.at(id).suppression.downtimes) {
      const auto* t = std::get_if<notify::TriggeredDowntime>(&d);
      if (t != nullptr && t->by == parent_id) out.emplace_back(id, *t);
    }
  }
  return out;
}

}  // namespace

void LoopCore::ArmNotifyTimer(const state::ObjectID& id, const base::Time& now) {
  if (!Owns(id)) return;
  auto policy = policies_.find(id);
  auto known = notify_states_->find(id);
  auto row = projected_->find(id);
  // A repeat needs all three: the policy for the interval, the notification state for what was
  // sent, and the row for the current problem. If one is missing there is nothing to arm.
  if (policy == policies_.end() || known == notify_states_->end() || row == projected_->end()) {
    return;
  }
  if (std::optional<base::Time> at = ReNotifyAt(policy->second, known->second, row->second, now)) {
    timers_->Schedule({id, sched::TimerKind::kReNotify, "", *at});
  }
}

void LoopCore::ArmDowntimeTimers(const state::ObjectID& id, const base::Time& now) {
  if (!Owns(id)) return;
  auto row = projected_->find(id);
  if (row == projected_->end()) return;
  // Whether a downtime has started is asked of replay_, the same source that FireDowntimeTimer
  // consults before starting a fixed one.
  auto started = [&](std::string_view dt) { return replay_.DowntimeStarted(id, dt); };
  for (sched::Timer& t : DowntimeTimers(row->second, started, now)) timers_->Schedule(std::move(t));
}

void LoopCore::ArmRecurringTimers(const state::ObjectID& id, const base::Time& now) {
  if (!Owns(id)) return;
  for (sched::Timer& t : RecurringTimers(*objects_, id, now)) timers_->Schedule(std::move(t));
}

void LoopCore::RearmRecurringDowntimes(const base::Time& now) {
  // Walks all configured objects; those this loop does not own are skipped inside
  // ArmRecurringTimers.
  for (const state::ObjectID& id : objects_->IDs()) ArmRecurringTimers(id, now);
}

base::Status LoopCore::FireTimer(const base::Context& ctx, const base::Time& now,
                                 const sched::Timer& timer) {
  // Ownership is tested again on firing, because it may have moved since the timer was armed.
  if (!Owns(timer.id)) return base::OkStatus();
  switch (timer.kind) {
    case sched::TimerKind::kDowntimeStart:
    case sched::TimerKind::kDowntimeEnd:
      return FireDowntimeTimer(ctx, now, timer);
    case sched::TimerKind::kRecurringDowntimeStart:
    case sched::TimerKind::kRecurringDowntimeEnd:
      return FireRecurringDowntimeTimer(ctx, now, timer);
    default:
      break;
  }
  // Re-notify and period-reopen timers arrive here. They are not withdrawn when a problem ends, so
  // the row decides: without a hard problem the timer simply lapses.
  auto row = projected_->find(timer.id);
  if (row == projected_->end() || !InHardProblem(row->second)) return base::OkStatus();
  const projection::Object& r = row->second;
  // No new check ran, so the notice is built from the status and output last kept in the row.
  // Evaluation happens as of now, which lets the policy see that the interval has passed.
  return NotifyEval(ctx,
                    NotifyInput{timer.id, state::NotifyKind::kProblem, r.state, now, r.state.status,
                                r.output, r.perfdata, r.state.last_change, "", ""});
}

// Handles the start or end of a single downtime, named by the timer's key. The row is consulted
// afresh, so a timer left over from a cancelled downtime does nothing.
base::Status LoopCore::FireDowntimeTimer(const base::Context& ctx, const base::Time& now,
                                         const sched::Timer& timer) {
  const state::ObjectID& id = timer.id;
  auto row = projected_->find(id);
  if (row == projected_->end()) return base::OkStatus();
  const notify::Downtime* found = FindByID(row->second, timer.key);
  if (found == nullptr) return base::OkStatus();  // cancelled
  // Copied because the facts appended further down fold into the row, which would leave the
  // pointer unreliable.
  const notify::Downtime d = *found;
  // The end notice goes out before the fact is appended, while the row still holds the downtime
  // and the reference into it is good.
  if (timer.kind == sched::TimerKind::kDowntimeEnd) {
    ORVEL_RETURN_IF_ERROR(NotifyEval(
        ctx, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeEnd, d, row->second, now)));
    // An ended downtime leaves the object's downtimes, as the system's own
    // cancellation (no author), rather than waiting for the next one.
    return AppendFacts(
        ctx, {spare_.NewFact(eventlog::NewDowntimeCancelled(id, notify::Meta(d).id, "", now))});
  }
  if (const auto* f = std::get_if<notify::FixedDowntime>(&d)) {
    // A start timer may fire for a downtime that has already begun; this keeps it from being
    // recorded and announced twice.
    if (replay_.DowntimeStarted(id, f->meta.id)) return base::OkStatus();
    return StartDowntime(ctx, id, d, now, f->end);
  }
  if (const auto* t = std::get_if<notify::TriggeredDowntime>(&d)) {
    // A triggered downtime follows its parent. If the parent is active now, the child starts late
    // but still ends no later than the parent; otherwise StartTriggeredChildren starts it together
    // with the parent.
    if (!t->Pending()) return base::OkStatus();
    std::optional<notify::Interval> parent = ActiveParent(t->by, now);
    if (!parent) return base::OkStatus();  // keeps waiting for its parent's start
    return StartDowntime(ctx, id, d, now, ChildUntil(t->end, parent->until));
  }
  const auto& x = std::get<notify::FlexibleDowntime>(d);
  // Without a problem the flexible downtime stays pending, and Settle starts it through
  // TriggerFlexibleDowntimes when a problem comes within its window.
  if (!x.Pending() || !state::IsProblem(row->second.state.status)) return base::OkStatus();
  return StartDowntime(ctx, id, d, now, now + x.duration);
}

// Recurring downtimes are derived from the configuration, so their start and end append no facts
// here. The timers only send the notices and keep the cycle going.
base::Status LoopCore::FireRecurringDowntimeTimer(const base::Context& ctx, const base::Time& now,
                                                  const sched::Timer& timer) {
  const state::ObjectID& id = timer.id;
  const state::RecurringDowntime* recurring = nullptr;
  // The timer carries just the name, and the definition is looked up on firing, so changes made by
  // a reload take effect.
  for (const state::RecurringDowntime& r : objects_->RecurringDowntimes(id)) {
    if (r.name == timer.key) {
      recurring = &r;
      break;
    }
  }
  if (recurring == nullptr) return base::OkStatus();  // a reload removed it
  auto row = projected_->find(id);
  // Stands in for a missing row so that the notice can be built without adding a row to the
  // projection.
  const projection::Object empty = projection::NewObject(id);
  const projection::Object& r = row == projected_->end() ? empty : row->second;
  // The lookup steps back one nanosecond because now is the very end of the occurrence. For an end
  // at 06:00 it asks about the last instant before 06:00, which still belongs to the occurrence
  // being closed.
  if (timer.kind == sched::TimerKind::kRecurringDowntimeEnd) {
    // The occurrence that has just ended.
    std::optional<notify::FixedDowntime> occ =
        notify::NewRecurringOccurrence(id, now - absl::Nanoseconds(1), *recurring);
    if (occ) {
      ORVEL_RETURN_IF_ERROR(NotifyEval(
          ctx, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeEnd, *occ, r, now)));
    }
    // Arms the object's recurring timers again once an occurrence is over; without this the
    // following one would go unannounced.
    ArmRecurringTimers(id, now);
    return base::OkStatus();
  }
  std::optional<notify::FixedDowntime> occ = notify::NewRecurringOccurrence(id, now, *recurring);
  if (!occ) return base::OkStatus();
  ORVEL_RETURN_IF_ERROR(
      NotifyEval(ctx, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeStart, *occ, r, now)));
  // A zero end means that the occurrence has no end, so no end timer is set.
  if (!occ->end.IsZero()) {
    timers_->Schedule({id, sched::TimerKind::kRecurringDowntimeEnd, recurring->name, occ->end});
  }
  return base::OkStatus();
}

// The one path by which fixed, flexible and triggered downtimes start. The fact comes first, so
// that the notice and the children see the downtime as started.
base::Status LoopCore::StartDowntime(const base::Context& ctx, const state::ObjectID& id,
                                     const notify::Downtime& d, const base::Time& now,
                                     const base::Time& until) {
  const notify::DowntimeID dt = notify::Meta(d).id;
  ORVEL_RETURN_IF_ERROR(
      AppendFacts(ctx, {spare_.NewFact(eventlog::NewDowntimeStarted(id, dt, now, until))}));
  timers_->Schedule({id, sched::TimerKind::kDowntimeEnd, dt, until});
  const projection::Object& row = Row(id);
  // Looked up after the fold, so the notice describes the downtime as started. The caller's copy
  // is used if the row no longer lists it.
  const notify::Downtime* folded = FindByID(row, dt);
  ORVEL_RETURN_IF_ERROR(
      NotifyEval(ctx, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeStart,
                                             folded ? *folded : d, row, now)));
  return StartTriggeredChildren(ctx, dt, until, now);
}

// Gives the interval in which the parent is in effect, or nullopt if it is unknown or not active
// now. A fixed parent runs for its planned window, the other two kinds for the interval recorded
// at their start.
std::optional<notify::Interval> LoopCore::ActiveParent(std::string_view parent_id,
                                                       const base::Time& now) {
  std::optional<state::ObjectID> owner = FindDowntimeOwner(parent_id);
  if (!owner) return std::nullopt;
  const notify::Downtime* d = FindByID(projected_->at(*owner), parent_id);
  if (d == nullptr || !notify::IsActive(*d, now)) return std::nullopt;
  if (const auto* f = std::get_if<notify::FixedDowntime>(d)) return f->Window();
  if (const auto* x = std::get_if<notify::FlexibleDowntime>(d)) return x->active;
  return std::get<notify::TriggeredDowntime>(*d).active;
}

std::optional<state::ObjectID> LoopCore::FindDowntimeOwner(std::string_view downtime_id) {
  return downtime_index_.Owner(*projected_, downtime_id);
}

// Settle calls this for every problem result, not just the first. The pending test keeps a running
// downtime from being started again.
base::Status LoopCore::TriggerFlexibleDowntimes(const base::Context& ctx, const state::ObjectID& id,
                                                const base::Time& at) {
  auto row = projected_->find(id);
  if (row == projected_->end()) return base::OkStatus();
  // Starting folds into the row, so walk a copy of its list.
  const std::vector<notify::Downtime> downtimes = row->second.suppression.downtimes;
  for (const notify::Downtime& d : downtimes) {
    const auto* x = std::get_if<notify::FlexibleDowntime>(&d);
    if (x == nullptr || !x->Pending() || !x->Window().Contains(at)) continue;
    // The duration counts from the problem, not from the window. With a window from 10:00 to 12:00
    // and a duration of two hours, a problem at 11:30 gives a downtime until 13:30.
    ORVEL_RETURN_IF_ERROR(StartDowntime(ctx, id, d, at, at + x->duration));
  }
  return base::OkStatus();
}

base::Status LoopCore::StartTriggeredChildren(const base::Context& ctx, std::string_view parent_id,
                                              const base::Time& parent_until,
                                              const base::Time& now) {
  auto owns = [this](const state::ObjectID& id) { return Owns(id); };
  for (const auto& [id, t] :
       ChildrenOf(downtime_index_, *projected_, std::string(parent_id), owns)) {
    // Started meanwhile by a deeper branch of this chain, or never waiting.
    const notify::Downtime* current = FindByID(projected_->at(id), t.meta.id);
    const auto* waiting = current ? std::get_if<notify::TriggeredDowntime>(current) : nullptr;
    if (waiting == nullptr || !waiting->Pending()) continue;
    // StartDowntime calls back into this method, so the chain starts depth first and each level
    // passes on its limit. With a parent until 13:00, a child ending at 14:00 and a grandchild
    // ending at 15:00 both stop at 13:00.
    ORVEL_RETURN_IF_ERROR(StartDowntime(ctx, id, t, now, ChildUntil(t.end, parent_until)));
  }
  return base::OkStatus();
}

base::Status LoopCore::CancelTriggeredChildren(const base::Context& ctx,
                                               std::string_view parent_id) {
  // The parent is marked from the start, so a chain of triggers that leads back to it ends there.
  // The clock is read once, giving all cancellations the same time.
  absl::flat_hash_set<std::string> visited = {std::string(parent_id)};
  return CancelTriggeredChildren(ctx, parent_id, clk_->Now(), visited);
}

base::Status LoopCore::CancelTriggeredChildren(const base::Context& ctx, std::string_view parent_id,
                                               const base::Time& now,
                                               absl::flat_hash_set<std::string>& visited) {
  auto owns = [this](const state::ObjectID& id) { return Owns(id); };
  for (const auto& [id, t] :
       ChildrenOf(downtime_index_, *projected_, std::string(parent_id), owns)) {
    // Each downtime is cancelled at most once per call, even if the chain reaches it again.
    if (!visited.insert(t.meta.id).second) continue;
    // Tested before the fact is appended. Only a downtime that was in effect gets a cancellation
    // notice; one still waiting was not announced and is cancelled without one.
    const bool running = t.IsActive(now);
    ORVEL_RETURN_IF_ERROR(
        AppendFacts(ctx, {spare_.NewFact(eventlog::NewDowntimeCancelled(id, t.meta.id, "", now))}));
    if (running) {
      ORVEL_RETURN_IF_ERROR(NotifyEval(
          ctx, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeCancelled, t, Row(id), now)));
    }
    // Its own children go with it, depth first.
    ORVEL_RETURN_IF_ERROR(CancelTriggeredChildren(ctx, t.meta.id, now, visited));
  }
  return base::OkStatus();
}

}  // namespace orvel::engine
