#include "exec/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

// A runner whose runs announce themselves on `started` and then wait for
// the test to open their gate (or for their context to end).
class GateRunner : public exec::Runner {
 public:
  explicit GateRunner(base::Chan<std::string> started) : started_(std::move(started)) {}

  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    started_.Send(base::Context::Background(), id.String()).IgnoreError();
    const bool opened = gate_.Recv(ctx).ok();
    return state::NewCheckResult(id, opened ? state::Status::kOk : state::Status::kCritical,
                                 opened ? "opened" : "cancelled", "", base::Time(),
                                 absl::ZeroDuration());
  }
  void Open() { ASSERT_TRUE(gate_.Send(base::Context::Background(), 1).ok()); }

 private:
  base::Chan<std::string> started_;
  base::Chan<int> gate_{0};
};

// A runner that returns at once.
class NoopRunner : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "", "", base::Time(),
                                 absl::ZeroDuration());
  }
};

// A runner that Begins: each check either concludes in Begin (conclude),
// or leaves a rest that a pool thread runs (a GateRunner's run when gated).
class BeginRunner : public exec::Runner {
 public:
  BeginRunner(bool conclude, base::Chan<std::string> started)
      : conclude_(conclude), rest_(std::make_shared<GateRunner>(std::move(started))) {}

  bool Begins() const override { return true; }
  std::optional<state::CheckResult> Begin(const base::Context&, const state::ObjectID& id,
                                          std::shared_ptr<exec::Runner>& rest) override {
    begun_on_.push_back(std::this_thread::get_id());
    if (!conclude_) {
      rest = rest_;
      return std::nullopt;
    }
    return state::NewCheckResult(id, state::Status::kOk, "begun", "", base::Time(),
                                 absl::ZeroDuration());
  }
  // What a pool thread runs for a check granted there.
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "ran", "", base::Time(),
                                 absl::ZeroDuration());
  }
  GateRunner& rest() { return *rest_; }
  // The threads Begin was called on; read once the checks are done.
  const std::vector<std::thread::id>& begun_on() const { return begun_on_; }

 private:
  const bool conclude_;
  std::shared_ptr<GateRunner> rest_;
  std::vector<std::thread::id> begun_on_;
};

class PoolTest : public testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = base::WithTimeout(bg_, absl::Seconds(60)); }
  void TearDown() override {
    if (pool_) pool_->Close();
    cancel_();
  }

  void MakePool(int host_limit, int global_limit) {
    auto pool = exec::NewPool(host_limit, global_limit);
    ASSERT_TRUE(pool.ok()) << pool.error().Text();
    pool_ = *std::move(pool);
  }
  // Submits a gated check of host/name and returns its runner.
  std::shared_ptr<GateRunner> SubmitGated(const std::string& host, const std::string& name,
                                          const base::Context& ctx) {
    auto runner = std::make_shared<GateRunner>(started_);
    pool_->Submit(ctx, state::NewServiceID(host, name), runner);
    return runner;
  }
  std::shared_ptr<GateRunner> SubmitGated(const std::string& host, const std::string& name) {
    return SubmitGated(host, name, ctx_);
  }
  std::string NextStarted() {
    auto s = started_.Recv(ctx_);
    EXPECT_TRUE(s.ok()) << "no check started";
    return s.ok() ? *s : "";
  }
  std::set<std::string> NextStarted(int n) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(NextStarted());
    return out;
  }
  std::string NextResult() {
    auto r = pool_->Results().Recv(ctx_);
    EXPECT_TRUE(r.ok()) << "no result";
    return r.ok() ? r->object_id.String() : "";
  }
  // A deadline channel that has already fired.
  static base::Chan<base::Time> Fired() {
    base::Chan<base::Time> ch(1);
    ch.TrySend(base::Time());
    return ch;
  }

  const base::Context bg_;
  base::Context ctx_;
  base::Canceler cancel_;
  base::Chan<std::string> started_{64};
  std::unique_ptr<exec::Pool> pool_;
};

