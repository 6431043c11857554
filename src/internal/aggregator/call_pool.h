#pragma once
// CallPool: the threads on which the aggregator calls its realms, shared by
// every request so that a busy console does not start a thread per realm
// per request. Owned by the role that serves the aggregator; Close it after
// the server has stopped.

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"

namespace orvel::internal::aggregator {

// Runs tasks in submission order on up to max_threads threads, started as
// they are needed and kept until Close. A task waits while all threads are
// busy. Safe from any thread.
class CallPool {
 public:
  using Task = std::move_only_function<void()>;

  // max_threads below 1 counts as 1.
  explicit CallPool(int max_threads);
  ~CallPool() { Close(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues task; after Close it is destroyed without running.
  void Submit(Task task);
  // Drops the waiting tasks, lets the running ones end and joins every
  // thread. Idempotent.
  void Close();

 private:
  void Work();

  const int max_threads_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Task> tasks_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  int idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace orvel::internal::aggregator
