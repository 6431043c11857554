#pragma once
// The wake-up primitive under Context, Chan and Select. Not for direct use
// outside src/base.

#include <atomic>
#include <chrono>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/mutex.h"

namespace orvel::base::detail {

// A one-thread parking spot. Signal is sticky until the owner's next wait
// consumes it, so a signal that arrives before the wait is never lost.
class Waiter {
 public:
  void Signal() {
    signaled_.store(true, std::memory_order_release);
    // Taking the lock orders this signal after a waiter that has checked the
    // flag and is about to sleep, so the notify cannot fall between the two.
    { base::MutexLock lock(mu_); }
    cv_.NotifyOne();
  }
  // Blocks until signaled, then clears the signal.
  void Wait() {
    if (Spin()) return;
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return signaled_.load(std::memory_order_acquire);
    });
    signaled_.store(false, std::memory_order_relaxed);
  }
  // As Wait, giving up at deadline; true when signaled.
  bool WaitUntil(absl::Time deadline) {
    if (Spin()) return true;
    base::MutexLock lock(mu_);
    if (!cv_.WaitUntil(lock, absl::ToChronoTime(deadline),
                       [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                         return signaled_.load(std::memory_order_acquire);
                       })) {
      return false;
    }
    signaled_.store(false, std::memory_order_relaxed);
    return true;
  }

 private:
  // Looks for the signal for a while before sleeping (waiter.cc).
  bool Spin();

  base::Mutex mu_;
  base::CondVar cv_;
  std::atomic<bool> signaled_{false};
};

// Something a Waiter can wait on (a channel, a context).
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

// A list of registered waiters; the owner guards it with its own lock.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i] == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        return;
      }
    }
  }
  void SignalAll() const {
    for (Waiter* w : waiters_) w->Signal();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace orvel::base::detail
