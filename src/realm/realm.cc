#include "realm/realm.h"

#include <algorithm>

namespace orvel::realm {

ConfigStore::ConfigStore(std::vector<Realm> realms) : realms_(std::move(realms)) {
  // std::string compares as unsigned bytes, which is the order wanted.
  std::stable_sort(realms_.begin(), realms_.end(),
                   [](const Realm& a, const Realm& b) { return a.name < b.name; });
}

}  // namespace orvel::realm
