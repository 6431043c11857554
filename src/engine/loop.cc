#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/command_outcome.h"
#include "engine/loop_internal.h"
#include "engine/replay.h"

namespace orvel::engine {

using detail::LoopCore;

namespace {

// How long a loop that ends early waits for its committer to say which of
// the decisions handed to it were written.
constexpr absl::Duration kAnswerDrain = absl::Seconds(10);

// Checks falling due less than this after a pass of the schedule wait for
// one pass at its end: a busy schedule then reaches the pool, the committer
// and the log's readers a few checks at a time, and every thread on the way
// wakes once for them all instead of once per check.
constexpr absl::Duration kDuePass = absl::Milliseconds(10);

template <class T>
bool Holds(const eventlog::Event& e) {
  return std::holds_alternative<T>(*e.payload);
}

// Sets the loop's applied seq when the tail handling leaves, whichever way.
class AppliedOnExit {
 public:
  AppliedOnExit(std::atomic<uint64_t>& applied, uint64_t seq) : applied_(applied), seq_(seq) {}
  ~AppliedOnExit() { applied_.store(seq_, std::memory_order_release); }
  AppliedOnExit(const AppliedOnExit&) = delete;
  AppliedOnExit& operator=(const AppliedOnExit&) = delete;

 private:
  std::atomic<uint64_t>& applied_;
  uint64_t seq_;
};

}  // namespace

// Takes what the committer hands back meanwhile into the backlog, so that
// it never stalls on a full committed channel while a submission waits for
// room in its queue. Whatever is buffered is taken in one trip through the
// channel's lock.
base::Status LoopCore::DrainCommitted() {
  const base::Chan<CommitDecision> committed = commit_->Committed();
  std::vector<CommitDecision>& got = drained_;
  for (;;) {
    got.clear();
    committed.TryRecvMany(got, std::max<size_t>(committed.Cap(), 1));
    if (got.empty()) {
      std::optional<std::optional<CommitDecision>> one = committed.Poll();
      if (!one) return base::OkStatus();
      if (!*one) return commit_closed_ ? base::OkStatus() : base::Status(kErrCommitterClosed);
      got.push_back(std::move(**one));
    }
    spare_.Keep(got);
    for (CommitDecision& d : got) backlog_.push_back(std::move(d.attached));
  }
}

LoopCore::LoopCore(LoopParts parts)
    : clk_(std::move(parts.clk)),
      sched_(std::move(parts.sched)),
      timers_(std::move(parts.timers)),
      executor_(std::move(parts.executor)),
      objects_(std::move(parts.objects)),
      policies_(std::move(parts.policies)),
      macros_(std::move(parts.macros)),
      requester_(std::move(parts.requester)),
      passive_(std::move(parts.passive)),
      commands_(std::move(parts.commands)),
      reload_(std::move(parts.reload)),
      reach_(std::move(parts.reach)),
      commit_(std::move(parts.commit)),
      label_index_(std::move(parts.label_index)),
      topology_(std::move(parts.topology)),
      check_types_(std::move(parts.check_types)),
      metrics_(std::move(parts.observer)),
      slogger_(std::move(parts.logger)),
      ownership_(std::make_shared<OwnAll>()),
      replay_(std::move(parts.seed)) {
  projected_ = &replay_.Projected();
  notify_states_ = &replay_.NotifyStates();
}

std::unique_ptr<Loop> NewLoop(LoopParts parts, std::span<const Option> options) {
  std::unique_ptr<detail::LoopCore> loop(new detail::LoopCore(std::move(parts)));
  for (const Option& o : options) {
    if (o.apply) o.apply(*loop);
  }
  return loop;
}

Option WithTail(base::Chan<eventlog::Event> tail) {
  return {[tail](LoopCore& l) {
    l.tail_ = tail;
    l.tail_src_ = nullptr;
  }};
}
Option WithTail(Tail& tail) {
  return {[&tail](LoopCore& l) {
    l.tail_ = tail.Events();
    l.tail_src_ = &tail;
  }};
}
Option WithOwnership(std::shared_ptr<Ownership> ownership) {
  return {[ownership](LoopCore& l) { l.ownership_ = ownership; }};
}
Option WithMembershipUpdates(base::Chan<coordination::MembersView> updates) {
  return {[updates](LoopCore& l) { l.membership_updates_ = updates; }};
}
Option WithProcesses(bp::Program processes) {
  return {[processes = std::move(processes)](LoopCore& l) { l.processes_ = processes; }};
}
Option WithDependencies(DependencyMap dependencies) {
  return {
      [dependencies = std::move(dependencies)](LoopCore& l) { l.dependencies_ = dependencies; }};
}
Option WithGeneration(std::string generation) {
  return {[generation = std::move(generation)](LoopCore& l) { l.generation_ = generation; }};
}
Option WithHeartbeat(absl::Duration every, std::function<void()> beat) {
  return {[every, beat = std::move(beat)](LoopCore& l) {
    l.beat_every_ = every;
    l.beat_ = beat;
  }};
}
Option WithHostCheckHorizon(absl::Duration horizon) {
  return {[horizon](LoopCore& l) { l.host_check_horizon_ = horizon; }};
}
Option WithOwnershipListener(std::shared_ptr<OwnershipListener> listener) {
  return {[listener](LoopCore& l) { l.ownership_listener_ = listener; }};
}
Option WithForwarder(std::shared_ptr<Forwarder> forwarder) {
  return {[forwarder](LoopCore& l) { l.fwd_ = forwarder; }};
}
Option WithForwardedCommands(base::Chan<command::Request> commands) {
  return {[commands](LoopCore& l) { l.forwarded_commands_ = commands; }};
}
Option WithIngressCommands(base::Chan<command::Request> commands) {
  return {[commands](LoopCore& l) { l.ingress_commands_ = commands; }};
}

base::Status LoopCore::Run(const base::Context& ctx) {
  base::Status st = Serve(ctx);
  AnswerUnanswered(st);
  return st;
}

void LoopCore::AnswerUnanswered(const base::Status& st) {
  applying_.reset();
  // Committed, only not settled.
  for (const Decision& d : backlog_) {
    if (d.outcome) d.outcome->Release(base::OkStatus());
  }
  // On an early end, what the committer still writes of its queue is
  // committed, and once it has finished nothing more will be.
  if (!commit_closed_) {
    commit_closed_ = true;
    commit_->Close();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAnswerDrain);
  for (;;) {
    base::Result<CommitDecision> d = commit_->Committed().Recv(ctx);
    if (!d.ok()) break;
    if (d->attached.outcome) d->attached.outcome->Release(base::OkStatus());
  }
  cancel();
  base::Status why = st;
  if (base::Status failed = commit_->Failure(); !failed.ok()) why = failed;
  const base::Error answer =
      why.ok()
          ? command::NewOutcomeError(command::kErrUnavailable,
                                     "engine: stopped before the outcome of the command was known")
          : command::WrapOutcomeError(
                command::kErrUnavailable, why.error(),
                "engine: stopped before the outcome of the command was known");
  for (const std::shared_ptr<CommandOutcome>& o : unanswered_) o->Fail(answer);
  unanswered_.clear();
}

base::Status LoopCore::Serve(const base::Context& ctx) {
  own_writer_ = ownership_->Writer();
  if (tail_src_ != nullptr) tail_src_->Own(own_writer_);
  ORVEL_RETURN_IF_ERROR(RestoreReturned(ctx, clk_->Now()));
  Seed();
  ORVEL_RETURN_IF_ERROR(SeedProcesses(ctx, clk_->Now()));
  for (;;) {
    ORVEL_RETURN_IF_ERROR(SettleBacklog(ctx));
    // A cancelled context wins even while other inputs keep being ready.
    if (ctx.Done()) return Shutdown();
    bool stopped = false;
    base::Status st = Turn(ctx, stopped);
    if (stopped) return Shutdown();
    ORVEL_RETURN_IF_ERROR(st);
    if (beat_) beat_();
  }
}

void LoopCore::ArmWake() {
  std::optional<base::Time> at;
  if (std::optional<sched::Entry> head = sched_->Peek()) {
    at = head->at;
    // What fell due by the last pass itself (a check armed at once) is not
    // held back.
    if (last_due_pass_ && at->instant() > *last_due_pass_ &&
        at->instant() < *last_due_pass_ + kDuePass) {
      at = *at + (*last_due_pass_ + kDuePass - at->instant());
    }
  }
  if (std::optional<sched::Timer> t = timers_->Peek()) {
    if (!at || t->at.instant() < at->instant()) at = t->at;
  }
  if (beat_) {
    const base::Time latest = clk_->Now() + beat_every_;
    if (!at || at->instant() > latest.instant()) {
      // A wake already armed before the latest beat does; a new timer on
      // every turn would cost more than the beat.
      if (wake_at_ && wake_at_->instant() <= latest.instant()) return;
      at = latest;
    }
  }
  if (!at) {
    // Without a wake armed, wake_ is already a channel nobody sends on: a
    // new one on every turn would be an allocation per passive result.
    if (wake_at_) {
      wake_at_.reset();
      wake_ = base::Chan<base::Time>(1);
    }
    return;
  }
  // Making a timer per turn is costly at high rates; the previous one still
  // fires at the same instant, which is all a new one would do.
  if (wake_at_ && wake_at_->instant() == at->instant()) return;
  wake_at_ = at;
  // A busy loop is mostly behind its schedule: a wake-up already due needs
  // no timer, whose thread would have to be woken only to send it.
  const base::Time now = clk_->Now();
  if (at->instant() <= now.instant()) {
    wake_ = base::Chan<base::Time>(1);
    wake_.TrySend(now);
    return;
  }
  wake_ = clk_->At(*at);
}

base::Status LoopCore::Turn(const base::Context& ctx, bool& stopped) {
  ArmWake();
  const base::Context never = base::Context::Background();
  base::Status st;
  base::Result<int> r =
      base::Select(ctx,
                   base::OnRecv(membership_updates_,
                                [&](std::optional<coordination::MembersView> view) {
                                  if (!view) {
                                    membership_updates_ = base::Chan<coordination::MembersView>();
                                    return;
                                  }
                                  if (Rebalance(*view)) st = SeedProcesses(ctx, clk_->Now());
                                }),
                   base::OnRecv(tail_,
                                [&](std::optional<eventlog::Event> e) {
                                  if (!e) {
                                    tail_ = base::Chan<eventlog::Event>();
                                    return;
                                  }
                                  ApplyTail(ctx, *e);
                                }),
                   base::OnRecv(reload_,
                                [&](std::optional<Reload> reload) {
                                  if (!reload) {
                                    reload_ = base::Chan<Reload>();
                                    return;
                                  }
                                  st = ApplyReload(ctx, *reload);
                                }),
                   base::OnRecv(forwarded_commands_,
                                [&](std::optional<command::Request> c) {
                                  if (!c) {
                                    forwarded_commands_ = base::Chan<command::Request>();
                                    return;
                                  }
                                  st = ApplyCommand(ctx, *std::move(c), false);
                                }),
                   base::OnRecv(ingress_commands_,
                                [&](std::optional<command::Request> c) {
                                  if (!c) {
                                    ingress_commands_ = base::Chan<command::Request>();
                                    return;
                                  }
                                  st = ApplyCommand(ctx, *std::move(c), true);
                                }),
                   base::OnRecv(commands_,
                                [&](std::optional<command::Request> c) {
                                  if (!c) {
                                    commands_ = base::Chan<command::Request>();
                                    return;
                                  }
                                  st = ApplyCommand(ctx, *std::move(c), true);
                                }),
                   base::OnRecv(passive_,
                                [&](std::optional<std::vector<state::CheckResult>> batch) {
                                  if (!batch) {
                                    passive_ = base::Chan<std::vector<state::CheckResult>>();
                                    return;
                                  }
                                  st = ApplyPassiveBatch(ctx, *std::move(batch));
                                }),
                   base::OnRecv(commit_->Committed(),
                                [&](std::optional<CommitDecision> d) {
                                  if (!d) {
                                    st = kErrCommitterClosed;
                                    return;
                                  }
                                  st = SettleReady(ctx, std::move(*d));
                                }),
                   base::OnRecv(executor_->Results(),
                                [&](std::optional<state::CheckResult> res) {
                                  if (!res) return;  // only the shutdown closes the executor
                                  st = DecideReady(never, std::move(*res));
                                }),
                   base::OnRecv(wake_, [&](std::optional<base::Time>) {
                     wake_at_.reset();
                     wake_ = base::Chan<base::Time>(1);
                     st = SubmitDue(ctx);
                   }));
  if (!r.ok()) {
    stopped = true;
    return base::OkStatus();
  }
  return st;
}

void LoopCore::ApplyTail(const base::Context& ctx, const eventlog::Event& event) {
  AppliedOnExit applied(applied_seq_, event.seq);
  // The same rule as the tail's, for a tail that hands everything over.
  if (TailLeaves(event, own_writer_)) return;
  if (Holds<eventlog::ConfigReloaded>(event)) {
    replay_.Fold(event);
    ObserveGeneration();
    return;
  }
  if (Holds<eventlog::ProgramNotificationsSet>(event) || Holds<eventlog::ProgramToggleSet>(event) ||
      Holds<eventlog::ContactNotificationsSet>(event)) {
    replay_.Fold(event);
    return;
  }
  const state::ObjectID& id = eventlog::ObjectID(*event.payload);
  if (!replay_.Fold(event)) {
    metrics_->ObserveStaleEpoch();
    return;
  }
  downtime_index_.Note(*event.payload);
  FoldReachability(*reach_, event);
  const std::string text = id.String();
  if (const auto* change = std::get_if<eventlog::StateChanged>(event.payload.get())) {
    if (RecordHardStatus(hard_status_, id, change->to)) {
      if (base::Status st = ApplyProcesses(ctx, id, change->at); !st.ok()) {
        slogger_.Error("engine: apply processes from tail", {{"object", text}, {"error", st}});
      }
    }
  } else if (const auto* cancelled =
                 std::get_if<eventlog::DowntimeCancelled>(event.payload.get())) {
    if (base::Status st = CancelTriggeredChildren(ctx, cancelled->downtime_id); !st.ok()) {
      slogger_.Error("engine: cancel triggered children from tail",
                     {{"object", text}, {"error", st}});
    }
  } else if (const auto* started = std::get_if<eventlog::DowntimeStarted>(event.payload.get())) {
    if (base::Status st =
            StartTriggeredChildren(ctx, started->downtime_id, started->until, clk_->Now());
        !st.ok()) {
      slogger_.Error("engine: start triggered children from tail",
                     {{"object", text}, {"error", st}});
    }
  }
}

base::Status LoopCore::Submit(const base::Context& ctx, CommitDecision decision, uint32_t slot) {
  if (applying_) {
    applying_->Hold();
    decision.attached.outcome = applying_;
  }
  FoldOwn(decision, slot);
  if (deferring_) {
    deferred_.push_back(std::move(decision));
    return base::OkStatus();
  }
  ORVEL_RETURN_IF_ERROR(DrainCommitted());
  base::Result<std::vector<CommitDecision>> committed = commit_->Submit(ctx, std::move(decision));
  if (!committed.ok()) {
    if (base::Is(committed.status(), commit::kErrFinished)) return kErrCommitterClosed;
    return committed.status().error();
  }
  for (const CommitDecision& d : *committed) ORVEL_RETURN_IF_ERROR(Settle(ctx, d.attached));
  return base::OkStatus();
}

void LoopCore::FoldOwn(const CommitDecision& decision, uint32_t slot) {
  // The facts join the view before they are handed over, so they need no
  // copy; a refused submission ends Run, and the view with it.
  static const base::Time kNoTime;  // made once: a zero time looks its zone up
  for (const commit::Fact& fact : decision.facts) {
    const eventlog::Event event{0, kNoTime, decision.stamp.epoch, decision.stamp.writer, fact};
    const state::ObjectID& of = eventlog::ObjectID(*fact);
    // The decision's own object's facts go straight to its row and epoch.
    Slot* s = slot == kNoSlot ? nullptr : &slots_[slot];
    if (s != nullptr && s->row != nullptr && s->seen_epoch != nullptr &&
        !std::holds_alternative<eventlog::ObjectRetired>(*fact) && of == decision.attached.id) {
      replay_.FoldProjectedInto(event, *s->row, *s->seen_epoch);
    } else {
      replay_.FoldProjected(event);
      if (std::holds_alternative<eventlog::ObjectRetired>(*fact)) slots_.ForgetRow(of);
    }
    downtime_index_.Note(*fact);
  }
}

// Hands the decisions kept during a pass to the committer, in their order.
base::Status LoopCore::SubmitDeferred(const base::Context& ctx) {
  if (deferred_.empty()) return base::OkStatus();
  std::vector<CommitDecision> decisions = std::move(deferred_);
  deferred_.clear();
  ORVEL_RETURN_IF_ERROR(DrainCommitted());
  base::Result<std::vector<CommitDecision>> committed =
      commit_->SubmitMany(ctx, std::move(decisions));
  if (!committed.ok()) {
    if (base::Is(committed.status(), commit::kErrFinished)) return kErrCommitterClosed;
    return committed.status().error();
  }
  for (const CommitDecision& d : *committed) ORVEL_RETURN_IF_ERROR(Settle(ctx, d.attached));
  return base::OkStatus();
}

base::Status LoopCore::AppendFacts(const base::Context& ctx, std::vector<commit::Fact> facts) {
  return Submit(ctx, CommitDecision{Stamp(), std::move(facts), Decision{}});
}

eventlog::Stamp LoopCore::Stamp() const { return {ownership_->Epoch(), ownership_->Writer()}; }

// Whatever else the pool has delivered is decided in the same turn: one
// wake-up of the loop and one lock of the channel serve them all, and the
// committer gets them close together, as one batch.
base::Status LoopCore::DecideReady(const base::Context& ctx, state::CheckResult first) {
  std::vector<state::CheckResult> ready = std::move(ready_results_);
  ready.clear();
  ready.push_back(std::move(first));
  const base::Chan<state::CheckResult> results = executor_->Results();
  results.TryRecvMany(ready, std::max<size_t>(results.Cap(), 1));
  base::Status st;
  // Their decisions reach the committer as one submission.
  deferring_ = true;
  if (deferred_.capacity() == 0) deferred_ = commit_->Spare();
  deferred_.reserve(ready.size());  // a Decision is large: no regrowth moves
  // Every slot first, then what they point at: look-ups that do not wait on
  // one another overlap their cache misses.
  std::vector<uint32_t>& slots = ready_slots_;
  slots.clear();
  for (const state::CheckResult& res : ready) slots_.PrefetchFind(res.object_id);
  for (const state::CheckResult& res : ready) slots.push_back(slots_.Find(res.object_id));
  for (uint32_t slot : slots) {
    if (slot != kNoSlot) slots_.Prefetch(slot);
  }
  for (size_t k = 0; k < ready.size(); ++k) {
    ObserveExecuted(ready[k]);
    st = Decide(ctx, eventlog::Origin::kActive, std::move(ready[k]), slots[k]);
    if (!st.ok()) break;
  }
  deferring_ = false;
  base::Status submitted = SubmitDeferred(ctx);
  ready.clear();
  ready_results_ = std::move(ready);
  return st.ok() ? submitted : st;
}

// The whole batch in one turn, as DecideReady does for the pool's results:
// the sender waits only until the loop has taken it, and the loop takes
// nothing else before the batch is decided, so a command sent behind it
// comes after it.
base::Status LoopCore::ApplyPassiveBatch(const base::Context& ctx,
                                         std::vector<state::CheckResult> batch) {
  if (batch.empty()) return base::OkStatus();
  deferring_ = true;
  if (deferred_.capacity() == 0) deferred_ = commit_->Spare();
  deferred_.reserve(batch.size());  // a Decision is large: no regrowth moves
  base::Status st;
  for (const state::CheckResult& res : batch) {
    st = ApplyPassive(ctx, res, true);
    if (!st.ok()) break;
  }
  deferring_ = false;
  base::Status submitted = SubmitDeferred(ctx);
  return st.ok() ? submitted : st;
}

// As DecideReady, for what the committer has handed back, in its order.
base::Status LoopCore::SettleReady(const base::Context& ctx, CommitDecision first) {
  std::vector<CommitDecision> ready = std::move(ready_committed_);
  ready.clear();
  ready.push_back(std::move(first));
  const base::Chan<CommitDecision> committed = commit_->Committed();
  committed.TryRecvMany(ready, std::max<size_t>(committed.Cap(), 1));
  for (const CommitDecision& d : ready) {
    if (d.attached.slot != kNoSlot) __builtin_prefetch(&slots_[d.attached.slot]);
  }
  for (const CommitDecision& d : ready) {
    if (d.attached.slot != kNoSlot) slots_.Prefetch(d.attached.slot);
  }
  base::Status st;
  for (size_t k = 0; k < ready.size(); ++k) {
    st = Settle(ctx, ready[k].attached);
    if (st.ok()) continue;
    // Committed all the same.
    for (size_t j = k + 1; j < ready.size(); ++j) {
      if (ready[j].attached.outcome) ready[j].attached.outcome->Release(base::OkStatus());
    }
    break;
  }
  if (st.ok()) spare_.Keep(ready);
  ready.clear();
  ready_committed_ = std::move(ready);
  return st;
}

base::Status LoopCore::SettleBacklog(const base::Context& ctx) {
  // Settling may submit, which may add to the backlog behind the cursor.
  for (size_t i = 0; i < backlog_.size(); ++i) {
    const Decision d = std::move(backlog_[i]);
    if (base::Status st = Settle(ctx, d); !st.ok()) {
      backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return st;
    }
  }
  backlog_.clear();
  return base::OkStatus();
}

base::Status LoopCore::Shutdown() {
  executor_->Close();
  const base::Context never = base::Context::Background();
  for (;;) {
    base::Result<state::CheckResult> res = executor_->Results().Recv(never);
    if (!res.ok()) break;  // closed and drained
    ObserveExecuted(*res);
    ORVEL_RETURN_IF_ERROR(Decide(never, eventlog::Origin::kActive, std::move(*res)));
  }
  commit_closed_ = true;
  commit_->Close();
  for (;;) {
    base::Result<CommitDecision> d = commit_->Committed().Recv(never);
    if (!d.ok()) break;
    ORVEL_RETURN_IF_ERROR(SettleBacklog(never));
    ORVEL_RETURN_IF_ERROR(Settle(never, d->attached));
  }
  return SettleBacklog(never);
}

}  // namespace orvel::engine