TEST(NewPool, RefusesLimitsBelowOne) {
  struct Case {
    int host, global, most;
    const char* want;
  };
  const Case cases[] = {
      {0, 50, 0, "exec: host limit 0: must be at least 1"},
      {-3, 50, 0, "exec: host limit -3: must be at least 1"},
      {4, 0, 0, "exec: global limit 0: must be at least 1"},
      {4, -1, 0, "exec: global limit -1: must be at least 1"},
      {4, 50, 49, "exec: most global limit 49: must be at least 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto pool = exec::NewPool(c.host, c.global, c.most);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().Text(), c.want);
  }
  auto pool = exec::NewPool(1, 1);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->Results().Cap(), 1u);
  // Results has room for as many checks as the limit may ever let run.
  auto growable = exec::NewPool(1, 1, 8);
  ASSERT_TRUE(growable.ok());
  EXPECT_EQ((*growable)->Results().Cap(), 8u);
}

TEST_F(PoolTest, SetGlobalLimitGrantsWaitingChecksAndMeasureCountsTheirWait) {
  auto made = exec::NewPool(4, 1, 3);
  ASSERT_TRUE(made.ok());
  pool_ = *std::move(made);
  auto a = SubmitGated("a", "1");
  EXPECT_EQ(NextStarted(), "a/1");
  auto b = SubmitGated("b", "1");
  auto c = SubmitGated("c", "1");
  exec::Pool::Load waiting = pool_->Measure();
  EXPECT_EQ(waiting.limit, 1);
  EXPECT_EQ(waiting.held, 1);
  EXPECT_EQ(waiting.waiting, 2u);
  EXPECT_EQ(waiting.delayed, 0u);
  EXPECT_GE(waiting.oldest_wait, absl::ZeroDuration());

  // Clamped to the most NewPool allowed; both waiting checks start.
  pool_->SetGlobalLimit(10);
  EXPECT_THAT(NextStarted(2), testing::ElementsAre("b/1", "c/1"));
  exec::Pool::Load granted = pool_->Measure();
  EXPECT_EQ(granted.limit, 3);
  EXPECT_EQ(granted.held, 3);
  EXPECT_EQ(granted.waiting, 0u);
  EXPECT_EQ(granted.delayed, 2u);
  EXPECT_GT(granted.delay, absl::ZeroDuration());

  // Lower again: the running checks finish, and the next one waits until
  // fewer than one hold a slot.
  pool_->SetGlobalLimit(0);
  EXPECT_EQ(pool_->Measure().limit, 1);
  auto d = SubmitGated("d", "1");
  EXPECT_FALSE(started_.TryRecv().has_value());
  a->Open();
  b->Open();
  EXPECT_FALSE(started_.TryRecv().has_value());
  c->Open();
  EXPECT_EQ(NextStarted(), "d/1");
  d->Open();
  std::set<std::string> results;
  for (int i = 0; i < 4; ++i) results.insert(NextResult());
  EXPECT_THAT(results, testing::ElementsAre("a/1", "b/1", "c/1", "d/1"));
  EXPECT_EQ(pool_->Measure().ran, 4u);
}

// The waits and run times Measure sums come from the pool's clock, which
// here moves only when the test says.
TEST_F(PoolTest, MeasureTimesWaitsAndRunsOnThePoolsClock) {
  auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1'000'000));
  auto made = exec::NewPool(4, 1, 0, clk);
  ASSERT_TRUE(made.ok());
  pool_ = *std::move(made);
  auto a = SubmitGated("a", "1");
  EXPECT_EQ(NextStarted(), "a/1");
  auto b = SubmitGated("b", "1");
  clk->Advance(absl::Seconds(3));
  EXPECT_EQ(pool_->Measure().oldest_wait, absl::Seconds(3));

  a->Open();
  EXPECT_EQ(NextStarted(), "b/1");
  clk->Advance(absl::Seconds(2));
  b->Open();
  std::set<std::string> results = {NextResult(), NextResult()};
  EXPECT_THAT(results, testing::ElementsAre("a/1", "b/1"));
  exec::Pool::Load l = pool_->Measure();
  EXPECT_EQ(l.waiting, 0u);
  EXPECT_EQ(l.oldest_wait, absl::ZeroDuration());
  EXPECT_EQ(l.delayed, 1u);
  EXPECT_EQ(l.delay, absl::Seconds(3));
  EXPECT_EQ(l.ran, 2u);
  EXPECT_EQ(l.run_time, absl::Seconds(3) + absl::Seconds(2));  // a ran 3 s, b 2 s
}

