#include "base/timer.h"

#include <map>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "base/mutex.h"

namespace orvel::base {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Loop(); }) {}

  uint64_t Add(absl::Time when, std::function<void()> fn) {
    base::MutexLock lock(mu_);
    uint64_t id = ++next_id_;
    auto key = std::make_pair(when, id);
    queue_.emplace(key, std::move(fn));
    by_id_.emplace(id, key);
    // A timer due no sooner than the thread wakes anyway needs no wake-up
    // (the usual case: every check arms its time-out, and most are stopped
    // before they are due); each one would cost two context switches.
    if (when < wake_at_) cv_.NotifyOne();
    return id;
  }

  bool Stop(uint64_t id) {
    base::MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    queue_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = absl::InfiniteFuture();
        cv_.Wait(lock);
        wake_at_ = absl::InfinitePast();
        continue;
      }
      auto first = queue_.begin();
      const absl::Time when = first->first.first;
      if (absl::Now() < when) {
        // An add may bring an earlier head: look again after any wake-up.
        // A stopped head is not waited out early: waking for nothing once
        // costs less than a wake-up for every add.
        wake_at_ = when;
        cv_.WaitUntil(lock, absl::ToChronoTime(when));
        wake_at_ = absl::InfinitePast();
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      queue_.erase(first);
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  // When the sleeping thread wakes by itself; InfinitePast while it is
  // awake, when it looks at the queue again before sleeping.
  absl::Time wake_at_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  std::map<std::pair<absl::Time, uint64_t>, std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, std::pair<absl::Time, uint64_t>> by_id_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

TimerThread& Timers() {
  // The thread serves the whole process, like a language runtime's timer
  // thread; it is never joined, so no exit-time destructor can race it.
  static TimerThread* timers = new TimerThread();
  return *timers;
}

}  // namespace

bool TimerHandle::Stop() {
  if (id_ == 0) return false;
  bool stopped = Timers().Stop(id_);
  id_ = 0;
  return stopped;
}

TimerHandle AtFunc(absl::Time when, std::function<void()> fn) {
  return TimerHandle(Timers().Add(when, std::move(fn)));
}

}  // namespace orvel::base
