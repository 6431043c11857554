#pragma once
// Reading plugin performance data: blank-separated items
//   label=value[unit][;warn[;crit[;min[;max]]]]
// where a label holding blanks is single-quoted ('' is a quote inside it)
// and warn and crit are Threshold ranges. Pure functions; no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/threshold.h"

namespace orvel::exec {

struct PerfdataPoint {
  std::string label;  // quoting removed
  double value = 0;
  std::string uom;  // the unit as written: letters, "%" and "/" only; may be empty
  Threshold warn;   // unset when absent
  Threshold crit;   // unset when absent
  std::optional<double> min;
  std::optional<double> max;

  friend bool operator==(const PerfdataPoint&, const PerfdataPoint&) = default;
};

// The items of text that read, in their order. Never fails: an item that
// does not read (no "=", an empty label, a value that is not a number, a
// bad unit or range, more than five fields) is left out and the others
// are kept. An unclosed quote runs to the end of the text, so everything
// from it on is one item that does not read.
std::vector<PerfdataPoint> ParsePerfdata(std::string_view text);

}  // namespace orvel::exec
