/*
 * Tests the log at two levels. MemoryLogTest runs the real log over a memory transport and checks
 * numbering, filtering, waking, closing, snapshots and the followers that read from it.
 * FakeLogTest puts the same log over a FakeTransport whose failures a test switches on through a
 * shared FakeFailures, and looks at the shared FakeRecord to see what reached the streams. Tests
 * with a waiting reader run it on a second thread and either synchronize through Recorder or
 * Scanned, or accept both orders of the two threads.
 */
#include "eventlog/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using eventlog::Event;
using eventlog::Payload;
using eventlog::Position;
using ::testing::ElementsAre;

// A fixed time lets events that are built separately compare equal; with the clock's time the
// checks against a freshly made NewEvent would fail.
const base::Time kAt(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(3600));
const eventlog::Stamp kStamp{4, "engine-1"};

Payload Check(std::string output = "ok") {
  return eventlog::NewCheckExecuted(state::NewCheckResult(state::NewServiceID("web1", "http"),
                                                          state::Status::kOk, std::move(output), "",
                                                          kAt, absl::Milliseconds(1)));
}
Payload Changed() {
  return eventlog::NewStateChanged(state::NewServiceID("web1", "http"), {}, {}, kAt);
}

std::vector<uint64_t> Seqs(const std::vector<Event>& events) {
  std::vector<uint64_t> out;
  for (const Event& e : events) out.push_back(e.seq);
  return out;
}

// The cast to a reference throws std::bad_cast for a stream that is no Scanner, such as the one
// Read returns when the open failed, so call this only on streams that were opened.
uint64_t ScannedOf(const eventlog::ReadStream& s) {
  return dynamic_cast<const eventlog::Scanner&>(s).Scanned();
}

// Counts applied events and lets a test wait for a sequence number.
class Recorder : public eventlog::Applier, public eventlog::FollowerObserver {
 public:
  // Apply and ObserveApplied run on the follower's thread while the test thread waits or reads,
  // hence the lock around both fields.
  base::Status Apply(const base::Context&, const Event& e) override {
    orvel::base::MutexLock lock(mu_);
    applied_.push_back(e);
    return base::OkStatus();
  }
  void ObserveApplied(uint64_t seq) override {
    orvel::base::MutexLock lock(mu_);
    observed_ = seq;
    cv_.NotifyAll();
  }
  // True once seq was observed, false after a minute.
  bool WaitObserved(uint64_t seq) {
    orvel::base::MutexLock lock(mu_);
    // The comparison is >= rather than ==, so a test that starts to wait for 1 when 3 was already
    // observed returns at once instead of running into the timeout.
    return cv_.WaitFor(lock, std::chrono::minutes(1),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return observed_ >= seq; });
  }
  // Returns a copy made under the lock, so a test can inspect it while the follower goes on
  // appending.
  std::vector<Event> applied() {
    orvel::base::MutexLock lock(mu_);
    return applied_;
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::vector<Event> applied_;
  uint64_t observed_ = 0;
};

// googletest builds a new fixture for each test, so each starts with an empty log whose first
// event gets number 1.
class MemoryLogTest : public ::testing::Test {
 protected:
  // Every event from position on, without following.
  std::vector<Event> ReadAll(Position position = {}) {
    // Must be called with follow unset on an open log: a following stream would wait at the end
    // and the loop would not finish.
    std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, position);
    std::vector<Event> out;
    while (s->Next(ctx_)) out.push_back(s->Data());
    EXPECT_TRUE(s->Err().ok()) << s->Err().ToString();
    EXPECT_TRUE(s->Close().ok());
    return out;
  }
  void Append(std::vector<Payload> payloads) {
    ORVEL_ASSERT_OK(log_->Append(ctx_, kStamp, std::move(payloads)));
  }
  uint64_t LastSeq() { return log_->LastSeq(ctx_).value(); }

  base::Context ctx_;
  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
};

