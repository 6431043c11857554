/*
 * Tests how a committer turns submitted decisions into event log writes and hands them back once
 * they are stored. In the batched form Submit queues a decision, a task running RunLoop writes the
 * queue in batches, and the results come back in order on the Committed channel; the synchronous
 * form writes inside Submit and returns the decision directly. Decisions carry a number n both as
 * their attached value and in the host name "h<n>", so a test can compare what came back with what
 * the log holds. Linger and retry waits run on a fake clock, which a test moves only once
 * WaitForTimers shows that the task is waiting. Two hand-written logs supply failures: one fails
 * at a fixed step, the other goes down and recovers.
 */
#include "commit/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace commit = orvel::commit;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using Decision = commit::Decision<int>;

// Keeps the size of each reported batch in the order reported. The committer calls it from the
// thread of RunLoop while the test thread reads, hence the mutex, and Batches returns a copy so
// that nothing refers to the vector once the lock is released.
class RecordingObserver final : public commit::Observer {
 public:
  void ObserveCommitBatch(int n) override {
    orvel::base::MutexLock lock(mu_);
    batches_.push_back(n);
  }
  void ObserveCommitQueueDepth(int) override {}
  std::vector<int> Batches() const {
    orvel::base::MutexLock lock(mu_);
    return batches_;
  }

 private:
  mutable orvel::base::Mutex mu_;
  std::vector<int> batches_ ABSL_GUARDED_BY(mu_);
};

