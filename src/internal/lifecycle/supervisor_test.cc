/*
 * Drives the supervisor with fake services, a fixed log tip and a fake clock, then checks the
 * returned status, the failure queue and the JSON records it logged. Tests in which time must pass
 * run Stop on a background thread, wait until the expected number of timers is pending, and only
 * then advance the clock. Records are read back from a memory sink and parsed, so their order,
 * keys and timestamps can be compared exactly. The helpers' own 30 s waits do not use the fake
 * clock; they turn a hang into a failure.
 */
#include "internal/lifecycle/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace lifecycle = orvel::lifecycle;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs until its context ends and then returns what it was told to (its
// context's error by default); Die makes it return on its own; with Hang it
// ignores cancellation until Release.
class FakeService : public lifecycle::Service {
 public:
  // A value on die_ ends the run while the context is live, which the supervisor counts as a
  // death. A failed Recv means the context ended, so the run goes on to the stop path.
  base::Status RunLoop(base::Context ctx) override {
    base::Result<std::optional<base::Error>> died = die_.Recv(ctx);
    if (died.ok()) return *died ? base::Status(**died) : base::OkStatus();
    // Waits on a background context, so cancelling the service has no effect here; closing
    // release_ is what wakes it.
    if (hang_) release_.Recv(base::Context::Background()).status().IgnoreError();
    return on_stop_ ? *on_stop_ : ctx.Err();
  }

  // An empty optional stands for an ok return, since the channel carries errors. The one-slot
  // buffer lets a test call this before the service thread has reached its Recv.
  void Die(base::Status result) {
    ASSERT_TRUE(die_.TrySend(result.ok() ? std::nullopt : std::optional(result.error())));
  }
  // Set before the service is added.
  void ReturnOnStop(base::Status result) { on_stop_ = std::move(result); }
  // Must also be called before Add: hang_ and on_stop_ are plain fields, and starting the service
  // thread is what makes them visible to it.
  void Hang() { hang_ = true; }
  // Closing instead of sending means it does not matter whether the service is already waiting.
  void Release() { release_.Close(); }

 private:
  base::Chan<std::optional<base::Error>> die_{1};
  base::Chan<int> release_{0};
  std::optional<base::Status> on_stop_;
  bool hang_ = false;
};

// Has both bases, so the supervisor's dynamic_cast finds the Drainer side and the barrier waits
// for it.
class FakeDrainer final : public FakeService, public lifecycle::Drainer {
 public:
  explicit FakeDrainer(uint64_t applied = 0) : applied_(applied) {}
  uint64_t AppliedSeq() const override { return applied_.load(); }
  void Apply(uint64_t seq) { applied_.store(seq); }

 private:
  // Atomic because the thread in Stop polls it while the test thread calls Apply.
  std::atomic<uint64_t> applied_;
};

// Gives the same answer, value or error, on each call and ignores the context.
class FixedTip final : public lifecycle::LogTip {
 public:
  explicit FixedTip(base::Result<uint64_t> seq) : seq_(std::move(seq)) {}
  base::Result<uint64_t> LastSeq(const base::Context&) override { return seq_; }

 private:
  base::Result<uint64_t> seq_;
};

// One log record: its keys and values in order, strings unescaped, other
// values as written.
using Record = std::vector<std::pair<std::string, std::string>>;

std::string Get(const Record& r, std::string_view key) {
  for (const auto& [k, v] : r) {
    if (k == key) return v;
  }
  // A marker instead of a failure, so a missing key shows up in the caller's comparison.
  return "<absent>";
}

// Keeps the written order, so ElementsAre on the result checks both which keys a record has and
// their sequence.
std::vector<std::string> Keys(const Record& r) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k);
  return keys;
}

// Strings and other values end up as plain text alike, so a count of 3 is compared as "3".
// Durations are logged as integer nanoseconds: 30 s reads as "30000000000".
Record ParseRecord(const std::string& line) {
  Record rec;
  base::JSONReader r(line);
  EXPECT_TRUE(r.BeginObject().ok()) << line;
  for (;;) {
    base::Result<bool> more = r.NextMember();
    EXPECT_TRUE(more.ok()) << line;
    // EXPECT_TRUE does not leave the function, so a malformed line has to break the loop here.
    if (!more.ok() || !*more) break;
    std::string key(r.member());
    if (r.Peek() == base::JSONType::kString) {
      rec.emplace_back(key, std::string(r.String().value()));
    } else {
      rec.emplace_back(key, std::string(r.Raw().value()));
    }
  }
  return rec;
}

