#pragma once
// For the reload, business-process and two-engine tests: one engine loop
// built from a CUE configuration (loaded through src/config, assembled with
// scripted runners) over a log the test owns, a Sync committer, the real
// executor and a fake clock shared by every engine of a test.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "commit/commit.h"
#include "config/config.h"
#include "config/diff.h"
#include "config/generation.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/loop_testing.h"
#include "engine/reload_message.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "sched/sched.h"
#include "testutil/testutil.h"

namespace orvel::engine::testing {

// A runner that waits, once entered, until Release.
class HeldRunner final : public exec::Runner {
 public:
  explicit HeldRunner(std::shared_ptr<const clock::Clock> clk) : clk_(std::move(clk)) {}
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    base::MutexLock lock(mu_);
    entered_ = true;
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return released_; });
    return state::NewCheckResult(id, state::Status::kOk, "OK - held", "", clk_->Now(),
                                 absl::Milliseconds(1));
  }
  void WaitEntered() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return entered_; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Scripted runners: the object's script when it has one, else OK; held
// runners for the objects given one.
class ScriptedFactory final : public RunnerFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<const clock::Clock> clk) : clk_(std::move(clk)) {}
  base::Result<std::shared_ptr<exec::Runner>> NewRunner(const state::ObjectID& id,
                                                        const config::CheckSpec&, absl::Duration,
                                                        std::string_view) override {
    if (auto h = held.find(id); h != held.end()) return std::shared_ptr<exec::Runner>(h->second);
    auto s = scripts.find(id);
    return std::shared_ptr<exec::Runner>(std::make_shared<ScriptedRunner>(
        clk_, s == scripts.end() ? std::vector<state::Status>{state::Status::kOk} : s->second));
  }
  std::map<state::ObjectID, std::vector<state::Status>> scripts;
  std::map<state::ObjectID, std::shared_ptr<HeldRunner>> held;

 private:
  const std::shared_ptr<const clock::Clock> clk_;
};

// The configuration of `cue` (the full profile), written into dir as name.
inline std::shared_ptr<const config::Config> LoadCUE(const testutil::TempDir& dir,
                                                     const std::string& name,
                                                     const std::string& cue) {
  const std::string path = dir.Join(name);
  EXPECT_TRUE(base::WriteFileAtomic(path, cue).ok());
  auto cfg = config::NewConfig("full", std::span<const std::string>(&path, 1));
  EXPECT_TRUE(cfg.ok()) << cfg.status().ToString();
  return cfg.ok() ? *cfg : nullptr;
}

// The reload from `before` to `after`, as the reload service builds it.
inline Reload NewTestReload(RunnerFactory& factory, const config::Config* before,
                            std::shared_ptr<const config::Config> after) {
  auto assembly = NewAssembly(factory, *after);
  EXPECT_TRUE(assembly.ok()) << assembly.status().ToString();
  auto reach = std::make_shared<graph::Reachability>(graph::NewReachability(after->graph));
  config::Delta delta = config::Diff(before, after.get());
  bp::Program processes = after->processes;
  return Reload{std::move(after), std::move(*assembly), std::move(reach), std::move(delta),
                std::move(processes)};
}

// One engine loop over `log`. Start runs it; Stop cancels it and waits.
class TestEngine {
 public:
  TestEngine(eventlog::Log& log, std::shared_ptr<clock::Fake> clk,
             std::shared_ptr<const config::Config> cfg, ScriptedFactory& factory)
      : log_(log), clk_(std::move(clk)), cfg_(std::move(cfg)), factory_(factory) {
    std::tie(commit_ctx_, stop_commit_) = base::WithCancel(base::Context::Background());
  }
  ~TestEngine() {
    if (running_) {
      EXPECT_TRUE(Stop().ok());
    }
  }