// Puts the fake clock and the facts on one timeline: clocks start at At(0), and the fact of
// decision n is dated n seconds later.
base::Time At(int s) { return base::Time::FromUnixSeconds(1'772'359'200 + s); }

// A decision numbered n whose one fact retires host "h<n>".
Decision Numbered(int n) {
  Decision d;
  // Hosts checks each event it reads for this same epoch and writer, so the values must change in
  // both places together.
  d.stamp = {3, "engine-a"};
  d.facts.push_back(std::make_shared<const eventlog::Payload>(
      eventlog::NewObjectRetired(state::NewHostID("h" + std::to_string(n)), At(n))));
  // The attached value is not part of the facts. It travels with the decision through the
  // committer and is what the tests use to recognise it on the way back.
  d.attached = n;
  return d;
}

// Reads the log from the default position to its end and returns the host named by each event,
// checking on the way that the stamp given to the decision reached the stored event. Call it once
// the expected decisions have come back, because it reads only what is stored by then.
std::vector<std::string> Hosts(eventlog::Log& log) {
  std::vector<std::string> out;
  auto s = log.Read(base::Context::Background(), {});
  while (s->Next(base::Context::Background())) {
    EXPECT_EQ(s->Data().writer, "engine-a");
    EXPECT_EQ(s->Data().epoch, 3u);
    out.push_back(eventlog::ObjectID(*s->Data().payload).String());
  }
  EXPECT_TRUE(s->Close().ok());
  return out;
}

// Receives one decision and returns its number. A closed channel and ten seconds without a
// decision both give -1, a number no decision here uses. The deadline is separate from the fake
// clock, so a stuck committer fails a test instead of hanging it.
int NextCommitted(const base::Chan<Decision>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  base::Result<Decision> d = ch.Recv(ctx);
  cancel();
  return d.ok() ? d->attached : -1;
}

// Fixture for batching over an in-memory log that works. A test either calls Start, which runs the
// task at once, or builds committer_ itself, fills the queue and starts task_ later, which makes
// the batch boundaries independent of thread timing.
class BatchedTest : public ::testing::Test {
 protected:
  void Start(size_t max, absl::Duration linger) {
    committer_ = commit::NewBatched<int>(*log_, observer_, clk_, max, linger);
    task_ = std::async(std::launch::async, [this] { return committer_->RunLoop(ctx_); });
  }
  void TearDown() override {
    // The order matters: get() would block for good if the context were not cancelled first, and
    // the log may be closed only after the task that writes to it has ended. Cancelling counts as
    // a normal end, so RunLoop must return OK.
    stop_();
    // A test that runs its own local committers never sets task_, and get() on a future without a
    // state is not allowed.
    if (task_.valid()) {
      EXPECT_TRUE(task_.get().ok());
    }
    EXPECT_TRUE(log_->Close().ok());
  }

  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  RecordingObserver observer_;
  std::shared_ptr<orvel::clock::Fake> clk_ = std::make_shared<orvel::clock::Fake>(At(0));
  base::Context ctx_;
  base::Canceler stop_;
  std::unique_ptr<commit::Batched<int>> committer_;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread in
  // its destructor, and that thread uses the committer, context, clock and log above.
  std::future<base::Status> task_;

 public:
  BatchedTest() { std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background()); }
};

// Two settings under which a single decision must go out by itself. With max 1 the batch is full
// after one decision, so the linger of an hour does not matter; with linger 0 a batch of one is
// written although 16 would fit.
TEST_F(BatchedTest, BatchOfOneAndLingerZeroNeverWaitForTheLinger) {
  struct Case {
    const char* name;
    size_t max;
    absl::Duration linger;
  };
  for (const Case& c :
       {Case{"batch size 1", 1, absl::Hours(1)}, Case{"linger 0", 16, absl::ZeroDuration()}}) {
    SCOPED_TRACE(c.name);
    auto committer = commit::NewBatched<int>(*log_, observer_, clk_, c.max, c.linger);
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    // The init-capture gives the thread its own copy of the context; the rest is captured by
    // reference and stays alive until task.get() below.
    auto task = std::async(std::launch::async, [&, ctx = ctx] { return committer->RunLoop(ctx); });
    for (int n : {1, 2}) {
      auto r = committer->Submit(base::Context::Background(), Numbered(n));
      ASSERT_TRUE(r.ok());
      // An empty result means the decision was queued, not yet written; it arrives through
      // Committed instead.
      EXPECT_TRUE(r->empty());
      // The fake clock never moves, so a lingering batch would never come back.
      EXPECT_EQ(NextCommitted(committer->Committed()), n);
    }
    stop();
    EXPECT_TRUE(task.get().ok());
  }
}

// Checks both ways a linger can end: by another decision arriving, which gives a batch of 2, and
// by the clock passing the linger, which gives a batch of 1.
TEST_F(BatchedTest, APartialBatchLingersOnceAtMost) {
  Start(16, absl::Seconds(1));
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(1)).ok());
  // Without this wait the second decision could be queued before the task looked, and the test
  // would no longer show that an arrival ends a linger already begun.
  ASSERT_TRUE(clk_->WaitForTimers(base::Context::Background(), 1).ok());  // lingering
  // One more decision ends the wait; the batch is written without a second one.
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(2)).ok());
  EXPECT_EQ(NextCommitted(committer_->Committed()), 1);
  EXPECT_EQ(NextCommitted(committer_->Committed()), 2);
  // A lone decision waits for the linger to pass on the clock.
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(3)).ok());
  // The clock has not moved yet, so the timer of the first linger has not fired and still counts.
  // Waiting for two therefore means that the linger for decision 3 has begun, and only then does
  // the Advance below reach it.
  ASSERT_TRUE(clk_->WaitForTimers(base::Context::Background(), 2).ok());
  EXPECT_EQ(committer_->Committed().Len(), 0u);
  clk_->Advance(absl::Seconds(1));
  EXPECT_EQ(NextCommitted(committer_->Committed()), 3);
  EXPECT_THAT(observer_.Batches(), testing::ElementsAre(2, 1));
  EXPECT_THAT(Hosts(*log_), testing::ElementsAre("h1", "h2", "h3"));
}

