#pragma once
// LoopCore: the body of the engine loop, shared by the loop's own files
// (loop*.cc). Everyone else sees the loop through engine/loop.h and the
// ports of engine/ports.h. Every member runs on the loop's thread but
// AppliedSeq.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "bp/dependency.h"
#include "bp/program.h"
#include "clock/clock.h"
#include "command/command.h"
#include "command/reply.h"
#include "commit/commit.h"
#include "coordination/membership.h"
#include "engine/downtime_index.h"
#include "engine/loop.h"
#include "engine/notify_input.h"
#include "engine/ownership.h"
#include "engine/ports.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "engine/slot_table.h"
#include "engine/spare_facts.h"
#include "engine/tail.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "graph/graph.h"
#include "macro/macro.h"
#include "notify/decision.h"
#include "notify/policy.h"
#include "projection/object.h"
#include "sched/sched.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "state/objects.h"
#include "state/transition.h"

namespace orvel::engine {

// The loop's files' own helpers, friends of the body.
class CommandOps;
class DependencySourceOf;

namespace detail {

class LoopCore final : public Loop {
 public:
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  // engine::Loop
  base::Status Run(const base::Context& ctx) override;
  uint64_t AppliedSeq() const override {
    const uint64_t applied = applied_seq_.load(std::memory_order_acquire);
    return tail_src_ != nullptr ? tail_src_->CaughtUp(applied) : applied;
  }

 private:
  friend std::unique_ptr<Loop> engine::NewLoop(LoopParts parts, std::span<const Option> options);
  friend Option engine::WithTail(base::Chan<eventlog::Event> tail);
  friend Option engine::WithTail(Tail& tail);
  friend Option engine::WithOwnership(std::shared_ptr<Ownership> ownership);
  friend Option engine::WithMembershipUpdates(base::Chan<coordination::MembersView> updates);
  friend Option engine::WithProcesses(bp::Program processes);
  friend Option engine::WithDependencies(DependencyMap dependencies);
  friend Option engine::WithGeneration(std::string generation);
  friend Option engine::WithHeartbeat(absl::Duration every, std::function<void()> beat);
  friend Option engine::WithHostCheckHorizon(absl::Duration horizon);
  friend Option engine::WithOwnershipListener(std::shared_ptr<OwnershipListener> listener);
  friend Option engine::WithForwarder(std::shared_ptr<Forwarder> forwarder);
  friend Option engine::WithForwardedCommands(base::Chan<command::Request> commands);
  friend Option engine::WithIngressCommands(base::Chan<command::Request> commands);
  friend class engine::DependencySourceOf;

  explicit LoopCore(LoopParts parts);

  // --- the loop itself ---
  base::Status Serve(const base::Context& ctx);
  // Answers every command still unanswered when Run ends with st.
  void AnswerUnanswered(const base::Status& st);
  base::Status Turn(const base::Context& ctx, bool& stopped);
  void ArmWake();
  void ApplyTail(const base::Context& ctx, const eventlog::Event& event);
  // slot: the decision's own object's, whose facts it folds without a look-up.
  base::Status Submit(const base::Context& ctx, CommitDecision decision, uint32_t slot = kNoSlot);
  // Submit's first step: the decision's facts folded into the loop's view.
  void FoldOwn(const CommitDecision& decision, uint32_t slot);
  base::Status SubmitDeferred(const base::Context& ctx);
  base::Status DrainCommitted();
  base::Status AppendFacts(const base::Context& ctx, std::vector<commit::Fact> facts);
  eventlog::Stamp Stamp() const;
  base::Status SettleBacklog(const base::Context& ctx);
  // Decide first and every result ready behind it; settle likewise.
  base::Status DecideReady(const base::Context& ctx, state::CheckResult first);
  base::Status SettleReady(const base::Context& ctx, CommitDecision first);
  base::Status Shutdown();

  // --- scheduling ---
  enum class Arming { kFirst, kHeld };
  void Seed();
  void ArmObject(const state::ObjectID& id, const base::Time& now, Arming arming = Arming::kFirst);
  std::optional<base::Time> PeriodOpen(const state::ObjectID& id, const state::Check& check,
                                       const base::Time& t);
  base::Status SubmitDue(const base::Context& ctx);
  void Reschedule(const state::ObjectID& id, uint32_t slot, eventlog::Origin origin,
                  absl::Duration after, const base::Time& executed_at);
  base::Status PopFreshness(const base::Context& ctx, const state::ObjectID& id,
                            const state::Freshness& freshness, const base::Time& now);
  bool Held() const;
  void ObserveGeneration();
  bool Rebalance(const coordination::MembersView& view);
  // Arms the objects the epoch fence refused once their fence has lifted.
  void RearmFenced(const base::Time& now);
  int CountOwned() const;

