#pragma once
// Decimal numbers of the evaluator: a coefficient of up to 38 digits and a
// decimal exponent, exact for integers of that size and for the decimal
// fractions that configuration values hold. Arithmetic that has to round
// (division, and results beyond 24 significant digits for non-integers)
// rounds half to even at 24 digits, as the language's reference does.
// Internal to this folder.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::cue::detail {

class Decimal {
 public:
  // Zero.
  Decimal() = default;
  static Decimal FromInt(int64_t v) { return Decimal(v, 0); }

  // A literal as the language writes numbers: decimal digits with `_`
  // separators, 0x / 0o / 0b prefixes, a fraction and an exponent, and the
  // multipliers K M G T P (powers of 1000) and Ki Mi Gi Ti Pi (powers of
  // 1024). Sets *is_int to whether the literal is an integer (no point and
  // no exponent, or a multiplier that leaves no fraction). Empty on a
  // malformed literal or one of more than 38 digits.
  static std::optional<Decimal> Parse(std::string_view text, bool* is_int);

  bool IsZero() const { return coeff_ == 0; }
  bool IsNegative() const { return coeff_ < 0; }
  // Whether the value has no fractional part.
  bool IsIntegral() const;

  // Each result is empty when it does not fit (more than 38 digits after
  // rounding is impossible, or an exponent beyond 10^6).
  std::optional<Decimal> Add(const Decimal& o) const;
  std::optional<Decimal> Sub(const Decimal& o) const;
  std::optional<Decimal> Mul(const Decimal& o) const;
  // The quotient to 24 significant digits. Precondition: !o.IsZero().
  std::optional<Decimal> Quo(const Decimal& o) const;
  Decimal Neg() const { return Decimal(-coeff_, exp_); }
  // The value rounded to 24 significant digits, as every result of
  // non-integer arithmetic is.
  Decimal RoundFloat() const;
  // Integer division and remainder of two integral values: Euclidean
  // (div, mod: the remainder is never negative) or truncated (quo, rem).
  // Precondition: both integral, o non-zero.
  std::optional<Decimal> IntDiv(const Decimal& o, bool euclidean) const;
  std::optional<Decimal> IntRem(const Decimal& o, bool euclidean) const;

  std::strong_ordering Compare(const Decimal& o) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Compare(b) == 0; }

  // The value when it is integral and fits; empty otherwise.
  std::optional<int64_t> ToInt64() const;
  double ToDouble() const;

  // Text as the reference prints numbers: an integer as its digits; other
  // values keep their exponent ("2.50", "0.0") and switch to scientific
  // notation ("1E+10", "1.5E-7") when the exponent is positive or the value
  // is below 1e-6.
  std::string String(bool is_int) const;

 private:
  Decimal(__int128 c, int32_t e) : coeff_(c), exp_(e) {}
  // Rounds to at most `digits` significant digits, half to even.
  Decimal Rounded(int digits) const;

  __int128 coeff_ = 0;
  int32_t exp_ = 0;
};

}  // namespace orvel::cue::detail
