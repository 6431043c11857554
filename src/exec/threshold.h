#pragma once
// Threshold: a plugin range such as "10", "10:", "~:10", "10:20" or
// "@10:20", its test and its text. Pure values; no state.

#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::exec {

// An inclusive range [lo, hi] that alerts when a value falls outside it
// (or inside, for the "@" form). The default value is the unset threshold,
// which never alerts and prints as the empty text. A set threshold always
// has lo <= hi, and neither end is NaN.
class Threshold {
 public:
  Threshold() = default;

  double lo() const { return lo_; }
  double hi() const { return hi_; }
  bool inside() const { return inside_; }
  bool is_set() const { return is_set_; }

  // Whether v alerts: outside [lo, hi], or inside it for an "@" threshold.
  // NaN is in no range. Never true for the unset threshold.
  bool Violated(double v) const;

  // Both ends multiplied by f, inside kept; the unset threshold unchanged.
  Threshold Scale(double f) const;

  // "@" when inside, then "~:hi" when lo is -inf, "lo:" when hi is +inf,
  // else "lo:hi", each number in plain decimal with the shortest digits
  // that read back ("0:10", "5:", "~:3", "@10:20"); "" when unset.
  std::string String() const;

  friend bool operator==(const Threshold&, const Threshold&) = default;

 private:
  friend base::Result<Threshold> NewThreshold(std::string_view spec);
  Threshold(double lo, double hi, bool inside) : lo_(lo), hi_(hi), inside_(inside), is_set_(true) {}

  double lo_ = -std::numeric_limits<double>::infinity();
  double hi_ = std::numeric_limits<double>::infinity();
  bool inside_ = false;
  bool is_set_ = false;
};

// Reads a range: "" is the unset threshold; "@" in front selects inside;
// "~:N" is -inf..N; "A:B" is A..B, "A:" A..+inf; "N" alone is 0..N.
// Errors quote the spec without its "@":
//   threshold spec "x": strconv: parsing "x": invalid syntax
//   threshold spec "10:5": lower bound 10 exceeds upper bound 5
// Numbers are what strtod reads, except NaN.
base::Result<Threshold> NewThreshold(std::string_view spec);

}  // namespace orvel::exec