  // --- deciding ---
  // slot: the object's, when the caller has found it (kNoSlot: not looked up).
  base::Status Decide(const base::Context& ctx, eventlog::Origin origin, state::CheckResult result,
                      uint32_t slot = kNoSlot);
  base::Status Settle(const base::Context& ctx, const Decision& decision);
  base::Status Notify(const base::Context& ctx, const state::ObjectID& id, state::NotifyKind kind,
                      const state::State& next, const state::CheckResult& result);
  base::Status NotifyEval(const base::Context& ctx, const NotifyInput& in);
  std::vector<bp::Dependency> FailedDependencies(const state::ObjectID& id, const base::Time& at);
  std::vector<commit::Fact> ReachabilityFacts(const state::ObjectID& host, const state::State& next,
                                              const state::CheckResult& result);
  void ObserveExecuted(const state::CheckResult& result);
  // Runs the check of a failing service's host now, unless the host is
  // not UP already, its last result is younger than the horizon, or its
  // check runs or is due.
  void CheckHostOnDemand(const state::ObjectID& service, const base::Time& now);
  projection::Object& Row(const state::ObjectID& id);
  bool IsConfiguredProcess(const state::ObjectID& id) const;

  // --- per-object slots (slots_) ---
  // Whether the slot's check runs at now (one that has not answered
  // within twice its time-out is taken for lost).
  bool Running(const Slot& s, const base::Time& now) const;
  // The object's slot, made on first use from objects_.
  uint32_t SlotOf(const state::ObjectID& id) { return slots_.Of(id, *objects_); }
  projection::Object& RowAt(uint32_t slot, const state::ObjectID& id);
  // The row when the object has one, without making it.
  projection::Object* FindRowAt(uint32_t slot, const state::ObjectID& id);
  // Takes the object's entry off the check schedule.
  void Unschedule(const state::ObjectID& id);

  // --- ownership ---
  // The ownership's answer, refused while the log shows a higher epoch for
  // the object than this engine's.
  bool Owns(const state::ObjectID& id);
  // As Owns, reading the epoch through the object's slot.
  bool OwnsAt(const state::ObjectID& id, uint32_t slot);
  void DropNotOwned(const state::ObjectID& id, std::string_view label);
  // Hands command (narrowed to id) to id's owner when may_forward, or drops
  // it; the command being applied, if any, hears how that went.
  void ForwardOrDrop(const base::Context& ctx, const state::ObjectID& id, bool may_forward,
                     std::string_view label, const command::Command& command);

  // --- timers and downtimes ---
  void ArmNotifyTimer(const state::ObjectID& id, const base::Time& now);
  void ArmDowntimeTimers(const state::ObjectID& id, const base::Time& now);
  void ArmRecurringTimers(const state::ObjectID& id, const base::Time& now);
  base::Status FireTimer(const base::Context& ctx, const base::Time& now,
                         const sched::Timer& timer);
  base::Status TriggerFlexibleDowntimes(const base::Context& ctx, const state::ObjectID& id,
                                        const base::Time& at);
  base::Status StartTriggeredChildren(const base::Context& ctx, std::string_view parent_id,
                                      const base::Time& parent_until, const base::Time& now);
  base::Status CancelTriggeredChildren(const base::Context& ctx, std::string_view parent_id);

  // --- commands and passive results ---
  // Applies the request's command; its answer comes once what it did is
  // known (at once, or when its decisions are committed, or when the
  // owners it was forwarded to answer).
  base::Status ApplyCommand(const base::Context& ctx, command::Request request, bool may_forward);
  base::Status ApplyPassive(const base::Context& ctx, const state::CheckResult& result,
                            bool may_forward);
  // ApplyPassive for each result of a batch, in order, their decisions
  // handed to the committer together.
  base::Status ApplyPassiveBatch(const base::Context& ctx, std::vector<state::CheckResult> batch);

  // --- downtime and command details (loop_downtimes.cc, loop_commands.cc) ---
  friend class engine::CommandOps;
  base::Status FireDowntimeTimer(const base::Context& ctx, const base::Time& now,
                                 const sched::Timer& timer);
  base::Status FireRecurringDowntimeTimer(const base::Context& ctx, const base::Time& now,
                                          const sched::Timer& timer);
  base::Status StartDowntime(const base::Context& ctx, const state::ObjectID& id,
                             const notify::Downtime& d, const base::Time& now,
                             const base::Time& until);
  // The running interval of the downtime parent_id, when it runs at now.
  std::optional<notify::Interval> ActiveParent(std::string_view parent_id, const base::Time& now);
  base::Status CancelTriggeredChildren(const base::Context& ctx, std::string_view parent_id,
                                       const base::Time& now,
                                       absl::flat_hash_set<std::string>& visited);
  // The object whose row lists the downtime, if any.
  std::optional<state::ObjectID> FindDowntimeOwner(std::string_view downtime_id);
  // Re-arms the recurring downtimes of every configured object (after a reload).
  void RearmRecurringDowntimes(const base::Time& now);

