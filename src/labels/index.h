#pragma once
// Index: the labels of every configured object, with posting lists by label
// and by key so that a selector is answered from its most selective
// requirement. Built once per configuration by NewIndex and read-only
// afterwards: share it freely between threads. Also View, a named selector
// of the configuration.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "labels/selector.h"
#include "labels/set.h"
#include "state/object_id.h"

namespace orvel::labels {

class Index {
 public:
  // An index of no objects.
  Index() = default;

  // The ids whose set the selector matches, in ObjectID order. Empty for
  // the zero selector.
  std::vector<state::ObjectID> Select(const Selector& sel) const;
  // The set of id; the empty set for an id not indexed. The reference lives
  // as long as the index.
  const Set& Of(const state::ObjectID& id) const;
  // The number of objects.
  int Len() const { return static_cast<int>(ids_.size()); }
  // The same objects with equal sets.
  bool Equal(const Index& other) const { return ids_ == other.ids_ && sets_ == other.sets_; }

 private:
  friend Index NewIndex(const absl::flat_hash_map<state::ObjectID, Set>& sets);
  struct Compiled;

  // Posting lists hold positions in ids_, ascending, which is ObjectID order.
  using Postings = std::vector<uint32_t>;
  // A key and a value by their numbers; every distinct key and every
  // distinct value text in the index has one.
  struct Pair {
    uint32_t key;
    uint32_t value;
  };

  std::vector<Compiled> Compile(const Selector& sel) const;
  bool Holds(const std::vector<Compiled>& reqs, uint32_t pos) const;

  std::vector<state::ObjectID> ids_;  // sorted by ObjectID order
  std::vector<Set> sets_;             // sets_[i] belongs to ids_[i]
  // The labels of ids_[i] as numbers, sorted by key number:
  // pairs_[starts_[i]] up to pairs_[starts_[i + 1]].
  std::vector<Pair> pairs_;
  std::vector<uint32_t> starts_;
  absl::flat_hash_map<std::string, uint32_t> key_numbers_;
  absl::flat_hash_map<std::string, uint32_t> value_numbers_;
  std::vector<Postings> by_key_;                      // by key number
  absl::flat_hash_map<uint64_t, Postings> by_label_;  // by key number << 32 | value number
};

// The index of the given objects and their sets; their order is irrelevant.
Index NewIndex(const absl::flat_hash_map<state::ObjectID, Set>& sets);

// Equality of indexes that may be absent: both null, or both present and
// Equal.
bool Equal(const Index* a, const Index* b);

// A named selection saved in the configuration.
struct View {
  std::string name;
  Selector selector;
  std::string description;

  friend bool operator==(const View&, const View&) = default;
};

inline View NewView(std::string name, Selector selector, std::string description) {
  return {std::move(name), std::move(selector), std::move(description)};
}

}  // namespace orvel::labels