TEST_F(MemoryLogTest, NumbersFromOneAcrossBatches) {
  EXPECT_EQ(LastSeq(), 0u);
  Append({Check("first")});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, log_->Writer(ctx_));
  for (int i = 0; i < 3; ++i) {
    // The 99 must be ignored. The flush numbers these three events 2 to 4 after the single event
    // before them, and the next Append continues with 5 and 6.
    Event e = eventlog::NewEvent(99, kStamp, Check("batch"));
    ORVEL_ASSERT_OK(w->Write(ctx_, std::move(e)));
  }
  EXPECT_EQ(LastSeq(), 1u) << "nothing is visible before the flush";
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  Append({Changed(), Check("last")});

  const std::vector<Event> events = ReadAll();
  EXPECT_THAT(Seqs(events), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(LastSeq(), 6u);
  EXPECT_EQ(events[0], eventlog::NewEvent(1, kStamp, Check("first")));
  EXPECT_EQ(events[4], eventlog::NewEvent(5, kStamp, Changed()));
  EXPECT_EQ(events[5].at, kAt);
}

TEST_F(MemoryLogTest, AppendsNothingForNoPayloadsOrAnUnflushedStream) {
  Append({});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, log_->Writer(ctx_));
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check())));
  ORVEL_ASSERT_OK(w->Close());
  // Close has already dropped the staged event, so this flush finds nothing to store, and it
  // succeeds because the log itself is still open.
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  EXPECT_EQ(LastSeq(), 0u);
  EXPECT_TRUE(ReadAll().empty());
}

TEST_F(MemoryLogTest, ReadsAfterThePositionAndFiltersByType) {
  Append({Check(), Changed(), Check(), Changed()});
  // The position is exclusive: seq 2 starts at event 3, and seq 4, the last number here, yields
  // nothing.
  EXPECT_THAT(Seqs(ReadAll({.seq = 2})), ElementsAre(3, 4));
  EXPECT_THAT(Seqs(ReadAll({.seq = 4})), ElementsAre());
  EXPECT_THAT(Seqs(ReadAll({.types = {"state_changed"}})), ElementsAre(2, 4));
  EXPECT_THAT(Seqs(ReadAll({.types = {"State_Changed"}})), ElementsAre());
  EXPECT_THAT(Seqs(ReadAll({.seq = 1, .types = {"check_executed", "state_changed"}})),
              ElementsAre(2, 3, 4));
}

TEST_F(MemoryLogTest, ScannedCountsSkippedEventsAndStopsBeforeAHandedOutOne) {
  Append({Changed(), Check(), Check()});
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, {.types = {"state_changed"}});
  EXPECT_EQ(ScannedOf(*s), 0u);
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_EQ(s->Data().seq, 1u);
  // The event in the caller's hands does not count as scanned, so a reader that stores Scanned as
  // its progress cannot skip an event it is still working on. The next call to Next moves past
  // event 1, skips 2 and 3, and reaches 3.
  EXPECT_EQ(ScannedOf(*s), 0u);
  EXPECT_FALSE(s->Next(ctx_));
  EXPECT_EQ(ScannedOf(*s), 3u);
}

TEST_F(MemoryLogTest, FilteredReadOverLongRunsOfSkippedEvents) {
  // The loop index equals the sequence number, so the wanted events are 300, 301 and 999, with
  // long gaps before the first and the last.
  std::vector<Payload> batch;
  for (int i = 1; i <= 1000; ++i)
    batch.push_back(i == 300 || i == 301 || i == 999 ? Changed() : Check());
  Append(std::move(batch));
  std::unique_ptr<eventlog::ReadStream> s =
      log_->Read(ctx_, {.seq = 1, .types = {"state_changed"}});
  // Scanned must be one below the event handed out, whether a long run was skipped before it (299
  // at event 300) or none (300 at event 301). After the end it covers the unwanted event 1000 too.
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // seq and Scanned when handed out
  while (s->Next(ctx_)) seen.emplace_back(s->Data().seq, ScannedOf(*s));
  EXPECT_THAT(seen, ElementsAre(std::pair{300, 299}, std::pair{301, 300}, std::pair{999, 998}));
  EXPECT_EQ(ScannedOf(*s), 1000u);
}

TEST_F(MemoryLogTest, RefusesAnEventWithoutPayload) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, log_->Writer(ctx_));
  // A default Event has no payload. It is refused at Write and not staged, so the flush that
  // follows succeeds and adds nothing.
  base::Result<size_t> n = w->Write(ctx_, Event{});
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), eventlog::kErrUnknownPayload));
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  EXPECT_EQ(LastSeq(), 0u);
}

