/*
 * Runs both forwarders against an in-memory log, a scripted source or a file-backed log, with a
 * fake sink that records calls and a fake clock that moves only when a test advances it. A typical
 * test appends events, starts RunLoop on its own thread through the fixture, waits until
 * AppliedSeq or the sink's call count shows the events were handled, then stops the run and
 * compares the recorded calls. Stop returns after the final flush, so rows left in the buffer show
 * up as a last call. Where the moment of a single event matters, Turnstile holds the forwarder's
 * thread between clock moves.
 */
#include "sink/forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace state = orvel::state;
using orvel::testutil::Eventually;
using sink::testing::Check;
using sink::testing::FakeSink;
using sink::testing::kAt;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

const state::ObjectID kWeb1 = state::NewServiceID("web1", "http");
// Gives three rows per event, so expected sequence numbers come in threes and a batch of 5 fills
// at the second event.
constexpr const char* kThree = "a=1 b=2ms c=3KB";

// Called on the forwarder's thread while the test's thread may read, hence the lock; writes()
// hands out a copy.
class CountingObserver final : public sink::Observer {
 public:
  void ObserveSinkDropped() override {
    orvel::base::MutexLock lock(mu_);
    ++dropped_;
  }
  void ObserveSinkWrite(size_t rows, absl::Duration, const base::Status& err) override {
    orvel::base::MutexLock lock(mu_);
    writes_.push_back({rows, err.ok()});
  }
  int dropped() const {
    orvel::base::MutexLock lock(mu_);
    return dropped_;
  }
  // (rows, ok) of every write.
  std::vector<std::pair<size_t, bool>> writes() const {
    orvel::base::MutexLock lock(mu_);
    return writes_;
  }

 private:
  mutable orvel::base::Mutex mu_;
  int dropped_ = 0;
  std::vector<std::pair<size_t, bool>> writes_;
};

// Lets the forwarder take one event at a time: every Matches call waits
// until the test has let that many through, so a call that has entered
// proves that the event before it was handled to the end.
class Turnstile final : public sink::Matcher {
 public:
  bool Matches(std::string_view object_text) const override {
    orvel::base::MutexLock lock(mu_);
    // Calls are numbered from 1 and allowed_ is a running total, so Let may come before or after
    // the call it is meant for: Let(100) up front opens the gate for the first hundred.
    const int me = ++entered_;
    cv_.NotifyAll();
    // The wait does not watch the run's context. A test has to let through every call that enters
    // before it stops the run, or the run never returns.
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return allowed_ >= me; });
    return rejected_.count(std::string(object_text)) == 0;
  }
  void Let(int n = 1) {
    orvel::base::MutexLock lock(mu_);
    allowed_ += n;
    cv_.NotifyAll();
  }
  bool WaitEntered(int n) {
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(30),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return entered_ >= n; });
  }
  void Reject(std::string object_text) {
    orvel::base::MutexLock lock(mu_);
    rejected_.insert(std::move(object_text));
  }

 private:
  mutable orvel::base::Mutex mu_;
  mutable orvel::base::CondVar cv_;
  mutable int entered_ = 0;
  int allowed_ = 0;
  std::set<std::string> rejected_;
};

class OwnsOnly final : public sink::Ownership {
 public:
  explicit OwnsOnly(std::string object_text) : owned_(std::move(object_text)) {}
  bool Owns(std::string_view object_text) const override { return object_text == owned_; }

 private:
  std::string owned_;
};

class FakeProgress final : public sink::Progress {
 public:
  explicit FakeProgress(std::optional<uint64_t> recorded) : recorded_(recorded) {}
  base::Result<std::optional<uint64_t>> Load(const base::Context&) override { return recorded_; }
  void Store(const base::Context&, uint64_t seq) override {
    orvel::base::MutexLock lock(mu_);
    stored_.push_back(seq);
  }
  std::vector<uint64_t> stored() const {
    orvel::base::MutexLock lock(mu_);
    return stored_;
  }

 private:
  const std::optional<uint64_t> recorded_;
  mutable orvel::base::Mutex mu_;
  std::vector<uint64_t> stored_;
};

