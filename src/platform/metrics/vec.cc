/*
 * Supplies the hashing and comparison that let Vec look up a child by string views, without
 * building a vector of strings first, and the fatal exit for a wrong label count.
 */
#include "platform/metrics/vec.h"

#include <cstdio>
#include <cstdlib>

#include "absl/hash/hash.h"

namespace orvel::platform::metrics::detail {
namespace {

template <class Range>
size_t HashValues(const Range& values) {
  size_t h = values.size();
  // Elements of both key forms are hashed as string_view, so a stored key and a lookup with equal
  // text get the same hash; lookups fail if the two ever differ.
  for (std::string_view v : values) h = absl::HashOf(h, v);
  return h;
}

}  // namespace

size_t LabelValuesHash::operator()(std::span<const std::string_view> values) const {
  return HashValues(values);
}

size_t LabelValuesHash::operator()(const std::vector<std::string>& values) const {
  return HashValues(values);
}

bool LabelValuesEq::operator()(const std::vector<std::string>& a,
                               std::span<const std::string_view> b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void WrongLabelCount(const Desc& desc, size_t got) {
  std::fprintf(stderr, "metrics: metric \"%s\": %zu label values for %zu label names\n",
               desc.Name().c_str(), got, desc.LabelNames().size());
  std::abort();
}

}  // namespace orvel::platform::metrics::detail
