/*
 * Does decimal arithmetic on a 128-bit integer coefficient scaled by a power of ten. Parse turns
 * text into such a pair; multiplication, division and rounding work on the unsigned magnitude from
 * Abs and put the sign back at the end. MulOverflows and Fits guard products, and a result that
 * fails them comes back as an empty optional rather than a wrapped number. The integer operations
 * first bring both operands to exponent zero through ToInteger. The methods are const and share no
 * state, and trailing zeros in a coefficient carry meaning, since String prints them.
 */
#include "platform/cue/number.h"

#include <cstdlib>

namespace orvel::cue::detail {
namespace {

using U128 = unsigned __int128;

// 10^38 - 1 is the longest run of nines that a signed __int128 holds (its maximum is about 1.7 *
// 10^38), so a magnitude that passes Fits can be cast to signed.
constexpr int kMaxDigits = 38;
constexpr int kPrecision = 24;
constexpr int32_t kMaxExponent = 1000000;

// Callers keep n at 38 or below: 10^38 fits in 128 unsigned bits, while 10^39 would wrap.
U128 Pow10(int n) {
  U128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Zero has no digits here, so Quo does not count the leading zeros of a quotient towards its
// precision.
int Digits(U128 v) {
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return n;
}

// Negates in unsigned arithmetic, which is defined even for the most negative __int128.
U128 Abs(__int128 v) { return v < 0 ? U128(0) - U128(v) : U128(v); }

// Tests by division before multiplying, as a wrapped product could not be recognised afterwards.
// The factors are taken by value, so `out` may point at the variable passed as `a`; on overflow it
// is left untouched.
bool MulOverflows(U128 a, U128 b, U128* out) {
  if (a != 0 && b > (~U128(0)) / a) return true;
  *out = a * b;
  return false;
}

// Fits in 38 digits.
bool Fits(U128 v) { return v < Pow10(kMaxDigits); }

int DigitValue(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < base ? d : -1;
}

// Rounds v/10^k half to even; `sticky` says whether a non-zero remainder
// was dropped before.
U128 DropDigits(U128 v, int k, bool sticky) {
  if (k <= 0) return v;
  const U128 p = Pow10(k);
  U128 q = v / p;
  const U128 r = v % p;
  const U128 half = p / 2;
  // With k = 1, 25 gives 2 and 35 gives 4, since a tie goes to the even digit. 25 with `sticky`
  // set gives 3, because the dropped remainder puts the value above the tie.
  if (r > half || (r == half && (sticky || (q & 1) != 0))) ++q;
  return q;
}

}  // namespace

// Prefixed literals are finished in their own branch. For the others the multiplier is cut off the
// end first, then digits, fraction and exponent are scanned from the left, and the multiplier is
// applied last. *is_int may be written even when the result is empty.
std::optional<Decimal> Decimal::Parse(std::string_view text, bool* is_int) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  *is_int = true;
  if (s.size() > 2 && s[0] == '0' &&
      (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    const int base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : 2;
    U128 v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      const int d = DigitValue(s[i], base);
      if (d < 0) return std::nullopt;
      if (MulOverflows(v, base, &v)) return std::nullopt;
      // Cannot wrap: the product is a multiple of the base, so at least base - 1 is still free
      // below 2^128.
      v += static_cast<unsigned>(d);
      if (!Fits(v)) return std::nullopt;
    }
    return Decimal(static_cast<__int128>(v), 0);
  }
  // Multiplier suffix.
  U128 mult = 1;
  int mult_exp = 0;
  {
    size_t n = s.size();
    bool binary = false;
    if (n > 0 && s[n - 1] == 'i') {
      binary = true;
      --n;
    }
    if (n > 0) {
      int power = 0;
      switch (s[n - 1]) {
        case 'K':
          power = 1;
          break;
        case 'M':
          power = 2;
          break;
        case 'G':
          power = 3;
          break;
        case 'T':
          power = 4;
          break;
        case 'P':
          power = 5;
          break;
        default:
          break;
      }
      if (power > 0) {
        if (binary) {
          mult = U128(1) << (10 * power);
        } else {
          // A decimal multiplier only moves the exponent, which leaves the coefficient as short as
          // it was written; a binary one has to multiply it.
          mult_exp = 3 * power;
        }
        s.resize(n - 1);
      } else if (binary) {
        // An `i` needs a multiplier letter before it, so "1i" is refused.
        return std::nullopt;
      }
    }
  }
  const bool has_mult = mult != 1 || mult_exp != 0;
  U128 coeff = 0;
  int32_t exp = 0;
  size_t i = 0;
  bool any = false;
  int digits = 0;
  auto digit = [&](char c) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // Leading zeros do not use up the 38 digits. The fraction loop still lowers the exponent for
    // them, so "0.05" becomes 5 with exponent -2.
    if (coeff == 0 && d == 0) return true;
    if (++digits > kMaxDigits) return false;
    coeff = coeff * 10 + d;
    return true;
  };
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    if (!digit(s[i])) return std::nullopt;
  }
  if (i < s.size() && s[i] == '.') {
    *is_int = false;
    ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      any = true;
      if (!digit(s[i])) return std::nullopt;
      --exp;
    }
  }
  // A digit on one side of the point is enough: ".5" and "5." pass, "." does not.
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    *is_int = false;
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    int64_t e = 0;
    bool edigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      edigits = true;
      e = e * 10 + (s[i] - '0');
      // Checked after each digit, so a long exponent cannot overflow `e` and the cast to int32_t
      // below keeps its value.
      if (e > kMaxExponent) return std::nullopt;
    }
    if (!edigits) return std::nullopt;
    exp += static_cast<int32_t>(neg ? -e : e);
  }
  if (i != s.size()) return std::nullopt;
  Decimal d(static_cast<__int128>(coeff), exp);
  if (has_mult) {
    U128 c = coeff;
    if (MulOverflows(c, mult, &c) || !Fits(c)) return std::nullopt;
    d = Decimal(static_cast<__int128>(c), exp + mult_exp);
    // "1.5Ki" is 15 * 1024 = 15360 with exponent -1, which is whole. "1.1Ki" gives 11264 with
    // exponent -1, or 1126.4, and is refused.
    if (!d.IsIntegral()) return std::nullopt;
    *is_int = true;
    // Integers keep a zero exponent.
    while (d.exp_ > 0) {
      // "1.5M" arrives here as 15 with exponent 5 and is multiplied out to 1500000.
      if (MulOverflows(c, 10, &c) || !Fits(c)) return std::nullopt;
      d = Decimal(static_cast<__int128>(c), d.exp_ - 1);
    }
    while (d.exp_ < 0) {
      // Drops only zeros, because the value was found integral above.
      c /= 10;
      d = Decimal(static_cast<__int128>(c), d.exp_ + 1);
    }
  }
  return d;
}

