#include "platform/http/handler_pool.h"

#include <utility>

namespace orvel::platform::http::detail {

void HandlerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  // Idle threads that were woken but have not taken their task yet still
  // count as idle: a thread is started unless every waiting task has one.
  if (idle_ < static_cast<int>(tasks_.size()) &&
      static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  }
  const bool wake = idle_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !closed_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (closed_) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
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