// A source whose stream hands out the given events and then ends with err.
class ScriptedSource final : public sink::EventSource {
 public:
  ScriptedSource(std::vector<eventlog::Event> events, base::Status err)
      : events_(std::move(events)), err_(std::move(err)) {}
  eventlog::Durability Durability() const override { return {}; }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context&,
                                             const eventlog::Position&) override {
    return std::make_unique<Stream>(events_, err_);
  }

 private:
  class Stream final : public eventlog::ReadStream {
   public:
    Stream(std::vector<eventlog::Event> events, base::Status err)
        : events_(std::move(events)), err_(std::move(err)) {}
    // pos_ is one more than the current event's index: after the first Next it is 1 and Data gives
    // events_[0]. Data needs a Next that returned true before it. Err gives the scripted error
    // only once Next has gone past the last event.
    bool Next(const base::Context&) override { return ++pos_ <= events_.size(); }
    const eventlog::Event& Data() const override { return events_[pos_ - 1]; }
    base::Status Err() const override { return pos_ > events_.size() ? err_ : base::OkStatus(); }
    base::Status Close() override { return base::OkStatus(); }

   private:
    std::vector<eventlog::Event> events_;
    base::Status err_;
    size_t pos_ = 0;
  };
  std::vector<eventlog::Event> events_;
  base::Status err_;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void Append(std::vector<eventlog::Payload> payloads) {
    ORVEL_ASSERT_OK(log_->Append(base::Context(), {}, std::move(payloads)));
  }
  void AppendChecks(int n, const std::string& perfdata = kThree) {
    std::vector<eventlog::Payload> batch;
    for (int i = 0; i < n; ++i) batch.push_back(Check(kWeb1, perfdata));
    Append(std::move(batch));
  }
  // Starts f's RunLoop on a thread of its own.
  template <class F>
  void Run(F& f) {
    // f is captured by reference and must stay alive until Stop or Result has returned.
    result_ = std::async(std::launch::async, [this, &f] { return f.RunLoop(ctx_); });
  }
  // A stopped run whose final flush succeeded gives the cancellation.
  static void ExpectCanceled(const base::Status& st) {
    EXPECT_TRUE(base::Is(st, base::kErrCanceled)) << st.ToString();
  }
  // get waits for the run to end, final flush included, so the sink's calls are complete
  // afterwards.
  base::Status Stop() {
    cancel_();
    return result_.get();
  }
  // The result of a run that ends by itself.
  base::Status Result() {
    if (result_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      cancel_();
    }
    return result_.get();
  }

  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kAt);
  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  // Holds a reference to *log_; declared after it, it is destroyed first.
  std::unique_ptr<sink::LogSource> src_ = std::make_unique<sink::LogSource>(*log_);
  std::shared_ptr<FakeSink> out_ = std::make_shared<FakeSink>();
  std::shared_ptr<CountingObserver> obs_ = std::make_shared<CountingObserver>();
  base::Context ctx_;
  base::Canceler cancel_;
  std::future<base::Status> result_;

  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context()); }
};

// Three rows per event against a size of 5: the count goes 3, 6, then a write, so six events make
// three writes of 6 rows. The clock stands still, so the interval triggers none.
TEST_F(ForwarderTest, BatchMayExceedItsSizeByOneEventsRows) {
  AppendChecks(6);
  auto f = sink::NewForwarder(*src_, out_, clk_, {sink::WithBatchSize(5)});
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 3; }));
  ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 6; }));
  ExpectCanceled(Stop());
  const std::vector<FakeSink::Call> calls = out_->calls();
  ASSERT_EQ(calls.size(), 3u) << "the final flush has nothing to write";
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint64_t> seqs;
    for (const sink::Row& r : calls[i].rows) seqs.push_back(r.seq);
    const uint64_t a = 2 * i + 1;
    EXPECT_THAT(seqs, ElementsAre(a, a, a, a + 1, a + 1, a + 1));
  }
  // Row 4 is the second event's b=2ms; its unit has been turned into seconds.
  EXPECT_EQ(calls[0].rows[4].unit, "s");
}

