/*
 * Pins down the helpers that probes build their results with: stamping start and latency, telling
 * a time-out from another failure, and writing durations as decimal seconds. The result test runs
 * on a fake clock that moves only when told, so its latency is exact, while the time-out test uses
 * real contexts and the real clock. Tables carry a name or an expected text per row as the trace,
 * so a failure names its case. The last test takes printf-style formatting as the reference and
 * compares a large set of durations with it.
 */
#include "exec/probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "clock/fake.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

TEST(Probe, ResultStampsStartAndLatencyFromItsClock) {
  const base::Time start = base::Time::FromUnixSeconds(1772366400);
  auto clk = std::make_shared<clock::Fake>(start);
  const exec::Probe probe{clk, absl::Seconds(10)};
  auto [run_ctx, cancel] = probe.RunContext(base::Context::Background());
  // The latency expected below is exactly this step: the clock reads start plus 1.5 s when Result
  // is called, which gives 1500 ms.
  clk->Advance(absl::Milliseconds(1500));
  state::CheckResult r = probe.Result(run_ctx, start, state::NewHostID("web"),
                                      state::Status::kWarning, "TCP WARNING - slow", "time=1.5s");
  // Cancelled only after Result has been given run_ctx, so the result is not built from a context
  // that the test itself ended.
  cancel();
  EXPECT_EQ(
      r, (state::CheckResult{state::NewHostID("web"), state::Status::kWarning, "TCP WARNING - slow",
                             "time=1.5s", start, absl::Milliseconds(1500), false}));
}

TEST(TimedOut, OnlyProblemsWhoseDeadlineHasPassed) {
  const base::Context bg;
  auto [expired, cancel_expired] = base::WithTimeout(bg, absl::Nanoseconds(1));
  // Waits until the context has really ended, so the rows using it do not depend on timing.
  expired.Wait();
  // Its deadline is in the past; its timer may or may not have fired.
  auto [past, cancel_past] = base::WithDeadline(bg, absl::Now() - absl::Seconds(1));
  auto [running, cancel_running] = base::WithTimeout(bg, absl::Hours(1));
  auto [cancelled, cancel_cancelled] = base::WithTimeout(bg, absl::Hours(1));
  // This context has ended although its deadline is an hour away; an ended context alone must not
  // count as a time-out.
  cancel_cancelled();
  auto [parent, cancel_parent] = base::WithCancel(bg);
  // The child has a deadline of its own but ends through its parent, which again is no time-out.
  auto [child, cancel_child] = base::WithTimeout(parent, absl::Hours(1));
  cancel_parent();

  struct Case {
    const char* name;
    base::Context ctx;
    state::Status status;
    bool want;
  };
  const Case cases[] = {
      {"critical after the deadline", expired, state::Status::kCritical, true},
      {"unknown after the deadline", expired, state::Status::kUnknown, true},
      {"ok after the deadline", expired, state::Status::kOk, false},
      {"deadline passed, timer pending", past, state::Status::kCritical, true},
      {"ok, deadline passed", past, state::Status::kOk, false},
      {"critical in time", running, state::Status::kCritical, false},
      {"cancelled before the deadline", cancelled, state::Status::kCritical, false},
      {"parent cancelled", child, state::Status::kCritical, false},
      {"no deadline", bg, state::Status::kCritical, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exec::TimedOut(c.ctx, c.status), c.want);
  }
  cancel_expired();
  cancel_past();
  cancel_running();
  cancel_child();
}

TEST(PerfSeconds, SixDecimals) {
  struct Case {
    const char* label;
    absl::Duration d;
    const char* want;
  };
  // 1234567891 ns is 1.234567891 s and rounds up to 1.234568 at six decimals; two minutes stay in
  // seconds.
  const Case cases[] = {
      {"time", absl::Milliseconds(250), "time=0.250000s"},
      {"time", absl::Milliseconds(1500), "time=1.500000s"},
      {"time", absl::ZeroDuration(), "time=0.000000s"},
      {"rtt", absl::Nanoseconds(1234567891), "rtt=1.234568s"},
      {"time", absl::Minutes(2), "time=120.000000s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(exec::PerfSeconds(c.label, c.d), c.want);
  }
}

// The digits must be those printf gives for the double of the seconds,
// rounding included; ties in nanoseconds, where that double decides, and
// durations outside the exact range go through printf itself.
TEST(AppendSeconds, AgreesWithPrintf) {
  // 1'500'000 ns is 0.0015 s, a tie at three decimals; 99'999.999999999 s carries into a sixth
  // integer digit at six decimals.
  std::vector<absl::Duration> ds = {
      absl::ZeroDuration(),
      absl::Nanoseconds(1),
      absl::Nanoseconds(499),
      absl::Nanoseconds(500),
      absl::Nanoseconds(501),
      absl::Microseconds(1500),
      absl::Nanoseconds(1'500'000),
      absl::Nanoseconds(2'500'000),
      absl::Nanoseconds(1'499'999),
      absl::Nanoseconds(1'500'001),
      absl::Nanoseconds(999'999'999),
      absl::Nanoseconds(999'500'000),
      absl::Nanoseconds(9'999'999'500),
      absl::Seconds(99'999) + absl::Nanoseconds(999'999'999),
      absl::Seconds(100'000),
      absl::Hours(1000),
      -absl::Milliseconds(3),
      -absl::Nanoseconds(1'500'000),
      absl::Nanoseconds(1) / 4,
      absl::Milliseconds(12) + absl::Nanoseconds(1) / 2,
      absl::InfiniteDuration(),
      -absl::InfiniteDuration(),
  };
  // Every tie of three and six decimals and its neighbours, over a spread
  // of magnitudes, and a deterministic scatter of plain values.
  for (int64_t s :
       {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{59}, int64_t{3600}, int64_t{86'399}}) {
    for (int64_t tie :
         {int64_t{500}, int64_t{500'000}, int64_t{12'345'500}, int64_t{987'654'500}}) {
      // For the tie of 500 ns this gives 498 to 502 ns, both sides of the rounding step at six
      // decimals.
      for (int64_t delta = -2; delta <= 2; ++delta) {
        ds.push_back(absl::Seconds(s) + absl::Nanoseconds(tie + delta));
      }
    }
  }
  // A fixed seed makes the scatter the same on each run, so a failure can be repeated.
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The range cycles from 1 ns to 2^46 ns, about 70'368 s, so short durations are as well
    // covered as long ones.
    const int64_t range = int64_t{1} << (i % 47);
    ds.push_back(absl::Nanoseconds(static_cast<int64_t>(x % static_cast<uint64_t>(range))));
  }
  for (const absl::Duration d : ds) {
    for (int decimals : {0, 1, 3, 6, 9}) {
      // The prefix shows that AppendSeconds adds to the text and leaves what was there.
      std::string got = "x=";
      exec::AppendSeconds(got, d, decimals);
      const std::string want = absl::StrFormat("x=%.*f", decimals, absl::ToDoubleSeconds(d));
      if (got != want) {
        ADD_FAILURE() << absl::FormatDuration(d) << " at " << decimals << " decimals: got " << got
                      << ", want " << want;
      }
    }
  }
}

}  // namespace
