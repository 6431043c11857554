#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"
#include "eventlog/log.h"
#include "eventlog/nats_transport.h"
#include "eventlog/store_transport.h"
#include "platform/nats/location.h"

namespace orvel::eventlog {

base::Result<std::unique_ptr<Transport>> NewTransport(std::string_view location,
                                                      std::shared_ptr<const EventCodec> codec,
                                                      Retention retention, base::log::Logger logger,
                                                      size_t memory_limit, int nats_replicas) {
  if (location == "memory") {
    if (memory_limit == 0) {
      logger.Warn("event log in memory: not persistent, grows with every event");
    } else {
      logger.Warn(
          "event log in memory: not persistent, drops the oldest check_executed events beyond "
          "its limit",
          {{"limit_bytes", static_cast<uint64_t>(memory_limit)}});
    }
    return std::unique_ptr<Transport>(NewMemoryTransport(memory_limit));
  }
  // A server list ("nats://a:4222,nats://b:4222") is no single URL; its
  // scheme alone picks the transport, and platform/nats reads the rest.
  if (base::Result<std::string> scheme = base::URLScheme(location);
      scheme.ok() &&
      (absl::AsciiStrToLower(*scheme) == "nats" || absl::AsciiStrToLower(*scheme) == "tls")) {
    return NewNATSTransport(location, std::move(codec), retention, std::move(logger),
                            nats_replicas);
  }
  base::Result<base::URL> loc = base::ParseURL(location);
  if (!loc.ok()) {
    // A location may carry a password; the error shows it masked.
    return base::Error::Wrapping(
        absl::StrFormat("eventlog: parse transport url %s: %s",
                        base::Quote(nats::MaskLocation(location)), loc.error().Text()),
        {loc.error()});
  }
  if (loc->scheme == "file") {
    base::Result<std::unique_ptr<DiskTransport>> disk =
        NewDiskTransport(loc->path, std::move(codec), std::move(logger));
    if (!disk.ok()) return disk.error();
    return std::unique_ptr<Transport>(std::move(disk).value());
  }
  if (loc->scheme == "nats") {
    return NewNATSTransport(location, std::move(codec), retention, std::move(logger),
                            nats_replicas);
  }
  return base::Error(
      absl::StrFormat("eventlog: unknown transport scheme %s", base::Quote(loc->scheme)));
}

}  // namespace orvel::eventlog
