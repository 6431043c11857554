/*
 * Picks a queue backend from a location string. The exact word "memory" is tested before any URL
 * parsing; after that the parsed scheme alone decides between NATS and an error.
 */
#include "queue/queue.h"

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/nats/location.h"

namespace orvel::queue {

base::Result<std::unique_ptr<Queue>> NewQueue(std::string_view location, base::log::Logger logger,
                                              int nats_replicas) {
  if (location == "memory") return NewMemoryQueue();
  base::Result<std::string> scheme = base::URLScheme(location);
  if (!scheme.ok()) {
    // Masked before quoting, so a password in a URL that fails to parse stays out of the error
    // text.
    return base::Wrap(scheme.error(), absl::StrFormat("queue: parse url %s",
                                                      base::Quote(nats::MaskLocation(location))));
  }
  // tls:// is the same server asked for TLS.
  if (*scheme == "nats" || *scheme == "tls")
    return NewNATSQueue(base::Context(), location, std::move(logger), nats_replicas);
  return base::Error(absl::StrFormat("queue: unsupported scheme %s", base::Quote(*scheme)));
}

}  // namespace orvel::queue
