/*
 * Keeps a set of named sinks running, one supervision thread for each. The manager's loop starts
 * the initial set and then, for every new set it receives, stops, replaces or starts sinks by
 * comparing hashes. Each thread runs its sink's runner, closes it when it fails, and builds a new
 * one after a growing delay until its context is cancelled. The loop and the threads meet in the
 * entries of running_, whose runner and state flags are guarded by mu_. Stopping takes an entry
 * out of running_ first, then cancels and joins its thread, and mu_ must not be held during the
 * join.
 */
#include "sink/manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/time/time.h"
#include "base/mutex.h"

namespace orvel::sink {
namespace {

constexpr absl::Duration kMaxBackoff = absl::Seconds(60);
// A run at least this long counts as healthy: the back-off starts over.
constexpr absl::Duration kHealthyRun = absl::Seconds(60);

// 1 s doubled once per restart while below the maximum: 1, 2 ... 32, 60.
absl::Duration Backoff(int restarts) {
  absl::Duration d = absl::Seconds(1);
  // Five doublings give 32 s; the sixth gives 64 s, which ends the loop and is cut to 60 below.
  // Stopping there also keeps a large restart count from growing the duration without end.
  for (int i = 0; i < restarts && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

class NoopManagerObserver final : public ManagerObserver {
 public:
  void ObserveSinkTransition(std::string_view, std::string_view) override {}
};

}  // namespace

// One sink's slot, from its start to its stop. The supervision thread uses it through a raw
// pointer, which stays valid because running_, and then Stop, hold the entry until the thread is
// joined.
struct Manager::Entry {
  std::string name;
  std::string hash;  // the specification hash the sink was started with
  base::Canceler cancel;
  // Guarded by Manager::mu_: the current runner (null until a first build
  // succeeds), whether supervision has ended, and whether the sink is down
  // (its last run or build failed, with failure) until a runner replaces it.
  std::shared_ptr<Runner> r;
  bool ended = false;
  bool down = false;
  base::Status failure;
  // Written by the supervision thread before it ends; read after the join.
  base::Status result;
  std::thread task;
};

// A null obs is replaced by an observer that does nothing, so Count calls it without a test;
// health_ may stay null and is tested at each use.
Manager::Manager(Builder& build, std::vector<SpecHash> initial,
                 std::optional<base::Chan<SpecHashMap>> reloads,
                 std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                 std::shared_ptr<ManagerObserver> obs, std::shared_ptr<Health> health)
    : build_(build),
      initial_(std::move(initial)),
      reloads_(std::move(reloads)),
      clk_(std::move(clk)),
      logger_(std::move(logger)),
      obs_(obs != nullptr ? std::move(obs) : std::make_shared<NoopManagerObserver>()),
      health_(std::move(health)) {}

// Destroying a std::thread that is still joinable ends the process, so every thread is joined
// here; after RunLoop has returned there is nothing left to stop.
Manager::~Manager() { StopAll(); }

std::unique_ptr<Manager> NewManager(Builder& build, std::vector<SpecHash> initial,
                                    std::optional<base::Chan<SpecHashMap>> reloads,
                                    std::shared_ptr<const clock::Clock> clk,
                                    base::log::Logger logger, std::shared_ptr<ManagerObserver> obs,
                                    std::shared_ptr<Health> health) {
  return std::unique_ptr<Manager>(new Manager(build, std::move(initial), std::move(reloads),
                                              std::move(clk), std::move(logger), std::move(obs),
                                              std::move(health)));
}

// Each set received is the complete wanted state, not a change to the last one. A closed channel
// ends the loop just as cancellation does, and both stop all sinks before returning OK.
base::Status Manager::RunLoop(const base::Context& ctx) {
  for (const SpecHash& h : initial_) Start(ctx, h.name, h.hash);
  if (reloads_) {
    for (;;) {
      std::optional<SpecHashMap> next;
      bool closed = false;
      base::Result<int> got =
          base::Select(ctx, base::OnRecv(*reloads_, [&](std::optional<SpecHashMap> v) {
                         if (v) {
                           next = std::move(*v);
                         } else {
                           closed = true;
                         }
                       }));
      if (!got.ok() || closed) break;
      Reconcile(ctx, *next);
    }
  } else {
    ctx.Wait();
  }
  StopAll();
  return base::OkStatus();
}

uint64_t Manager::AppliedSeq() const {
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  base::MutexLock lock(mu_);
  for (const auto& [name, e] : running_) {
    // A down entry still holds its closed runner until Swap replaces it, so the flag and not the
    // pointer has to leave it out. With no entry left to count, the result is the largest
    // uint64_t.
    if (e->ended || e->down || e->r == nullptr) continue;
    lowest = std::min(lowest, e->r->AppliedSeq());
  }
  return lowest;
}

// Used for the first build and for rebuilds. A misconfiguration goes to health_ instead of the log
// when there is one; the transition is counted either way.
void Manager::BuildFailed(const std::string& name, const base::Error& err) {
  if (health_ != nullptr && base::Is(err, kErrMisconfigured)) {
    health_->Refused(name, err);
  } else {
    logger_.Error("sink manager: build sink", {{"sink", name}, {"error", err}});
  }
  Count(name, "build_error");
}

void Manager::Down(Entry& entry, const base::Status& st) {
  base::MutexLock lock(mu_);
  entry.down = true;
  entry.failure = st;
}

void Manager::Count(std::string_view sink, std::string_view transition) {
  obs_->ObserveSinkTransition(sink, transition);
}

void Manager::Start(const base::Context& ctx, const std::string& name, const std::string& hash) {
  Stop(name);  // names are unique in every set; this only keeps a thread from leaking
  base::Result<std::unique_ptr<Runner>> built = build_.Build(ctx, name);
  std::shared_ptr<Runner> runner;
  if (built.ok()) {
    runner = std::move(*built);
  } else {
    // Backs off and retries like a failed rebuild: a destination that is
    // down at start must not disable the sink until a reload.
    BuildFailed(name, built.error());
  }
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->hash = hash;
  // The entry is not yet in running_, so these fields can be set without the lock.
  if (runner == nullptr) {
    entry->down = true;
    entry->failure = built.error();
  }
  auto [sink_ctx, cancel] = base::WithCancel(ctx);
  entry->cancel = cancel;
  {
    // The entry must be in running_ before its thread starts, since Swap refuses a runner for an
    // entry it does not find there.
    base::MutexLock lock(mu_);
    entry->r = runner;
    running_[name] = entry;
    order_.push_back(name);
  }
  if (health_ != nullptr) health_->Started(name);
  if (runner != nullptr) Count(name, "started");
  Entry* e = entry.get();
  e->task = std::thread([this, e, sink_ctx = sink_ctx, runner] {
    base::Status st = Supervise(sink_ctx, *e, runner);
    {
      base::MutexLock lock(mu_);
      e->ended = true;
    }
    e->result = std::move(st);
  });
}

// Runs, closes and rebuilds one sink until it ends without error or ctx is cancelled. A null
// runner means the first build failed, so it goes straight to the delay. restarts counts builds
// tried, successful or not: the first wait is 1 s, the next 2 s, then 4 s, until a run of at least
// kHealthyRun sets it back to 0.
base::Status Manager::Supervise(const base::Context& ctx, Entry& entry,
                                std::shared_ptr<Runner> runner) {
  int restarts = 0;
  for (;;) {
    if (runner != nullptr) {
      const base::Time began = clk_->Now();
      base::Status st = runner->RunLoop(ctx);
      CloseRunner(entry.name, *runner);
      // Any failure after cancellation is part of the stop, so it is returned for Stop to judge
      // rather than retried or counted as failed.
      if (st.ok() || base::Is(st, base::kErrCanceled) || ctx.Done()) return st;
      Down(entry, st);
      if (health_ != nullptr && base::Is(st, kErrMisconfigured)) {
        health_->Refused(entry.name, st.error());
      } else {
        logger_.Error("sink manager: sink failed", {{"sink", entry.name}, {"error", st}});
      }
      Count(entry.name, "failed");
      if (clk_->Now() - began >= kHealthyRun) restarts = 0;
    }
    std::shared_ptr<Runner> next;
    for (;;) {
      const base::Chan<base::Time> timer = clk_->After(Backoff(restarts));
      base::Result<int> waited =
          base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}));
      if (!waited.ok() || ctx.Done()) return ctx.Err();
      base::Result<std::unique_ptr<Runner>> built = build_.Build(ctx, entry.name);
      ++restarts;
      if (built.ok()) {
        next = std::move(*built);
        break;
      }
      // A build that failed because the sink is being stopped is not reported as a build error.
      if (ctx.Done()) return ctx.Err();
      Down(entry, built.error());
      BuildFailed(entry.name, built.error());
    }
    bool first = false;
    if (!Swap(entry, next, first)) {
      // Stopped or replaced while it was being rebuilt.
      CloseRunner(entry.name, *next);
      return base::OkStatus();
    }
    Count(entry.name, first ? "started" : "restarted");
    runner = std::move(next);
  }
}

