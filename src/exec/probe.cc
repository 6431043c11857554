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

state::CheckResult Probe::Result(const base::Context& ctx, absl::Time deadline, base::Time start,
                                 state::ObjectID id, state::Status status, std::string output,
                                 std::string perfdata) const {
  const absl::Duration latency = clk->Now() - start;
  state::CheckResult r = state::NewCheckResult(std::move(id), status, std::move(output),
                                               std::move(perfdata), start, latency);
  r.timed_out = TimedOut(ctx, deadline, status);
  return r;
}

bool TimedOut(const base::Context& ctx, absl::Time deadline, state::Status status) {
  if (status == state::Status::kOk) return false;
  return TimedOut(ctx, status) || !(absl::Now() < deadline);
}

bool TimedOut(const base::Context& run_ctx, state::Status status) {
  if (status == state::Status::kOk) return false;
  if (base::Is(run_ctx.Err(), base::kErrDeadlineExceeded)) return true;
  // The deadline timer may not have fired yet although the time is up.
  const std::optional<absl::Time> deadline = run_ctx.Deadline();
  return deadline.has_value() && !(absl::Now() < *deadline);
}

std::string PerfSeconds(std::string_view label, absl::Duration elapsed) {
  std::string out;
  out.reserve(label.size() + 24);
  out.append(label);
  out.push_back('=');
  AppendSeconds(out, elapsed, 6);
  out.push_back('s');
  return out;
}

void AppendSeconds(std::string& out, absl::Duration d, int decimals) {
  static constexpr int64_t kPow10[] = {1,       10,        100,        1'000,       10'000,
                                       100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
  // From whole nanoseconds the digits are exact. The double that printf
  // rounds lies within a few units in the last place of them, far less than
  // the nanosecond between them and the nearest rounding boundary below
  // 1e5 s; only an exact tie, where that double's side decides, is left to
  // printf itself.
  if (decimals >= 0 && decimals <= 9 && d >= absl::ZeroDuration() && d < absl::Seconds(100'000)) {
    const int64_t ns = absl::ToInt64Nanoseconds(d);
    const int64_t unit = kPow10[9 - decimals];
    const int64_t rest = ns % unit;
    if (d == absl::Nanoseconds(ns) && (unit == 1 || 2 * rest != unit)) {
      const int64_t q = ns / unit + (unit > 1 && 2 * rest > unit ? 1 : 0);
      // Digits from the right: the decimals, the point, the whole seconds.
      char buf[24];
      char* const end = buf + sizeof buf;
      char* p = end;
      int64_t v = q;
      for (int i = 0; i < decimals; ++i, v /= 10) *--p = static_cast<char>('0' + v % 10);
      if (decimals > 0) *--p = '.';
      do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v > 0);
      out.append(p, static_cast<size_t>(end - p));
      return;
    }
  }
  absl::StrAppendFormat(&out, "%.*f", decimals, absl::ToDoubleSeconds(d));
}

}  // namespace orvel::exec
