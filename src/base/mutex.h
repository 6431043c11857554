#pragma once
// Mutexes the compiler can check: std::mutex and std::shared_mutex with
// clang's capability attributes, so that ABSL_GUARDED_BY and friends are
// proved by -Wthread-safety (g++ ignores them). Lock and unlock are inline
// calls of the std types: no slower than using those directly. Not
// absl::Mutex: the system's absl is built without the thread sanitizer,
// which would then see no ordering between the threads it orders.
//
//   base::Mutex mu_;
//   int n_ ABSL_GUARDED_BY(mu_);
//   base::CondVar changed_;
//   ...
//   base::MutexLock lock(mu_);
//   changed_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return n_ > 0; });

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "absl/base/thread_annotations.h"

namespace orvel::base {

class CondVar;
class MutexLock;

// An exclusive lock. Not recursive; not copyable.
class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // True when the lock was free and is now held.
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see so
  // (a callback run under it); checks nothing at run time.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock release and take it again
// inside the scope; the destructor releases it only when held.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(&mu) { mu.Lock(); }
  // Takes over a lock the caller already holds.
  MutexLock(Mutex& mu, std::adopt_lock_t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) : mu_(&mu) {}
  // Starts without the lock: Lock or TryLock takes it.
  MutexLock(Mutex& mu, std::defer_lock_t) ABSL_LOCKS_EXCLUDED(mu) : mu_(&mu), held_(false) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_->Unlock();
  }

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_->Lock();
    held_ = true;
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    held_ = false;
    mu_->Unlock();
  }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    held_ = mu_->TryLock();
    return held_;
  }

 private:
  friend class CondVar;
  Mutex* mu_;
  bool held_ = true;
};

// A condition variable over a held MutexLock. Waits may wake spuriously
// unless they take a predicate; a predicate runs with the lock held, so a
// lambda that reads guarded members says so with
// ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Releases the lock while it sleeps; holds it again on return.
  void Wait(MutexLock& lock) {
    Native native(lock);
    cv_.wait(native.lock);
  }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred pred) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    Native native(lock);
    cv_.wait(native.lock, std::move(pred));
  }
  // False when the time ran out (without a predicate: before a notify; with
  // one: with the predicate still false).
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    Native native(lock);
    return cv_.wait_for(native.lock, timeout) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout,
               Pred pred) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    Native native(lock);
    return cv_.wait_for(native.lock, timeout, std::move(pred));
  }
  template <typename Clock, typename Dur>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Dur> deadline) {
    Native native(lock);
    return cv_.wait_until(native.lock, deadline) == std::cv_status::no_timeout;
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Dur> deadline,
                 Pred pred) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    Native native(lock);
    return cv_.wait_until(native.lock, deadline, std::move(pred));
  }

 private:
  // std::condition_variable waits on a std::unique_lock; this one borrows
  // the held std::mutex for the wait and hands it back without unlocking.
  struct Native {
    explicit Native(MutexLock& l) : lock(l.mu_->mu_, std::adopt_lock) {}
    ~Native() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

// A reader-writer lock: many readers or one writer.
class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}
  void AssertReaderHeld() const ABSL_ASSERT_SHARED_LOCK() {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope.
class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu.ReaderLock();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_.ReaderUnlock(); }

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class ABSL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu.Lock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;
  ~WriterMutexLock() ABSL_UNLOCK_FUNCTION() { mu_.Unlock(); }

 private:
  SharedMutex& mu_;
};

}  // namespace orvel::base
