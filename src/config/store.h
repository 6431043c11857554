#pragma once
// Store: the holder of the current configuration for readers on other
// threads. Current and Swap are single reads and writes of one reference,
// so a reader gets the whole old or the whole new configuration and may
// keep it as long as it likes, since a configuration never changes after it
// is built.

#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "config/config.h"

namespace orvel::config {

class Store {
 public:
  // Prefer NewStore.
  explicit Store(std::shared_ptr<const Config> config) : current_(std::move(config)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The configuration last given to the constructor or Swap (null only when
  // null was given). Any thread.
  std::shared_ptr<const Config> Current() const {
    base::MutexLock lock(mu_);
    return current_;
  }

  // Replaces the configuration whole. Any thread; readers holding the old
  // one keep it alive, and the last of them frees it outside the lock.
  void Swap(std::shared_ptr<const Config> config) {
    base::MutexLock lock(mu_);
    current_.swap(config);
  }  // the lock is released before `config`, the old value, is dropped

 private:
  // A mutex around one reference copy rather than
  // std::atomic<std::shared_ptr>: the standard library's version unlocks a
  // load with relaxed order, which races with the next store in the memory
  // model and under ThreadSanitizer.
  mutable base::Mutex mu_;
  std::shared_ptr<const Config> current_ ABSL_GUARDED_BY(mu_);
};

// A store holding `config`.
inline std::unique_ptr<Store> NewStore(std::shared_ptr<const Config> config) {
  return std::make_unique<Store>(std::move(config));
}

}  // namespace orvel::config
