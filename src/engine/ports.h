#pragma once
// The engine loop's ports: the decision it hands on, and the small
// interfaces through which it reaches the executor, the committer, the
// notification requester, the command bus, the label index, the host graph
// and its observers. Implement one of these without seeing the loop.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "command/reply.h"
#include "commit/commit.h"
#include "deliver/request.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "labels/selector.h"
#include "notify/decision.h"
#include "sched/sched.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::graph {
class Graph;
}  // namespace orvel::graph
namespace orvel::labels {
class Index;
}  // namespace orvel::labels

namespace orvel::engine {

class CommandOutcome;

// The loop's index of an object's slot, or none; the check schedule
// knows each object by it.
inline constexpr uint32_t kNoSlot = sched::kNoSlot;

// One check outcome on its way to the log and back. A zero id marks a
// facts-only decision (commands, downtimes, reload records), which has
// nothing to settle.
struct Decision {
  state::ObjectID id;
  state::CheckResult result;
  eventlog::Origin origin = eventlog::Origin::kActive;
  state::State prev;
  state::State next;
  state::Effects effects;
  uint32_t slot = kNoSlot;  // the loop's slot of id, which settling reuses
  // The operator command that made the decision, told once it is committed.
  std::shared_ptr<CommandOutcome> outcome;
};

using CommitDecision = commit::Decision<Decision>;

// Runs checks and delivers their results (exec::Executor).
class Executor {
 public:
  virtual ~Executor() = default;
  // Waits for every submitted check, then closes Results().
  virtual void Close() = 0;
  virtual base::Chan<state::CheckResult> Results() const = 0;
  virtual void SetRunners(exec::Runners runners) = 0;
  // Starts the object's check; its result comes later on Results().
  virtual void Submit(const base::Context& ctx, const state::ObjectID& id) = 0;
  // As Submit for each id in order, at once.
  virtual void SubmitAll(const base::Context& ctx, std::span<const state::ObjectID> ids) = 0;
};

// The executor seen through the loop's interface; it owns executor.
std::shared_ptr<Executor> AdaptExecutor(std::unique_ptr<exec::Executor> executor);

// Where decisions go (commit::Sync and commit::Batched). Called from the
// loop's thread only.
class Committer {
 public:
  virtual ~Committer() = default;
  virtual void Close() = 0;
  virtual base::Chan<CommitDecision> Committed() const = 0;
  // The decisions committed by this call (possibly none), or the error.
  virtual base::Result<std::vector<CommitDecision>> Submit(const base::Context& ctx,
                                                           CommitDecision decision) = 0;
  // As Submit for each decision in order, handed over together.
  virtual base::Result<std::vector<CommitDecision>> SubmitMany(
      const base::Context& ctx, std::vector<CommitDecision> decisions) = 0;
  // Room for the next SubmitMany handed back by the committer; none by
  // default.
  virtual std::vector<CommitDecision> Spare() { return {}; }
  // Why the committer finished before it was closed (a failed write), once
  // it has; ok otherwise.
  virtual base::Status Failure() const { return base::OkStatus(); }
  // While the committer holds decisions because the event log fails its
  // writes: the last failure; ok otherwise. Commands are refused meanwhile.
  virtual base::Status Unavailable() const { return base::OkStatus(); }
};

// A commit::Sync<Decision> or commit::Batched<Decision> as the loop's
// Committer; the caller keeps sharing it to run its RunLoop as a service.
template <class C>
std::shared_ptr<Committer> AdaptCommitter(std::shared_ptr<C> c) {
  class Adapter final : public Committer {
   public:
    explicit Adapter(std::shared_ptr<C> c) : c_(std::move(c)) {}
    // engine::Committer
    void Close() override { c_->Close(); }
    base::Chan<CommitDecision> Committed() const override { return c_->Committed(); }
    base::Result<std::vector<CommitDecision>> Submit(const base::Context& ctx,
                                                     CommitDecision decision) override {
      return c_->Submit(ctx, std::move(decision));
    }
    base::Result<std::vector<CommitDecision>> SubmitMany(
        const base::Context& ctx, std::vector<CommitDecision> decisions) override {
      return c_->SubmitMany(ctx, std::move(decisions));
    }
    std::vector<CommitDecision> Spare() override {
      if constexpr (requires { c_->Spare(); }) {
        return c_->Spare();
      } else {
        return {};
      }
    }
    base::Status Failure() const override {
      if constexpr (requires { c_->Failure(); }) {
        return c_->Failure();
      } else {
        return base::OkStatus();
      }
    }
    base::Status Unavailable() const override {
      if constexpr (requires { c_->Unavailable(); }) {
        return c_->Unavailable();
      } else {
        return base::OkStatus();
      }
    }

   private:
    std::shared_ptr<C> c_;
  };
  return std::make_shared<Adapter>(std::move(c));
}

// Makes notification requests (deliver::Requester). Request fails with
// deliver::kErrAlreadyRequested when that notification was requested before.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual base::Status Request(const base::Context& ctx, const deliver::Request& request,
                               const eventlog::Stamp& stamp) = 0;
  // Drops the requested-notification ids of one object.
  virtual void Forget(const state::ObjectID& id) = 0;
};

// Hands a command to the engine that owns its object (the command bus).
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // On success the forwarder owns the request's answer: the owner's, or
  // kErrUnavailable when the owner does not answer. On failure the request
  // is left unanswered.
  virtual base::Status Forward(const base::Context& ctx, std::string_view owner,
                               const command::Request& request) = 0;
};

// Told after every membership view the loop applies; must not block.
class OwnershipListener {
 public:
  virtual ~OwnershipListener() = default;
  virtual void OwnershipChanged() = 0;
};

// Resolves label selectors (labels::Index).
class LabelIndex {
 public:
  virtual ~LabelIndex() = default;
  virtual std::vector<state::ObjectID> Select(const labels::Selector& selector) const = 0;
};

// The services of a host (graph::Graph).
class Topology {
 public:
  virtual ~Topology() = default;
  virtual std::vector<std::string> Services(std::string_view host) const = 0;
};

// The loop's label index over index, and its topology over graph.
std::shared_ptr<const LabelIndex> NewLabelIndex(std::shared_ptr<const labels::Index> index);
std::shared_ptr<const Topology> NewTopology(std::shared_ptr<const graph::Graph> graph);

// The loop's measurements; the metrics recorder implements it. Called from
// the loop's thread.
class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  virtual void ObserveCheckDuration(std::string_view check_type, absl::Duration d) = 0;
  virtual void ObserveCheckTimeout(std::string_view check_type) = 0;
  virtual void ObserveEpochBehind() = 0;
  virtual void ObserveForwarded(std::string_view outcome) = 0;
  virtual void ObserveGenerationMismatch(bool mismatch) = 0;
  virtual void ObserveMembership(int members, uint64_t epoch, int owned) = 0;
  virtual void ObserveNotOwned() = 0;
  virtual void ObserveQueueDepth(int n) = 0;
  virtual void ObserveSchedulerDrift(absl::Duration d) = 0;
  virtual void ObserveStaleEpoch() = 0;
  virtual void ObserveSuppressed(notify::Reason reason) = 0;
};

}  // namespace orvel::engine
