/*
 * Exercises the lock wrappers and the condition variable with real threads. FreeElsewhere probes a
 * mutex from a second thread, and the tests call it between steps to see whether the lock is
 * really held or released. The shared-lock test moves a reader thread through numbered stages, so
 * that its probes run at known moments.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace testutil = orvel::testutil;

// Whether another thread finds mu free right now.
bool FreeElsewhere(base::Mutex& mu) {
  bool got = false;
  // The probe needs its own thread, because try_lock on a std::mutex the caller already owns is
  // undefined. The join orders the write to got before the read below, so a plain bool is enough.
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

TEST(Mutex, ExcludesTheOtherThreads) {
  base::Mutex mu;
  int64_t n = 0;  // plain on purpose: a lost update shows a lock that did not exclude
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        base::MutexLock lock(mu);
        n = n + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(n, 4 * 20000);
}

TEST(Mutex, TryLockFailsWhileHeldAnywhere) {
  base::Mutex mu;
  {
    base::MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));

  base::MutexLock deferred(mu, std::defer_lock);
  EXPECT_TRUE(FreeElsewhere(mu));
  if (!deferred.TryLock()) FAIL() << "a free lock refused TryLock";
  EXPECT_FALSE(FreeElsewhere(mu));
  deferred.Unlock();
  // A lock left unlocked at its end must not unlock again (UB, seen by ASan
  // as nothing, by the next owner as a stolen lock).
  { base::MutexLock other(mu, std::defer_lock); }
  mu.Lock();
  EXPECT_FALSE(FreeElsewhere(mu));
  // Destroyed before deferred, and releases the lock taken by hand above. deferred no longer holds
  // it and does nothing.
  base::MutexLock adopted(mu, std::adopt_lock);
}

TEST(CondVar, WaitReturnsOnNotifyWithTheLockHeld) {
  base::Mutex mu;
  base::CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    base::MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  base::MutexLock lock(mu);
  // The predicate covers both orders: if the notifier ran first, ready is already true and the
  // wait does not sleep, so the notify cannot be missed.
  cv.Wait(lock, [&] { return ready; });
  EXPECT_TRUE(ready);
  EXPECT_FALSE(FreeElsewhere(mu));
  lock.Unlock();
  notifier.join();
}

TEST(CondVar, TimedWaitsGiveUpAndHoldTheLockAgain) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lock(mu);
  const absl::Time start = absl::Now();
  // The predicate stays false, so only the timeout can end this wait; spurious wakes go back to
  // sleep.
  EXPECT_FALSE(cv.WaitFor(lock, std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(20));
  EXPECT_FALSE(FreeElsewhere(mu));
  EXPECT_FALSE(cv.WaitUntil(lock, absl::ToChronoTime(absl::Now() + absl::Milliseconds(5)),
                            [] { return false; }));
  EXPECT_FALSE(FreeElsewhere(mu));
  // Without a predicate, a timed wait with nobody notifying times out too
  // (or wakes spuriously, which callers must allow for).
  int timed_out = 0;
  for (int i = 0; i < 3; ++i) timed_out += cv.WaitFor(lock, std::chrono::milliseconds(2)) ? 0 : 1;
  EXPECT_GT(timed_out, 0);
  EXPECT_FALSE(FreeElsewhere(mu));
}

TEST(CondVar, TimedWaitSeesANotifyBeforeItsDeadline) {
  base::Mutex mu;
  base::CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    base::MutexLock lock(mu);
    ready = true;
    cv.NotifyOne();
  });
  base::MutexLock lock(mu);
  // 30 s is only an upper bound: the wait ends once the predicate holds.
  EXPECT_TRUE(cv.WaitFor(lock, std::chrono::seconds(30), [&] { return ready; }));
  lock.Unlock();
  notifier.join();
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  base::SharedMutex mu;
  std::atomic<int> stage{0};
  std::thread reader([&] {
    base::ReaderMutexLock lock(mu);
    // Stage 1 tells the test that the shared lock is held; the reader keeps it until stage 2.
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  ASSERT_TRUE(testutil::Eventually([&] { return stage.load() == 1; }));
  if (mu.ReaderTryLock()) {
    mu.ReaderUnlock();
  } else {
    ADD_FAILURE() << "a second reader was refused";
  }
  if (mu.TryLock()) {
    mu.Unlock();
    ADD_FAILURE() << "a writer got in beside a reader";
  }
  stage = 2;
  reader.join();
  {
    base::WriterMutexLock lock(mu);
    // Probed from another thread, as a thread must not try a std::shared_mutex it already owns.
    std::thread([&] {
      if (mu.ReaderTryLock()) {
        mu.ReaderUnlock();
        ADD_FAILURE() << "a reader got in beside a writer";
      }
    }).join();
  }
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the writer's lock outlived its scope";
  }
}

}  // namespace
