#pragma once
// Realms: the remote installations that the aggregator shows side by side.

#include <string>
#include <vector>

namespace orvel::realm {

struct Realm {
  std::string name;   // display name
  std::string url;    // base URL of its API
  std::string token;  // bearer token sent to it
  std::string proxy;  // proxy URL; empty for none

  friend bool operator==(const Realm&, const Realm&) = default;
};

// The configured realms in byte order of their names (equal names keep
// their given order). Read-only once built; safe to share between threads.
class ConfigStore {
 public:
  explicit ConfigStore(std::vector<Realm> realms);
  // A fresh copy of the sorted list.
  std::vector<Realm> List() const { return realms_; }

 private:
  std::vector<Realm> realms_;
};

inline ConfigStore NewConfigStore(std::vector<Realm> realms) {
  return ConfigStore(std::move(realms));
}

}  // namespace orvel::realm