bool Decimal::IsIntegral() const {
  if (exp_ >= 0 || coeff_ == 0) return true;
  // A non-zero coefficient below 10^38 cannot be a multiple of a larger power of ten. The early
  // return also keeps Pow10 within its range.
  if (-exp_ > kMaxDigits) return false;
  return Abs(coeff_) % Pow10(-exp_) == 0;
}

// Scales the operand with the larger exponent down to the smaller one, which the result keeps. For
// 1.10 + 2.205, 110 becomes 1100 and the sum is 3305 with exponent -3. Nothing is rounded here;
// RoundFloat is a separate step.
std::optional<Decimal> Decimal::Add(const Decimal& o) const {
  if (coeff_ == 0 && o.coeff_ == 0) return Decimal(0, std::min(exp_, o.exp_));
  const Decimal* hi = this;  // the larger exponent
  const Decimal* lo = &o;
  if (hi->exp_ < lo->exp_) std::swap(hi, lo);
  const int64_t diff = int64_t{hi->exp_} - lo->exp_;
  if (diff > kMaxDigits) return std::nullopt;
  U128 scaled;
  if (MulOverflows(Abs(hi->coeff_), Pow10(static_cast<int>(diff)), &scaled) || !Fits(scaled)) {
    return std::nullopt;
  }
  const __int128 a =
      hi->coeff_ < 0 ? -static_cast<__int128>(scaled) : static_cast<__int128>(scaled);
  const __int128 sum = a + lo->coeff_;
  if (!Fits(Abs(sum))) return std::nullopt;
  return Decimal(sum, lo->exp_);
}