// The batch size stays at its default, far above the 12 rows here, so only the interval and the
// stop can cause writes.
TEST_F(ForwarderTest, FlushesOnArrivalAfterTheIntervalAndFinallyOnStop) {
  auto gate = std::make_shared<Turnstile>();
  auto f = sink::NewForwarder(*src_, out_, clk_,
                              {sink::WithFlushInterval(absl::Seconds(5)), sink::WithSelector(gate),
                               sink::WithObserver(obs_)});
  AppendChecks(2);
  Run(*f);
  gate->Let();  // event 1, at the run's start: buffered
  // Entry 2 shows that event 1 was judged at the old time. Moving the clock earlier could make
  // event 1 due by itself.
  ASSERT_TRUE(gate->WaitEntered(2));
  EXPECT_EQ(out_->Calls(), 0u);
  clk_->Advance(absl::Seconds(5));
  gate->Let();  // event 2 arrives 5 s after the start: both are written
  // Event 3 is needed so that its entry proves event 2's write is over.
  AppendChecks(1);
  ASSERT_TRUE(gate->WaitEntered(3));
  ASSERT_EQ(out_->Calls(), 1u);
  EXPECT_THAT(out_->RowSeqs(), ElementsAre(1, 1, 1, 2, 2, 2));

  gate->Let();  // event 3, no later than the write: stays buffered
  AppendChecks(1);
  ASSERT_TRUE(gate->WaitEntered(4));
  EXPECT_EQ(out_->Calls(), 1u);
  clk_->Advance(absl::Seconds(4));
  gate->Let();  // event 4, 4 s after the write: still buffered
  // No fifth event exists to enter the gate, so AppliedSeq is used to show that event 4 was taken.
  ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 4; }));

  const absl::Time stopped = absl::Now();
  ExpectCanceled(Stop());
  const std::vector<FakeSink::Call> calls = out_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rows.size(), 6u);
  EXPECT_FALSE(calls[1].ctx_done) << "the final flush ignores the run's cancellation";
  ASSERT_TRUE(calls[1].deadline.has_value());
  // The deadline is in real time, 10 s from a moment between stopped and now; the lower bound
  // leaves a second of slack.
  EXPECT_GE(*calls[1].deadline, stopped + absl::Seconds(9));
  EXPECT_LE(*calls[1].deadline, absl::Now() + absl::Seconds(10));
  EXPECT_THAT(obs_->writes(), ElementsAre(Pair(6, true), Pair(6, true)));
}

// Events 1 to 6 in order: one row; not owned; rejected by the selector; not owned, dropped even
// though it has no rows; owned but without rows; another type. That makes two drops and a single
// row, from event 1. Event 6 is outside the types asked for, so AppliedSeq reaches it through the
// stream's scanned position.
TEST_F(ForwarderTest, GatesCountDroppedObjectsOnly) {
  auto gate = std::make_shared<Turnstile>();
  gate->Let(100);
  gate->Reject("db1");
  const state::ObjectID web2 = state::NewHostID("web2");
  Append({Check(kWeb1, "a=1"), Check(web2, "a=2"), Check(state::NewHostID("db1"), "a=3"),
          Check(web2, ""), Check(kWeb1, ""), eventlog::NewObjectRetired(kWeb1, kAt)});
  auto f = sink::NewForwarder(*src_, out_, clk_,
                              {sink::WithOwnership(std::make_shared<OwnsOnly>("web1/http")),
                               sink::WithSelector(gate), sink::WithObserver(obs_)});
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 6; }))
      << "events of other kinds and events without rows still count as read";
  ExpectCanceled(Stop());
  EXPECT_EQ(obs_->dropped(), 2) << "the selector's rejections count nothing";
  EXPECT_THAT(out_->RowSeqs(), ElementsAre(1));
  EXPECT_EQ(f->AppliedAt(), kAt);
}

TEST_F(ForwarderTest, RefusedBatchIsDroppedAndTheRunGoesOn) {
  out_->FailNextWrites({base::Wrap(sink::kErrBatchRejected, "fake: 400")});
  AppendChecks(2);
  auto f =
      sink::NewForwarder(*src_, out_, clk_, {sink::WithBatchSize(1), sink::WithObserver(obs_)});
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 2; }));
  ExpectCanceled(Stop());
  // RowSeqs includes the rows of refused calls, so a retry would show as a second 1, 1, 1.
  EXPECT_THAT(out_->RowSeqs(), ElementsAre(1, 1, 1, 2, 2, 2)) << "never retried";
  EXPECT_THAT(obs_->writes(), ElementsAre(Pair(3, false), Pair(3, true)));
}

