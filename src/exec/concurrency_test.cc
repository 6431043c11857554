#include "exec/concurrency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "exec/pool.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;
namespace testutil = orvel::testutil;

TEST(SizeGlobalLimit, CoversRateTimesRunTimeWithHeadroomBetweenFloorAndCeiling) {
  struct Case {
    const char* name;
    double rate;
    absl::Duration mean;
    int ceiling;
    int want;
  };
  const Case cases[] = {
      {"nothing measured yet", 333, absl::ZeroDuration(), 512, exec::kConcurrencyFloor},
      {"a small need stays at the floor", 240, absl::Milliseconds(10), 512,
       exec::kConcurrencyFloor},
      // 333/s at 0.41 s need 136.5 running, half again is 204.8.
      {"slow plugins", 333, absl::Milliseconds(410), 512, 205},
      {"a need right at the ceiling", 100, absl::Seconds(2), 300, 300},
      {"a need above the ceiling", 5000, absl::Seconds(10), 512, 512},
      {"a need that would overflow an int", 1e12, absl::Hours(1), 512, 512},
      {"a ceiling below the floor wins", 333, absl::Milliseconds(410), 8, 8},
      {"a ceiling below one counts as one", 333, absl::Milliseconds(410), 0, 1},
      {"a negative rate needs nothing", -5, absl::Seconds(1), 512, exec::kConcurrencyFloor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exec::SizeGlobalLimit({.checks_per_second = c.rate, .mean_run = c.mean}, c.ceiling),
              c.want);
  }
}

TEST(ConcurrencyCeiling, KeepsFilesForTheRestAndBoundsChecksPerCore) {
  struct Case {
    const char* name;
    uint64_t files;
    int cores;
    int want;
  };
  const Case cases[] = {
      // 1024 keep 256, the other 768 serve four per check.
      {"the usual soft limit", 1024, 8, 192},
      {"plenty of files: the cores bound", 20000, 8, 512},
      {"no file limit", UINT64_MAX, 8, 512},
      // A quarter is kept once that is more than 256.
      {"a quarter kept", 4096, 64, 768},
      {"fewer files than kept", 200, 8, 1},
      {"no cores counted", 1 << 20, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exec::ConcurrencyCeiling(c.files, c.cores), c.want);
  }
}

// A runner that waits until the test opens the gate for all its runs.
class HeldRunner : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    (void)open_.Recv(ctx);
    return state::NewCheckResult(id, state::Status::kOk, "", "", base::Time(),
                                 absl::ZeroDuration());
  }
  void Open() { open_.Close(); }

 private:
  base::Chan<int> open_{0};
};

class Reports : public exec::ConcurrencyObserver {
 public:
  void ObserveSlots(const exec::SlotReport& r) override {
    orvel::base::MutexLock lock(mu_);
    reports_.push_back(r);
  }
  std::vector<exec::SlotReport> Get() const {
    orvel::base::MutexLock lock(mu_);
    return reports_;
  }

 private:
  mutable orvel::base::Mutex mu_;
  std::vector<exec::SlotReport> reports_;
};

class ConcurrencyWatchTest : public testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = base::WithTimeout(bg_, absl::Seconds(60)); }
  void TearDown() override {
    runner_->Open();
    if (loop_.joinable()) {
      stop_();
      loop_.join();
    }
    // Results are not read: ending the checks' context lets Close return.
    cancel_();
    if (pool_) pool_->Close();
  }

  // A pool at `limit` (growable to `most`) running `checks` held checks of
  // different hosts, and a watch over it.
  void Start(int limit, int most, int checks, exec::ConcurrencySizing sizing) {
    auto made = exec::NewPool(4, limit, most);
    ASSERT_TRUE(made.ok());
    pool_ = *std::move(made);
    for (int i = 0; i < checks; ++i) {
      pool_->Submit(ctx_, state::NewServiceID("h" + std::to_string(i), "s"), runner_);
    }
    watch_ = exec::NewConcurrencyWatch(*pool_, clk_, base::log::NewLogger(sink_), reports_, sizing);
    std::tie(loop_ctx_, stop_) = base::WithCancel(ctx_);
    loop_ = std::thread([this] { (void)watch_->RunLoop(loop_ctx_); });
  }
  // Lets the watch look n times.
  void Look(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clk_->WaitForTimers(ctx_, 1).ok());
      clk_->Advance(exec::ConcurrencyWatch::kLook);
    }
    ASSERT_TRUE(clk_->WaitForTimers(ctx_, 1).ok());
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      if (line.find("held back") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  const base::Context bg_;
  base::Context ctx_;
  base::Canceler cancel_;
  base::Context loop_ctx_;
  base::Canceler stop_;
  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1'000'000));
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  Reports reports_;
  std::shared_ptr<HeldRunner> runner_ = std::make_shared<HeldRunner>();
  std::unique_ptr<exec::Pool> pool_;
  std::unique_ptr<exec::ConcurrencyWatch> watch_;
  std::thread loop_;
};

// Lets the pool's first waiting check wait long enough to start late.
bool WaitsLate(const exec::Pool& pool) {
  return testutil::Eventually(
      [&] { return pool.Measure().oldest_wait >= exec::ConcurrencyWatch::kLate; });
}

