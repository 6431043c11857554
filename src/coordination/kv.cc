/*
 * Picks the store for a location: the exact word "memory" or, for anything else, the URL scheme.
 */
#include "coordination/kv.h"

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/nats/location.h"

namespace orvel::coordination {

base::Result<std::unique_ptr<KV>> NewKV(const base::Context& ctx, std::string_view location,
                                        absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                                        base::log::Logger logger, uint64_t memory_above,
                                        int nats_replicas) {
  // Compared before the URL parse, since the bare word has no scheme; "Memory" goes on and fails
  // below with an empty scheme.
  if (location == "memory") return NewMemoryKV(ttl, std::move(clk), memory_above);
  base::Result<std::string> scheme = base::URLScheme(location);
  if (!scheme.ok()) {
    // The location may hold a password, so it is masked before it enters the error text.
    return base::Wrap(scheme.error(), absl::StrFormat("coordination: parse url %s",
                                                      base::Quote(nats::MaskLocation(location))));
  }
  // tls:// is the same server asked for TLS.
  if (*scheme == "nats" || *scheme == "tls") {
    // The clock and memory_above are not passed on; they serve the memory store alone.
    return NewNATSKV(ctx, location, ttl, std::move(logger), nats_replicas);
  }
  return base::Error(absl::StrFormat("coordination: unsupported scheme %s", base::Quote(*scheme)));
}

}  // namespace orvel::coordination