// A memory sink a test can wait on.
class WaitableSink final : public base::log::MemorySink {
 public:
  // The record is stored before the lock is taken. A waiter has then either yet to check, and will
  // see the record, or is already asleep and gets the notification; without the lock the wake-up
  // could fall between its check and its sleep.
  void Write(std::string_view record) override {
    MemorySink::Write(record);
    orvel::base::MutexLock lock(mu_);
    cv_.NotifyAll();
  }
  // Blocks until n records hold `"msg":"<msg>"`; false after 30 s.
  bool WaitFor(std::string_view msg, size_t n) {
    // Matches the raw line, so it relies on JSON without spaces around the colon and on a message
    // that needs no escaping.
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(30), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      size_t found = 0;
      for (const std::string& line : Lines()) found += line.find(needle) != std::string::npos;
      return found >= n;
    });
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
};

// Measured on the fake clock when passed to Stop, so it runs out only if a test advances the clock
// that far.
constexpr absl::Duration kTimeout = absl::Seconds(30);

// Services are locals of the test body and are destroyed before sup_, which the fixture owns. Each
// test therefore has to finish Stop, or reset sup_, before it returns, or a service thread could
// still be using a destroyed object.
class SupervisorTest : public ::testing::Test {
 protected:
  std::vector<Record> Records() const {
    std::vector<Record> out;
    for (const std::string& line : sink_->Lines()) out.push_back(ParseRecord(line));
    return out;
  }
  std::vector<Record> Named(std::string_view msg) const {
    std::vector<Record> out;
    // The loop keeps the temporary vector alive, so matching records can be moved out of it.
    for (Record& r : Records()) {
      if (Get(r, "msg") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  // "msg service" of every record about stopping or waiting for a service.
  std::vector<std::string> StopSteps() const {
    std::vector<std::string> out;
    for (const Record& r : Records()) {
      const std::string msg = Get(r, "msg");
      // Both messages mark the start of a step, so the list shows the order in which steps began,
      // such as "stopping service D". The comparison is exact and leaves out the group records
      // like "stopping non-drainer services".
      if (msg == "stopping service" || msg == "drain barrier waiting on service") {
        out.push_back(msg + " " + Get(r, "service"));
      }
    }
    return out;
  }

  // Runs Stop on a thread of its own, for tests that move the clock while
  // it waits.
  void StopInBackground(lifecycle::LogTip& tip, absl::Duration timeout) {
    // tip is captured by reference and has to outlive the matching JoinStop.
    stopper_ = std::jthread([this, &tip, timeout] { stop_result_ = sup_->Stop(tip, timeout); });
  }
  // The join comes first because the background thread writes stop_result_; reading it earlier
  // would be a data race.
  base::Status JoinStop() {
    stopper_.join();
    return stop_result_;
  }
  // The text of the next error on the failure queue, as a role's wait
  // receives it.
  std::string NextFailure() {
    // Stays in place if the wait times out or the channel yields no error.
    std::string text = "<none>";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(30));
    base::Select(ctx, base::OnRecv(sup_->Failed(),
                                   [&](std::optional<base::Error> err) {
                                     if (err) text = err->Text();
                                   }))
        .status()
        .IgnoreError();
    cancel();
    return text;
  }
  void WaitForTimers(size_t n) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(30));
    ORVEL_EXPECT_OK(clk_->WaitForTimers(ctx, n));
    cancel();
  }
  // Waits until n timers are pending, then moves the clock by d.
  void AdvanceWhenPending(size_t n, absl::Duration d) {
    // Advancing too early would be lost on a timer not yet armed: it would fall due d later than
    // the test assumes, and Stop could wait forever.
    WaitForTimers(n);
    clk_->Advance(d);
  }

