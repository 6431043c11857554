/*
 * Builds validated label sets and looks up values by key. NewSet copies from an ordered map, so
 * the labels come out sorted with unique keys, and the binary search in Get depends on that order.
 */
#include "labels/set.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "labels/pattern.h"

namespace orvel::labels {

std::optional<std::string_view> Set::Get(std::string_view key) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), key,
                             [](const Label& l, std::string_view k) { return l.key < k; });
  // The search stops at the first key not less than the wanted one, which for a missing key is its
  // successor or the end.
  if (it == labels_.end() || it->key != key) return std::nullopt;
  return std::string_view(it->value);
}

base::Result<Set> NewSet(const std::map<std::string, std::string>& entries) {
  Set set;
  set.labels_.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (!detail::IsValidKey(key)) {
      return base::Error(absl::StrFormat("labels: invalid key %s", base::Quote(key)));
    }
    if (!detail::IsValidValue(value)) {
      return base::Error(absl::StrFormat("labels: invalid value %s for key %s", base::Quote(value),
                                         base::Quote(key)));
    }
    set.labels_.push_back(Label{key, value});
  }
  return set;
}

}  // namespace orvel::labels
