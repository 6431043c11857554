/*
 * Answers label selectors over a fixed collection of objects. NewIndex sorts the objects by id,
 * gives each key and value text a number, and records for each key and each label the ascending
 * positions of the objects that carry it. Select translates a selector into those numbers, picks
 * the shortest suitable position list as candidates and tests each candidate against all
 * requirements. An object's position links its id, its label set and its slice of number pairs, so
 * those arrays have to grow together.
 */
#include "labels/index.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvel::labels {
namespace {

// The number of a text that no object in the index holds.
constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();

// Allocated once and never destroyed, so references handed out by Of stay valid through program
// exit.
const Set& EmptySet() {
  static const Set* const kEmpty = new Set();
  return *kEmpty;
}

uint32_t Intern(absl::flat_hash_map<std::string, uint32_t>& numbers, std::string_view text) {
  // The size is read before the insertion, so new texts get 0, 1, 2 and so on without gaps; a
  // known text keeps its number.
  auto [it, added] = numbers.try_emplace(std::string(text), static_cast<uint32_t>(numbers.size()));
  return it->second;
}

uint32_t NumberOf(const absl::flat_hash_map<std::string, uint32_t>& numbers,
                  const std::string& text) {
  auto it = numbers.find(text);
  return it == numbers.end() ? kUnknown : it->second;
}

uint64_t LabelNumber(uint32_t key, uint32_t value) {
  // The key fills the upper 32 bits: key 2 and value 5 give 8589934597. The cast has to come
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(key) << 32 | value;
}

}  // namespace

// A requirement with its texts replaced by their numbers in this index, so
// that testing an object compares integers. A text the index lacks becomes
// kUnknown, which no object holds: the requirement then holds exactly when
// it would on the texts.
struct Index::Compiled {
  uint32_t key;
  Selector::Operator op;
  std::vector<uint32_t> values;
};

Index NewIndex(const absl::flat_hash_map<state::ObjectID, Set>& sets) {
  // Pointers into sets, so that sorting moves no ids or label sets.
  std::vector<std::pair<const state::ObjectID*, const Set*>> sorted;
  sorted.reserve(sets.size());
  for (const auto& [id, set] : sets) sorted.emplace_back(&id, &set);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first->Compare(*b.first) < 0; });

  Index index;
  index.ids_.reserve(sorted.size());
  index.sets_.reserve(sorted.size());
  index.starts_.reserve(sorted.size() + 1);
  // Appending in ObjectID order leaves every posting list sorted.
  for (const auto& [id, set] : sorted) {
    const auto pos = static_cast<uint32_t>(index.ids_.size());
    index.ids_.push_back(*id);
    index.sets_.push_back(*set);
    const size_t first = index.pairs_.size();
    index.starts_.push_back(static_cast<uint32_t>(first));
    set->All([&](std::string_view key, std::string_view value) {
      const uint32_t k = Intern(index.key_numbers_, key);
      const uint32_t v = Intern(index.value_numbers_, value);
      // Key numbers have no gaps, so a new key's number equals the current size of by_key_ and its
      // list is added just in time.
      if (k == index.by_key_.size()) index.by_key_.emplace_back();
      index.by_key_[k].push_back(pos);
      index.by_label_[LabelNumber(k, v)].push_back(pos);
      index.pairs_.push_back({k, v});
      return true;
    });
    // All yields labels in the set's order, not by number. Holds stops at the first larger key
    // number and so needs each object's slice sorted.
    std::sort(index.pairs_.begin() + static_cast<std::ptrdiff_t>(first), index.pairs_.end(),
              [](const Index::Pair& a, const Index::Pair& b) { return a.key < b.key; });
  }
  // The closing entry gives the last object an end too. Two objects with 2 and 3 labels have
  // starts 0, 2, 5, and the second one owns pairs 2 to 4.
  index.starts_.push_back(static_cast<uint32_t>(index.pairs_.size()));
  return index;
}

std::vector<Index::Compiled> Index::Compile(const Selector& sel) const {
  std::vector<Compiled> out;
  out.reserve(sel.reqs_.size());
  for (const Selector::Requirement& r : sel.reqs_) {
    Compiled c{NumberOf(key_numbers_, r.key), r.op, {}};
    c.values.reserve(r.values.size());
    for (const std::string& v : r.values) c.values.push_back(NumberOf(value_numbers_, v));
    out.push_back(std::move(c));
  }
  return out;
}