// After Close a submission bypasses the queue: it waits until the task has written what was
// queued, then appends by itself and returns the decision in its result. Here 1 and 2 come back on
// the channel and 3 from Submit, yet the log reads h1, h2, h3.
TEST_F(BatchedTest, ASubmissionAfterCloseIsWrittenAfterEverythingQueuedBefore) {
  committer_ = commit::NewBatched<int>(*log_, observer_, clk_, 4, absl::ZeroDuration());
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(1)).ok());
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(2)).ok());
  committer_->Close();
  // Closing a second time must have no effect.
  committer_->Close();
  // Waits for the task, which has not started yet.
  auto late = std::async(std::launch::async, [this] {
    return committer_->Submit(base::Context::Background(), Numbered(3));
  });
  // Still blocked after 50 ms of real time: had the late submission been appended straight away,
  // h3 would stand before h1 and h2 in the log.
  EXPECT_EQ(late.wait_for(absl::ToChronoMilliseconds(absl::Milliseconds(50))),
            std::future_status::timeout);
  task_ = std::async(std::launch::async, [this] { return committer_->RunLoop(ctx_); });
  auto r = late.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].attached, 3);
  EXPECT_EQ(NextCommitted(committer_->Committed()), 1);
  EXPECT_EQ(NextCommitted(committer_->Committed()), 2);
  EXPECT_EQ(NextCommitted(committer_->Committed()), -1);  // closed after the last batch
  EXPECT_THAT(Hosts(*log_), testing::ElementsAre("h1", "h2", "h3"));
}

TEST_F(BatchedTest, ManyDecisionsSubmittedTogetherKeepOrderAndTheBatchLimit) {
  committer_ = commit::NewBatched<int>(*log_, observer_, clk_, 3, absl::ZeroDuration());
  // Queued before the task starts, so its batches do not depend on timing:
  // seven submitted together, then one alone.
  std::vector<Decision> seven;
  for (int n = 1; n <= 7; ++n) seven.push_back(Numbered(n));
  // All seven are accepted although a batch holds three and no task is running yet, so one
  // submission may be larger than the batch limit.
  auto r = committer_->SubmitMany(base::Context::Background(), std::move(seven));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(8)).ok());
  task_ = std::async(std::launch::async, [this] { return committer_->RunLoop(ctx_); });
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(NextCommitted(committer_->Committed()), n);
  // The limit splits a submission, and a remainder shares its batch with what follows: 7 gives 3 +
  // 3 + 1, and the 1 left over joins decision 8 to make 2.
  EXPECT_THAT(observer_.Batches(), testing::ElementsAre(3, 3, 2));
  // After Close, decisions submitted together are appended at once, in order.
  committer_->Close();
  std::vector<Decision> late;
  late.push_back(Numbered(9));
  late.push_back(Numbered(10));
  auto appended = committer_->SubmitMany(base::Context::Background(), std::move(late));
  ASSERT_TRUE(appended.ok());
  ASSERT_EQ(appended->size(), 2u);
  EXPECT_EQ((*appended)[0].attached, 9);
  EXPECT_EQ((*appended)[1].attached, 10);
  EXPECT_THAT(Hosts(*log_),
              testing::ElementsAre("h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10"));
}

// The prefix names a batch in the ids of its writes: the two next draws as
// 16 lower-case hex digits each, leading zeros kept (one draw in 16 has one).
TEST(BatchPrefix, IsTheNextTwoDrawsInHexAndDiffersEachTime) {
  std::mt19937_64 rng(7);
  // Seeded like rng, so it replays the same draws and the expected prefix can be computed beside
  // the real one.
  std::mt19937_64 same(7);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string p = commit::detail::NewBatchPrefix(rng);
    // Drawn into named variables because the order in which function arguments are evaluated is
    // unspecified; two calls inside StrFormat could swap the halves.
    const uint64_t first = same();
    const uint64_t second = same();
    // The loop makes 2000 draws, of which about 125 should start with a zero digit, so a prefix
    // that dropped its padding would be noticed.
    ASSERT_EQ(p, absl::StrFormat("%016x%016x", first, second));
    EXPECT_TRUE(seen.insert(p).second) << p;
  }
}

