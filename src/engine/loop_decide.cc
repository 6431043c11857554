// The loop's decisions: the state machine over a result, the facts it
// yields, settling a committed decision and notification evaluation.

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/time.h"
#include "deliver/request.h"
#include "engine/command_outcome.h"
#include "engine/loop_internal.h"
#include "notify/decision.h"

namespace orvel::engine {

using detail::LoopCore;

namespace {

// Only these four fields count as a change. If another field of the state moves alone, Decide
// records no state-changed fact and Settle logs no transition.
bool StateChanged(const state::State& a, const state::State& b) {
  return a.status != b.status || a.type != b.type || a.attempt != b.attempt ||
         a.flapping != b.flapping;
}

// A value that cannot be marshalled still gets a readable word, so a log line does not have to
// deal with the error.
std::string_view TextOr(base::Result<std::string_view> text) {
  return text.ok() ? *text : std::string_view("UNKNOWN");
}

}  // namespace

// The loop's maps seen by dependency rules; one per evaluation, so that a
// chain that comes back to an object already under evaluation stops there.
class DependencySourceOf final : public bp::DependencySource {
 public:
  DependencySourceOf(LoopCore& l, base::Time at, const state::ObjectID& self) : l_(l), at_(at) {
    visited_.insert(self);
  }
  // bp::StatusSource
  std::optional<state::Status> HardStatus(const state::ObjectID& id) override {
    // Reads the recorded hard statuses, while CurrentStatus reads the projected row and so sees
    // soft states too. An object missing from the map gives nullopt, not a status.
    auto it = l_.hard_status_.find(id);
    if (it == l_.hard_status_.end()) return std::nullopt;
    return it->second;
  }
  // bp::DependencySource
  std::optional<state::Status> CurrentStatus(const state::ObjectID& id) override {
    auto it = l_.projected_->find(id);
    if (it == l_.projected_->end()) return std::nullopt;
    return it->second.state.status;
  }
  bool DependencyFails(const state::ObjectID& id) override {
    // Marks the object before its own dependencies are walked. If A depends on B and B on A,
    // evaluating A starts with A marked. A question about B then marks B and leads back to A,
    // where the insert fails and the answer is false, which ends the recursion.
    if (!visited_.insert(id).second) return false;
    auto deps = l_.dependencies_.find(id);
    if (deps == l_.dependencies_.end()) return false;
    for (const bp::Dependency& d : deps->second) {
      if (bp::EvaluateDependency(*this, at_, d)) return true;
    }
    return false;
  }
  // An object without a row counts as reachable, so one that has no recorded state yet is not
  // taken for cut off.
  bool Reachable(const state::ObjectID& id) override {
    auto it = l_.projected_->find(id);
    return it == l_.projected_->end() || it->second.reachable;
  }

