#include "platform/http/handler_pool.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace orvel::platform::http::detail {

using Clock = std::chrono::steady_clock;

HandlerPool::HandlerPool(int max_threads, int eager)
    : max_threads_(max_threads), eager_(std::clamp(eager, 1, std::max(1, max_threads))) {}

void HandlerPool::Submit(Task task) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  tasks_.push_back({std::move(task), Clock::now()});
  queued_.store(tasks_.size(), std::memory_order_release);
  // The polling thread and the threads already told to wake take the first
  // tasks; anything beyond wants another thread while few are awake.
  const size_t takers = (polling_ ? 1 : 0) + static_cast<size_t>(wakes_);
  if (Awake() < eager_ && tasks_.size() > takers) AddThread();
  if (!watcher_.joinable()) {
    watcher_ = std::thread([this] { Watch(); });
  } else if (watcher_idle_) {
    watcher_idle_ = false;
    watch_cv_.NotifyOne();
  }
}

void HandlerPool::AddThread() {
  if (sleeping_ > wakes_) {
    ++wakes_;
    work_cv_.NotifyOne();
  } else if (static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  }
}

void HandlerPool::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (tasks_.empty() && !closed_ && !polling_) {
      // One idle thread polls a short while before it sleeps: requests that
      // follow each other closely then need no wake-up through the kernel,
      // which costs more than the handlers of small answers.
      polling_ = true;
      lock.Unlock();
      const auto until = Clock::now() + std::chrono::microseconds(50);
      while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
        std::this_thread::yield();
      }
      lock.Lock();
      polling_ = false;
    }
    while (tasks_.empty() && !closed_) {
      ++sleeping_;
      work_cv_.Wait(lock,
                    [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return wakes_ > 0 || closed_; });
      --sleeping_;
      if (wakes_ > 0) --wakes_;
    }
    if (closed_) return;
    Task task = std::move(tasks_.front().task);
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    ++running_;
    lock.Unlock();
    task();
    // Destroyed here, not under the lock: a task may own the last reference
    // to a connection.
    task = nullptr;
    lock.Lock();
    --running_;
  }
}

void HandlerPool::Watch() {
  base::MutexLock lock(mu_);
  while (!closed_) {
    if (tasks_.empty() && running_ == 0) {
      watcher_idle_ = true;
      watch_cv_.Wait(
          lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !watcher_idle_ || closed_; });
      continue;
    }
    if (!tasks_.empty() && wakes_ == 0 && Clock::now() - tasks_.front().since >= kPatience) {
      AddThread();
    }
    watch_cv_.WaitFor(lock, kPatience);
  }
}

void HandlerPool::Close() {
  std::vector<std::thread> threads;
  std::thread watcher;
  std::deque<Waiting> dropped;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    watcher.swap(watcher_);
    dropped.swap(tasks_);
  }
  work_cv_.NotifyAll();
  watch_cv_.NotifyAll();
  for (std::thread& t : threads) t.join();
  if (watcher.joinable()) watcher.join();
}

}  // namespace orvel::platform::http::detail
