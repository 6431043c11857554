#pragma once
// Selector: a list of label requirements that must all hold, parsed from
// text such as "env=prod, tier in (web, db), !legacy". Immutable once made.
//
// String() is the canonical text that operators see and that commands and
// the audit store; NewSelector(s.String()) gives a selector Equal to s.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "labels/set.h"

namespace orvel::labels {

class Index;
class SelectorParser;

class Selector {
 public:
  // No requirements: matches nothing.
  Selector() = default;

  // True when the selector has requirements and every one holds on set.
  bool Matches(const Set& set) const;
  // The same requirements in the same order, each with the same key,
  // operator and values in the same order. Reordered requirements differ.
  bool Equal(const Selector& other) const { return reqs_ == other.reqs_; }
  friend bool operator==(const Selector& a, const Selector& b) { return a.Equal(b); }

  // The canonical text: the requirements joined by ", ", each as "k=v",
  // "k!=v", "k in (a, b)", "k notin (a, b)", "k" or "!k". Empty for the
  // zero selector.
  std::string String() const;

 private:
  friend class SelectorParser;
  friend class Index;
  class SelectorParser;

  enum class Operator : uint8_t {
    kEquals = 0,
    kNotEquals = 1,
    kIn = 2,
    kNotIn = 3,
    kExists = 4,
    kAbsent = 5,
  };
  struct Requirement {
    std::string key;
    Operator op = Operator::kExists;
    std::vector<std::string> values;  // as written; one for equals and not equals

    bool Holds(const Set& set) const;
    friend bool operator==(const Requirement&, const Requirement&) = default;
  };

  std::vector<Requirement> reqs_;
};

// Parses a selector. Requirements are separated by ","; blanks (space and
// tab) may stand around every token. Keys and values are unquoted tokens
// that must match the key and value patterns of NewSet. Fails with the
// first error in text order, its offset the 0-based byte position in text:
//   labels: empty selector                 (text is only white space)
//   labels: expected key at offset 4
//   labels: invalid key "Env" at offset 0
//   labels: expected value at offset 4
//   labels: invalid value "-x" at offset 4
//   labels: expected ',' at offset 7
//   labels: expected '(' at offset 7
//   labels: expected ',' or ')' at offset 9
//   labels: unterminated value list at offset 12
base::Result<Selector> NewSelector(std::string_view text);

}  // namespace orvel::labels