void Manager::CloseRunner(const std::string& name, Runner& runner) {
  if (base::Status st = runner.Close(); !st.ok()) {
    logger_.Error("sink manager: close sink", {{"sink", name}, {"error", st}});
  }
}

// Installs a rebuilt runner and clears the down state, unless the entry has left running_; then it
// returns false and the caller must close the runner itself. Comparing the entry's address as well
// as its name keeps a runner from landing in a later entry of the same name. first tells a sink
// that never had a runner from one that is restarted.
bool Manager::Swap(Entry& entry, std::shared_ptr<Runner> runner, bool& first) {
  std::shared_ptr<Runner> old;  // released after the lock
  base::MutexLock lock(mu_);
  auto it = running_.find(entry.name);
  if (it == running_.end() || it->second.get() != &entry) return false;
  first = entry.r == nullptr;
  old = std::exchange(entry.r, std::move(runner));
  entry.down = false;
  entry.failure = base::OkStatus();
  return true;
}

// With a and b running and a next set of a (new hash) and c, b is stopped, a is stopped and
// started again, and c is started. A sink whose hash is unchanged is left alone. The names are
// only collected under the lock, because Stop waits for a thread that may itself need mu_.
void Manager::Reconcile(const base::Context& ctx, const SpecHashMap& next) {
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  {
    base::MutexLock lock(mu_);
    for (const auto& [name, e] : running_) {
      auto it = next.find(name);
      if (it == next.end()) {
        removed.push_back(name);
      } else if (it->second.hash != e->hash) {
        changed.push_back(name);
      }
    }
    for (const auto& [name, h] : next) {
      if (!running_.contains(name)) added.push_back(name);
    }
  }
  for (const std::string& name : removed) Stop(name);
  for (const std::string& name : changed) {
    Stop(name);
    Start(ctx, name, next.at(name).hash);
  }
  for (const std::string& name : added) Start(ctx, name, next.at(name).hash);
}