bool Index::Holds(const std::vector<Compiled>& reqs, uint32_t pos) const {
  const Pair* const begin = pairs_.data() + starts_[pos];
  const Pair* const end = pairs_.data() + starts_[pos + 1];
  for (const Compiled& r : reqs) {
    uint32_t got = kUnknown;  // the value number, kUnknown when the key is absent
    for (const Pair* p = begin; p != end && p->key <= r.key; ++p) {
      if (p->key == r.key) got = p->value;
    }
    // An absent key leaves got at kUnknown, the same number an unindexed value compiles to. Each
    // case therefore tests present before it relies on a comparison; otherwise an object without
    // the key would seem to equal an unknown value.
    const bool present = got != kUnknown;
    const auto listed = [&] {
      return std::find(r.values.begin(), r.values.end(), got) != r.values.end();
    };
    bool holds = false;
    switch (r.op) {
      case Selector::Operator::kEquals:
        holds = present && got == r.values[0];
        break;
      case Selector::Operator::kNotEquals:
        holds = !present || got != r.values[0];
        break;
      case Selector::Operator::kIn:
        holds = present && listed();
        break;
      case Selector::Operator::kNotIn:
        holds = !present || !listed();
        break;
      case Selector::Operator::kExists:
        holds = present;
        break;
      case Selector::Operator::kAbsent:
        holds = !present;
        break;
    }
    if (!holds) return false;
  }
  return true;
}

std::vector<state::ObjectID> Index::Select(const Selector& sel) const {
  std::vector<state::ObjectID> out;
  // A selector without requirements selects nothing, not every object.
  if (sel.reqs_.empty()) return out;
  const std::vector<Compiled> reqs = Compile(sel);

  // The shortest list a positive requirement offers; on a tie the earlier
  // requirement's. Null: no requirement offered one, so every object is a
  // candidate.
  static const Postings kNone;
  const Postings* best = nullptr;
  for (const Compiled& r : reqs) {
    const Postings* offered = nullptr;
    switch (r.op) {
      case Selector::Operator::kEquals: {
        offered = &kNone;
        // kUnknown is no real number: it has no label entry, and below it would index far past the
        // end of by_key_.
        if (r.key != kUnknown && r.values[0] != kUnknown) {
          auto it = by_label_.find(LabelNumber(r.key, r.values[0]));
          if (it != by_label_.end()) offered = &it->second;
        }
        break;
      }
      case Selector::Operator::kIn:
      case Selector::Operator::kExists:
        // For kIn this is a superset, the objects with the key whatever its value; Holds later
        // drops those whose value isn't listed.
        offered = r.key != kUnknown ? &by_key_[r.key] : &kNone;
        break;
      // The negative operators also hold for objects that lack the key, which no list covers, so
      // they offer nothing.
      default:
        break;
    }
    if (offered != nullptr && (best == nullptr || offered->size() < best->size())) best = offered;
    // All requirements have to hold, so one that no object can meet settles the result.
    if (best != nullptr && best->empty()) return out;
  }

  // Positions first, so that the ids are copied once into a list of the
  // right size.
  std::vector<uint32_t> hits;
  if (best == nullptr) {
    for (uint32_t i = 0; i < ids_.size(); ++i) {
      if (Holds(reqs, i)) hits.push_back(i);
    }
  } else {
    // Lists hold ascending positions and positions follow id order, so the result is sorted by id
    // here as in the full scan.
    for (uint32_t i : *best) {
      if (Holds(reqs, i)) hits.push_back(i);
    }
  }
  out.reserve(hits.size());
  for (uint32_t i : hits) out.push_back(ids_[i]);
  return out;
}

const Set& Index::Of(const state::ObjectID& id) const {
  // The binary search relies on NewIndex having stored the ids in this same Compare order.
  auto it = std::lower_bound(
      ids_.begin(), ids_.end(), id,
      [](const state::ObjectID& a, const state::ObjectID& b) { return a.Compare(b) < 0; });
  // An id outside the index gets the empty set, just like an object without labels.
  if (it == ids_.end() || *it != id) return EmptySet();
  return sets_[static_cast<size_t>(it - ids_.begin())];
}

bool Equal(const Index* a, const Index* b) {
  // Two null indexes are equal; a null one differs from any index, even an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace orvel::labels
