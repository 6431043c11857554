#pragma once
// Label keys for group names: an imported host group "Web Servers" becomes
// the key "hostgroup.web-servers", which a selector can then name.

#include <optional>
#include <string>
#include <string_view>

namespace orvel::labels {

// The name lower-cased, every character other than a-z, 0-9, "_", "." and
// "-" replaced by "-", runs of "-" made one and "-" trimmed from both ends:
// "Web Servers (EU)" -> "web-servers-eu". May be empty.
std::string NormalizeGroupIdentifier(std::string_view name);

// prefix + "." + the normalised name, when the name normalises to a
// non-empty text and the result is a valid label key; otherwise nullopt.
std::optional<std::string> GroupKey(std::string_view prefix, std::string_view name);

}  // namespace orvel::labels
