#pragma once
// For the engine loop's tests: a harness that runs one Loop over a real
// event log (memory or embedded store), the real executor and pool with
// scripted runners, a fake clock, and a recording requester, observer and
// check schedule. The test moves time with Step, which advances the clock to
// the earliest due check and returns once every check due then has been
// decided, committed, settled and armed again.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "command/reply.h"
#include "commit/commit.h"
#include "deliver/requester.h"
#include "engine/loop.h"
#include "engine/replay_seed.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "exec/runner.h"
#include "graph/graph.h"
#include "labels/index.h"
#include "labels/set.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/check_result.h"
#include "state/objects.h"
#include "testutil/testutil.h"

namespace orvel::engine::testing {

inline base::Time LoopT0() { return base::Time::FromUnixSeconds(1'772'359'200); }

// Answers with the next status of its script (the last one repeats), at the
// clock's time, and counts its runs.
class ScriptedRunner final : public exec::Runner {
 public:
  ScriptedRunner(std::shared_ptr<const clock::Clock> clk, std::vector<state::Status> script)
      : clk_(std::move(clk)), script_(std::move(script)) {}
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    base::MutexLock lock(mu_);
    const state::Status s = script_[std::min(runs_, script_.size() - 1)];
    ++runs_;
    return state::NewCheckResult(id, s, std::string(state::String(s)) + " - scripted", "t=1",
                                 clk_->Now(), absl::Milliseconds(1));
  }
  size_t Runs() const {
    base::MutexLock lock(mu_);
    return runs_;
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  const std::vector<state::Status> script_;
  mutable base::Mutex mu_;
  size_t runs_ ABSL_GUARDED_BY(mu_) = 0;
};

// A check heap that reports every entry scheduled on it.
class RecordingHeap final : public sched::Scheduler {
 public:
  explicit RecordingHeap(base::Chan<sched::Entry> out) : out_(std::move(out)) {}
  // sched::Scheduler
  void Cancel(const state::ObjectID& id, uint32_t slot) override { heap_.Cancel(id, slot); }
  size_t Len() const override { return heap_.Len(); }
  std::optional<sched::Entry> Peek() const override { return heap_.Peek(); }
  std::optional<sched::Entry> PopDue(const base::Time& now) override { return heap_.PopDue(now); }
  void Schedule(sched::Entry e) override {
    heap_.Schedule(e);
    EXPECT_TRUE(out_.TrySend(std::move(e)));
  }

 private:
  sched::Heap heap_;
  base::Chan<sched::Entry> out_;
};

class RecordingRequester final : public Requester {
 public:
  // engine::Requester
  base::Status Request(const base::Context& ctx, const deliver::Request& request,
                       const eventlog::Stamp& stamp) override {
    {
      base::MutexLock lock(mu_);
      requests_.push_back(request);
    }
    return appender_ ? appender_->Request(ctx, request, stamp) : base::OkStatus();
  }
  void Forget(const state::ObjectID& id) override {
    {
      base::MutexLock lock(mu_);
      forgotten_.push_back(id);
    }
    if (appender_) appender_->Forget(id);
  }
  // Before the loop starts: every request also goes to the requester that
  // appends it to the log (as in the process), which refuses a repeat.
  void AppendThrough(std::shared_ptr<deliver::Requester> appender) {
    appender_ = std::move(appender);
  }
  std::vector<deliver::Request> Requests() const {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<deliver::Request> requests_ ABSL_GUARDED_BY(mu_);
  std::vector<state::ObjectID> forgotten_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<deliver::Requester> appender_;
};

class LoopRecorder final : public LoopObserver, public commit::Observer {
 public:
  // engine::LoopObserver
  void ObserveCheckDuration(std::string_view, absl::Duration) override { Count("check"); }
  void ObserveCheckTimeout(std::string_view) override { Count("timeout"); }
  void ObserveEpochBehind() override { Count("epoch_behind"); }
  void ObserveForwarded(std::string_view outcome) override {
    Count("forwarded");
    Count("forwarded " + std::string(outcome));
  }
  void ObserveGenerationMismatch(bool mismatch) override {
    Count(mismatch ? "generation_mismatch" : "generation_match");
  }
  void ObserveMembership(int, uint64_t, int) override { Count("membership"); }
  void ObserveNotOwned() override { Count("not_owned"); }
  void ObserveQueueDepth(int) override {}
  void ObserveSchedulerDrift(absl::Duration) override {}
  void ObserveStaleEpoch() override { Count("stale_epoch"); }
  void ObserveSuppressed(notify::Reason) override { Count("suppressed"); }
  // commit::Observer
  void ObserveCommitBatch(int) override {}
  void ObserveCommitQueueDepth(int) override {}

  int Get(const std::string& what) const {
    base::MutexLock lock(mu_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void Count(const std::string& what) {
    base::MutexLock lock(mu_);
    ++counts_[what];
  }
  mutable base::Mutex mu_;
  std::map<std::string, int> counts_ ABSL_GUARDED_BY(mu_);
};

// An ownership that owns everything under a writer id of its own.
class NamedOwnership final : public Ownership {
 public:
  NamedOwnership(std::string writer, uint64_t epoch) : writer_(std::move(writer)), epoch_(epoch) {}
  // engine::Ownership
  bool Changed(const coordination::MembersView&) override { return false; }
  uint64_t Epoch() const override { return epoch_; }
  std::optional<std::string> OwnerOf(const state::ObjectID&) const override { return writer_; }
  bool Owns(const state::ObjectID&) const override { return true; }
  void Refresh(const coordination::MembersView&) override {}
  std::string Writer() const override { return writer_; }

 private:
  const std::string writer_;
  const uint64_t epoch_;
};

enum class LogKind { kMemory, kFile };
enum class CommitterKind { kSync, kBatched };

struct LoopParams {
  LogKind log = LogKind::kMemory;
  CommitterKind committer = CommitterKind::kSync;
  // Replaces the log's transport when set.
  std::function<std::unique_ptr<eventlog::Transport>()> transport;
  // Replaces the committer when set; no committer task runs then.
  std::function<std::shared_ptr<Committer>(eventlog::Log&)> committer_fake;
};

inline std::string ParamName(const ::testing::TestParamInfo<LoopParams>& info) {
  return std::string(info.param.log == LogKind::kMemory ? "Memory" : "File") +
         (info.param.committer == CommitterKind::kSync ? "Sync" : "Batched");
}

// What the harness checks: hosts and services, each with its check, an
// optional freshness (passive, no runner) or a runner script.
struct Object {
  state::ObjectID id;
  state::Check check;
  std::optional<state::Freshness> freshness;
  std::vector<state::Status> script = {state::Status::kOk};
  std::vector<std::string> parents;      // hosts only
  std::shared_ptr<exec::Runner> runner;  // replaces the scripted one when set
  std::map<std::string, std::string> labels;
  std::vector<state::RecurringDowntime> recurring;
};

class LoopHarness {
 public:
  LoopHarness(LoopParams params, std::vector<Object> objects, const testutil::TempDir& dir)
      : params_(params), objects_(std::move(objects)), dir_(dir) {
    std::tie(commit_ctx_, stop_commit_) = base::WithCancel(base::Context::Background());
    log_ = OpenLog();
  }
  ~LoopHarness() {
    if (running_) {
      EXPECT_TRUE(Stop().ok());
    }
    EXPECT_TRUE(log_->Close().ok());
  }

  eventlog::Log& log() { return *log_; }
  std::shared_ptr<clock::Fake> clk() { return clk_; }
  RecordingRequester& requester() { return *requester_; }
  LoopRecorder& observer() { return *observer_; }
  ScriptedRunner& runner(const state::ObjectID& id) { return *runners_.at(id); }
  base::Chan<command::Request> commands() { return commands_; }
  // The loop's log records so far (JSON lines, debug and up).
  std::vector<std::string> LogLines() const { return log_sink_->Lines(); }
  // Hands c to the loop and returns once the loop has handled it: the next
  // command (one that only logs) is taken only after that.
  void Command(command::Command c) {
    ASSERT_TRUE(commands_.Send(base::Context::Background(), std::move(c)).ok());
    ASSERT_TRUE(
        commands_.Send(base::Context::Background(), command::DeleteComment{"barrier"}).ok());
  }

  // Hands c to the loop and gives its answer (a time-out error after 10 s).
  base::Status Outcome(command::Command c) {
    auto [req, reply] = command::NewRequest(std::move(c));
    EXPECT_TRUE(commands_.Send(base::Context::Background(), std::move(req)).ok());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    base::Status st = reply->Wait(ctx);
    cancel();
    return st;
  }

  // Closes and reopens the log (a restart of the process).
  void ReopenLog() {
    EXPECT_TRUE(log_->Close().ok());
    log_ = OpenLog();
  }

  // Starts the loop over seed with extra options; the seed's schedule is
  // taken in before this returns.
  template <class... Options>
  void Start(ReplaySeed seed, PolicyMap policies, const Options&... options) {
    std::vector<state::Host> hosts;
    std::vector<state::Service> services;
    absl::flat_hash_map<state::ObjectID, state::Check> checks;
    absl::flat_hash_map<state::ObjectID, state::Freshness> freshness;
    absl::flat_hash_map<state::ObjectID, std::vector<state::RecurringDowntime>> recurring;
    absl::flat_hash_map<state::ObjectID, labels::Set> sets;
    exec::Runners runners;
    for (const Object& o : objects_) {
      checks.emplace(o.id, o.check);
      if (!o.recurring.empty()) recurring.emplace(o.id, o.recurring);
      sets.emplace(o.id, labels::NewSet(o.labels).value());
      if (o.id.IsHost()) hosts.push_back(state::NewHost(o.id.host, "", o.parents, o.check));
      if (o.id.IsService()) services.push_back(state::NewService(o.id.host, o.id.service, o.check));
      if (o.freshness) {
        freshness.emplace(o.id, *o.freshness);
      } else if (o.runner) {
        runners.emplace(o.id, o.runner);
      } else {
        auto r = std::make_shared<ScriptedRunner>(clk_, o.script);
        runners_[o.id] = r;
        runners.emplace(o.id, r);
      }
    }
    auto graph = graph::NewGraph(hosts, services);
    ASSERT_TRUE(graph.ok()) << graph.status().ToString();
    auto shared_graph = std::make_shared<const graph::Graph>(*graph);
    reach_ = std::make_shared<graph::Reachability>(graph::NewReachability(shared_graph));
    pool_ = exec::NewPool(4, 50).value();
    auto executor = AdaptExecutor(exec::NewExecutor(*pool_, std::move(runners), {}));
    if (params_.committer_fake) {
      committer_ = params_.committer_fake(*log_);
      std::promise<base::Status> none;
      none.set_value(base::OkStatus());
      commit_task_ = none.get_future();
    } else if (params_.committer == CommitterKind::kSync) {
      auto c =
          std::shared_ptr<commit::Sync<Decision>>(commit::NewSync<Decision>(*log_, *observer_));
      committer_ = AdaptCommitter(c);
      commit_task_ =
          std::async(std::launch::async, [c, ctx = commit_ctx_] { return c->RunLoop(ctx); });
    } else {
      auto c = std::shared_ptr<commit::Batched<Decision>>(
          commit::NewBatched<Decision>(*log_, *observer_, clk_, 8, absl::ZeroDuration()));
      committer_ = AdaptCommitter(c);
      commit_task_ =
          std::async(std::launch::async, [c, ctx = commit_ctx_] { return c->RunLoop(ctx); });
    }
    loop_ = NewLoop(
        {.clk = clk_,
         .sched = std::make_unique<RecordingHeap>(scheduled_),
         .timers = std::make_shared<sched::TimerQueue>(),
         .executor = executor,
         .objects = std::make_shared<const state::Objects>(
             state::NewObjects(std::move(checks), std::move(freshness),
                               state::WithRecurringDowntimes(std::move(recurring)))),
         .reach = reach_,
         .commit = committer_,
         .seed = std::move(seed),
         .passive = passive_,
         .commands = commands_,
         .reload = reloads_,
         .policies = std::move(policies),
         .requester = requester_,
         .label_index =
             NewLabelIndex(std::make_shared<const labels::Index>(labels::NewIndex(sets))),
         .topology = NewTopology(shared_graph),
         .logger = base::log::NewLogger(log_sink_, {.format = base::log::Format::kJSON,
                                                    .level = base::log::Level::kDebug,
                                                    .zone = absl::UTCTimeZone(),
                                                    .now = [] { return absl::UnixEpoch(); }}),
         .observer = observer_},
        options...);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    running_ = true;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return loop_->Run(ctx); });
    for (const Object& o : objects_) {
      if (!owned_ || owned_(o.id)) Take();
    }
  }

  // Start waits only for the objects this says the loop owns at start.
  void SetOwned(std::function<bool(const state::ObjectID&)> owned) { owned_ = std::move(owned); }
  // Moves the clock to t (never back) without waiting for anything.
  void AdvanceTo(const base::Time& t) {
    if (t.instant() > clk_->Now().instant()) clk_->Advance(t - clk_->Now());
  }
  // Whether done() came true within 10 s, asked every millisecond.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // Cancels the loop, waits for its result, then stops the committer task.
  base::Status Stop() {
    running_ = false;
    cancel_();
    base::Status st = run_.get();
    stop_commit_();
    EXPECT_TRUE(commit_task_.get().ok());
    pool_.reset();
    return st;
  }
  // The loop's result when it ends on its own (within 10 s).
  std::optional<base::Status> Ended() {
    if (run_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    running_ = false;
    base::Status st = run_.get();
    stop_commit_();
    (void)commit_task_.get();
    pool_.reset();
    return st;
  }
  // Stops the committer's task while the loop runs.
  void StopCommitter() { stop_commit_(); }
  Loop& loop() { return *loop_; }
  base::Chan<std::vector<state::CheckResult>> passive() { return passive_; }

  // Advances the clock to the earliest due entry and returns once every
  // object due then has been armed again; that instant.
  base::Time Step() {
    while (std::optional<sched::Entry> e = scheduled_.TryRecv()) due_[e->id] = e->at;
    EXPECT_FALSE(due_.empty());
    base::Time next = due_.begin()->second;
    for (const auto& [id, at] : due_) {
      if (at.instant() < next.instant()) next = at;
    }
    absl::flat_hash_map<state::ObjectID, bool> waiting;
    for (const auto& [id, at] : due_) {
      if (at.instant() == next.instant()) waiting[id] = true;
    }
    if (next.instant() > clk_->Now().instant()) clk_->Advance(next - clk_->Now());
    while (!waiting.empty()) {
      std::optional<sched::Entry> e = Take();
      if (!e) break;
      waiting.erase(e->id);
    }
    return next;
  }
  // Steps until the clock has reached until.
  void RunUntil(const base::Time& until) {
    for (;;) {
      while (std::optional<sched::Entry> e = scheduled_.TryRecv()) due_[e->id] = e->at;
      base::Time next = due_.begin()->second;
      for (const auto& [id, at] : due_) {
        if (at.instant() < next.instant()) next = at;
      }
      if (next.instant() > until.instant()) return;
      Step();
    }
  }
  // The next entry the loop schedules (10 s at most), also kept as due.
  std::optional<sched::Entry> Take() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    base::Result<sched::Entry> e = scheduled_.Recv(ctx);
    cancel();
    EXPECT_TRUE(e.ok()) << "nothing was scheduled";
    if (!e.ok()) return std::nullopt;
    due_[e->id] = e->at;
    return *e;
  }
  std::optional<base::Time> DueAt(const state::ObjectID& id) {
    while (std::optional<sched::Entry> e = scheduled_.TryRecv()) due_[e->id] = e->at;
    auto it = due_.find(id);
    if (it == due_.end()) return std::nullopt;
    return it->second;
  }

  // Every event of the log, in order.
  std::vector<eventlog::Event> Events() {
    std::vector<eventlog::Event> out;
    auto s = log_->Read(base::Context::Background(), {});
    while (s->Next(base::Context::Background())) out.push_back(s->Data());
    EXPECT_TRUE(s->Close().ok());
    return out;
  }

 private:
  std::unique_ptr<eventlog::Log> OpenLog() {
    if (params_.transport) return eventlog::NewLog(params_.transport());
    if (params_.log == LogKind::kMemory) return eventlog::NewLog(eventlog::NewMemoryTransport());
    auto transport = eventlog::NewTransport("file://" + dir_.Join("events"),
                                            eventlog::NewCodec("json").value(), {}, {});
    EXPECT_TRUE(transport.ok()) << transport.status().ToString();
    return eventlog::NewLog(std::move(*transport));
  }

  const LoopParams params_;
  const std::vector<Object> objects_;
  const testutil::TempDir& dir_;
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(LoopT0());
  std::unique_ptr<eventlog::Log> log_;
  std::shared_ptr<RecordingRequester> requester_ = std::make_shared<RecordingRequester>();
  std::shared_ptr<LoopRecorder> observer_ = std::make_shared<LoopRecorder>();
  std::shared_ptr<base::log::MemorySink> log_sink_ = std::make_shared<base::log::MemorySink>();
  absl::flat_hash_map<state::ObjectID, std::shared_ptr<ScriptedRunner>> runners_;
  std::shared_ptr<graph::Reachability> reach_;
  std::unique_ptr<exec::Pool> pool_;
  std::shared_ptr<Committer> committer_;
  base::Context commit_ctx_;
  base::Canceler stop_commit_;
  std::future<base::Status> commit_task_;
  base::Chan<sched::Entry> scheduled_{100000};
  absl::flat_hash_map<state::ObjectID, base::Time> due_;
  base::Chan<std::vector<state::CheckResult>> passive_;
  base::Chan<command::Request> commands_;
  base::Chan<Reload> reloads_;
  std::unique_ptr<Loop> loop_;
  std::function<bool(const state::ObjectID&)> owned_;
  base::Canceler cancel_;
  bool running_ = false;
  std::future<base::Status> run_;
};

}  // namespace orvel::engine::testing
