#include "commit/commit.h"

#include "absl/strings/str_format.h"

namespace orvel::commit::detail {

base::Error BatchError(size_t decisions, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("commit: batch of %d", decisions));
}

std::string NewBatchPrefix(std::mt19937_64& rng) {
  // As "%016x%016x", without a format parse per batch: batches are mostly
  // a few decisions each at high passive rates.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int half = 0; half < 2; ++half) {
    uint64_t v = rng();
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(half * 16 + i)] = kHex[v & 15];
  }
  return out;
}

base::Status AppendFacts(const base::Context& ctx, eventlog::Log& log, const eventlog::Stamp& stamp,
                         const std::vector<Fact>& facts) {
  std::vector<eventlog::Payload> payloads;
  payloads.reserve(facts.size());
  for (const Fact& f : facts) payloads.push_back(*f);
  return log.Append(ctx, stamp, std::move(payloads));
}

}  // namespace orvel::commit::detail
