#include "internal/aggregator/call_pool.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace orvel::internal::aggregator {

CallPool::CallPool(int max_threads) : max_threads_(std::max(max_threads, 1)) {}

void CallPool::Submit(Task task) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  // Idle threads that have not yet woken still count as idle, so a thread
  // is started only for the tasks they cannot take.
  if (static_cast<int>(tasks_.size()) > idle_ && static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  } else {
    cv_.NotifyOne();
  }
}

void CallPool::Close() {
  std::vector<std::thread> threads;
  std::deque<Task> dropped;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(tasks_);
  }
  cv_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

void CallPool::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.Wait(lock,
             [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !tasks_.empty(); });
    --idle_;
    if (closed_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    // The task's captures go before the lock is taken again.
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace orvel::internal::aggregator
