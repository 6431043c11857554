#pragma once
// Label and Set: the key-value labels of one host, service or contact.
//
// A Set is made only by NewSet, which checks every key and value, and is
// immutable afterwards; share it freely between threads.
//
//   ORVEL_ASSIGN_OR_RETURN(labels::Set set, labels::NewSet({{"env", "prod"}}));
//   set.Get("env");  // "prod"

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel::labels {

struct Label {
  std::string key;
  std::string value;

  friend bool operator==(const Label&, const Label&) = default;
  friend std::strong_ordering operator<=>(const Label&, const Label&) = default;
};

class Set {
 public:
  // The empty set.
  Set() = default;

  // The value of key, or nullopt when the set lacks it. The view lives as
  // long as the set.
  std::optional<std::string_view> Get(std::string_view key) const;
  int Len() const { return static_cast<int>(labels_.size()); }
  // Same keys with the same values.
  bool Equal(const Set& other) const { return labels_ == other.labels_; }
  friend bool operator==(const Set& a, const Set& b) { return a.Equal(b); }

  // Calls visit(key, value) for each label in ascending byte order of the
  // keys until visit returns false.
  template <class F>
  void All(F&& visit) const {
    for (const Label& l : labels_) {
      if (!visit(std::string_view(l.key), std::string_view(l.value))) return;
    }
  }

 private:
  friend base::Result<Set> NewSet(const std::map<std::string, std::string>& entries);

  std::vector<Label> labels_;  // sorted by key, one entry per key
};

// A set holding a copy of entries. Every key must match
// ^[a-z][a-z0-9_.-]*$ and every value ^[a-zA-Z0-9][a-zA-Z0-9_.:/-]*$;
// otherwise fails with `labels: invalid key "Env"` or
// `labels: invalid value "-x" for key "env"`, naming the first bad entry in
// key order.
base::Result<Set> NewSet(const std::map<std::string, std::string>& entries);

}  // namespace orvel::labels
