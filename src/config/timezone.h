#pragma once
// The one place where the configuration turns a zone name into a zone.

#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"

namespace orvel::config::detail {

// The zone of an IANA name ("Europe/Berlin"). "Local" is the process's own
// zone; "" and "UTC" are UTC. Any other name that the zone database does not
// hold, and any name that could reach outside it (an absolute path, "..",
// a "file:" prefix), fails with `unknown time zone "Mars/Olympus"`.
base::Result<absl::TimeZone> LoadTimeZone(std::string_view name);

}  // namespace orvel::config::detail
