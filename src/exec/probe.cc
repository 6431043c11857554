#include "exec/probe.h"

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"

namespace orvel::exec {

state::CheckResult Probe::Result(const base::Context& run_ctx, base::Time start, state::ObjectID id,
                                 state::Status status, std::string output,
                                 std::string perfdata) const {
  const absl::Duration latency = clk->Now() - start;
  state::CheckResult r = state::NewCheckResult(std::move(id), status, std::move(output),
                                               std::move(perfdata), start, latency);
  r.timed_out = TimedOut(run_ctx, status);
  return r;
}

bool TimedOut(const base::Context& run_ctx, state::Status status) {
  if (status == state::Status::kOk) return false;
  if (base::Is(run_ctx.Err(), base::kErrDeadlineExceeded)) return true;
  // The deadline timer may not have fired yet although the time is up.
  const std::optional<absl::Time> deadline = run_ctx.Deadline();
  return deadline.has_value() && !(absl::Now() < *deadline);
}

std::string PerfSeconds(std::string_view label, absl::Duration elapsed) {
  return absl::StrFormat("%s=%.6fs", absl::string_view(label.data(), label.size()),
                         absl::ToDoubleSeconds(elapsed));
}

}  // namespace orvel::exec