// Health hears of every delivered batch, so a sink that was refused is
// healthy again at its first success; a refused batch is no success.
TEST_F(ForwarderTest, DeliveredBatchesClearTheSinksHealth) {
  auto health = std::make_shared<sink::Health>(clk_, base::log::Logger());
  // Starts with a problem under the same name that WithHealth gets, so a delivery reported under
  // that name can clear it.
  health->Refused("rows", base::Error::Wrapping("fake: 404", {sink::kErrMisconfigured}));
  out_->FailNextWrites({base::Wrap(sink::kErrBatchRejected, "fake: 400")});
  AppendChecks(1);
  auto f = sink::NewForwarder(*src_, out_, clk_,
                              {sink::WithBatchSize(1), sink::WithHealth(health, "rows")});
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 1; }));
  EXPECT_EQ(health->Problems().size(), 1u) << "a batch refused as faulty says nothing";
  AppendChecks(1);
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 2; }));
  // Delivered is called after Write has returned, so the call count can be ahead of the health
  // state.
  EXPECT_TRUE(Eventually([&] { return health->Problems().empty(); }));
  ExpectCanceled(Stop());
}

TEST_F(ForwarderTest, FailedWriteEndsTheRunAndTheNextRunReadsAgain) {
  // Nothing queues while the destination is down: one batch and one
  // event's rows at most, then the run ends.
  out_->FailNextWrites({base::Error("fake: connection refused")});
  AppendChecks(10);
  auto f =
      sink::NewForwarder(*src_, out_, clk_, {sink::WithBatchSize(5), sink::WithObserver(obs_)});
  Run(*f);
  EXPECT_EQ(Result().ToString(), "sink: forwarder: flush: fake: connection refused");
  ASSERT_EQ(out_->Calls(), 1u);
  EXPECT_EQ(out_->calls()[0].rows.size(), 6u);
  // With the stream gone, AppliedSeq is the last event taken: event 2, which filled the batch.
  EXPECT_EQ(f->AppliedSeq(), 2u) << "nothing is read past the failed batch";
  EXPECT_THAT(obs_->writes(), ElementsAre(Pair(6, false)));

  // The log is not persistent, so a new forwarder starts at 0 again: ten events in five writes of
  // 6 rows, 30 in all, including the two events whose write failed. ctx_ was not cancelled, so it
  // serves the second run too.
  auto again = std::make_shared<FakeSink>();
  auto g = sink::NewForwarder(*src_, again, clk_, {sink::WithBatchSize(5)});
  Run(*g);
  ASSERT_TRUE(Eventually([&] { return again->Calls() == 5; }));
  ExpectCanceled(Stop());
  EXPECT_EQ(again->RowSeqs().front(), 1u);
  EXPECT_EQ(again->RowSeqs().size(), 30u);
}

