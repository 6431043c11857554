/*
 * Turns doubles and integers into text and back. The float formatters handle zero first, then take
 * sign-free digits and a decimal exponent from ShortestDigits and lay them out with Plain or
 * Exponent; they differ in the range that selects the layout. The parsers accept a text when the
 * number covers it to the last byte, and their errors quote the caller's input.
 */
#include "base/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace orvel::base {
namespace {

// Shortest round-trip digits of |v| (no leading zeros) and the decimal
// exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
  std::string digits;
  int exp;
};

// to_chars without a precision yields the shortest text that round-trips. The sign is dropped
// here, so callers pass it on as neg. 1234567 gives "1.234567e+06", hence digits "1234567" and exp
// 6.
Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);  // d[.ddd]e[+-]xx
  size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  // The copy gives atoi a terminated string; atoi copes with the sign and the leading zero of
  // "+06".
  out.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// With digits "25" and exp -5 the first branch writes four zeros after "0.", giving 0.000025.
// Digits "1" and exp 6 get six zeros appended, and "325" with exp 0 splits into 3.25.
std::string Plain(const Digits& d, bool neg) {
  std::string out = neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.digits);
  } else if (d.exp + 1 >= n) {
    out.append(d.digits);
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out.append(d.digits.substr(0, d.exp + 1));
    out.push_back('.');
    out.append(d.digits.substr(d.exp + 1));
  }
  return out;
}

// min_exp_digits pads the exponent with zeros: 1e-7 comes out as "1e-07" with 2 and as "1e-7" with
// 1.
std::string Exponent(const Digits& d, bool neg, int min_exp_digits) {
  std::string out = neg ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits.substr(1));
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exp));
  while (static_cast<int>(e.size()) < min_exp_digits) e.insert(e.begin(), '0');
  out.append(e);
  return out;
}

}  // namespace

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // -0.0 compares equal to 0 and is not below it, so its sign can be seen only through signbit.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  if (d.exp < -4 || d.exp >= 6) return Exponent(d, v < 0, 2);
  return Plain(d, v < 0);
}

std::string FormatFloatPlain(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return Plain(ShortestDigits(v), v < 0);
}

std::string FormatFloatJSON(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const double a = std::fabs(v);
  Digits d = ShortestDigits(v);
  if (a < 1e-6 || a >= 1e21) return Exponent(d, v < 0, 1);
  return Plain(d, v < 0);
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view t = text;
  // from_chars takes no plus sign, so it is removed first.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') t = "-";  // "+-5" has two signs
  }
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Syntax is checked before range: on overflow from_chars still moves ptr past the digits, so
  // "99999999999999999999" passes here and is reported as out of range below.
  if (t.empty() || r.ptr != t.data() + t.size() || (t[0] == '-' && t.size() == 1)) {
    return Error("strconv: parsing " + Quote(text) + ": invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Error("strconv: parsing " + Quote(text) + ": value out of range");
  }
  return v;
}

Result<uint64_t> ParseUint64(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty text leaves ptr at the end and v at 0, so it needs its own test.
  if (text.empty() || r.ptr != text.data() + text.size()) {
    return Error("strconv: parsing " + Quote(text) + ": invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Error("strconv: parsing " + Quote(text) + ": value out of range");
  }
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  // strtod would skip leading white space, so it is refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return Error("strconv: parsing " + Quote(text) + ": invalid syntax");
  }
  // strtod sets errno on failure but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) {
    return Error("strconv: parsing " + Quote(text) + ": invalid syntax");
  }
  // ERANGE can also mean underflow; only an overflow to infinity is refused, and the text "inf"
  // does not set it.
  if (errno == ERANGE && std::isinf(v)) {
    return Error("strconv: parsing " + Quote(text) + ": value out of range");
  }
  return v;
}

}  // namespace orvel::base