// The synchronous committer needs no task: Submit writes a batch of one and returns the decision,
// and its channel stays empty. Closing it closes that channel but does not stop submissions, so
// decision 8 still reaches the log and brings back the log's own error.
TEST(Sync, AppendsAtOnceAndCloseTwiceIsHarmless) {
  auto log = eventlog::NewLog(eventlog::NewMemoryTransport());
  RecordingObserver observer;
  auto committer = commit::NewSync<int>(*log, observer);
  auto r = committer->Submit(base::Context::Background(), Numbered(7));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].attached, 7);
  EXPECT_EQ(committer->Committed().TryRecv(), std::nullopt);
  committer->Close();
  committer->Close();
  EXPECT_TRUE(committer->Committed().IsClosed());
  EXPECT_THAT(observer.Batches(), testing::ElementsAre(1));
  EXPECT_THAT(Hosts(*log), testing::ElementsAre("h7"));
  ASSERT_TRUE(log->Close().ok());
  // The log's error comes back unchanged.
  auto failed = committer->Submit(base::Context::Background(), Numbered(8));
  EXPECT_TRUE(base::Is(failed.status(), eventlog::kErrLogClosed));
}

// A log whose write streams fail where a test says; everything else unused.
class FailingLog final : public eventlog::Log {
 public:
  // Each value picks the step that fails. kWrite makes the stream's Close fail as well, so that a
  // test can see both errors reported together.
  enum class Fail { kOpen, kWrite, kFlush };
  explicit FailingLog(Fail fail) : fail_(fail) {}

  // Writer waits on this channel until the test closes it.
  base::Chan<int> gate{0};
  // A plain bool read by the committer's thread, so set it before that thread starts.
  bool gated = false;

  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    // Nothing is ever sent on the gate; Recv returns when the test closes it or ctx ends, and the
    // result does not matter.
    if (gated) (void)gate.Recv(ctx);
    if (fail_ == Fail::kOpen) return base::Error("open failed");
    return std::unique_ptr<eventlog::WriteStream>(std::make_unique<Stream>(fail_));
  }
  base::Status Append(const base::Context&, const eventlog::Stamp&,
                      std::vector<eventlog::Payload>) override {
    return base::Error("append failed");
  }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context&,
                                             const eventlog::Position&) override {
    return nullptr;
  }
  base::Status Close() override { return base::OkStatus(); }
  eventlog::Durability Durability() const override { return {}; }
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{0}; }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context&) override {
    return eventlog::Snapshot{};
  }
  base::Status SaveSnapshot(const base::Context&, eventlog::Snapshot) override {
    return base::OkStatus();
  }

 private:
  class Stream final : public eventlog::WriteStream {
   public:
    explicit Stream(Fail fail) : fail_(fail) {}
    base::Result<size_t> Write(const base::Context&, eventlog::Event) override {
      if (fail_ == Fail::kWrite) return base::Error("write failed");
      return size_t{1};
    }
    base::Status Flush(const base::Context&) override {
      if (fail_ == Fail::kFlush) return base::Error("flush failed");
      return base::OkStatus();
    }
    base::Status Err() const override { return base::OkStatus(); }
    base::Status Close() override {
      if (fail_ == Fail::kWrite) return base::Error("close failed");
      return base::OkStatus();
    }

   private:
    Fail fail_;
  };
  Fail fail_;
};