  // Starts at the Unix epoch, so a record's time shows how far the test has advanced: 1.03 s in
  // reads as 1970-01-01T00:00:01.03Z.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(0));
  std::shared_ptr<WaitableSink> sink_ = std::make_shared<WaitableSink>();
  // Records are stamped with the fake clock, so a test can read when each
  // was written.
  std::unique_ptr<lifecycle::Supervisor> sup_ = lifecycle::NewSupervisor(
      clk_, base::log::NewLogger(sink_, {.format = base::log::Format::kJSON,
                                         .level = base::log::Level::kDebug,
                                         .zone = absl::UTCTimeZone(),
                                         .now = [clk = clk_] { return clk->Now().instant(); }}));
  // Declared after sup_ and so destroyed before it, which joins a running Stop while the
  // supervisor still exists.
  std::jthread stopper_;
  base::Status stop_result_;
  lifecycle::NoopLogTip noop_;
};

TEST_F(SupervisorTest, ServiceStoppedOnItsOwnIsQueuedAndStopsWithoutError) {
  FakeService a;
  sup_->Add("A", a);
  a.Die(base::OkStatus());

  // Also makes sure the death came first. If Stop cancelled the context before the run returned,
  // the return would count as a requested stop and nothing would be queued.
  EXPECT_EQ(NextFailure(), "A: stopped on its own");

  ORVEL_EXPECT_OK(sup_->Stop(noop_, kTimeout));
  std::vector<Record> died = Named("service died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_THAT(Keys(died[0]), ElementsAre("time", "level", "msg", "service", "error"));
  EXPECT_EQ(Get(died[0], "level"), "ERROR");
  EXPECT_EQ(Get(died[0], "error"), "stopped on its own");
  // The same ok return is an error when it happens, but a normal stop once Stop looks at it.
  std::vector<Record> stopped = Named("service stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(Get(stopped[0], "level"), "INFO");
}

TEST_F(SupervisorTest, OnlyTheFirstOfTwoDeathsReachesTheQueue) {
  FakeService a, b;
  sup_->Add("A", a);
  sup_->Add("B", b);
  a.Die(base::Error("boom one"));
  EXPECT_EQ(NextFailure(), "A: boom one");
  b.Die(base::Error("boom two"));
  // B's death never reaches the queue, so its log record is the only sign to wait for.
  ASSERT_TRUE(sink_->WaitFor("service died", 2));

  // Both errors are reported again by the stop, newest service first.
  base::Status st = sup_->Stop(noop_, kTimeout);
  EXPECT_EQ(st.ToString(), "B: boom two\nA: boom one");
  // Stop waits for done, which closes after Fail has run, so a second entry would be in the queue
  // by now.
  EXPECT_FALSE(sup_->Failed().TryRecv().has_value());
  std::vector<Record> died = Named("service died");
  ASSERT_EQ(died.size(), 2u);
  EXPECT_EQ(Get(died[0], "service"), "A");
  EXPECT_EQ(Get(died[1], "service"), "B");
  EXPECT_EQ(Get(died[1], "error"), "boom two");
}

TEST_F(SupervisorTest, NoopTipPassesEveryDrainerAtOnceAndStillWritesTheBarrierRecords) {
  // With target 0 the first look already finds 0 >= 0. No poll timer is armed, so Stop can run on
  // the test thread with the clock standing still.
  FakeDrainer a, c;  // nothing applied
  FakeService b;
  sup_->Add("A", a);
  sup_->Add("B", b);
  sup_->Add("C", c);
  ORVEL_EXPECT_OK(sup_->Stop(noop_, kTimeout));

  std::vector<std::string> msgs;
  for (const Record& r : Records()) msgs.push_back(Get(r, "msg"));
  EXPECT_THAT(
      msgs,
      ElementsAre("shutdown starting", "stopping non-drainer services", "stopping service",
                  "service stopped", "waiting for drain barrier", "drain barrier target determined",
                  "drain barrier waiting on service", "drain barrier waiting on service",
                  "stopping drainer services", "stopping service", "service stopped",
                  "stopping service", "service stopped", "shutdown complete"));
  // Indexes follow the message list above: 3 is B's stop, 6 is the wait for A, and 13 is the final
  // record.
  const std::vector<Record> all = Records();
  EXPECT_THAT(Keys(all[0]),
              ElementsAre("time", "level", "msg", "services", "drainers", "non_drainers"));
  EXPECT_EQ(Get(all[0], "services"), "3");
  EXPECT_EQ(Get(all[0], "drainers"), "2");
  EXPECT_EQ(Get(all[0], "non_drainers"), "1");
  EXPECT_THAT(Keys(all[1]), ElementsAre("time", "level", "msg", "count"));
  EXPECT_THAT(Keys(all[3]), ElementsAre("time", "level", "msg", "service", "elapsed"));
  EXPECT_THAT(Keys(all[4]), ElementsAre("time", "level", "msg", "drainers", "timeout"));
  EXPECT_EQ(Get(all[4], "timeout"), "30000000000");
  EXPECT_EQ(Get(all[5], "seq"), "0");
  EXPECT_THAT(Keys(all[6]), ElementsAre("time", "level", "msg", "service", "target"));
  EXPECT_THAT(Keys(all[13]), ElementsAre("time", "level", "msg", "elapsed"));
  for (const Record& r : all) EXPECT_EQ(Get(r, "level"), "INFO") << Get(r, "msg");
}

TEST_F(SupervisorTest, RoleWithoutDrainersStillWritesTheBarrierRecords) {
  FakeService a;
  sup_->Add("A", a);
  ORVEL_EXPECT_OK(sup_->Stop(noop_, kTimeout));
  ASSERT_EQ(Named("waiting for drain barrier").size(), 1u);
  EXPECT_EQ(Get(Named("waiting for drain barrier")[0], "drainers"), "0");
  EXPECT_EQ(Named("drain barrier target determined").size(), 1u);
  EXPECT_EQ(Get(Named("stopping drainer services")[0], "count"), "0");
}

TEST_F(SupervisorTest, StopsNonDrainersNewestFirstThenWaitsOldestFirstThenStopsDrainers) {
  FakeDrainer a(5), c(5);
  FakeService b, d;
  sup_->Add("A", a);
  sup_->Add("B", b);
  sup_->Add("C", c);
  sup_->Add("D", d);
  // Equal to what both drainers have applied, so the barrier passes each at the first look and
  // only the order is under test.
  FixedTip tip(uint64_t{5});
  ORVEL_EXPECT_OK(sup_->Stop(tip, kTimeout));
  EXPECT_THAT(StopSteps(), ElementsAre("stopping service D", "stopping service B",
                                       "drain barrier waiting on service A",
                                       "drain barrier waiting on service C", "stopping service C",
                                       "stopping service A"));
  EXPECT_EQ(Get(Named("drain barrier target determined")[0], "seq"), "5");
}

TEST_F(SupervisorTest, WrappedCancellationIsCleanAnyOtherErrorIsAStopFailure) {
  struct Case {
    std::string name;
    base::Status on_stop;
    std::string want;  // Stop's result
  };
  const Case cases[] = {
      {"plain cancellation", base::kErrCanceled, ""},
      {"wrapped cancellation", base::Wrap(base::kErrCanceled, "tail: read"), ""},
      {"no error", base::OkStatus(), ""},
      {"other error", base::Error("flush: disk full"), "svc: flush: disk full"},
      {"deadline is not a cancellation", base::kErrDeadlineExceeded,
       "svc: context deadline exceeded"},
  };
  // Stop may be called once per supervisor, so each case builds its own, with its own sink.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<WaitableSink>();
    auto sup = lifecycle::NewSupervisor(
        clk_, base::log::NewLogger(sink, {.format = base::log::Format::kJSON}));
    FakeService svc;
    svc.ReturnOnStop(c.on_stop);
    sup->Add("svc", svc);
    EXPECT_EQ(sup->Stop(noop_, kTimeout).ToString(), c.want);
    // Named reads through sink_, so it is pointed at this case's records.
    sink_ = sink;
    std::vector<Record> stopped = Named("service stopped");
    ASSERT_EQ(stopped.size(), 1u);
    if (c.want.empty()) {
      EXPECT_EQ(Get(stopped[0], "level"), "INFO");
      EXPECT_THAT(Keys(stopped[0]), ElementsAre("time", "level", "msg", "service", "elapsed"));
    } else {
      EXPECT_EQ(Get(stopped[0], "level"), "ERROR");
      EXPECT_THAT(Keys(stopped[0]),
                  ElementsAre("time", "level", "msg", "service", "elapsed", "error"));
      // The record carries the bare error, as the name has its own key; Stop's result puts the
      // name in front.
      EXPECT_EQ("svc: " + Get(stopped[0], "error"), c.want);
    }
    // Even an error returned after cancellation is a stop failure and not a death.
    EXPECT_THAT(Named("service died"), IsEmpty());
  }
}

TEST_F(SupervisorTest, DeadlineExpiringDuringTheFirstDrainerFailsTheRestAtOnceUnlessCaughtUp) {
  FakeDrainer first(10), second(10), third(10);
  sup_->Add("first", first);
  sup_->Add("second", second);
  sup_->Add("third", third);
  FixedTip tip(uint64_t{100});
  // 51 polls of 20 ms fit before the deadline; the 52nd timer would fall
  // due after it.
  const absl::Duration timeout = absl::Milliseconds(1030);
  StopInBackground(tip, timeout);
  // 51 steps of 20 ms bring the clock to 1020 ms, with the barrier still waiting on "first".
  for (int i = 0; i < 51; ++i) {
    AdvanceWhenPending(2, absl::Milliseconds(20));  // the deadline and one poll
    // Happens at 520 ms, but goes unnoticed until third's turn comes after the deadline.
    if (i == 25) third.Apply(100);
  }
  // Reaches the deadline at 1030 ms while the 52nd poll, due at 1040 ms, is still pending.
  AdvanceWhenPending(2, absl::Milliseconds(10));

  base::Status st = JoinStop();
  // "third" is missing here because AppliedSeq is compared before the deadline is checked: 100 >=
  // 100 passes even though time is up.
  EXPECT_EQ(st.ToString(),
            "first: did not catch up before shutdown: context deadline exceeded\n"
            "second: did not catch up before shutdown: context deadline exceeded");
  // The cause must stay recognisable through both the wrapping and the joining.
  EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded));
  std::vector<Record> missed = Named("service did not catch up before shutdown");
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_THAT(Keys(missed[0]), ElementsAre("time", "level", "msg", "service", "error"));
  EXPECT_EQ(Get(missed[0], "level"), "ERROR");
  EXPECT_EQ(Get(missed[0], "time"), "1970-01-01T00:00:01.03Z");
  EXPECT_EQ(Get(missed[1], "service"), "second");
  EXPECT_EQ(Get(missed[1], "time"), "1970-01-01T00:00:01.03Z");  // at once

  // One progress record, after the 50th poll.
  std::vector<Record> waiting = Named("drain barrier still waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_THAT(Keys(waiting[0]),
              ElementsAre("time", "level", "msg", "service", "applied", "target"));
  // 50 polls of 20 ms make 1 s. The next record would need 100 polls, and the deadline comes
  // first.
  EXPECT_EQ(Get(waiting[0], "time"), "1970-01-01T00:00:01Z");
  EXPECT_EQ(Get(waiting[0], "service"), "first");
  EXPECT_EQ(Get(waiting[0], "applied"), "10");
  EXPECT_EQ(Get(waiting[0], "target"), "100");
  // Missing the barrier does not spare a drainer its normal stop.
  EXPECT_EQ(Named("service stopped").size(), 3u);
  // 1030 ms in nanoseconds; the stops themselves took no time on the fake clock.
  EXPECT_EQ(Get(Named("shutdown complete")[0], "elapsed"), "1030000000");
}

