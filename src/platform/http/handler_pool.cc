#include "platform/http/handler_pool.h"

#include <chrono>
#include <utility>

namespace orvel::platform::http::detail {

void HandlerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size(), std::memory_order_release);
  // Idle threads that were woken but have not taken their task yet still
  // count as idle: a thread is started unless every waiting task has one.
  if (idle_ < static_cast<int>(tasks_.size()) &&
      static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  }
  // A polling thread takes one task without being woken.
  const bool wake = sleeping_ > 0 && tasks_.size() > (polling_ ? 1u : 0u);
  lock.unlock();
  if (wake) cv_.notify_one();
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty() && !closed_ && !polling_) {
      // One idle thread polls a short while before it sleeps: requests that
      // follow each other closely then need no wake-up through the kernel,
      // which costs more than the handlers of small answers.
      polling_ = true;
      ++idle_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --idle_;
      polling_ = false;
    }
    while (tasks_.empty() && !closed_) {
      ++idle_;
      ++sleeping_;
      cv_.wait(lock);
      --sleeping_;
      --idle_;
    }
    if (closed_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    lock.unlock();
    task();
    // Destroyed here, not under the lock: a task may own the last reference
    // to a connection.
    task = nullptr;
    lock.lock();
  }
}

void HandlerPool::Close() {
  std::vector<std::thread> threads;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace orvel::platform::http::detail