// Takes the entry out of running_ before cancelling, so a rebuild finishing at that moment is
// refused by Swap. An unknown name does nothing, which makes a second stop harmless.
void Manager::Stop(const std::string& name) {
  std::shared_ptr<Entry> e;
  base::Status down;  // why the sink was down at the stop, if it was
  {
    base::MutexLock lock(mu_);
    auto it = running_.find(name);
    if (it == running_.end()) return;
    e = std::move(it->second);
    running_.erase(it);
    if (auto pos = std::find(order_.begin(), order_.end(), name); pos != order_.end()) {
      order_.erase(pos);
    }
    if (e->down) down = e->failure.ok() ? base::Status(base::Error("down")) : e->failure;
  }
  e->cancel();
  // The run's final write happens before its thread ends.
  if (e->task.joinable()) e->task.join();
  // A failed final flush is treated like a destination that is down, unless an earlier failure is
  // already known, and so is logged as information and not as an error.
  if (down.ok() && base::Is(e->result, kErrFinalFlush)) down = e->result;
  if (!down.ok()) {
    // Nothing is lost by not waiting: the output's LastSeq (or cursor)
    // stayed where delivery stopped, and the next start reads on from there.
    logger_.Info(
        "sink stopped while its destination is down: the next start resumes from its "
        "last delivered event",
        {{"sink", name}, {"error", down}});
  } else if (!e->result.ok() && !base::Is(e->result, base::kErrCanceled)) {
    logger_.Error("sink manager: sink stopped", {{"sink", name}, {"error", e->result}});
  }
  if (health_ != nullptr) health_->Forget(name);
  Count(name, "stopped");
}

// Stops in the reverse of the start order. It walks a copy, since Stop takes mu_ and removes the
// name from order_.
void Manager::StopAll() {
  std::vector<std::string> order;
  {
    base::MutexLock lock(mu_);
    order = order_;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) Stop(*it);
}

}  // namespace orvel::sink
