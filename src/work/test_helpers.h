#pragma once
// For the tests of package work: recording observers, a runner factory the
// test steers, runners made of functions, and a latch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "exec/runner.h"
#include "work/dispatcher.h"
#include "work/wire.h"
#include "work/worker.h"

namespace orvel::work::testing {

// Counts every observer call as "dispatched:eu", "late", "redispatched:eu",
// "rejected:eu", "timed_out:eu" and "handled:eu:ok", and lets a test wait
// for a count.
class Recorder final : public Observer, public WorkerObserver {
 public:
  void Dispatched(std::string_view zone) override { Add("dispatched:" + std::string(zone)); }
  void LateResult() override { Add("late"); }
  void Redispatched(std::string_view zone) override { Add("redispatched:" + std::string(zone)); }
  void Rejected(std::string_view zone) override { Add("rejected:" + std::string(zone)); }
  void TimedOut(std::string_view zone) override { Add("timed_out:" + std::string(zone)); }
  void ObserveHandled(std::string_view zone, std::string_view outcome) override {
    Add("handled:" + std::string(zone) + ":" + std::string(outcome));
  }

  int Count(const std::string& key) {
    base::MutexLock lock(mu_);
    return counts_[key];
  }
  // True once key has been counted n times; false after 20 s.
  bool WaitFor(const std::string& key, int n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(20),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return counts_[key] >= n; });
  }

 private:
  void Add(const std::string& key) {
    base::MutexLock lock(mu_);
    ++counts_[key];
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, int> counts_;
};

class FuncRunner final : public exec::Runner {
 public:
  using Fn = std::function<state::CheckResult(const base::Context&, const state::ObjectID&)>;
  explicit FuncRunner(Fn fn) : fn_(std::move(fn)) {}
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    return fn_(ctx, id);
  }

 private:
  Fn fn_;
};

// Makes whatever the test puts in Set (at first: runners that answer "OK"
// at once), counting the calls.
class FakeFactory final : public RunnerFactory {
 public:
  using Make = std::function<base::Result<std::shared_ptr<exec::Runner>>(const Request&)>;

  base::Result<std::shared_ptr<exec::Runner>> NewRunner(const Request& request) override {
    Make make;
    {
      base::MutexLock lock(mu_);
      ++calls_;
      cv_.NotifyAll();
      make = make_;
    }
    return make(request);
  }
  void Set(Make make) {
    base::MutexLock lock(mu_);
    make_ = std::move(make);
  }
  int calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // True once NewRunner has been called n times; false after 20 s.
  bool WaitForCalls(int n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(20),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_ >= n; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  Make make_ = [](const Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
    return std::make_shared<FuncRunner>([](const base::Context&, const state::ObjectID& id) {
      return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                   absl::ZeroDuration());
    });
  };
  int calls_ = 0;
};

// A one-shot latch a runner can wait on or raise.
class Latch {
 public:
  void Raise() { ch_.Close(); }
  // True once raised; false after 20 s.
  bool Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
    base::Result<int> got = ch_.Recv(ctx);
    cancel();
    return !got.ok() && base::Is(got.error(), base::kErrChanClosed);
  }

 private:
  base::Chan<int> ch_{1};
};

}  // namespace orvel::work::testing