// Without an outage setting the first failure is final. RunLoop can run on the test's own thread
// because the decision is already queued and the failing batch makes it return. Its status names
// the batch size and the cause; for kWrite the write error is followed by the close error on a new
// line.
TEST(Batched, AFailedFlushEndsTheTaskWithItsError) {
  struct Case {
    FailingLog::Fail fail;
    const char* want;
  };
  const Case cases[] = {
      {FailingLog::Fail::kOpen, "commit: batch of 1: open failed"},
      {FailingLog::Fail::kWrite, "commit: batch of 1: write failed\nclose failed"},
      {FailingLog::Fail::kFlush, "commit: batch of 1: flush failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FailingLog log(c.fail);
    RecordingObserver observer;
    auto clk = std::make_shared<orvel::clock::Fake>(At(0));
    auto committer = commit::NewBatched<int>(log, observer, clk, 1, absl::ZeroDuration());
    ASSERT_TRUE(committer->Submit(base::Context::Background(), Numbered(1)).ok());
    EXPECT_TRUE(committer->Failure().ok());
    base::Status st = committer->RunLoop(base::Context::Background());
    EXPECT_EQ(st.ToString(), c.want);
    // The submitter can tell why its decisions will not come back.
    EXPECT_EQ(committer->Failure().ToString(), c.want);
    // The failed batch is not handed back, and the task has finished.
    EXPECT_EQ(NextCommitted(committer->Committed()), -1);
    // The observer hears only of batches that were written, so a failed one leaves no size behind.
    EXPECT_TRUE(observer.Batches().empty());
    // The queue has room again, but nothing would ever take from it.
    EXPECT_TRUE(base::Is(committer->Submit(base::Context::Background(), Numbered(2)).status(),
                         commit::kErrFinished));
  }
}

// A submitter waiting for room must be woken when the task dies, or it would wait forever.
// Decision 1 is held at the gate inside the flush, 2 takes the only place in the queue and 3
// blocks; opening the gate lets the flush fail, and 3 must then return kErrFinished.
TEST(Batched, ASubmitBehindADeadCommitterWithAFullQueueReturns) {
  FailingLog log(FailingLog::Fail::kFlush);
  log.gated = true;
  RecordingObserver observer;
  auto clk = std::make_shared<orvel::clock::Fake>(At(0));
  auto committer = commit::NewBatched<int>(log, observer, clk, 1, absl::ZeroDuration());
  auto task = std::async(std::launch::async,
                         [&] { return committer->RunLoop(base::Context::Background()); });
  ASSERT_TRUE(committer->Submit(base::Context::Background(), Numbered(1)).ok());  // being flushed
  ASSERT_TRUE(committer->Submit(base::Context::Background(), Numbered(2)).ok());  // fills the queue
  // Waits for room under a context that never ends, as the loop's shutdown does.
  auto blocked = std::async(std::launch::async, [&] {
    return committer->Submit(base::Context::Background(), Numbered(3));
  });
  EXPECT_EQ(blocked.wait_for(absl::ToChronoMilliseconds(absl::Milliseconds(50))),
            std::future_status::timeout);
  log.gate.Close();  // the flush fails and the task finishes
  ASSERT_EQ(blocked.wait_for(absl::ToChronoSeconds(absl::Seconds(10))), std::future_status::ready);
  EXPECT_TRUE(base::Is(blocked.get().status(), commit::kErrFinished));
  EXPECT_EQ(task.get().ToString(), "commit: batch of 1: flush failed");
  // Later submissions see the finished task at once.
  EXPECT_TRUE(base::Is(committer->Submit(base::Context::Background(), Numbered(4)).status(),
                       commit::kErrFinished));
}

// A log that stores the ids of what it is written, each once, and fails
// every write while down; with fail_after, the write after that many
// successful ones fails too (a batch cut short by an outage).
class FlakyLog final : public eventlog::Log {
 public:
  std::atomic<bool> down{false};
  // Number of writes that still succeed before one fails; -1 switches this off. Starting from 1,
  // the first write lowers it to 0, the second fails and sets it back to -1, and later writes
  // succeed again.
  std::atomic<int> fail_after{-1};

  // The hosts stored, in order.
  std::vector<std::string> Stored() const {
    orvel::base::MutexLock lock(mu_);
    return stored_;
  }

  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context&) override {
    return std::unique_ptr<eventlog::WriteStream>(std::make_unique<Stream>(*this));
  }
  base::Status Append(const base::Context&, const eventlog::Stamp&,
                      std::vector<eventlog::Payload>) override {
    return base::Error("append unused");
  }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context&,
                                             const eventlog::Position&) override {
    return nullptr;
  }
  base::Status Close() override { return base::OkStatus(); }
  eventlog::Durability Durability() const override { return {}; }
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{0}; }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context&) override {
    return eventlog::Snapshot{};
  }
  base::Status SaveSnapshot(const base::Context&, eventlog::Snapshot) override {
    return base::OkStatus();
  }

 private:
  // Offers idempotent writes and refuses plain ones, so a committer that ignored WriteOnce would
  // fail every test that uses this log.
  class Stream final : public eventlog::WriteStream, public eventlog::IdempotentWriter {
   public:
    explicit Stream(FlakyLog& log) : log_(log) {}
    base::Result<size_t> Write(const base::Context&, eventlog::Event) override {
      return base::Error("only idempotent writes here");
    }
    base::Result<size_t> WriteOnce(const base::Context&, eventlog::Event event,
                                   std::string_view id) override {
      // Checked before the counter, so a write refused while the log is down does not use up
      // fail_after.
      if (log_.down.load()) return base::Error("nats: not connected");
      orvel::base::MutexLock lock(log_.mu_);
      if (log_.fail_after.load() == 0) {
        log_.fail_after = -1;
        return base::Error("nats: timeout");
      }
      if (log_.fail_after.load() > 0) --log_.fail_after;
      // Duplicates are found by id alone. A repeated write reports success without storing
      // anything, so a retry leaves one copy of each fact only if the committer gives the fact the
      // same id again.
      if (log_.ids_.insert(std::string(id)).second) {
        log_.stored_.push_back(eventlog::ObjectID(*event.payload).String());
      }
      return size_t{1};
    }
    base::Status Flush(const base::Context&) override { return base::OkStatus(); }
    base::Status Err() const override { return base::OkStatus(); }
    base::Status Close() override { return base::OkStatus(); }

   private:
    FlakyLog& log_;
  };

  mutable orvel::base::Mutex mu_;
  std::set<std::string> ids_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> stored_ ABSL_GUARDED_BY(mu_);
};

