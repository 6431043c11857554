#include "coordination/owner.h"

#include <cstdint>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace orvel::coordination {

std::string Owner(std::string_view key, std::span<const std::string> member_ids) {
  if (member_ids.empty()) return {};
  // The key and its separator are hashed once; each member continues from a
  // copy of that state.
  XXH64_state_t keyed;
  XXH64_reset(&keyed, 0);
  XXH64_update(&keyed, key.data(), key.size());
  const char separator = 0;
  XXH64_update(&keyed, &separator, 1);

  const std::string* best = nullptr;
  uint64_t best_hash = 0;
  for (const std::string& id : member_ids) {
    XXH64_state_t s;
    XXH64_copyState(&s, &keyed);
    XXH64_update(&s, id.data(), id.size());
    const uint64_t h = XXH64_digest(&s);
    if (best == nullptr || h > best_hash || (h == best_hash && id < *best)) {
      best = &id;
      best_hash = h;
    }
  }
  return *best;
}

}  // namespace orvel::coordination
