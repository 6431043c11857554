#pragma once
// HandlerPool: the server's handler threads. Internal to the server; no
// caller outside this folder includes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"

namespace orvel::platform::http::detail {

// Runs tasks on up to max_threads threads, started as they are needed. A
// task is taken at once while fewer than `eager` threads are busy (one per
// processor: more would only take turns); beyond that it waits for a busy
// thread to finish, and one that has waited kPatience gets a thread of its
// own, so that handlers that block hold up the others by that much at most.
// Each connection has at most one request waiting here for every stream the
// protocol lets it open, so the wait list stays bounded.
class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;
  static constexpr std::chrono::microseconds kPatience{1000};

  HandlerPool(int max_threads, int eager);
  ~HandlerPool() { Close(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a handler thread; after Close the task is dropped.
  void Submit(Task task);
  // Drops the tasks still waiting, lets the running ones end and joins
  // every thread. Idempotent.
  void Close();

 private:
  struct Waiting {
    Task task;
    std::chrono::steady_clock::time_point since;
  };

  void Work();
  void Watch();
  // Wakes a sleeping thread or starts one, when max_threads allows.
  void AddThread() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  int Awake() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return static_cast<int>(threads_.size()) - sleeping_ + wakes_;
  }

  const int max_threads_;
  const int eager_;
  base::Mutex mu_;
  base::CondVar work_cv_;   // sleeping threads
  base::CondVar watch_cv_;  // the watcher, while nothing runs
  std::deque<Waiting> tasks_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::thread watcher_ ABSL_GUARDED_BY(mu_);
  int sleeping_ ABSL_GUARDED_BY(mu_) = 0;
  int wakes_ ABSL_GUARDED_BY(mu_) = 0;  // sleepers told to wake that have not yet
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  bool polling_ ABSL_GUARDED_BY(mu_) = false;
  bool watcher_idle_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<size_t> queued_{0};  // tasks_.size(), for the polling thread
};

}  // namespace orvel::platform::http::detail