TEST_F(MemoryLogTest, AFollowingReadFromBeyondTheEndYieldsOnlyLaterEvents) {
  Append({Check(), Check(), Check(), Check()});
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, {.seq = 10, .follow = true});
  // The reader may start before, between or after the appends below, and each order must give 11:
  // events 5 to 10 lie at or below the position and are passed over even though they were stored
  // after the read was opened. A result of 0 would mean that the stream ended.
  std::future<uint64_t> first =
      std::async(std::launch::async, [&] { return s->Next(ctx_) ? s->Data().seq : uint64_t{0}; });
  for (int i = 0; i < 7; ++i) Append({Check()});  // events 5 to 11
  EXPECT_EQ(first.get(), 11u);
}

TEST_F(MemoryLogTest, AReaderAtTheEndWakesWhenAnotherThreadAppends) {
  Append({Check()});
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, {.follow = true});
  ASSERT_TRUE(s->Next(ctx_));
  // Nothing polls: a missed wake-up would leave the reader asleep for good.
  // The bound only leaves room for a busy machine's scheduler.
  absl::Duration best = absl::InfiniteDuration();
  // Five rounds are timed and just the fastest is judged, so one round delayed by the scheduler
  // does not fail the test.
  for (uint64_t seq = 2; seq <= 6; ++seq) {
    // Declared before the thread that sets it, so it outlives that thread. The jthread joins at
    // the end of the round, which keeps calls to Next from overlapping on a stream that belongs to
    // one thread at a time.
    std::promise<absl::Time> woke;
    std::jthread reader([&] {
      const bool ok = s->Next(ctx_);
      // Set before the expectations, so the measured time holds only the wake-up and the test
      // thread gets its value even if they fail.
      woke.set_value(absl::Now());
      EXPECT_TRUE(ok);
      EXPECT_EQ(s->Data().seq, seq);
    });
    while (ScannedOf(*s) != seq - 1) std::this_thread::yield();  // the reader is at the end
    // Taken before Append, so the measured span includes the flush itself. Scanned at seq - 1
    // shows that the reader has used up the stored events, though it may not be asleep yet; an
    // append in that gap must reach it as well.
    const absl::Time appended = absl::Now();
    Append({Check()});
    best = std::min(best, woke.get_future().get() - appended);
  }
  EXPECT_LT(best, absl::Seconds(5));
}

TEST_F(MemoryLogTest, OneFlushWakesEveryWaitingReader) {
  std::unique_ptr<eventlog::ReadStream> a = log_->Read(ctx_, {.follow = true});
  std::unique_ptr<eventlog::ReadStream> b = log_->Read(ctx_, {.follow = true});
  auto next = [&](eventlog::ReadStream& s) {
    return std::async(std::launch::async, [&] { return s.Next(ctx_) ? s.Data().seq : 0; });
  };
  std::future<uint64_t> got_a = next(*a);
  std::future<uint64_t> got_b = next(*b);
  // Each stream keeps its own place in the log, so both readers get event 1; one does not take it
  // from the other. The result is the same if a reader starts only after the append.
  Append({Changed(), Check()});
  EXPECT_EQ(got_a.get(), 1u);
  EXPECT_EQ(got_b.get(), 1u);
}

TEST_F(MemoryLogTest, CancellingEndsAWaitingReadWithTheContextsError) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx, {.follow = true});
  // The init capture gives the lambda a reference to the structured binding. Cancelling may come
  // before or during the wait, and both must make Next return false.
  std::future<bool> next = std::async(std::launch::async, [&, &ctx = ctx] { return s->Next(ctx); });
  cancel();
  EXPECT_FALSE(next.get());
  EXPECT_TRUE(base::Is(s->Err(), base::kErrCanceled)) << s->Err().ToString();
  // Called with the outer context, which is not cancelled, so the false comes from the stream's
  // own ended state.
  EXPECT_FALSE(s->Next(ctx_)) << "an ended stream stays ended";
}