TEST_F(SupervisorTest, DrainerThatCatchesUpEndsTheWaitAtTheNextPoll) {
  FakeDrainer a(0);
  sup_->Add("A", a);
  FixedTip tip(uint64_t{7});
  StopInBackground(tip, kTimeout);
  AdvanceWhenPending(2, absl::Milliseconds(20));
  // The barrier has looked at t=0 and t=20ms and armed its third poll.
  WaitForTimers(2);
  // Applied at 20 ms, just after the barrier's second look, so it is noticed at the third look, at
  // 40 ms.
  a.Apply(7);
  clk_->Advance(absl::Milliseconds(20));
  ORVEL_EXPECT_OK(JoinStop());
  EXPECT_THAT(Named("drain barrier still waiting"), IsEmpty());
  EXPECT_EQ(Get(Named("stopping drainer services")[0], "time"), "1970-01-01T00:00:00.04Z");
}

TEST_F(SupervisorTest, UnreadableTipSkipsTheWaitWithOnlyAnErrorRecord) {
  FakeDrainer a(0);
  FakeService b;
  sup_->Add("A", a);
  sup_->Add("B", b);
  FixedTip tip(base::Error("eventlog: last seq: connection refused"));
  // Runs on the test thread: with no target the barrier never polls, though the drainer is at 0.
  ORVEL_EXPECT_OK(sup_->Stop(tip, kTimeout));

  std::vector<Record> failed = Named("determine final event log seq");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(Keys(failed[0]), ElementsAre("time", "level", "msg", "error"));
  EXPECT_EQ(Get(failed[0], "level"), "ERROR");
  EXPECT_EQ(Get(failed[0], "error"), "eventlog: last seq: connection refused");
  EXPECT_THAT(Named("drain barrier target determined"), IsEmpty());
  // No waiting step appears between the two stops, yet the drainer still comes last.
  EXPECT_THAT(StopSteps(), ElementsAre("stopping service B", "stopping service A"));
  EXPECT_EQ(Named("service stopped").size(), 2u);
}