std::optional<Decimal> Decimal::Sub(const Decimal& o) const { return Add(o.Neg()); }

std::optional<Decimal> Decimal::Mul(const Decimal& o) const {
  U128 p;
  if (MulOverflows(Abs(coeff_), Abs(o.coeff_), &p) || !Fits(p)) return std::nullopt;
  const int64_t e = int64_t{exp_} + o.exp_;
  if (e > kMaxExponent || e < -kMaxExponent) return std::nullopt;
  const bool neg = (coeff_ < 0) != (o.coeff_ < 0);
  const __int128 c = static_cast<__int128>(p);
  return Decimal(neg ? -c : c, static_cast<int32_t>(e));
}

std::optional<Decimal> Decimal::Quo(const Decimal& o) const {
  // The exponent the quotient has if the coefficients divide evenly. Extra digits push `e` below
  // it, and trailing zeros are later removed only back up to it.
  const int64_t ideal = int64_t{exp_} - o.exp_;
  if (ideal > kMaxExponent || ideal < -kMaxExponent) return std::nullopt;
  if (coeff_ == 0) return Decimal(0, static_cast<int32_t>(ideal));
  const U128 b = Abs(o.coeff_);
  // r*10 must not overflow below.
  if (b >= Pow10(kMaxDigits - 1)) return std::nullopt;
  const U128 a = Abs(coeff_);
  U128 q = a / b;
  U128 r = a % b;
  int64_t e = ideal;
  // Long division, one digit per pass, until it comes out even or reaches 25 digits: one more than
  // is kept, to round on. A remainder still left then becomes the sticky flag.
  while (r != 0 && Digits(q) <= kPrecision) {
    r *= 10;
    q = q * 10 + r / b;
    r %= b;
    --e;
  }
  const int over = Digits(q) - kPrecision;
  if (over > 0) {
    q = DropDigits(q, over, r != 0);
    e += over;
    if (Digits(q) > kPrecision) {  // rounding carried into a new digit
      // A carry out of 24 nines gives exactly 10^24, so this division loses nothing.
      q /= 10;
      ++e;
    }
  }
  while (e < ideal && q != 0 && q % 10 == 0) {
    q /= 10;
    ++e;
  }
  if (e > kMaxExponent || e < -kMaxExponent) return std::nullopt;
  const bool neg = (coeff_ < 0) != (o.coeff_ < 0);
  const __int128 c = static_cast<__int128>(q);
  return Decimal(neg ? -c : c, static_cast<int32_t>(e));
}

Decimal Decimal::Rounded(int digits) const {
  const U128 a = Abs(coeff_);
  const int over = Digits(a) - digits;
  if (over <= 0) return *this;
  U128 q = DropDigits(a, over, false);
  int32_t e = exp_ + over;
  if (Digits(q) > digits) {
    q /= 10;
    ++e;
  }
  const __int128 c = static_cast<__int128>(q);
  return Decimal(coeff_ < 0 ? -c : c, e);
}

Decimal Decimal::RoundFloat() const { return Rounded(kPrecision); }

namespace {

// v as an integer (exponent 0). Precondition: integral.
std::optional<__int128> ToInteger(__int128 coeff, int32_t exp) {
  if (exp == 0) return coeff;
  if (exp < 0) {
    // Given the precondition, only a zero coefficient gets here.
    if (-exp > kMaxDigits) return __int128{0};
    return coeff / static_cast<__int128>(Pow10(-exp));
  }
  if (exp > kMaxDigits) return std::nullopt;
  U128 m;
  if (MulOverflows(Abs(coeff), Pow10(exp), &m) || !Fits(m)) return std::nullopt;
  return coeff < 0 ? -static_cast<__int128>(m) : static_cast<__int128>(m);
}

}  // namespace