TEST_F(PoolTest, HostLimitOfOneSerialisesAHostWhileOthersRun) {
  MakePool(1, 4);
  auto a1 = SubmitGated("a", "1");
  auto a2 = SubmitGated("a", "2");
  auto b1 = SubmitGated("b", "1");
  EXPECT_THAT(NextStarted(2), testing::ElementsAre("a/1", "b/1"));
  // a/2 cannot start while a/1 holds host a's only slot.
  EXPECT_FALSE(started_.TryRecv().has_value());

  a1->Open();
  EXPECT_EQ(NextResult(), "a/1");
  EXPECT_EQ(NextStarted(), "a/2");
  b1->Open();
  a2->Open();
  EXPECT_THAT((std::set<std::string>{NextResult(), NextResult()}),
              testing::ElementsAre("a/2", "b/1"));
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

TEST_F(PoolTest, CheckWaitingForItsHostHoldsNoGlobalSlot) {
  MakePool(1, 2);
  auto a1 = SubmitGated("a", "1");
  EXPECT_EQ(NextStarted(), "a/1");
  auto a2 = SubmitGated("a", "2");
  // Two global slots: one is a/1's. Were a/2 holding the other, b/1 could
  // not start.
  auto b1 = SubmitGated("b", "1");
  EXPECT_EQ(NextStarted(), "b/1");

  a1->Open();
  EXPECT_EQ(NextStarted(), "a/2");
  a2->Open();
  b1->Open();
  EXPECT_THAT((std::set<std::string>{NextResult(), NextResult(), NextResult()}),
              testing::ElementsAre("a/1", "a/2", "b/1"));
}

TEST_F(PoolTest, GlobalSlotsGoInArrivalOrder) {
  MakePool(1, 1);
  auto a1 = SubmitGated("a", "1");
  EXPECT_EQ(NextStarted(), "a/1");
  auto a2 = SubmitGated("a", "2");  // waits for host a
  auto b1 = SubmitGated("b", "1");  // has host b, waits for the global slot
  a1->Open();
  // a/2 only now gets host a and queues behind b/1 for the global slot.
  EXPECT_EQ(NextStarted(), "b/1");
  b1->Open();
  EXPECT_EQ(NextStarted(), "a/2");
  a2->Open();
  for (int i = 0; i < 3; ++i) NextResult();
}

TEST_F(PoolTest, AbandonedWaitLeavesNothingBehind) {
  MakePool(1, 4);
  auto [wait_ctx, cancel_wait] = base::WithCancel(ctx_);
  auto a1 = SubmitGated("a", "1");
  EXPECT_EQ(NextStarted(), "a/1");
  auto a2 = SubmitGated("a", "2", wait_ctx);
  auto a3 = SubmitGated("a", "3", wait_ctx);
  EXPECT_EQ(pool_->HostsInFlight(), 1u);
  cancel_wait();

  a1->Open();
  EXPECT_EQ(NextResult(), "a/1");
  // a/1's release dropped both abandoned checks: nothing of host a is left.
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
  pool_->Close();
  EXPECT_FALSE(started_.TryRecv().has_value());
  EXPECT_TRUE(base::Is(pool_->Results().Recv(ctx_).status(), base::kErrChanClosed));
}

TEST_F(PoolTest, CloseDropsChecksWhoseContextEndedWhileWaiting) {
  MakePool(1, 1);
  auto [wait_ctx, cancel_wait] = base::WithCancel(ctx_);
  // Held by an outside caller for as long as the test likes.
  std::optional<exec::Slot> held = pool_->Acquire(ctx_, "a");
  ASSERT_TRUE(held.has_value());
  SubmitGated("a", "1", wait_ctx);
  SubmitGated("b", "1", wait_ctx);
  cancel_wait();
  pool_->Close();  // must not wait for the held slot
  EXPECT_EQ(pool_->HostsInFlight(), 1u);
  held->Release();
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
  EXPECT_FALSE(started_.TryRecv().has_value());
}

TEST_F(PoolTest, SubmitWithAnEndedContextRunsNothing) {
  MakePool(1, 1);
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  SubmitGated("a", "1", done);
  pool_->Close();
  EXPECT_FALSE(started_.TryRecv().has_value());
  EXPECT_EQ(pool_->Results().Len(), 0u);
}

TEST_F(PoolTest, AcquireGivesUpOnItsDeadlineAtEitherStage) {
  MakePool(1, 1);
  std::optional<exec::Slot> held = pool_->Acquire(ctx_, "a");
  ASSERT_TRUE(held.has_value());

  // Waiting for host a's slot.
  EXPECT_FALSE(pool_->Acquire(ctx_, "a", Fired()).has_value());
  // Holding host b's slot, waiting for the global one.
  EXPECT_FALSE(pool_->Acquire(ctx_, "b", Fired()).has_value());
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(pool_->Acquire(done, "b").has_value());
  EXPECT_EQ(pool_->HostsInFlight(), 1u);

  held->Release();
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
  std::optional<exec::Slot> b = pool_->Acquire(ctx_, "b", Fired());
  ASSERT_TRUE(b.has_value());  // both free: no waiting, the deadline does not matter
  b->Release();
}

TEST_F(PoolTest, BlockedAcquireProceedsWhenTheSlotIsReleased) {
  MakePool(1, 1);
  std::optional<exec::Slot> held = pool_->Acquire(ctx_, "a");
  ASSERT_TRUE(held.has_value());
  base::Chan<bool> got(1);
  std::thread waiter([&] {
    std::optional<exec::Slot> s = pool_->Acquire(ctx_, "b");
    got.TrySend(s.has_value());
    if (s) s->Release();
  });
  EXPECT_FALSE(got.TryRecv().has_value());
  held->Release();
  auto r = got.Recv(ctx_);
  waiter.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

TEST_F(PoolTest, ReleaseActsOnceOverAllCopies) {
  MakePool(2, 2);
  std::optional<exec::Slot> slot = pool_->Acquire(ctx_, "a");
  ASSERT_TRUE(slot.has_value());
  std::optional<exec::Slot> other = pool_->Acquire(ctx_, "a");
  ASSERT_TRUE(other.has_value());
  exec::Slot copy = *slot;
  slot->Release();
  copy.Release();
  slot->Release();
  // One slot of each kind came back, not three: one more fits, two do not.
  std::optional<exec::Slot> again = pool_->Acquire(ctx_, "a", Fired());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(pool_->Acquire(ctx_, "c", Fired()).has_value());
  again->Release();
  other->Release();
  exec::Slot().Release();  // the empty slot holds nothing
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

TEST_F(PoolTest, RunRunsOnTheCallingThreadUnderTheLimits) {
  MakePool(1, 1);
  NoopRunner noop;
  auto r = pool_->Run(ctx_, state::NewHostID("a"), noop);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->object_id, state::NewHostID("a"));

  std::optional<exec::Slot> held = pool_->Acquire(ctx_, "a");
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(pool_->Run(done, state::NewHostID("a"), noop).has_value());
  held->Release();
  // Slots free, context ended: still nothing is run.
  EXPECT_FALSE(pool_->Run(done, state::NewHostID("a"), noop).has_value());
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

TEST_F(PoolTest, CloseWithNothingInFlightClosesResults) {
  MakePool(4, 50);
  pool_->Close();
  EXPECT_TRUE(pool_->Results().IsClosed());
  pool_->Close();
}

TEST_F(PoolTest, ResultWaitingForRoomIsDroppedWhenItsContextEnds) {
  MakePool(1, 1);  // room for one result
  auto [late_ctx, cancel_late] = base::WithCancel(ctx_);
  auto a = SubmitGated("a", "1");
  auto b = SubmitGated("b", "1", late_ctx);
  EXPECT_EQ(NextStarted(), "a/1");
  a->Open();
  EXPECT_EQ(NextStarted(), "b/1");
  b->Open();
  // Nobody reads: a/1 fills the channel and b/1 waits for room.
  cancel_late();
  pool_->Close();
  EXPECT_EQ(NextResult(), "a/1");
  EXPECT_TRUE(base::Is(pool_->Results().Recv(ctx_).status(), base::kErrChanClosed));
}

TEST_F(PoolTest, ACheckWhoseContextEndsWhileItRunsDeliversNothing) {
  MakePool(4, 50);
  auto [late_ctx, cancel_late] = base::WithCancel(ctx_);
  auto a = SubmitGated("a", "1");
  auto b = SubmitGated("b", "1", late_ctx);
  EXPECT_EQ(NextStarted(2), (std::set<std::string>{"a/1", "b/1"}));
  // b/1 sees its context end and returns its "cancelled" result.
  cancel_late();
  a->Open();
  pool_->Close();
  EXPECT_EQ(NextResult(), "a/1");
  EXPECT_TRUE(base::Is(pool_->Results().Recv(ctx_).status(), base::kErrChanClosed));
}

// Runs that count how many run at once, in all and per host.
class CountingRunner : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    {
      orvel::base::MutexLock lock(mu_);
      ++running_;
      ++per_host_[id.host];
      max_running_ = std::max(max_running_, running_);
      max_per_host_ = std::max(max_per_host_, per_host_[id.host]);
    }
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    {
      orvel::base::MutexLock lock(mu_);
      --running_;
      --per_host_[id.host];
    }
    return state::NewCheckResult(id, state::Status::kOk, "", "", base::Time(),
                                 absl::ZeroDuration());
  }
  int max_running() const {
    orvel::base::MutexLock lock(mu_);
    return max_running_;
  }
  int max_per_host() const {
    orvel::base::MutexLock lock(mu_);
    return max_per_host_;
  }

 private:
  mutable orvel::base::Mutex mu_;
  int running_ = 0;
  int max_running_ = 0;
  int max_per_host_ = 0;
  std::map<std::string, int> per_host_;
};

// One by one, and in batches of every size up to 40 as the engine loop
// hands over what one turn found due.
TEST_F(PoolTest, ManyChecksStayWithinBothLimits) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "SubmitAll" : "Submit");
    MakePool(2, 5);
    auto runner = std::make_shared<CountingRunner>();
    constexpr int kChecks = 600;
    std::thread submitter([&] {
      std::vector<exec::Pool::Submission> batch;
      for (int i = 0; i < kChecks; ++i) {
        state::ObjectID id = state::NewServiceID("h" + std::to_string(i % 7), std::to_string(i));
        if (!batched) {
          pool_->Submit(ctx_, std::move(id), runner);
          continue;
        }
        batch.push_back({std::move(id), runner});
        if (batch.size() == static_cast<size_t>(i % 40 + 1) || i == kChecks - 1) {
          pool_->SubmitAll(ctx_, batch);
          batch.clear();
        }
      }
    });
    std::set<std::string> seen;
    for (int i = 0; i < kChecks; ++i) seen.insert(NextResult());
    submitter.join();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kChecks));
    EXPECT_LE(runner->max_running(), 5);
    EXPECT_LE(runner->max_per_host(), 2);
    EXPECT_EQ(pool_->HostsInFlight(), 0u);
    pool_->Close();
  }
}

