#pragma once
// Loop: the one owner of an engine's per-object runtime state (projected
// rows, notification states, due times, hard statuses, the check schedule,
// the timer queue and a backlog of committed decisions). Run executes it on
// the calling thread; every other thread reaches it only through its input
// channels, and AppliedSeq is the only member safe to call from elsewhere.
//
//   auto loop = engine::NewLoop({.clk = clk, .sched = std::move(heap), .timers = timers,
//                                .executor = executor, .objects = objects, .reach = reach,
//                                .commit = committer, .seed = std::move(seed),
//                                .observer = recorder},
//                               engine::WithTail(*tail));
//   base::Status st = loop->Run(ctx);  // until ctx is cancelled or an input fails
//
// The loop's body (engine/loop_internal.h) is seen by the loop's own files
// alone.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bp/dependency.h"
#include "bp/program.h"
#include "clock/clock.h"
#include "command/reply.h"
#include "coordination/membership.h"
#include "engine/macro_table.h"
#include "engine/ownership.h"
#include "engine/ports.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "engine/tail.h"
#include "eventlog/event.h"
#include "graph/graph.h"
#include "macro/macro.h"
#include "notify/policy.h"
#include "sched/sched.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::engine {

// Run's end when the committer stops handing back decisions before the
// shutdown closed it (its task failed or was stopped).
inline const base::Error kErrCommitterClosed("engine: committer closed before shutdown");

using PolicyMap = std::map<state::ObjectID, notify::Policy>;
using MacroMap = MacroTable;
using CheckTypeMap = absl::flat_hash_map<state::ObjectID, std::string>;
using DependencyMap = std::map<state::ObjectID, std::vector<bp::Dependency>>;

namespace detail {
class LoopCore;
}  // namespace detail

// Adjusts one optional field of a Loop; see the WithX functions below.
struct Option {
  std::function<void(detail::LoopCore&)> apply;
};

// Everything NewLoop takes besides its options, named so that a caller
// writes only what it has: the members up to seed and the observer are
// needed; the rest may be left out. An input left out is a channel nobody
// sends on.
struct LoopParts {
  std::shared_ptr<const clock::Clock> clk;
  std::unique_ptr<sched::Scheduler> sched;
  std::shared_ptr<sched::TimerQueue> timers;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<const state::Objects> objects;
  std::shared_ptr<graph::Reachability> reach;
  std::shared_ptr<Committer> commit;
  // Its maps become the loop's projected rows and notification states.
  ReplaySeed seed;
  // Passive results a batch at a time, each batch decided in its order
  // before the loop takes any other input.
  base::Chan<std::vector<state::CheckResult>> passive{};
  base::Chan<command::Request> commands{};
  base::Chan<Reload> reload{};
  PolicyMap policies{};
  MacroMap macros{};
  std::shared_ptr<Requester> requester{};  // null when no object has a policy
  std::shared_ptr<const LabelIndex> label_index{};
  std::shared_ptr<const Topology> topology{};
  base::log::Logger logger{};
  CheckTypeMap check_types{};
  std::shared_ptr<LoopObserver> observer;
};

// The loop's face; NewLoop makes the one implementation.
class Loop {
 public:
  virtual ~Loop() = default;

  // Runs the loop on the calling thread: seeds the schedule, then serves the
  // inputs until ctx is cancelled, when the orderly shutdown decides the
  // results still in flight, closes the committer and settles what it hands
  // back; returns the shutdown's result. Any failing handling ends it
  // earlier with that error unchanged (kErrCommitterClosed when the
  // committer ends first). Every command the loop took is answered before
  // it returns: ok for those whose facts came back committed (on an early
  // end the committer is closed, and what it still hands back within a
  // bound counts), kErrUnavailable with the reason for the rest. Called
  // once.
  virtual base::Status Run(const base::Context& ctx) = 0;

  // The seq of the last tail event handled; safe from any thread.
  virtual uint64_t AppliedSeq() const = 0;
};

// A loop over parts, with the lone-engine ownership, then the options
// applied in order. Nothing is started.
std::unique_ptr<Loop> NewLoop(LoopParts parts, std::span<const Option> options = {});

// As NewLoop(parts, {first, rest...}).
template <std::same_as<Option>... Rest>
std::unique_ptr<Loop> NewLoop(LoopParts parts, const Option& first, const Rest&... rest) {
  const Option opts[] = {first, rest...};
  return NewLoop(std::move(parts), std::span<const Option>(opts));
}

// The events other writers appended (the engine tail); absent by default.
Option WithTail(base::Chan<eventlog::Event> tail);
// As WithTail(tail.Events()), and the tail leaves what this loop drops (its
// own facts), which AppliedSeq counts as applied. tail must outlive the loop.
Option WithTail(Tail& tail);
// Replaces the lone-engine ownership.
Option WithOwnership(std::shared_ptr<Ownership> ownership);
// Membership views; absent by default, and absent again once closed.
Option WithMembershipUpdates(base::Chan<coordination::MembersView> updates);
Option WithProcesses(bp::Program processes);
Option WithDependencies(DependencyMap dependencies);
// This engine's own configuration generation (16 hexadecimal digits).
Option WithGeneration(std::string generation);
// Calls beat on the loop's thread after every turn, and wakes an idle loop
// at least every `every` (positive) so that it still beats: whoever hears
// no beat for longer knows the loop is stuck. Without it an idle loop
// sleeps until its next check is due.
Option WithHeartbeat(absl::Duration every, std::function<void()> beat);

// How long a host's last result stands in for an on-demand check; 15 s by
// default, and the configuration's after every reload.
Option WithHostCheckHorizon(absl::Duration horizon);
// Told after every membership view; nobody by default.
Option WithOwnershipListener(std::shared_ptr<OwnershipListener> listener);
Option WithForwarder(std::shared_ptr<Forwarder> forwarder);
Option WithForwardedCommands(base::Chan<command::Request> commands);
Option WithIngressCommands(base::Chan<command::Request> commands);

}  // namespace orvel::engine
