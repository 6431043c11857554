#pragma once
// Number text as Go writes it. Every float form uses the shortest digits that
// read back to the same double.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::base {

// Go's %v (strconv 'g', shortest): exponent form when the decimal exponent is
// below -4 or at least 6, with a signed exponent of at least two digits:
// 123456, 1e+06, 1.234567e+06, 2.5e-05, 0.0001; "+Inf", "-Inf", "NaN".
std::string FormatFloatG(double v);

// Plain decimal, never an exponent (strconv 'f', shortest): 1e21 prints as a
// 1 followed by 21 zeros; 0.5, 10.
std::string FormatFloatPlain(double v);

// The JSON number rule: plain for magnitudes in [1e-6, 1e21) and for 0,
// otherwise exponent form without leading zeros in the exponent: 1e-7, 1e+21.
// Precondition: v is finite.
std::string FormatFloatJSON(double v);

// Decimal integer text, optionally signed, nothing else: "42", "-7".
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
// A decimal float as strtod reads it, the whole text (sign, fraction, exponent,
// "inf", "nan" and hexadecimal forms included).
Result<double> ParseFloat(std::string_view text);

}  // namespace orvel::base
