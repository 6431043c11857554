#include "commit/commit.h"

#include "absl/strings/str_format.h"

namespace orvel::commit::detail {

base::Error BatchError(size_t decisions, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("commit: batch of %d", decisions));
}

std::string NewBatchPrefix(std::mt19937_64& rng) {
  return absl::StrFormat("%016x%016x", rng(), rng());
}

base::Status AppendFacts(const base::Context& ctx, eventlog::Log& log, const eventlog::Stamp& stamp,
                         const std::vector<Fact>& facts) {
  std::vector<eventlog::Payload> payloads;
  payloads.reserve(facts.size());
  for (const Fact& f : facts) payloads.push_back(*f);
  return log.Append(ctx, stamp, std::move(payloads));
}

}  // namespace orvel::commit::detail