TEST_F(MemoryLogTest, CloseEndsWaitingReadsAndRefusesEverythingButLastSeq) {
  Append({Check(), Check()});
  // Position 2 is the end of a log of two events, so this stream has nothing to hand out and
  // waits, whereas the one opened next still has both events before it.
  std::unique_ptr<eventlog::ReadStream> waiting = log_->Read(ctx_, {.seq = 2, .follow = true});
  std::unique_ptr<eventlog::ReadStream> opened = log_->Read(ctx_, {.follow = true});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, log_->Writer(ctx_));
  // Staged while the log is open, flushed after the close: the flush must be refused, and LastSeq
  // stays at 2 at the end of the test.
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check())));
  std::future<bool> next = std::async(std::launch::async, [&] { return waiting->Next(ctx_); });

  ORVEL_ASSERT_OK(log_->Close());
  EXPECT_FALSE(next.get());
  EXPECT_TRUE(waiting->Err().ok()) << waiting->Err().ToString();
  // A stream opened before the close still hands out what is stored.
  std::vector<uint64_t> rest;
  while (opened->Next(ctx_)) rest.push_back(opened->Data().seq);
  EXPECT_THAT(rest, ElementsAre(1, 2));
  EXPECT_TRUE(opened->Err().ok());

  // Checks the text as well as the identity, so an error that wraps kErrLogClosed in further words
  // does not pass.
  auto closed = [](const base::Status& st) {
    return !st.ok() && base::Is(st, eventlog::kErrLogClosed) &&
           st.error().Text() == "eventlog: log closed";
  };
  EXPECT_TRUE(closed(w->Flush(ctx_)));
  EXPECT_TRUE(closed(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check())).status()));
  EXPECT_TRUE(closed(log_->Append(ctx_, kStamp, {Check()})));
  // An empty batch still opens and flushes a stream, which is how the closed log is noticed
  // without any payload to write.
  EXPECT_TRUE(closed(log_->Append(ctx_, kStamp, {})));
  EXPECT_TRUE(closed(log_->Writer(ctx_).status()));
  EXPECT_TRUE(closed(log_->SaveSnapshot(ctx_, {1, 1, "{}"})));
  base::Result<eventlog::Snapshot> snap = log_->LoadSnapshot(ctx_);
  EXPECT_TRUE(closed(snap.status()));
  // Read has no error result, so the refusal shows up through the stream: no event, an empty Data,
  // the cause in Err, and a Close that succeeds.
  std::unique_ptr<eventlog::ReadStream> late = log_->Read(ctx_, {});
  EXPECT_FALSE(late->Next(ctx_));
  EXPECT_TRUE(closed(late->Err()));
  EXPECT_EQ(late->Data(), Event{});
  ORVEL_EXPECT_OK(late->Close());
  EXPECT_EQ(LastSeq(), 2u);
  ORVEL_EXPECT_OK(log_->Close());
}

TEST_F(MemoryLogTest, KeepsTheSnapshotWithTheHighestSeq) {
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot none, log_->LoadSnapshot(ctx_));
  EXPECT_EQ(none, eventlog::Snapshot{});
  struct Step {
    eventlog::Snapshot save;
    uint64_t kept;
  } steps[] = {
      {{1, 0, R"({"zero":true})"}, 0}, {{1, 5, R"({"n":5})"}, 5}, {{2, 5, R"({"again":5})"}, 5},
      {{1, 3, R"({"n":3})"}, 5},       {{1, 6, R"({"n":6})"}, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.save.state);
    ORVEL_ASSERT_OK(log_->SaveSnapshot(ctx_, s.save));
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot got, log_->LoadSnapshot(ctx_));
    EXPECT_EQ(got.seq, s.kept);
  }
  // The loop compares seq alone; this checks that version and state belong to the same save.
  EXPECT_EQ(log_->LoadSnapshot(ctx_).value(), (eventlog::Snapshot{1, 6, R"({"n":6})"}));
}

TEST_F(MemoryLogTest, IsNotDurable) {
  const eventlog::Durability d = log_->Durability();
  EXPECT_FALSE(d.persistent);
  EXPECT_FALSE(d.replay_from_seq);
  EXPECT_FALSE(d.shared);
}

// --- followers ---