// One event with one row stays below the batch size, so its only write is the final flush. A read
// failure is joined with a flush failure, one line each; a cancellation or a plain end gives way
// to it. The scripted stream ends by itself, so RunLoop can be called on the test's thread.
TEST_F(ForwarderTest, StreamAndFinalFlushFailures) {
  const base::Error read_err("fake: read broke");
  struct Case {
    const char* name;
    base::Status stream_err;
    bool final_fails;
    std::string want;
  };
  const Case cases[] = {
      {"read failure, final flush ok", read_err, false, "fake: read broke"},
      {"read failure, final flush fails", read_err, true,
       "fake: read broke\nsink: forwarder: final flush: fake: write broke"},
      {"cancellation, final flush fails", base::kErrCanceled, true,
       "sink: forwarder: final flush: fake: write broke"},
      {"plain end, final flush fails", base::OkStatus(), true,
       "sink: forwarder: final flush: fake: write broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src({eventlog::NewEvent(1, {}, Check(kWeb1, "a=1"))}, c.stream_err);
    auto out = std::make_shared<FakeSink>();
    if (c.final_fails) out->FailNextWrites({base::Error("fake: write broke")});
    auto f = sink::NewForwarder(src, out, clk_);
    const base::Status st = f->RunLoop(ctx_);
    EXPECT_EQ(st.ToString(), c.want);
    EXPECT_EQ(base::Is(st, sink::kErrFinalFlush), c.final_fails)
        << "the manager tells a destination found down at the stop by it";
    EXPECT_EQ(out->Calls(), 1u);
  }
  ScriptedSource empty({}, read_err);
  auto out = std::make_shared<FakeSink>();
  EXPECT_EQ(sink::NewForwarder(empty, out, clk_)->RunLoop(ctx_).ToString(), "fake: read broke");
  EXPECT_EQ(out->Calls(), 0u) << "an empty final flush writes nothing";
}

TEST_F(ForwarderTest, RecordsProgressAfterDeliveredBatchesAtMostOnceASecond) {
  // The record is kept only where the log survives restarts, but it is
  // written on any log.
  auto gate = std::make_shared<Turnstile>();
  auto progress = std::make_shared<FakeProgress>(std::nullopt);
  out_->FailNextWrites({base::OkStatus(), base::OkStatus(), base::OkStatus(),
                        base::Wrap(sink::kErrBatchRejected, "fake: 400")});
  // The clock at the five writes stands at 0, 0, 1, 2 and 2 s. Write 2 comes 0 s after the record
  // of write 1, write 3 a full second after it; write 4 is refused, and write 5 is a second after
  // the record of 3. Storing 5 passes the refused event 4 as well.
  AppendChecks(5);
  auto f = sink::NewForwarder(
      *src_, out_, clk_,
      {sink::WithBatchSize(1), sink::WithSelector(gate), sink::WithProgress(progress)});
  Run(*f);
  gate->Let();  // 1: the first delivered batch is recorded
  ASSERT_TRUE(gate->WaitEntered(2));
  gate->Let();  // 2: within the second
  ASSERT_TRUE(gate->WaitEntered(3));
  clk_->Advance(absl::Seconds(1));
  gate->Let();  // 3: a second later
  ASSERT_TRUE(gate->WaitEntered(4));
  clk_->Advance(absl::Seconds(1));
  gate->Let();  // 4: refused, so not delivered
  ASSERT_TRUE(gate->WaitEntered(5));
  gate->Let();  // 5: delivered, recorded
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 5; }));
  ExpectCanceled(Stop());
  EXPECT_THAT(progress->stored(), ElementsAre(1, 3, 5));
}

TEST_F(ForwarderTest, MemoryLogIsReadFromTheStartWithoutAskingTheOutput) {
  // Were the output asked, the run would start after 500 and never take events 1 to 3.
  out_->SetLastSeq(500);
  AppendChecks(3);
  auto f = sink::NewForwarder(*src_, out_, clk_);
  EXPECT_EQ(f->AppliedSeq(), 0u);
  EXPECT_EQ(f->AppliedAt(), base::Time());
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 3; }));
  ExpectCanceled(Stop());
  EXPECT_EQ(out_->last_seq_calls(), 0);
  EXPECT_THAT(out_->RowSeqs(), ElementsAreArray({1, 1, 1, 2, 2, 2, 3, 3, 3}));
}

TEST_F(ForwarderTest, EventForwarderHandsOverEveryEventInBatches) {
  // The batch size counts events, whether or not they would give rows: two, two, and one left
  // over.
  Append({Check(kWeb1, kThree), eventlog::NewObjectRetired(kWeb1, kAt), Check(kWeb1, ""),
          eventlog::NewObjectRetired(state::NewHostID("web2"), kAt), Check(kWeb1, "")});
  auto f = sink::NewEventForwarder(*src_, out_, clk_,
                                   {sink::WithEventBatchSize(2), sink::WithEventObserver(obs_)});
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return out_->Calls() == 2 && f->AppliedSeq() == 5; }));
  ExpectCanceled(Stop());
  const std::vector<FakeSink::Call> calls = out_->calls();
  ASSERT_EQ(calls.size(), 3u) << "the fifth event goes out in the final flush";
  std::vector<eventlog::Event> all;
  for (const FakeSink::Call& c : calls) all.insert(all.end(), c.events.begin(), c.events.end());
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, {});
  // Compares with a fresh read of the log. The loop covers only what was delivered; the counts 2,
  // 2 and 1 below show that none of the five is missing.
  for (const eventlog::Event& got : all) {
    ASSERT_TRUE(s->Next(ctx_));
    EXPECT_EQ(got, s->Data());
  }
  EXPECT_THAT(obs_->writes(), ElementsAre(Pair(2, true), Pair(2, true), Pair(1, true)));
}

