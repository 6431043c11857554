#pragma once
// HandlerPool: the server's handler threads. Internal to the server; no
// caller outside this folder includes it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace orvel::platform::http::detail {

// Runs tasks on up to max_threads threads, started as they are needed. A
// task given while all of them are busy waits for the next free one. Each
// connection has at most one request waiting here for every stream the
// protocol lets it open, so the wait list stays bounded.
class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit HandlerPool(int max_threads) : max_threads_(max_threads) {}
  ~HandlerPool() { Close(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a handler thread; after Close the task is dropped.
  void Submit(Task task);
  // Drops the tasks still waiting, lets the running ones end and joins
  // every thread. Idempotent.
  void Close();

 private:
  void Work();

  const int max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  int idle_ ABSL_GUARDED_BY(mu_) = 0;      // polling or sleeping
  int sleeping_ ABSL_GUARDED_BY(mu_) = 0;
  bool polling_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<size_t> queued_{0};  // tasks_.size(), for the polling thread
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace orvel::platform::http::detail