TEST_F(MemoryLogTest, FollowerReachesTheTipOfConcurrentAppends) {
  // One object serves as applier and observer, so once WaitObserved returns, the events behind
  // that number can be read from applied().
  Recorder rec;
  auto f =
      eventlog::NewFollower(*log_, {.follow = true}, rec, {eventlog::WithFollowerObserver(rec)});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::future<base::Status> run =
      std::async(std::launch::async, [&, &ctx = ctx] { return f->RunLoop(ctx); });
  {
    // The threads are joined at the end of this block, so the count after it is final: 4 writers
    // times 50 appends times 2 payloads gives 400 events.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
          EXPECT_TRUE(log_->Append(ctx_, kStamp, {Check(), Changed()}).ok());
      });
    }
  }
  ASSERT_EQ(LastSeq(), 400u);
  ASSERT_TRUE(rec.WaitObserved(400));
  EXPECT_EQ(f->AppliedSeq(), 400u);
  std::vector<uint64_t> seqs = Seqs(rec.applied());
  ASSERT_EQ(seqs.size(), 400u);
  // Number i + 1 at index i proves order, no gap and no repeat in one check, however the writers'
  // batches interleaved.
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
  cancel();
  base::Status st = run.get();
  EXPECT_TRUE(base::Is(st, base::kErrCanceled)) << st.ToString();
  EXPECT_EQ(f->AppliedSeq(), 400u) << "kept after the run";
}

TEST_F(MemoryLogTest, FilteredFollowerAtTheEndReportsTheTip) {
  Append({Changed(), Check(), Check()});
  Recorder rec;
  auto f = eventlog::NewFollower(*log_, {.follow = true, .types = {"state_changed"}}, rec,
                                 {eventlog::WithFollowerObserver(rec)});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::future<base::Status> run =
      std::async(std::launch::async, [&, &ctx = ctx] { return f->RunLoop(ctx); });
  ASSERT_TRUE(rec.WaitObserved(1));
  while (f->AppliedSeq() != 3) std::this_thread::yield();
  EXPECT_EQ(rec.applied().size(), 1u);
  cancel();
  EXPECT_FALSE(run.get().ok());
  EXPECT_EQ(f->AppliedSeq(), 1u) << "without a stream only applied events count";
}

TEST_F(MemoryLogTest, ClosingTheLogEndsAWaitingFollowerWithSuccess) {
  Append({Check()});
  Recorder rec;
  auto f =
      eventlog::NewFollower(*log_, {.follow = true}, rec, {eventlog::WithFollowerObserver(rec)});
  std::future<base::Status> run = std::async(std::launch::async, [&] { return f->RunLoop(ctx_); });
  ASSERT_TRUE(rec.WaitObserved(1));
  // Closing ends the following stream without an error, so RunLoop returns success here, unlike a
  // cancelled run, which returns the context's error.
  ORVEL_ASSERT_OK(log_->Close());
  ORVEL_EXPECT_OK(run.get());
}

TEST_F(MemoryLogTest, FollowerOfAnEndingReadReturnsSuccessAndReadsAgainFromItsStart) {
  Append({Check(), Check()});
  Recorder rec;
  auto f = eventlog::NewFollower(*log_, {.seq = 1}, rec);
  ORVEL_ASSERT_OK(f->RunLoop(ctx_));
  ORVEL_ASSERT_OK(f->RunLoop(ctx_));
  // Each RunLoop opens a new read at the follower's original position 1 instead of continuing
  // after the last applied event, so event 2 is applied twice.
  EXPECT_THAT(Seqs(rec.applied()), ElementsAre(2, 2));
  EXPECT_EQ(f->AppliedSeq(), 2u);
}

// An applier that fails at one sequence number and records what
// AppliedSeq said while each event was being applied.
class FailingApplier : public eventlog::Applier {
 public:
  // Pass 0 for an applier that does not fail, since the log numbers events from 1.
  explicit FailingApplier(uint64_t fail_at) : fail_at_(fail_at) {}
  // Set this before RunLoop, as Apply dereferences it. It cannot be a constructor argument because
  // the follower is itself built from the applier.
  eventlog::Follower* follower = nullptr;
  std::vector<uint64_t> applied;
  std::vector<uint64_t> progress;  // AppliedSeq during each Apply

  base::Status Apply(const base::Context&, const Event& e) override {
    // Recorded before the failure check, so progress also has an entry for the event that fails:
    // with a failure at 2, progress is 0, 1 while applied holds only 1.
    progress.push_back(follower->AppliedSeq());
    if (e.seq == fail_at_) return kErrApply;
    applied.push_back(e.seq);
    return base::OkStatus();
  }
  inline static const base::Error kErrApply{"projection: apply failed"};

 private:
  const uint64_t fail_at_;
};

