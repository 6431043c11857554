// The loop's check scheduling: arming, due checks, rescheduling, freshness,
// the generation hold and membership rebalancing.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/time.h"
#include "engine/loop_internal.h"

namespace orvel::engine {

using detail::LoopCore;

projection::Object& LoopCore::RowAt(uint32_t slot, const state::ObjectID& id) {
  Slot& s = slots_[slot];
  if (s.row == nullptr) s.row = &Row(id);
  return *s.row;
}

projection::Object* LoopCore::FindRowAt(uint32_t slot, const state::ObjectID& id) {
  Slot& s = slots_[slot];
  if (s.row == nullptr) {
    if (auto it = projected_->find(id); it != projected_->end()) s.row = &it->second;
  }
  return s.row;
}

void LoopCore::Unschedule(const state::ObjectID& id) { sched_->Cancel(id, slots_.Find(id)); }

void LoopCore::Seed() {
  for (const auto& [id, row] : *projected_) {
    if (row.state.type == state::StateType::kHard) hard_status_[id] = row.state.status;
  }
  const base::Time now = clk_->Now();
  const std::vector<state::ObjectID> ids = objects_->IDs();
  // Every object gets a row and a slot with its first check; growing the
  // maps one object at a time would move every row again and again.
  projected_->reserve(ids.size());
  slots_.Reserve(ids.size());
  for (const state::ObjectID& id : ids) {
    ArmObject(id, now);
    ArmNotifyTimer(id, now);
    ArmDowntimeTimers(id, now);
    ArmRecurringTimers(id, now);
  }
}

void LoopCore::ArmObject(const state::ObjectID& id, const base::Time& now, Arming arming) {
  if (IsConfiguredProcess(id)) return;
  const uint32_t slot = SlotOf(id);
  if (!OwnsAt(id, slot)) return;
  static const state::Check kZero{};
  const state::Check& check = slots_[slot].check == nullptr ? kZero : *slots_[slot].check;
  base::Time due;
  if (const std::optional<state::Freshness>& f = slots_[slot].freshness) {
    if (!f->Stales()) return;  // nothing to watch
    projection::Object& row = RowAt(slot, id);
    // After a restart without a retained result, freshness counts from here.
    if (row.last_seen.IsZero()) row.last_seen = now;
    due = f->StaleAt(row.last_seen);
  } else {
    const absl::Duration interval = check.check_interval;
    absl::Duration offset = sched::Jitter(id.String(), interval);
    // A held check re-armed at offset 0 would be due again at once and spin
    // the loop; one interval later keeps it on its grid.
    if (arming == Arming::kHeld && offset == absl::ZeroDuration()) offset = interval;
    due = now + offset;
    if (arming == Arming::kFirst) {
      // At a start, an object checked before keeps its next check time (its
      // last result plus its interval); an overdue one runs at its offset,
      // so that overdue checks spread over the first interval.
      if (const projection::Object* row = FindRowAt(slot, id);
          row != nullptr && !row->last_seen.IsZero()) {
        const bool soft = row->state.type == state::StateType::kSoft;
        const base::Time next =
            row->last_seen + (soft ? check.retry_interval : check.check_interval);
        if (next.instant() > now.instant() && next.instant() <= (now + interval).instant()) {
          due = next;
        }
      }
    }
  }
  std::optional<base::Time> at = PeriodOpen(id, check, due);
  if (!at) return;
  sched_->Schedule({id, *at, slot});
  slots_[slot].due = *at;
}

std::optional<base::Time> LoopCore::PeriodOpen(const state::ObjectID& id, const state::Check& check,
                                               const base::Time& t) {
  const auto& period = check.check_period;
  if (period == nullptr) return t;
  base::Time open = period->NextOpen(t);
  if (!open.IsZero()) return open;
  slogger_.Warn("engine: check period never opens",
                {{"object", id.String()}, {"period", period->name()}});
  return std::nullopt;
}

bool LoopCore::Held() const {
  const std::string& log_generation = replay_.ConfigGeneration();
  return !log_generation.empty() && log_generation != generation_;
}

base::Status LoopCore::SubmitDue(const base::Context& ctx) {
  const base::Time now = clk_->Now();
  last_due_pass_ = now.instant();
  metrics_->ObserveQueueDepth(static_cast<int>(sched_->Len()));
  // Everything due is taken before anything is handled, so what handling
  // arms (a held check at offset 0, a timer at now) waits for the next turn.
  std::vector<sched::Entry>& due = due_entries_;
  due.clear();
  while (std::optional<sched::Entry> e = sched_->PopDue(now)) due.push_back(std::move(*e));
  std::vector<sched::Timer> timers;
  while (std::optional<sched::Timer> t = timers_->PopDue(now)) timers.push_back(std::move(*t));

  const projection::Program& program = replay_.Program();
  // The checks to run go to the executor together, after the pass.
  submitting_.clear();
  // The loop schedules every object under its slot.
  for (sched::Entry& e : due) {
    if (e.slot == kNoSlot) e.slot = SlotOf(e.id);
    __builtin_prefetch(slots_[e.slot].row);
  }
  for (sched::Entry& e : due) {
    metrics_->ObserveSchedulerDrift(now - e.at);
    const uint32_t slot = e.slot;
    if (std::optional<state::Freshness> f = slots_[slot].freshness) {
      if (f->run_check && slots_[slot].forced && !Held()) {
        // A forced check of a passive object runs its stale check.
        slots_[slot].forced = false;
        slots_[slot].running_since = now;
        submitting_.push_back(std::move(e.id));
        continue;
      }
      if (base::Status st = PopFreshness(ctx, e.id, *f, now); !st.ok()) {
        if (!submitting_.empty()) executor_->SubmitAll(ctx, submitting_);
        return st;
      }
      continue;
    }
    bool disabled = program.ChecksDisabled(e.id.kind);
    if (const projection::Object* row = FindRowAt(slot, e.id)) {
      disabled = disabled || row->toggles.checks_disabled;
    }
    Slot& s = slots_[slot];
    if (Held() || (disabled && !s.forced)) {
      ArmObject(e.id, now, Arming::kHeld);
      continue;
    }
    s.forced = false;
    s.running_since = now;
    submitting_.push_back(std::move(e.id));
  }
  if (!submitting_.empty()) executor_->SubmitAll(ctx, submitting_);
  for (const sched::Timer& t : timers) ORVEL_RETURN_IF_ERROR(FireTimer(ctx, now, t));
  return base::OkStatus();
}

void LoopCore::Reschedule(const state::ObjectID& id, uint32_t slot, eventlog::Origin origin,
                          absl::Duration after, const base::Time& executed_at) {
  if (slot == kNoSlot) slot = SlotOf(id);
  Slot& s = slots_[slot];
  if (!OwnsAt(id, slot)) {
    s.due.reset();  // nothing is queued for it any more
    return;
  }
  const std::optional<state::Freshness>& f = s.freshness;
  if (f && !f->Stales()) return;  // nothing to watch
  const base::Time next = [&] {
    if (f && origin == eventlog::Origin::kPassive) return executed_at + f->threshold;
    const base::Time now = clk_->Now();
    // Each stale verdict (or stale check) is one attempt, one threshold
    // after the last.
    if (f) return now + f->threshold;
    static const base::Time kNoTime;  // made once: a zero time looks its zone up
    const base::Time& d = s.due ? *s.due : kNoTime;
    if (d.instant() > now.instant()) {
      // Run ahead of its due time on request: keep the earlier of the two.
      const base::Time soon = now + after;
      return soon.instant() < d.instant() ? soon : d;
    }
    return sched::NextAt(d, after, now);
  }();
  static const state::Check kZero{};
  std::optional<base::Time> at = PeriodOpen(id, s.check == nullptr ? kZero : *s.check, next);
  if (!at) return;
  sched_->Schedule({id, *at, slot});
  s.due = *at;
}

base::Status LoopCore::PopFreshness(const base::Context& ctx, const state::ObjectID& id,
                                    const state::Freshness& freshness, const base::Time& now) {
  base::Time last_seen;
  if (auto row = projected_->find(id); row != projected_->end()) last_seen = row->second.last_seen;
  const base::Time stale_at = freshness.StaleAt(last_seen);
  const uint32_t slot = SlotOf(id);
  if (now.instant() < stale_at.instant()) {
    sched_->Schedule({id, stale_at, slot});
    slots_[slot].due = stale_at;
    return base::OkStatus();
  }
  if (freshness.run_check && !Held()) {
    // Its result, decided as stale, stands for the verdict.
    slots_[slot].running_since = now;
    executor_->Submit(ctx, id);
    return base::OkStatus();
  }
  state::CheckResult stale =
      state::NewCheckResult(id, freshness.stale_status,
                            absl::StrFormat("no result received in the last %s (threshold %s)",
                                            base::FormatDuration(now - last_seen),
                                            base::FormatDuration(freshness.threshold)),
                            "", now, absl::ZeroDuration());
  return Decide(ctx, eventlog::Origin::kStale, std::move(stale));
}

void LoopCore::ObserveGeneration() {
  const bool mismatch = Held();
  metrics_->ObserveGenerationMismatch(mismatch);
  if (mismatch) {
    slogger_.Warn(
        "engine: config generation differs from the newest on the log; scheduling held until they "
        "match",
        {{"own", generation_}, {"log", replay_.ConfigGeneration()}});
  }
}

bool LoopCore::Rebalance(const coordination::MembersView& view) {
  const int members = static_cast<int>(view.members.size());
  const base::Time now = clk_->Now();
  if (!ownership_->Changed(view)) {
    ownership_->Refresh(view);
    RearmFenced(now);
    metrics_->ObserveMembership(members, view.epoch, owned_);
    if (ownership_listener_) ownership_listener_->OwnershipChanged();
    return false;
  }
  const std::vector<state::ObjectID> ids = objects_->IDs();
  std::vector<bool> before;
  before.reserve(ids.size());
  for (const state::ObjectID& id : ids) before.push_back(ownership_->Owns(id));
  ownership_->Refresh(view);
  bool process_gained = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const state::ObjectID& id = ids[i];
    const bool after = ownership_->Owns(id);
    if (after && !before[i]) {
      if (!slots_.DueOf(id)) ArmObject(id, now);
      ArmNotifyTimer(id, now);
      ArmDowntimeTimers(id, now);
      ArmRecurringTimers(id, now);
      if (IsConfiguredProcess(id)) process_gained = true;
    } else if (!after && before[i]) {
      Unschedule(id);
      timers_->Cancel(id);
      slots_.ClearDue(id);
    }
  }
  RearmFenced(now);
  owned_ = CountOwned();
  metrics_->ObserveMembership(members, view.epoch, owned_);
  if (ownership_listener_) ownership_listener_->OwnershipChanged();
  return process_gained;
}

void LoopCore::RearmFenced(const base::Time& now) {
  std::vector<state::ObjectID> lifted;
  for (auto it = fenced_.begin(); it != fenced_.end();) {
    auto cur = it++;
    const bool held = ownership_->Owns(*cur) && objects_->Has(*cur);
    if (held && ownership_->Epoch() < replay_.SeenEpoch(*cur)) continue;  // still behind
    // One lost or retired meanwhile is armed again only once gained.
    if (held) lifted.push_back(*cur);
    fenced_.erase(cur);
  }
  std::sort(lifted.begin(), lifted.end());
  for (const state::ObjectID& id : lifted) {
    if (!slots_.DueOf(id)) ArmObject(id, now);
    ArmNotifyTimer(id, now);
    ArmDowntimeTimers(id, now);
    ArmRecurringTimers(id, now);
  }
}

int LoopCore::CountOwned() const {
  int n = 0;
  for (const state::ObjectID& id : objects_->IDs()) {
    if (ownership_->Owns(id)) ++n;
  }
  return n;
}

}  // namespace orvel::engine