TEST_F(ConcurrencyWatchTest, FixedLimitWarnsOnceAMinuteWithTheFigures) {
  Start(1, 1, 3, {.adaptive = false, .ceiling = 1});
  ASSERT_TRUE(WaitsLate(*pool_));
  Look(11);
  EXPECT_THAT(Warnings(), testing::IsEmpty()) << "warned before a minute had passed";
  Look(1);
  ASSERT_THAT(Warnings(), testing::SizeIs(1));
  const std::string warning = Warnings()[0];
  EXPECT_THAT(warning, testing::HasSubstr("level=WARN"));
  EXPECT_THAT(warning, testing::HasSubstr("waiting=2"));
  EXPECT_THAT(warning, testing::HasSubstr("limit=1"));
  EXPECT_THAT(warning, testing::HasSubstr("adaptive=false"));
  EXPECT_THAT(warning, testing::ContainsRegex("longest_wait=[0-9.]+m?s"));
  ASSERT_FALSE(reports_.Get().empty());
  EXPECT_EQ(reports_.Get().back().limit, 1);
  EXPECT_EQ(reports_.Get().back().waiting, 2u);
  // The operator's limit stays, and so does the warning, a minute apart.
  EXPECT_EQ(pool_->Measure().limit, 1);
  Look(12);
  EXPECT_THAT(Warnings(), testing::SizeIs(2));
}

TEST_F(ConcurrencyWatchTest, AdaptiveLimitRisesForLateChecksAndSettlesWhenTheyAreDone) {
  Start(50, 200, 120, {.adaptive = true, .ceiling = 200});
  ASSERT_TRUE(WaitsLate(*pool_));
  // Late checks ask for room, at most twice the limit at a time.
  Look(1);
  EXPECT_EQ(pool_->Measure().limit, 100);
  ASSERT_TRUE(WaitsLate(*pool_));
  Look(1);
  exec::Pool::Load all = pool_->Measure();
  EXPECT_EQ(all.limit, 120);
  EXPECT_EQ(all.held, 120);
  EXPECT_EQ(all.waiting, 0u);
  // The first 50 started at once; the 50 let in by the first raise waited
  // (reported at the second look), and so did the last 20.
  EXPECT_EQ(reports_.Get().back().delayed, 50u);
  EXPECT_EQ(all.delayed, 70u);

  // Done, they need no more than the floor: the limit comes down a quarter
  // per look.
  runner_->Open();
  ASSERT_TRUE(testutil::Eventually([&] { return pool_->Measure().held == 0; }));
  std::vector<int> limits;
  for (int i = 0; i < 5; ++i) {
    Look(1);
    limits.push_back(pool_->Measure().limit);
  }
  EXPECT_THAT(limits, testing::ElementsAre(90, 68, 51, 50, 50));
}

TEST_F(ConcurrencyWatchTest, AdaptiveLimitHoldsWhileTheCPUsAreFull) {
  // What the process has used, as the watch reads it; shared, since the
  // watch runs until TearDown.
  auto cpu_ns = std::make_shared<std::atomic<int64_t>>(0);
  Start(50, 200, 120,
        {.adaptive = true,
         .ceiling = 200,
         .cpu_used = [cpu_ns] { return absl::Nanoseconds(cpu_ns->load()); },
         .cpus = 2});
  ASSERT_TRUE(WaitsLate(*pool_));
  // The watch has taken its first reading once it waits for its first look.
  ASSERT_TRUE(clk_->WaitForTimers(ctx_, 1).ok());
  const int64_t look = absl::ToInt64Nanoseconds(exec::ConcurrencyWatch::kLook);
  struct Step {
    const char* name;
    int64_t used;  // CPU time used during the look
    int want;
  };
  const Step steps[] = {
      {"both CPUs busy all the look: late checks get no room", 2 * look, 50},
      {"just below full still counts as full", 2 * look * 95 / 100, 50},
      {"half busy: they ask for room as before", look, 100},
      {"full again: the limit stays, not lowered", 2 * look, 100},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    *cpu_ns += step.used;
    Look(1);
    EXPECT_EQ(pool_->Measure().limit, step.want);
  }
}

TEST_F(ConcurrencyWatchTest, AdaptiveLimitWarnsWhenTheCeilingHoldsChecksBack) {
  Start(1, 8, 6, {.adaptive = true, .ceiling = 4});
  Look(1);
  EXPECT_EQ(pool_->Measure().limit, 4);
  ASSERT_TRUE(WaitsLate(*pool_));
  Look(11);
  ASSERT_THAT(Warnings(), testing::SizeIs(1));
  EXPECT_THAT(Warnings()[0], testing::HasSubstr("waiting=2"));
  EXPECT_THAT(Warnings()[0], testing::HasSubstr("limit=4"));
  EXPECT_THAT(Warnings()[0], testing::HasSubstr("ceiling=4"));
  EXPECT_THAT(Warnings()[0], testing::HasSubstr("adaptive=true"));
}

TEST_F(ConcurrencyWatchTest, NoWarningWhileEveryCheckHasASlot) {
  Start(4, 4, 3, {.adaptive = false, .ceiling = 4});
  Look(25);
  EXPECT_THAT(Warnings(), testing::IsEmpty());
  ASSERT_FALSE(reports_.Get().empty());
  EXPECT_EQ(reports_.Get().back().waiting, 0u);
  EXPECT_EQ(reports_.Get().back().limit, 4);
}

}  // namespace