TEST_F(MemoryLogTest, AnApplyErrorEndsTheRun) {
  Append({Check(), Check(), Check()});
  FailingApplier apply(2);
  auto f = eventlog::NewFollower(*log_, {}, apply);
  apply.follower = f.get();
  base::Status st = f->RunLoop(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, FailingApplier::kErrApply));
  EXPECT_EQ(st.error().Text(), "projection: apply failed");
  EXPECT_THAT(apply.applied, ElementsAre(1));
  EXPECT_THAT(apply.progress, ElementsAre(0, 1)) << "event n is handed out at n - 1";
  EXPECT_EQ(f->AppliedSeq(), 1u);
}

// --- the log over a transport that fails where a test says ---

inline const base::Error kErrOpen("fake: open failed");
inline const base::Error kErrWrite("fake: write failed");
inline const base::Error kErrClose("fake: close failed");
inline const base::Error kErrRead("fake: read failed");

struct FakeFailures {
  bool open = false;
  int write_at = 0;  // the nth write fails (1 for the first); 0 for none
  bool close = false;
  bool read = false;
};

// Belongs to the fixture and is filled by the fake streams through a reference, because the
// streams themselves are gone by the time a test looks.
struct FakeRecord {
  std::vector<Event> written;
  int flushes = 0;
  int closes = 0;
};

class FakeWriteStream : public eventlog::WriteStream {
 public:
  FakeWriteStream(const FakeFailures& fail, FakeRecord& rec) : fail_(fail), rec_(rec) {}
  base::Result<size_t> Write(const base::Context&, Event e) override {
    // Counting up before comparing makes the first write number 1, so a write_at of 0 matches
    // none. The failing event is not recorded.
    if (++writes_ == fail_.write_at) return kErrWrite;
    // Recorded at the write, not at the flush, so a test sees which events were handed over before
    // a failure even though no flush followed.
    rec_.written.push_back(std::move(e));
    return size_t{0};
  }
  base::Status Flush(const base::Context&) override {
    ++rec_.flushes;
    return base::OkStatus();
  }
  base::Status Err() const override { return base::OkStatus(); }
  base::Status Close() override {
    ++rec_.closes;
    return fail_.close ? base::Status(kErrClose) : base::OkStatus();
  }

 private:
  const FakeFailures& fail_;
  FakeRecord& rec_;
  int writes_ = 0;
};

// A read stream of two events that then fails, and whose Close may fail.
class FakeReadStream : public eventlog::ReadStream {
 public:
  FakeReadStream(const FakeFailures& fail, FakeRecord& rec) : fail_(fail), rec_(rec) {}
  bool Next(const base::Context&) override {
    // Events 1 and 2 are handed out, then the stream ends. Err reports the read failure from the
    // second event on, so it tells the reason for the end only once Next has returned false.
    if (n_ == 2) return false;
    current_ = eventlog::NewEvent(++n_, {}, Check());
    return true;
  }
  const Event& Data() const override { return current_; }
  base::Status Err() const override { return n_ == 2 ? base::Status(kErrRead) : base::OkStatus(); }
  base::Status Close() override {
    ++rec_.closes;
    return fail_.close ? base::Status(kErrClose) : base::OkStatus();
  }

 private:
  const FakeFailures& fail_;
  FakeRecord& rec_;
  uint64_t n_ = 0;
  Event current_;
};

class FakeTransport : public eventlog::Transport {
 public:
  FakeTransport(const FakeFailures& fail, FakeRecord& rec) : fail_(fail), rec_(rec) {}
  base::Status Close() override { return base::OkStatus(); }
  // Differs from the memory log's all-false answer, so a test can tell that the log passes on what
  // the transport says.
  eventlog::Durability Durability() const override { return {true, true, false}; }
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{0}; }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context&) override {
    return eventlog::Snapshot{};
  }
  base::Result<std::unique_ptr<eventlog::ReadStream>> Reader(const base::Context&,
                                                             const Position&) override {
    // The same switch fails Writer, so one flag covers the open failure of both Append and Read.
    if (fail_.open) return kErrOpen;
    return std::unique_ptr<eventlog::ReadStream>(std::make_unique<FakeReadStream>(fail_, rec_));
  }
  base::Status SaveSnapshot(const base::Context&, eventlog::Snapshot) override {
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context&) override {
    if (fail_.open) return kErrOpen;
    return std::unique_ptr<eventlog::WriteStream>(std::make_unique<FakeWriteStream>(fail_, rec_));
  }

 private:
  const FakeFailures& fail_;
  FakeRecord& rec_;
};

