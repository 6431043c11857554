#pragma once
// Number reading shared by the threshold and performance-data readers.

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace orvel::exec::detail {

// A float as base::ParseFloat reads it, NaN refused (a range end or limit
// that compares false with everything would make every test lie).
base::Result<double> ReadNumber(std::string_view text);

// Length of the longest prefix of s matching
//   [-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?
// with the first alternative preferred, as a leftmost-first regexp engine
// takes it; 0 when nothing matches.
size_t MatchNumberPrefix(std::string_view s);

}  // namespace orvel::exec::detail
