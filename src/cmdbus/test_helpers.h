#pragma once
// Shared by the cmdbus tests: commands told apart by their comment, an
// observer a test can wait on, a queue that reports each subscription, and
// a receiving loop run on its own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "cmdbus/cmdbus.h"
#include "command/command.h"
#include "queue/queue.h"
#include "state/object_id.h"

namespace orvel::cmdbus::testing {

inline command::Command Ack(std::string comment) {
  return command::NewAcknowledgeProblem(command::NewObjectTarget(state::NewHostID("web1")), false,
                                        false, "op", std::move(comment));
}

// The comment of a command made by Ack, "" for any other.
inline std::string CommentOf(const command::Command& c) {
  const auto* a = std::get_if<command::AcknowledgeProblem>(&c);
  return a != nullptr ? a->comment : "";
}

class CountingObserver final : public Observer {
 public:
  void ObserveReceived(std::string_view source, std::string_view outcome) override {
    base::MutexLock lock(mu_);
    ++counts_[{std::string(source), std::string(outcome)}];
    cv_.NotifyAll();
  }
  int Count(const std::string& source, const std::string& outcome) {
    base::MutexLock lock(mu_);
    return counts_[{source, outcome}];
  }
  // Waits up to 10 s until the count reaches n; true when it did.
  bool WaitFor(const std::string& source, const std::string& outcome, int n) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(10), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return counts_[{source, outcome}] >= n;
    });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::pair<std::string, std::string>, int> counts_ ABSL_GUARDED_BY(mu_);
};

// Passes everything to another queue and tells of every subscription made.
class SignalingQueue final : public queue::Queue {
 public:
  explicit SignalingQueue(std::shared_ptr<queue::Queue> inner) : inner_(std::move(inner)) {}

  base::Status Close() override { return inner_->Close(); }
  base::Status Publish(const base::Context& ctx, std::string_view subject,
                       std::string_view data) override {
    return inner_->Publish(ctx, subject, data);
  }
  // Waits up to 10 s for the next subscription; true when one was made.
  bool WaitSubscribed() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
    const bool ok = subscribed_.Recv(ctx).ok();
    cancel();
    return ok;
  }

 protected:
  base::Result<std::unique_ptr<queue::Subscription>> OpenSubscription(
      const base::Context& ctx, std::string_view subject, std::string_view group,
      const queue::SubscribeOptions& options) override {
    auto sub = inner_->Subscribe(ctx, subject, group, options);
    if (sub.ok()) subscribed_.TrySend(1);
    return sub;
  }

 private:
  const std::shared_ptr<queue::Queue> inner_;
  const base::Chan<int> subscribed_{16};
};

// Runs loop(ctx) on its own thread until Stop.
class Running {
 public:
  template <class Loop>
  explicit Running(Loop loop) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, loop = std::move(loop), ctx = ctx] {
      result_ = loop(ctx);
      done_.Close();
    });
  }
  ~Running() {
    if (thread_.joinable()) Stop().IgnoreError();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Cancels the loop and gives its result.
  base::Status Stop() {
    cancel_();
    return Wait();
  }
  // Waits for the loop to end by itself.
  base::Status Wait() {
    thread_.join();
    return result_;
  }
  // Closed once the loop has returned.
  const base::Chan<int>& Done() const { return done_; }

 private:
  base::Canceler cancel_;
  std::thread thread_;
  base::Status result_;
  const base::Chan<int> done_;
};

// The command of the next request on ch within 10 s.
inline base::Result<command::Command> Take(const base::Chan<command::Request>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
  base::Result<command::Request> r = ch.Recv(ctx);
  cancel();
  if (!r.ok()) return r.status().error();
  return std::move(r->command);
}

}  // namespace orvel::cmdbus::testing