class FakeLogTest : public ::testing::Test {
 protected:
  base::Context ctx_;
  FakeFailures fail_;
  FakeRecord rec_;
  // Declared after fail_ and rec_, which it refers to: members are built in order of declaration
  // and destroyed in reverse, so both outlive the transport.
  std::unique_ptr<eventlog::Log> log_ =
      eventlog::NewLog(std::make_unique<FakeTransport>(fail_, rec_));
};

TEST_F(FakeLogTest, AppendWritesEventsInOrderAndFlushesOnce) {
  ORVEL_ASSERT_OK(log_->Append(ctx_, kStamp, {Check("a"), Changed(), Check("b")}));
  EXPECT_EQ(rec_.flushes, 1);
  // Append closes its stream only after a failed write; on success the flush is its last call on
  // it.
  EXPECT_EQ(rec_.closes, 0);
  EXPECT_THAT(rec_.written, ElementsAre(eventlog::NewEvent(0, kStamp, Check("a")),
                                        eventlog::NewEvent(0, kStamp, Changed()),
                                        eventlog::NewEvent(0, kStamp, Check("b"))));
  EXPECT_TRUE(log_->Durability().persistent) << "passed through";
}

TEST_F(FakeLogTest, AppendFailures) {
  struct Case {
    FakeFailures fail;
    std::string error;
    size_t written;
  } cases[] = {
      {{.open = true}, "fake: open failed", 0},
      {{.write_at = 2}, "fake: write failed", 1},
      {{.write_at = 1, .close = true}, "fake: write failed\nfake: close failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The transport refers to this member, so assigning to it changes the behaviour of the log
    // already built. Each Append opens a new stream, which restarts the count for write_at.
    fail_ = c.fail;
    rec_ = {};
    base::Status st = log_->Append(ctx_, kStamp, {Check(), Check(), Check()});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    // The third case shows that Is finds the write error inside a joined one; the open failure
    // must not be taken for it.
    EXPECT_EQ(base::Is(st, kErrWrite), c.fail.write_at != 0);
    EXPECT_EQ(rec_.written.size(), c.written);
    EXPECT_EQ(rec_.flushes, 0);
  }
}

TEST_F(FakeLogTest, FollowerReturnsStreamErrorsJoinedWithTheClose) {
  struct Case {
    FakeFailures fail;
    uint64_t fail_apply_at;
    std::string error;
  } cases[] = {
      {{.open = true}, 0, "fake: open failed"},
      {{}, 0, "fake: read failed"},
      {{.close = true}, 0, "fake: read failed\nfake: close failed"},
      {{}, 1, "projection: apply failed"},
      {{.close = true}, 1, "projection: apply failed\nfake: close failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fail_ = c.fail;
    rec_ = {};
    FailingApplier apply(c.fail_apply_at);
    auto f = eventlog::NewFollower(*log_, {}, apply);
    apply.follower = f.get();
    base::Status st = f->RunLoop(ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    // One close is expected whether reading or applying failed. After a failed open there is no
    // fake stream to close, and closing the log's substitute leaves the record untouched.
    EXPECT_EQ(rec_.closes, c.fail.open ? 0 : 1);
    // The condition groups as (apply failure or open failure) ? 0 : 2. A failed read comes after
    // two applied events, while an apply failure at event 1 leaves no progress.
    EXPECT_EQ(f->AppliedSeq(), c.fail_apply_at != 0 || c.fail.open ? 0u : 2u);
  }
}

// --- value types ---

TEST(Retention, ForPayloadAgesOnlyFourKinds) {
  // Four different durations, so a kind that picked up another kind's field would show.
  const eventlog::Retention r{absl::Hours(1), absl::Hours(2), absl::Hours(3), absl::Hours(4)};
  EXPECT_EQ(r.ForPayload(Check()), absl::Hours(1));
  EXPECT_EQ(r.ForPayload(Changed()), absl::Hours(2));
  EXPECT_EQ(r.ForPayload(eventlog::NewReachabilityChanged(state::NewHostID("h"), true, kAt)),
            absl::Hours(3));
  EXPECT_EQ(r.ForPayload(eventlog::NewHandlerExecuted("h", state::HandlerTrigger::kHard, {})),
            absl::Hours(4));
  EXPECT_EQ(r.ForPayload(eventlog::NewObjectRetired(state::NewHostID("h"), kAt)),
            absl::ZeroDuration());
}

}  // namespace
