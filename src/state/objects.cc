#include "state/objects.h"

#include <algorithm>

namespace orvel::state {
namespace {

// The keys of m ordered by the bytes of their texts, each text made once.
template <class V>
std::vector<ObjectID> IDsByText(const absl::flat_hash_map<ObjectID, V>& m) {
  std::vector<std::pair<std::string, const ObjectID*>> keyed;
  keyed.reserve(m.size());
  for (const auto& [id, _] : m) keyed.emplace_back(id.String(), &id);
  // Distinct ids can share a text (a host named "bp:x" and the process "x");
  // Compare breaks the tie so the order never depends on the hash map.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (int c = a.first.compare(b.first); c != 0) return c < 0;
    return a.second->Compare(*b.second) < 0;
  });
  std::vector<ObjectID> ids;
  ids.reserve(keyed.size());
  for (const auto& [_, id] : keyed) ids.push_back(*id);
  return ids;
}

}  // namespace

Objects::Objects(absl::flat_hash_map<ObjectID, state::Check> checks,
                 absl::flat_hash_map<ObjectID, state::Freshness> freshness)
    : checks_(std::move(checks)),
      freshness_(std::move(freshness)),
      ids_(IDsByText(checks_)),
      passive_ids_(IDsByText(freshness_)) {}

const Check& Objects::Check(const ObjectID& id) const {
  static const state::Check kZero{};
  const state::Check* found = Find(id);
  return found == nullptr ? kZero : *found;
}

const Check* Objects::Find(const ObjectID& id) const {
  auto it = checks_.find(id);
  return it == checks_.end() ? nullptr : &it->second;
}

std::optional<Freshness> Objects::Freshness(const ObjectID& id) const {
  // Most configurations have no passive objects: no need to hash the id.
  if (freshness_.empty()) return std::nullopt;
  auto it = freshness_.find(id);
  if (it == freshness_.end()) return std::nullopt;
  return it->second;
}

std::span<const RecurringDowntime> Objects::RecurringDowntimes(const ObjectID& id) const {
  if (recurring_.empty()) return {};
  auto it = recurring_.find(id);
  if (it == recurring_.end()) return {};
  return it->second;
}

}  // namespace orvel::state
