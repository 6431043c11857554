/*
 * Reads floating-point numbers from text in two ways: one function parses a whole field, the other
 * only measures how much of a string's front is a number.
 */
#include "exec/number.h"

#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::exec::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

}  // namespace

base::Result<double> ReadNumber(std::string_view text) {
  base::Result<double> v = base::ParseFloat(text);
  if (v.ok() && std::isnan(*v)) {
    return base::Error("strconv: parsing " + base::Quote(text) + ": invalid syntax");
  }
  return v;
}

size_t MatchNumberPrefix(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && IsDigit(s[i])) {
    i = SkipDigits(s, i);
    if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1);
  } else if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    i = SkipDigits(s, i + 1);
  } else {
    return 0;
  }
  // The exponent is optional and taken only whole.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    // In "1.5e" or "1e+x" no digit follows, so i stays put and the results are 3 and 1; the "e" is
    // left to the caller.
    if (j < s.size() && IsDigit(s[j])) i = SkipDigits(s, j);
  }
  return i;
}

}  // namespace orvel::exec::detail