// Fixture for outages. Start only builds the committer and Run starts its task, so a test can
// queue decisions and prepare the log's failure in between.
class OutageTest : public ::testing::Test {
 protected:
  void Start(commit::Outage outage, size_t max = 8) {
    committer_ = commit::NewBatched<int>(log_, observer_, clk_, max, absl::ZeroDuration(), outage);
  }
  void Run() {
    task_ = std::async(std::launch::async, [this] { return committer_->RunLoop(ctx_); });
  }
  // Waits until the task waits for its next retry, then lets it retry.
  void Retry(absl::Duration retry) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    // The timer must exist before the clock moves: one set after the Advance would count from the
    // new time and not fire.
    ASSERT_TRUE(clk_->WaitForTimers(ctx, 1).ok());
    cancel();
    clk_->Advance(retry);
  }
  // Waits until the retry let go by Retry has been tried (and failed).
  void Tried() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    ASSERT_TRUE(clk_->WaitForTimers(ctx, 1).ok());
    cancel();
  }
  bool Unavailable() {
    // Polls because the task records the outage on its own thread, some time after the failed
    // write.
    return orvel::testutil::Eventually([&] { return !committer_->Unavailable().ok(); },
                                       absl::Seconds(10));
  }
  void TearDown() override {
    stop_();
    // Joins the task without judging its status, since a test may end while a batch is still being
    // retried.
    if (task_.valid()) task_.get().IgnoreError();
  }

  FlakyLog log_;
  RecordingObserver observer_;
  std::shared_ptr<orvel::clock::Fake> clk_ = std::make_shared<orvel::clock::Fake>(At(0));
  base::Context ctx_;
  base::Canceler stop_;
  std::unique_ptr<commit::Batched<int>> committer_;
  std::future<base::Status> task_;

 public:
  OutageTest() { std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background()); }
};