  // Starts the loop over seed; down hosts of the seed (hard problems) are
  // marked down in the starting reachability, as replay leaves it.
  template <class... Options>
  void Start(ReplaySeed seed, const Options&... options) {
    auto assembly = NewAssembly(factory_, *cfg_);
    ASSERT_TRUE(assembly.ok()) << assembly.status().ToString();
    auto reach = std::make_shared<graph::Reachability>(graph::NewReachability(cfg_->graph));
    for (const auto& [id, row] : seed.Projected()) {
      if (id.IsHost() && row.state.type == state::StateType::kHard &&
          state::IsProblem(row.state.status)) {
        (void)reach->SetHostDown(id.host, true);
      }
    }
    pool_ = exec::NewPool(4, 50).value();
    auto executor = AdaptExecutor(exec::NewExecutor(*pool_, assembly->runners, {}));
    auto c = std::shared_ptr<commit::Sync<Decision>>(commit::NewSync<Decision>(log_, *observer_));
    commit_task_ =
        std::async(std::launch::async, [c, ctx = commit_ctx_] { return c->RunLoop(ctx); });
    loop_ = NewLoop({.clk = clk_,
                     .sched = std::make_unique<sched::Heap>(),
                     .timers = std::make_shared<sched::TimerQueue>(),
                     .executor = executor,
                     .objects = assembly->objects,
                     .reach = reach,
                     .commit = AdaptCommitter(c),
                     .seed = std::move(seed),
                     .passive = passive_,
                     .commands = commands_,
                     .reload = reloads_,
                     .policies = cfg_->policies,
                     .macros = SharedMacros(cfg_),
                     .requester = requester_,
                     .check_types = assembly->types,
                     .observer = observer_},
                    WithProcesses(cfg_->processes), WithGeneration(config::Generation(cfg_.get())),
                    WithTail(sync_), options...);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    running_ = true;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return loop_->Run(ctx); });
  }

  // Hands the reload to the loop (returns once the loop took it).
  void SendReload(Reload reload) {
    ASSERT_TRUE(reloads_.Send(base::Context::Background(), std::move(reload)).ok());
  }
  // Returns once the loop finished every input taken before this call.
  void Sync() {
    // Taken only after the turn before it ended; an event without payload
    // changes nothing.
    ASSERT_TRUE(sync_.Send(base::Context::Background(), eventlog::Event{}).ok());
  }

  base::Status Stop() {
    running_ = false;
    cancel_();
    base::Status st = run_.get();
    stop_commit_();
    EXPECT_TRUE(commit_task_.get().ok());
    pool_.reset();
    return st;
  }

  LoopRecorder& observer() { return *observer_; }
  RecordingRequester& requester() { return *requester_; }
  base::Chan<command::Request> commands() { return commands_; }

 private:
  eventlog::Log& log_;
  const std::shared_ptr<clock::Fake> clk_;
  const std::shared_ptr<const config::Config> cfg_;
  ScriptedFactory& factory_;
  std::shared_ptr<RecordingRequester> requester_ = std::make_shared<RecordingRequester>();
  std::shared_ptr<LoopRecorder> observer_ = std::make_shared<LoopRecorder>();
  std::unique_ptr<exec::Pool> pool_;
  base::Context commit_ctx_;
  base::Canceler stop_commit_;
  std::future<base::Status> commit_task_;
  base::Chan<std::vector<state::CheckResult>> passive_;
  base::Chan<command::Request> commands_;
  base::Chan<Reload> reloads_;
  base::Chan<eventlog::Event> sync_;
  std::unique_ptr<Loop> loop_;
  base::Canceler cancel_;
  bool running_ = false;
  std::future<base::Status> run_;
};

// Every event of the log, in order.
inline std::vector<eventlog::Event> AllEvents(eventlog::Log& log) {
  std::vector<eventlog::Event> out;
  auto s = log.Read(base::Context::Background(), {});
  while (s->Next(base::Context::Background())) out.push_back(s->Data());
  EXPECT_TRUE(s->Close().ok());
  return out;
}

// Waits (10 s at most) until done holds for the log's events; false on time-out.
template <class Pred>
bool WaitForEvents(eventlog::Log& log, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(AllEvents(log))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Whether the log holds a check_executed of id.
inline bool Executed(const std::vector<eventlog::Event>& events, const state::ObjectID& id) {
  for (const eventlog::Event& e : events) {
    const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get());
    if (c != nullptr && c->result.object_id == id) return true;
  }
  return false;
}

// Moves the clock to the first check of id (its jitter offset after the start).
inline void AdvanceToFirstCheck(clock::Fake& clk, const state::ObjectID& id,
                                absl::Duration interval) {
  const base::Time due = LoopT0() + sched::Jitter(id.String(), interval);
  if (due.instant() > clk.Now().instant()) clk.Advance(due - clk.Now());
}

}  // namespace orvel::engine::testing
