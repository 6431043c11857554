#include "config/timezone.h"

#include <string>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"

namespace orvel::config::detail {

base::Result<absl::TimeZone> LoadTimeZone(std::string_view name) {
  if (name == "Local") return absl::LocalTimeZone();
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  // The loader opens whatever file a name leads to; only names inside the
  // database are zones.
  const bool outside = name.front() == '/' || name.front() == '\\' ||
                       name.find("..") != std::string_view::npos || name.starts_with("file:");
  absl::TimeZone zone;
  if (outside || !absl::LoadTimeZone(std::string(name), &zone)) {
    return base::Error(absl::StrFormat("unknown time zone %s", base::Quote(name)));
  }
  return zone;
}

}  // namespace orvel::config::detail