TEST_F(SupervisorTest, ServiceIgnoringCancellationIsGivenUpAfterTheBound) {
  FakeService a, stuck, c;
  stuck.Hang();
  sup_->Add("A", a);
  sup_->Add("stuck", stuck);
  sup_->Add("C", c);
  StopInBackground(noop_, kTimeout);
  // C's bound is cancelled before the second of these records is written, so the single timer
  // awaited next belongs to "stuck".
  EXPECT_TRUE(sink_->WaitFor("stopping service", 2));
  AdvanceWhenPending(1, kTimeout);  // the bound of stopping "stuck"

  base::Status st = JoinStop();
  EXPECT_TRUE(sup_->Stuck());
  // Must come before the reset, whose join would otherwise never end.
  stuck.Release();
  sup_.reset();  // joins the released thread while `stuck` still lives
  EXPECT_EQ(st.ToString(), "stuck: did not stop within 30s");
  // A is still stopped after "stuck" is given up, so one hanging service does not hold up those
  // behind it.
  EXPECT_THAT(StopSteps(),
              ElementsAre("stopping service C", "stopping service stuck", "stopping service A"));
  std::vector<Record> gave_up = Named("service did not stop");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_THAT(Keys(gave_up[0]), ElementsAre("time", "level", "msg", "service", "elapsed"));
  EXPECT_EQ(Get(gave_up[0], "level"), "ERROR");
  EXPECT_EQ(Get(gave_up[0], "elapsed"), "30000000000");
  EXPECT_EQ(Named("service stopped").size(), 2u);  // A and C
}

TEST_F(SupervisorTest, UnreadFailureQueueDoesNotHoldBackLaterDeaths) {
  FakeService a, b, c;
  sup_->Add("A", a);
  sup_->Add("B", b);
  sup_->Add("C", c);
  a.Die(base::Error("one"));
  b.Die(base::Error("two"));
  c.Die(base::Error("three"));
  // All three have to be dead before Stop cancels their contexts, or a late one would not be
  // logged as a death.
  ASSERT_TRUE(sink_->WaitFor("service died", 3));
  // Ordered by when the services were added, newest first, whatever order they died in.
  EXPECT_EQ(sup_->Stop(noop_, kTimeout).ToString(), "C: three\nB: two\nA: one");
  EXPECT_FALSE(sup_->Stuck());
  EXPECT_EQ(Named("service died").size(), 3u);
  // Whichever died first.
  EXPECT_THAT(NextFailure(), AnyOf("A: one", "B: two", "C: three"));
  // The read above took the only entry; the two later deaths were not queued behind it.
  EXPECT_FALSE(sup_->Failed().TryRecv().has_value());
}

}  // namespace