 private:
  LoopCore& l_;
  // One instant serves the whole chain, so that every dependency in it is judged at the same time.
  const base::Time at_;
  absl::flat_hash_set<state::ObjectID> visited_;
};

// Adds a fresh row when the object has none. Code that must tell a missing row from a new one has
// to use find on projected_ instead.
projection::Object& LoopCore::Row(const state::ObjectID& id) {
  auto it = projected_->find(id);
  if (it == projected_->end()) it = projected_->emplace(id, projection::NewObject(id)).first;
  return it->second;
}

// Settle relies on this to keep a configured process from feeding ApplyProcesses with its own
// result and from being rescheduled.
bool LoopCore::IsConfiguredProcess(const state::ObjectID& id) const {
  return id.IsProcess() && processes_.Has(id);
}

// Turns one check result into a new state, the facts that record it and a Decision carrying the
// effects. The row takes the new state at once, so the next result for the object builds on it.
// Notices and rescheduling are not done here but in Settle. A caller that knows the slot passes it
// and saves the lookup; kNoSlot asks for one.
base::Status LoopCore::Decide(const base::Context& ctx, eventlog::Origin origin,
                              state::CheckResult result, uint32_t slot) {
  const state::ObjectID& id = result.object_id;
  if (slot == kNoSlot) slot = slots_.Find(id);
  const state::Check* found = slot == kNoSlot ? objects_->Find(id) : slots_[slot].check;
  // A slot can outlive its check, so a null check in a known slot is treated like an object that
  // is not configured.
  if (found == nullptr) {
    slogger_.Debug("engine: result for a retired object, dropping", {{"object", id.String()}});
    return base::OkStatus();
  }
  // The configured object may have had no slot so far. Everything below indexes slots_ with this
  // number, so it must be settled first.
  if (slot == kNoSlot) slot = SlotOf(id);
  if (!OwnsAt(id, slot)) {
    DropNotOwned(id, "active result");
    // The due time is cleared with the dropped result, so CheckHostOnDemand does not take it for a
    // check still planned.
    slots_[slot].due.reset();
    return base::OkStatus();
  }
  projection::Object& row = RowAt(slot, id);
  // A copy, because row.state is overwritten below while the old state is still needed for the
  // comparison, the fact and the Decision.
  const state::State prev = row.state;
  const state::Check& configured = *found;
  Slot& s = slots_[slot];
  if (origin == eventlog::Origin::kActive) {
    // An active result ends the run that Running looks at. Results of another origin leave the
    // mark alone, since a check may still be under way.
    s.running_since.reset();
    // A passive object's runner is its stale check.
    if (s.freshness) origin = eventlog::Origin::kStale;
  }
  // A host that answers with a warning is UP, as plugins such as check_ping
  // mean it.
  if (id.IsHost() && result.status == state::Status::kWarning && !configured.warning_is_down) {
    // Rewritten before the transition, so attempts, facts and notices all see OK and no trace of a
    // warning enters the host's state.
    result.status = state::Status::kOk;
  }
  const bool service_problem = id.kind == state::Kind::kService && state::IsProblem(result.status);
  // A service of a host that is not UP is hard at once; its notices wait
  // for the host (the reachability gate).
  const state::Attempts attempts = service_problem && !reach_->IsReachable(id)
                                       ? state::Attempts::kHardAtOnce
                                       : state::Attempts::kCount;
  // Flap detection can be switched off for the whole program or for this object. Either switch is
  // applied to a copy of the check, so the configured one keeps its setting for when the switch is
  // lifted.
  state::TransitionOutcome outcome = [&] {
    if (replay_.Program().flap_detection_disabled || row.toggles.flap_detection_disabled) {
      state::Check check = configured;
      check.flap.enabled = false;
      return state::Transition(prev, check, result, attempts);
    }
    return state::Transition(prev, configured, result, attempts);
  }();
  row.state = outcome.state;
  // Asked only while the host still counts as reachable: a failing service may be the first sign
  // that its host is down. With kHardAtOnce the service is already known to be cut off, and a
  // further host check would add nothing.
  if (service_problem && attempts == state::Attempts::kCount) CheckHostOnDemand(id, clk_->Now());

  std::vector<commit::Fact> facts = spare_.TakeList();
  // The executed check leads the list, followed by the state change and then the reachability
  // changes it caused, so the facts read in order of cause.
  facts.push_back(spare_.NewCheckExecuted(result, origin));
  if (StateChanged(prev, outcome.state)) {
    facts.push_back(
        spare_.NewFact(eventlog::NewStateChanged(id, prev, outcome.state, result.executed_at)));
  }
  // Runs for each host result, changed state or not; SetHostDown decides whether any object is
  // affected.
  if (id.IsHost()) {
    for (commit::Fact& f : ReachabilityFacts(id, outcome.state, result))
      facts.push_back(std::move(f));
  }
  // The id refers into result. Braced initializers are evaluated left to right, so it is read
  // before result is moved from; keep this order, and do not use id or result after this line.
  Decision d{id, std::move(result), origin, prev, outcome.state, std::move(outcome.effects), slot};
  // When deferring, the decision is parked in deferred_ and folded, and the OK returned below
  // means kept, not committed.
  if (!deferring_)
    return Submit(ctx, CommitDecision{Stamp(), std::move(facts), std::move(d)}, slot);
  // Made where it is kept: a decision is large, and every move copies its
  // texts. Filled in place, as clang-14 has no aggregate emplace.
  CommitDecision& kept = deferred_.emplace_back();
  kept.stamp = Stamp();
  kept.facts = std::move(facts);
  kept.attached = std::move(d);
  FoldOwn(kept, slot);
  return base::OkStatus();
}

std::vector<commit::Fact> LoopCore::ReachabilityFacts(const state::ObjectID& host,
                                                      const state::State& next,
                                                      const state::CheckResult& result) {
  std::vector<commit::Fact> facts;
  // SetHostDown updates the graph and yields the objects whose reachability changed. IsReachable
  // is asked afterwards and so gives the new value. All facts carry the time of the host result
  // that caused them.
  for (const state::ObjectID& changed : reach_->SetHostDown(host.host, graph::HostDown(next))) {
    const bool reachable = reach_->IsReachable(changed);
    facts.push_back(
        spare_.NewFact(eventlog::NewReachabilityChanged(changed, reachable, result.executed_at)));
    slogger_.Info("reachability", {{"object", changed.String()}, {"reachable", reachable}});
  }
  return facts;
}

// Carries out the consequences of a committed decision. Any error returns at once and leaves the
// later steps undone, so the order of the steps matters.
base::Status LoopCore::Settle(const base::Context& ctx, const Decision& d) {
  // Committed: the command that made it may be answered.
  if (d.outcome) d.outcome->Release(base::OkStatus());
  // An ID without host and service names no object. Such a decision has nothing to settle beyond
  // the answer released above.
  if (d.id.host.empty() && d.id.service.empty() && d.id.kind == state::Kind::kHost) {
    return base::OkStatus();
  }
  const state::CheckResult& r = d.result;
  // Checked first so that the texts and the latency are not formatted for each result when debug
  // logging is off.
  if (slogger_.Enabled(base::log::Level::kDebug)) {
    slogger_.Debug("check", {{"object", d.id.String()},
                             {"status", TextOr(state::MarshalText(r.status))},
                             {"output", r.output},
                             {"perfdata", r.perfdata},
                             {"latency", base::FormatDuration(r.latency)}});
  }
  if (StateChanged(d.prev, d.next)) {
    // Applies when a hard problem arrives with a different status, such as hard WARNING to hard
    // CRITICAL. It has to precede the effects below, whose notices go to the same requester.
    if (d.next.type == state::StateType::kHard && state::IsProblem(d.next.status) &&
        d.next.status != d.prev.status && requester_) {
      requester_->Forget(d.id);
    }
    slogger_.Info("transition", {{"object", d.id.String()},
                                 {"from", TextOr(state::MarshalText(d.prev.status))},
                                 {"to", TextOr(state::MarshalText(d.next.status))},
                                 {"type", TextOr(state::MarshalText(d.next.type))},
                                 {"attempt", d.next.attempt},
                                 {"flapping", d.next.flapping}});
    // The call stands first in the condition, so the hard status is recorded for processes as
    // well; only the recomputation of processes is withheld from them.
    if (RecordHardStatus(hard_status_, d.id, d.next) && !IsConfiguredProcess(d.id)) {
      ORVEL_RETURN_IF_ERROR(ApplyProcesses(ctx, d.id, r.executed_at));
    }
  }
  // Flexible downtimes are started before the effects run, so the notice for this very problem is
  // evaluated with the downtime already in the row.
  if (state::IsProblem(d.next.status)) {
    ORVEL_RETURN_IF_ERROR(TriggerFlexibleDowntimes(ctx, d.id, r.executed_at));
  }
  for (const state::Effect& effect : d.effects) {
    if (const auto* n = std::get_if<state::NotifyEffect>(&effect)) {
      ORVEL_RETURN_IF_ERROR(Notify(ctx, d.id, n->kind, d.next, r));
    } else if (const auto* s = std::get_if<state::ScheduleEffect>(&effect)) {
      if (!IsConfiguredProcess(d.id)) Reschedule(d.id, d.slot, d.origin, s->after, r.executed_at);
    }
  }
  return base::OkStatus();
}

// Evaluates as of the time the check ran, not the time of settling. The last change serves as the
// anchor, which repeats sent by FireTimer share as long as the state's last_change stays the same.
// Author and comment are empty because no person issued this notice.
base::Status LoopCore::Notify(const base::Context& ctx, const state::ObjectID& id,
                              state::NotifyKind kind, const state::State& next,
                              const state::CheckResult& result) {
  return NotifyEval(ctx, NotifyInput{id, kind, next, result.executed_at, result.status,
                                     result.output, result.perfdata, next.last_change, "", ""});
}

// The common path for notices from results, timers and downtimes. It gathers the conditions, has
// notify::Evaluate decide, stores the new notification state, and then either requests delivery or
// records the suppression. Both outcomes may arm a timer for the next evaluation. An object
// without a policy stops early and its notification state stays untouched.
base::Status LoopCore::NotifyEval(const base::Context& ctx, const NotifyInput& in) {
  auto policy = policies_.find(in.id);
  if (policy == policies_.end()) {
    slogger_.Debug("notify: no policy configured", {{"object", in.id.String()}});
    return base::OkStatus();
  }
  notify::Condition condition;
  if (auto row = projected_->find(in.id); row != projected_->end()) {
    condition.suppression = row->second.suppression;
    condition.reachable = row->second.reachable;
  }
  condition.object_kind = in.id.kind;
  condition.status = in.status;
  const projection::Program& program = replay_.Program();
  condition.program = {program.notifications_disabled, program.DisabledContacts(in.id.kind)};
  std::span<const state::RecurringDowntime> recurring = objects_->RecurringDowntimes(in.id);
  condition.recurring.assign(recurring.begin(), recurring.end());
  condition.failed_dependencies = FailedDependencies(in.id, in.at);

  auto known = notify_states_->find(in.id);
  // Copied, as the entry in the map is replaced right after the evaluation. An object not seen
  // before starts from a default State. The new state is stored for suppressed notices too.
  const notify::State current = known == notify_states_->end() ? notify::State{} : known->second;
  notify::Evaluation ev = notify::Evaluate(current, in.kind, in.at, condition, policy->second);
  (*notify_states_)[in.id] = ev.state;

  if (const auto* send = std::get_if<notify::NotifyDecision>(&ev.decision)) {
    if (requester_) {
      deliver::Request req;
      req.object_id = in.id;
      req.kind = in.kind;
      req.decision = *send;
      req.problem_since = in.state.last_change;
      req.at = in.at;
      if (auto m = macros_.find(in.id); m != macros_.end()) req.macro = m->second;
      req.status = in.status;
      req.output = in.output;
      req.perfdata = in.perfdata;
      req.anchor = in.anchor;
      req.author = in.author;
      req.comment = in.comment;
      base::Status st = requester_->Request(ctx, req, Stamp());
      // An already requested notice counts as success, so the timer for the next repeat is still
      // armed below.
      if (!st.ok() && !base::Is(st, deliver::kErrAlreadyRequested)) {
        return base::Wrap(st.error(), "engine: notify");
      }
    }
    // Only problem notices repeat, and a zero next_due means that no repeat is planned.
    if (in.kind == state::NotifyKind::kProblem && !send->next_due.IsZero()) {
      timers_->Schedule({in.id, sched::TimerKind::kReNotify, "", send->next_due});
    }
    return base::OkStatus();
  }
  // The decision holds one of two types, and the other was handled above; std::get would throw on
  // anything else.
  const auto& suppress = std::get<notify::SuppressDecision>(ev.decision);
  metrics_->ObserveSuppressed(suppress.reason);
  slogger_.Log(suppress.reason == notify::Reason::kTooSoon ? base::log::Level::kDebug
                                                           : base::log::Level::kInfo,
               "notify: suppressed",
               {{"object", in.id.String()},
                {"kind", TextOr(state::MarshalText(in.kind))},
                {"reason", notify::String(suppress.reason)}});
  if (!suppress.next_due.IsZero()) {
    // Only these two reasons arm a timer. Both timer kinds end in the last part of FireTimer,
    // which evaluates the problem again if it still stands.
    if (suppress.reason == notify::Reason::kOutsidePeriod) {
      timers_->Schedule({in.id, sched::TimerKind::kPeriodReopen, "", suppress.next_due});
    } else if (suppress.reason == notify::Reason::kTooSoon) {
      timers_->Schedule({in.id, sched::TimerKind::kReNotify, "", suppress.next_due});
    }
  }
  return base::OkStatus();
}

std::vector<bp::Dependency> LoopCore::FailedDependencies(const state::ObjectID& id,
                                                         const base::Time& at) {
  std::vector<bp::Dependency> failed;
  auto deps = dependencies_.find(id);
  if (deps == dependencies_.end()) return failed;
  // Built with the object itself already marked as visited, and shared by all of its dependencies
  // in this evaluation.
  DependencySourceOf source(*this, at, id);
  for (const bp::Dependency& d : deps->second) {
    if (bp::EvaluateDependency(source, at, d)) failed.push_back(d);
  }
  return failed;
}

bool LoopCore::Running(const Slot& s, const base::Time& now) const {
  if (!s.running_since) return false;
  const absl::Duration timeout = s.check == nullptr ? absl::ZeroDuration() : s.check->timeout;
  // Bounds the wait for a result that does not arrive. With a timeout of 60 s a run counts as
  // going on for less than 2 * 60 + 5 = 125 s; without a check the limit is 5 s.
  return now - *s.running_since < 2 * timeout + absl::Seconds(5);
}

// Schedules a host check right away after a service problem, unless something below shows that it
// would be redundant. Returning without scheduling is normal and not an error.
void LoopCore::CheckHostOnDemand(const state::ObjectID& service, const base::Time& now) {
  const state::ObjectID host = state::NewHostID(service.host);
  const uint32_t slot = slots_.Find(host);
  if (slot == kNoSlot || Held()) return;
  const Slot& s = slots_[slot];
  // A host with freshness set is passive and has no active check to hurry, and a run still in
  // progress will bring its own result.
  if (s.check == nullptr || s.freshness || !OwnsAt(host, slot) || Running(s, now)) return;
  // A check that is already due is about to run anyway, so a second one would only duplicate it.
  if (s.due && s.due->instant() <= now.instant()) return;
  if (const projection::Object* row = FindRowAt(slot, host)) {
    if (graph::HostDown(row->state)) return;
    // A recent result is good enough. With a horizon of 15 s, a host seen 10 s ago is skipped and
    // one seen 15 s ago is checked. A zero last_seen means no result yet and does not hold the
    // check back.
    if (!row->last_seen.IsZero() && now - row->last_seen < host_check_horizon_) return;
  }
  // As a check on demand: the host's own cadence stays as it is.
  sched_->Schedule({host, now, slot});
}

void LoopCore::ObserveExecuted(const state::CheckResult& result) {
  std::string_view type;
  // Without any configured types the hash lookup is skipped. An object with no entry is still
  // observed, under an empty type.
  if (!check_types_.empty()) {
    auto it = check_types_.find(result.object_id);
    if (it != check_types_.end()) type = it->second;
  }
  metrics_->ObserveCheckDuration(type, result.latency);
  if (result.timed_out) metrics_->ObserveCheckTimeout(type);
}

}  // namespace orvel::engine