// The embedded store survives restarts: the run resumes after the
// output's LastSeq, or the lower recorded progress.
class PersistentForwarderTest : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    ORVEL_ASSERT_OK_AND_ASSIGN(auto codec, eventlog::NewCodec("json"));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto transport,
                               eventlog::NewTransport("file://" + tmp_.path(), codec, {}, {}));
    // src_ refers to the old log, so it goes before that log is replaced.
    src_.reset();
    log_ = eventlog::NewLog(std::move(transport));
    src_ = std::make_unique<sink::LogSource>(*log_);
    // Without persistence the forwarder would not ask for LastSeq, and the tests below would show
    // nothing about resuming.
    ASSERT_TRUE(log_->Durability().persistent);
    // One row per event, so row counts equal event counts: 600 in all.
    for (int i = 0; i < 6; ++i) AppendChecks(100, "a=1");
  }
  // tmp_ is destroyed before the base class's log_, so the log is closed here, while its directory
  // still exists.
  void TearDown() override { ORVEL_EXPECT_OK(log_->Close()); }

  orvel::testutil::TempDir tmp_;
};

// The output stands at 500. No record, or a higher one, starts at 501 and gives 100 rows; a record
// of 450 starts at 451 and gives 150, the first 50 of them at or below LastSeq.
TEST_F(PersistentForwarderTest, ResumesAfterLastSeqOrLowerProgress) {
  struct Case {
    const char* name;
    std::optional<uint64_t> recorded;  // none: no progress option
    uint64_t want_first;
  };
  const Case cases[] = {
      {"no progress", std::nullopt, 501},
      {"progress lower", 450, 451},
      {"progress higher", 550, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<FakeSink>();
    out->SetLastSeq(500);
    std::vector<sink::ForwarderOption> options;
    if (c.recorded)
      options.push_back(sink::WithProgress(std::make_shared<FakeProgress>(c.recorded)));
    auto f = sink::NewForwarder(*src_, out, clk_, options);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return f->RunLoop(ctx); });
    ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 600; }));
    cancel();
    ExpectCanceled(run.get());
    EXPECT_EQ(out->last_seq_calls(), 1);
    const std::vector<uint64_t> seqs = out->RowSeqs();
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.front(), c.want_first);
    EXPECT_EQ(seqs.back(), 600u);
    EXPECT_EQ(seqs.size(), 600 - c.want_first + 1);
  }
}

TEST_F(PersistentForwarderTest, AppliedSeqStartsAtTheResumePoint) {
  // 600 is the log's last event, so there is nothing to take. AppliedSeq already gets 600 from the
  // start position, which sets no time.
  out_->SetLastSeq(600);
  auto f = sink::NewForwarder(*src_, out_, clk_);
  Run(*f);
  ASSERT_TRUE(Eventually([&] { return f->AppliedSeq() == 600; }));
  ExpectCanceled(Stop());
  EXPECT_EQ(out_->Calls(), 0u);
  EXPECT_EQ(f->AppliedAt(), base::Time()) << "no event was taken";
}

// RunLoop returns before the stream is opened, so not even a final flush happens; the prefix tells
// which forwarder failed.
TEST_F(PersistentForwarderTest, LastSeqFailureEndsTheRunBeforeReading) {
  out_->FailLastSeq(base::Error("fake: down"));
  EXPECT_EQ(sink::NewForwarder(*src_, out_, clk_)->RunLoop(ctx_).ToString(),
            "sink: forwarder: last seq: fake: down");
  EXPECT_EQ(sink::NewEventForwarder(*src_, out_, clk_)->RunLoop(ctx_).ToString(),
            "sink: eventforwarder: last seq: fake: down");
  EXPECT_EQ(out_->Calls(), 0u);
}

}  // namespace