std::optional<Decimal> Decimal::IntDiv(const Decimal& o, bool euclidean) const {
  auto a = ToInteger(coeff_, exp_), b = ToInteger(o.coeff_, o.exp_);
  if (!a || !b || *b == 0) return std::nullopt;
  __int128 q = *a / *b;
  const __int128 r = *a % *b;
  // C++ division truncates, so the remainder takes the sign of the dividend. For -7 / 2 it yields
  // -3 and -1; moving the quotient to -4 matches the remainder 1 that IntRem returns.
  if (euclidean && r < 0) q += *b > 0 ? -1 : 1;
  return Decimal(q, 0);
}

std::optional<Decimal> Decimal::IntRem(const Decimal& o, bool euclidean) const {
  auto a = ToInteger(coeff_, exp_), b = ToInteger(o.coeff_, o.exp_);
  if (!a || !b || *b == 0) return std::nullopt;
  __int128 r = *a % *b;
  if (euclidean && r < 0) r += *b > 0 ? *b : -*b;
  return Decimal(r, 0);
}

std::strong_ordering Decimal::Compare(const Decimal& o) const {
  const int sa = coeff_ < 0 ? -1 : coeff_ > 0 ? 1 : 0;
  const int sb = o.coeff_ < 0 ? -1 : o.coeff_ > 0 ? 1 : 0;
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Exponent plus digit count locates the leading digit, which settles most unequal pairs without
  // scaling. 0.15 and 0.3 both give 0, so they go on to be compared as 15 and 30.
  const int64_t adj_a = int64_t{exp_} + Digits(Abs(coeff_));
  const int64_t adj_b = int64_t{o.exp_} + Digits(Abs(o.coeff_));
  if (adj_a != adj_b) return sa > 0 ? adj_a <=> adj_b : adj_b <=> adj_a;
  // Same magnitude: aligning the exponents stays within 38 digits.
  U128 a = Abs(coeff_), b = Abs(o.coeff_);
  if (exp_ > o.exp_) {
    a *= Pow10(exp_ - o.exp_);
  } else if (o.exp_ > exp_) {
    b *= Pow10(o.exp_ - exp_);
  }
  return sa > 0 ? a <=> b : b <=> a;
}

std::optional<int64_t> Decimal::ToInt64() const {
  // Must come before ToInteger, which would cut 1.5 down to 1.
  if (!IsIntegral()) return std::nullopt;
  auto v = ToInteger(coeff_, exp_);
  if (!v || *v > INT64_MAX || *v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(*v);
}

double Decimal::ToDouble() const {
  // Both notations that String produces are valid input for strtod, which does the rounding to
  // binary.
  std::string text = String(false);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::String(bool is_int) const {
  std::string digits;
  {
    U128 a = Abs(coeff_);
    if (a == 0) digits = "0";
    while (a != 0) {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(a % 10)));
      a /= 10;
    }
  }
  std::string out;
  if (coeff_ < 0) out.push_back('-');
  if (is_int) {
    if (exp_ >= 0) {
      if (coeff_ == 0) return "0";
      out.append(digits);
      out.append(static_cast<size_t>(exp_), '0');
      return out;
    }
    auto v = ToInteger(coeff_, exp_);
    return Decimal(v.value_or(0), 0).String(true);
  }
  const int64_t n = static_cast<int64_t>(digits.size());
  // The power of ten of the first digit: 123456 with exponent 2 has 2 + 6 - 1 = 7 and prints as
  // 1.23456E+7.
  const int64_t adjusted = exp_ + n - 1;
  if (exp_ <= 0 && adjusted >= -6) {
    if (exp_ == 0) {
      out.append(digits);
      return out;
    }
    const int64_t point = n + exp_;  // digits before the point
    if (point > 0) {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    } else {
      out.append("0.");
      // Fills the gap after the point: 5 with exponent -2 has `point` = -1 and prints as 0.05.
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits);
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('E');
  out.push_back(adjusted < 0 ? '-' : '+');
  out.append(std::to_string(adjusted < 0 ? -adjusted : adjusted));
  return out;
}

}  // namespace orvel::cue::detail