  // --- reload and business processes ---
  base::Status ApplyReload(const base::Context& ctx, const Reload& reload);
  base::Status ApplyReloadReachability(const base::Context& ctx,
                                       const graph::Reachability& previous,
                                       const state::Objects& previous_objects, const Reload& reload,
                                       const base::Time& now);
  // Forgets everything the loop keeps for an object the configuration dropped.
  void Retire(const state::ObjectID& id);
  // When this engine owns id and id left a retired row less than
  // kRetiredKept ago, appends the facts that give it back its
  // acknowledgement, comments and downtimes, and arms those downtimes.
  base::Status RestoreRetired(const base::Context& ctx, const state::ObjectID& id,
                              const base::Time& now);
  // RestoreRetired for every configured object that has a retired row.
  base::Status RestoreReturned(const base::Context& ctx, const base::Time& now);
  base::Status SeedProcesses(const base::Context& ctx, const base::Time& now);
  base::Status ApplyProcesses(const base::Context& ctx, const state::ObjectID& id,
                              const base::Time& at);
  base::Status ReevaluateProcesses(const base::Context& ctx, const base::Time& at);
  base::Status EvaluateProcesses(const base::Context& ctx,
                                 const absl::flat_hash_set<std::string>& names,
                                 const base::Time& at);

  // Fields, in the order of the engine's data model.
  std::shared_ptr<const clock::Clock> clk_;
  std::unique_ptr<sched::Scheduler> sched_;
  std::shared_ptr<sched::TimerQueue> timers_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<const state::Objects> objects_;
  ProjectedMap* projected_;        // replay_'s own map
  NotifyStateMap* notify_states_;  // replay_'s own map
  PolicyMap policies_;
  MacroMap macros_;
  std::shared_ptr<Requester> requester_;  // null when no object has a policy
  // What the loop keeps per object, reached through one look-up of the id
  // per result and per due check.
  SlotTable slots_;
  // An absent input is a channel nobody sends on or closes.
  base::Chan<std::vector<state::CheckResult>> passive_;
  base::Chan<command::Request> commands_;
  base::Chan<Reload> reload_;
  std::shared_ptr<graph::Reachability> reach_;
  std::shared_ptr<Committer> commit_;
  std::shared_ptr<const LabelIndex> label_index_;
  std::shared_ptr<const Topology> topology_;
  CheckTypeMap check_types_;
  std::shared_ptr<LoopObserver> metrics_;
  base::log::Logger slogger_;
  base::Chan<eventlog::Event> tail_;
  // The tail behind tail_ when the loop was given one; it leaves what the
  // loop would drop, told the writer once Run starts.
  Tail* tail_src_ = nullptr;
  std::string own_writer_;  // ownership_->Writer(), which never changes
  std::shared_ptr<Ownership> ownership_;
  std::shared_ptr<OwnershipListener> ownership_listener_;  // null: nobody listens
  base::Chan<coordination::MembersView> membership_updates_;
  int owned_ = 0;
  // Owned objects the epoch fence refused since the last view; each lost its
  // due time or a timer when refused.
  absl::flat_hash_set<state::ObjectID> fenced_;
  std::shared_ptr<Forwarder> fwd_;  // null without a command bus
  base::Chan<command::Request> forwarded_commands_;
  base::Chan<command::Request> ingress_commands_;
  ReplaySeed replay_;
  std::atomic<uint64_t> applied_seq_{0};
  bp::Program processes_;
  HardStatusMap hard_status_;
  DependencyMap dependencies_;
  std::string generation_;
  // Called after every turn; an idle loop wakes every beat_every_ for it.
  std::function<void()> beat_;
  absl::Duration beat_every_;
  // How long a host's last result stands in for the on-demand check a
  // failing service asks for.
  absl::Duration host_check_horizon_ = absl::Seconds(15);
  // Committed decisions taken while submitting, settled in order; a vector,
  // since a node per decision would cost an allocation each.
  std::vector<Decision> backlog_;
  bool commit_closed_ = false;
  DowntimeIndex downtime_index_;
  // The command being applied: every decision submitted meanwhile is its.
  std::shared_ptr<CommandOutcome> applying_;
  // Commands applied and not yet answered, oldest first; answered ones are
  // taken off the front as they come up.
  std::deque<std::shared_ptr<CommandOutcome>> unanswered_;
  size_t unanswered_compacted_ = 0;

  // Kept between turns for their room.
  std::vector<state::CheckResult> ready_results_;
  std::vector<CommitDecision> ready_committed_;
  std::vector<CommitDecision> drained_;
  std::vector<sched::Entry> due_entries_;
  std::vector<state::ObjectID> submitting_;
  std::vector<uint32_t> ready_slots_;
  // Every fact the loop submits is made here, since it reuses committed ones.
  SpareFacts spare_;
  // While DecideReady runs, Submit keeps decisions here, and they go to the
  // committer together once the pass ends.
  bool deferring_ = false;
  std::vector<CommitDecision> deferred_;

  // When SubmitDue last ran; checks falling due soon after wait for the
  // next pass (ArmWake).
  std::optional<absl::Time> last_due_pass_;
  // The wake timer of the last turn, kept while its instant stays the same.
  std::optional<base::Time> wake_at_;
  base::Chan<base::Time> wake_;
};

}  // namespace detail
}  // namespace orvel::engine