TEST_F(OutageTest, WhatIsSubmittedThroughAnOutageIsCommittedInOrderOnceTheLogIsBack) {
  const absl::Duration retry = absl::Milliseconds(200);
  // Batches of two, with bounds the test never reaches: the three retries move the clock by 600 ms
  // in all, against a limit of a minute, and at most nine decisions are held, against 100.
  Start({.limit = absl::Minutes(1), .retry = retry, .max_held = 100}, 2);
  // The first batch is cut short after its first fact: written again, that
  // fact is stored once.
  log_.fail_after = 1;
  std::vector<Decision> first;
  first.push_back(Numbered(1));
  first.push_back(Numbered(2));
  ASSERT_TRUE(committer_->SubmitMany(base::Context::Background(), std::move(first)).ok());
  log_.down = false;
  Run();
  ASSERT_TRUE(Unavailable());
  EXPECT_EQ(committer_->Unavailable().ToString(), "commit: batch of 2: nats: timeout");
  // Down for a while: everything submitted meanwhile is held, more than the
  // queue itself has room for.
  log_.down = true;
  // This retry meets the log while it is down, so the outage goes on, now with a different cause.
  Retry(retry);
  for (int n = 3; n <= 9; ++n) {
    ASSERT_TRUE(committer_->Submit(base::Context::Background(), Numbered(n)).ok()) << n;
  }
  Retry(retry);
  // Makes sure the second retry has failed before the log comes back; otherwise that retry might
  // already succeed, and the outage would be over before the check below.
  Tried();
  EXPECT_FALSE(committer_->Unavailable().ok());
  log_.down = false;
  // The third retry succeeds. h1 was stored before the outage and its repeated write is dropped,
  // so Stored still lists it once.
  Retry(retry);
  for (int n = 1; n <= 9; ++n) EXPECT_EQ(NextCommitted(committer_->Committed()), n);
  EXPECT_TRUE(committer_->Unavailable().ok());
  EXPECT_TRUE(committer_->Failure().ok());
  EXPECT_THAT(log_.Stored(),
              ::testing::ElementsAre("h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"));
}

// Either bound ends the task. In the first case three steps of 400 ms bring the clock to 1.2 s,
// past the limit of 1 s. In the second the clock never moves, so only the count can end it: the
// failed decision and three more make 4, above the 3 allowed.
TEST_F(OutageTest, AnOutageBeyondItsBoundsFinishesTheTask) {
  struct Case {
    const char* name;
    commit::Outage outage;
    int submitted;
    int retries;
    const char* want;
  };
  const Case cases[] = {
      {"beyond the limit",
       {.limit = absl::Seconds(1), .retry = absl::Milliseconds(400), .max_held = 100},
       1,
       3,
       "commit: event log unavailable for 1s: commit: batch of 1: nats: not connected"},
      {"more held than the bound",
       {.limit = absl::Minutes(1), .retry = absl::Milliseconds(200), .max_held = 3},
       4,
       0,
       "commit: more than 3 decisions held while the event log is unavailable: commit: batch "
       "of 1: nats: not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyLog log;
    log.down = true;
    RecordingObserver observer;
    auto clk = std::make_shared<orvel::clock::Fake>(At(0));
    auto committer = commit::NewBatched<int>(log, observer, clk, 1, absl::ZeroDuration(), c.outage);
    ASSERT_TRUE(committer->Submit(base::Context::Background(), Numbered(1)).ok());
    auto task = std::async(std::launch::async,
                           [&] { return committer->RunLoop(base::Context::Background()); });
    // Decisions 2 and up must arrive during the outage to count as held, so wait until the first
    // batch has failed.
    ASSERT_TRUE(orvel::testutil::Eventually([&] { return !committer->Unavailable().ok(); }));
    for (int n = 2; n <= c.submitted; ++n) {
      // Even the submission that exceeds the bound is accepted; the excess shows up in the task's
      // status.
      ASSERT_TRUE(committer->Submit(base::Context::Background(), Numbered(n)).ok());
    }
    for (int r = 0; r < c.retries; ++r) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
      if (!clk->WaitForTimers(ctx, 1).ok()) break;
      cancel();
      clk->Advance(c.outage.retry);
    }
    ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(task.get().ToString(), c.want);
    EXPECT_EQ(committer->Failure().ToString(), c.want);
    // Unavailable speaks only of an outage still being ridden out. Once the task has given up, the
    // error moves to Failure.
    EXPECT_TRUE(committer->Unavailable().ok());
    EXPECT_TRUE(log.Stored().empty());
  }
}

}  // namespace