// The submitter wakes one thread and each woken thread the next: a burst
// of checks that all block must still get a thread each, up to the limit,
// and the checks of one host start in the order given.
TEST_F(PoolTest, SubmitAllStartsEveryGrantedCheck) {
  MakePool(2, 6);
  std::vector<std::shared_ptr<GateRunner>> gates;
  std::vector<exec::Pool::Submission> batch;
  for (const char* host : {"a", "b", "c", "d"}) {
    for (int i = 1; i <= 2; ++i) {
      gates.push_back(std::make_shared<GateRunner>(started_));
      batch.push_back({state::NewServiceID(host, std::to_string(i)), gates.back()});
    }
  }
  pool_->SubmitAll(ctx_, batch);
  // Six global slots: a, b and c both, d waits.
  EXPECT_THAT(NextStarted(6), testing::ElementsAre("a/1", "a/2", "b/1", "b/2", "c/1", "c/2"));
  EXPECT_FALSE(started_.TryRecv().has_value());
  gates[0]->Open();
  EXPECT_EQ(NextResult(), "a/1");
  EXPECT_EQ(NextStarted(), "d/1");
  gates[1]->Open();
  EXPECT_EQ(NextResult(), "a/2");
  EXPECT_EQ(NextStarted(), "d/2");
  for (size_t i = 2; i < gates.size(); ++i) gates[i]->Open();
  for (size_t i = 2; i < gates.size(); ++i) NextResult();
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

// Brief checks make threads take several at a time, in one trip through
// the lock; a check among them that turns out long must not hold up the
// ones taken with it.
TEST_F(PoolTest, BriefChecksTakenWithALongOneDoNotWaitForIt) {
  MakePool(4, 8);
  auto noop = std::make_shared<NoopRunner>();
  const auto batch = [&](const std::string& prefix, int n) {
    std::vector<exec::Pool::Submission> checks;
    for (int i = 0; i < n; ++i)
      checks.push_back({state::NewHostID(prefix + std::to_string(i)), noop});
    return checks;
  };
  // Enough brief checks that the pool treats checks as brief.
  for (int round = 0; round < 20; ++round) {
    std::vector<exec::Pool::Submission> warm = batch("warm", 20);
    pool_->SubmitAll(ctx_, warm);
    for (int i = 0; i < 20; ++i) NextResult();
  }
  auto gate = std::make_shared<GateRunner>(started_);
  std::vector<exec::Pool::Submission> checks;
  checks.push_back({state::NewHostID("long"), gate});
  for (exec::Pool::Submission& c : batch("brief", 7)) checks.push_back(std::move(c));
  pool_->SubmitAll(ctx_, checks);
  EXPECT_EQ(NextStarted(), "long");
  auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
  std::set<std::string> got;
  for (int i = 0; i < 7; ++i) {
    base::Result<state::CheckResult> r = pool_->Results().Recv(ctx);
    ASSERT_TRUE(r.ok()) << "the brief checks waited for the long one";
    got.insert(r->object_id.String());
  }
  cancel();
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(got.count("long"), 0u);
  gate->Open();
  EXPECT_EQ(NextResult(), "long");
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

// A check that can begin without a wait begins, and here concludes, on
// the submitting thread: its result is there when SubmitAll returns, and
// its slots are free again. One that the limits hold back begins when
// they let it, as any other.
TEST_F(PoolTest, ChecksThatBeginConcludeOnTheSubmittingThreadUnderTheLimits) {
  MakePool(1, 2);
  auto quick = std::make_shared<BeginRunner>(true, started_);
  std::vector<exec::Pool::Submission> checks;
  for (const char* name : {"a/1", "b/1"}) {
    checks.push_back({state::NewServiceID(std::string(1, name[0]), "1"), quick});
  }
  pool_->SubmitAll(ctx_, checks);
  std::set<std::string> got;
  while (std::optional<state::CheckResult> r = pool_->Results().TryRecv()) {
    EXPECT_EQ(r->output, "begun");
    got.insert(r->object_id.String());
  }
  EXPECT_THAT(got, testing::ElementsAre("a/1", "b/1"));
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
  EXPECT_EQ(pool_->Measure().ran, 2u);
  EXPECT_EQ(pool_->Measure().held, 0);

  // Host a's one slot is held: its quick check waits for it, and is then
  // run whole by the pool thread that freed it.
  auto gate = SubmitGated("a", "gated");
  EXPECT_EQ(NextStarted(), "a/gated");
  pool_->Submit(ctx_, state::NewServiceID("a", "2"), quick);
  EXPECT_FALSE(pool_->Results().TryRecv().has_value());
  gate->Open();
  std::map<std::string, std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    base::Result<state::CheckResult> r = pool_->Results().Recv(ctx_);
    ASSERT_TRUE(r.ok());
    outputs[r->object_id.String()] = r->output;
  }
  EXPECT_THAT(outputs, testing::ElementsAre(testing::Pair("a/2", "ran"),
                                            testing::Pair("a/gated", "opened")));
  pool_->Close();
  EXPECT_THAT(quick->begun_on(),
              testing::ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
}

// A check that Begin could not conclude is finished by a pool thread, from
// its rest, still holding its slots; the submitter does not wait for it.
TEST_F(PoolTest, AChecksRestRunsOnAPoolThreadHoldingItsSlots) {
  MakePool(1, 1);
  auto slow = std::make_shared<BeginRunner>(false, started_);
  auto quick = std::make_shared<BeginRunner>(true, started_);
  pool_->Submit(ctx_, state::NewServiceID("a", "slow"), slow);
  EXPECT_EQ(NextStarted(), "a/slow");
  // The one global slot is the slow check's until its rest returns.
  pool_->Submit(ctx_, state::NewServiceID("b", "quick"), quick);
  EXPECT_FALSE(pool_->Results().TryRecv().has_value());
  EXPECT_EQ(pool_->Measure().held, 1);
  slow->rest().Open();
  EXPECT_EQ(NextResult(), "a/slow");
  EXPECT_EQ(NextResult(), "b/quick");
  EXPECT_EQ(pool_->HostsInFlight(), 0u);
}

}  // namespace
