#pragma once
// Probe: the clock and time-out that every runner of this package carries,
// and the one place where a runner's result is assembled. A run goes
//   const base::Time start = probe.clk->Now();
//   auto [run_ctx, cancel] = probe.RunContext(ctx);
//   ... work under run_ctx, pick status, output, perfdata ...
//   state::CheckResult r = probe.Result(run_ctx, start, id, status, output, perfdata);
//   cancel();

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "clock/clock.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::exec {

struct Probe {
  std::shared_ptr<const clock::Clock> clk;  // start time and latency
  absl::Duration timeout;                   // limit of one run

  // A child of ctx that ends `timeout` from now on the real clock. Call the
  // canceler when the run returns.
  std::pair<base::Context, base::Canceler> RunContext(const base::Context& ctx) const {
    return base::WithTimeout(ctx, timeout);
  }

  // `timeout` from now on the real clock: the limit of a run whose waits
  // take it themselves instead of running under RunContext.
  absl::Time Deadline() const { return absl::Now() + timeout; }

  // The result of a run that began at start (read from clk): the values as
  // given, executed_at = start, latency = clk->Now() - start, and timed_out
  // by TimedOut(run_ctx, status).
  state::CheckResult Result(const base::Context& run_ctx, base::Time start, state::ObjectID id,
                            state::Status status, std::string output, std::string perfdata) const;
  // As above for a run under ctx itself that kept to deadline (from
  // Deadline()): timed_out by TimedOut(ctx, deadline, status).
  state::CheckResult Result(const base::Context& ctx, absl::Time deadline, base::Time start,
                            state::ObjectID id, state::Status status, std::string output,
                            std::string perfdata) const;
};

// Whether a result with status ran out of time under run_ctx: never for OK;
// otherwise when run_ctx ended by its deadline, or has a deadline that the
// real clock has reached. A run cancelled through its parent before the
// deadline has not timed out.
bool TimedOut(const base::Context& run_ctx, state::Status status);
// As above, or when the real clock has reached deadline, the run's own limit.
bool TimedOut(const base::Context& ctx, absl::Time deadline, state::Status status);

// The elapsed-time item of performance data, "time=0.250000s": label, "=",
// seconds with exactly six decimals, "s".
std::string PerfSeconds(std::string_view label, absl::Duration elapsed);

// Appends d in seconds with `decimals` (0 to 9) decimals, the text that
// absl::StrFormat("%.*f", decimals, absl::ToDoubleSeconds(d)) gives.
void AppendSeconds(std::string& out, absl::Duration d, int decimals);

}  // namespace orvel::exec