// One submission of seven in batches of three, the second batch's write
// failing halfway: with no outage allowed only the first batch comes back
// (the failed one is never handed back as committed); riding the outage
// out, all seven come back once each, in order, and the log stores each
// fact once.
TEST(Batched, ASubmissionSplitAcrossAFailedBatch) {
  struct Case {
    const char* name;
    commit::Outage outage;
    std::vector<int> committed;
    const char* failure;
  };
  const Case cases[] = {
      {"no outage allowed", {}, {1, 2, 3}, "commit: batch of 3: nats: timeout"},
      {"the outage ridden out",
       {.limit = absl::Minutes(1), .retry = absl::Milliseconds(200)},
       {1, 2, 3, 4, 5, 6, 7},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyLog log;
    // Counted through: h1 to h3 form the first batch and leave 1, h4 leaves 0, and h5 fails. On
    // the retry h4 is recognised by its id and only h5 and h6 are added, before h7 goes out in the
    // last batch.
    log.fail_after = 4;  // h1..h3, then h4 and the failure
    RecordingObserver observer;
    auto clk = std::make_shared<orvel::clock::Fake>(At(0));
    auto committer = commit::NewBatched<int>(log, observer, clk, 3, absl::ZeroDuration(), c.outage);
    std::vector<Decision> seven;
    for (int n = 1; n <= 7; ++n) seven.push_back(Numbered(n));
    ASSERT_TRUE(committer->SubmitMany(base::Context::Background(), std::move(seven)).ok());
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    auto task = std::async(std::launch::async, [&, ctx = ctx] { return committer->RunLoop(ctx); });
    std::vector<int> got;
    // One deadline covers the whole receiving loop, not each decision.
    auto [recv_ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    while (got.size() < c.committed.size()) {
      // With three back, the second batch has failed and waits on the fake clock. Unless the test
      // moves it, the next Recv would run into the deadline. Each pass adds a decision or leaves
      // the loop, so this happens once.
      if (c.outage.limit > absl::ZeroDuration() && got.size() == 3) {
        // The failed batch waits for its retry.
        if (!clk->WaitForTimers(recv_ctx, 1).ok()) break;
        clk->Advance(c.outage.retry);
      }
      base::Result<Decision> d = committer->Committed().Recv(recv_ctx);
      if (!d.ok()) break;
      got.push_back(d->attached);
    }
    // An Outage left at its defaults has no limit above zero, which means that failures are not
    // retried. The channel must then yield nothing after the first batch, not even h4, which did
    // reach the log.
    if (c.outage.limit <= absl::ZeroDuration()) {
      EXPECT_FALSE(committer->Committed().Recv(recv_ctx).ok()) << "a failed batch came back";
    }
    cancel();
    stop();
    EXPECT_EQ(got, c.committed);
    EXPECT_EQ(task.get().ToString(), c.failure);
    if (c.outage.limit > absl::ZeroDuration()) {
      EXPECT_THAT(log.Stored(), ::testing::ElementsAre("h1", "h2", "h3", "h4", "h5", "h6", "h7"));
    }
  }
}
