/*
 * Checks Decimal through its public interface, mostly by comparing printed text. Text shows the
 * exponent as well as the value, so "2.5" and "2.50" count as different results, which operator==
 * would not notice. Operands are built by the helper D, so a fault in Parse can also surface in
 * the arithmetic tests.
 */
#include "platform/cue/number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvel::cue::detail::Decimal;

// Literals have no sign; a leading '-' negates.
Decimal D(std::string_view text) {
  const bool neg = text.starts_with("-");
  bool is_int = false;
  auto d = Decimal::Parse(neg ? text.substr(1) : text, &is_int);
  EXPECT_TRUE(d.has_value()) << text;
  // A failed parse is reported above and then replaced by zero, so the test runs on without
  // reading an empty optional.
  const Decimal v = d.value_or(Decimal());
  return neg ? v.Neg() : v;
}

TEST(Decimal, ParsesLiteralsAndPrintsThemAsTheReferenceDoes) {
  struct Case {
    const char* text;
    bool is_int;
    const char* printed;
  };
  const Case cases[] = {
      {"0", true, "0"},
      {"42", true, "42"},
      {"1_000_000", true, "1000000"},
      {"0x1F", true, "31"},
      {"0o17", true, "15"},
      {"0b101", true, "5"},
      {"2K", true, "2000"},
      {"1Ki", true, "1024"},
      {"1.5M", true, "1500000"},
      {"64Mi", true, "67108864"},
      {"123456789012345678901234567890", true, "123456789012345678901234567890"},
      {"1.0", false, "1.0"},
      {"2.50", false, "2.50"},
      {"0.000001", false, "0.000001"},
      {"0.0000001", false, "1E-7"},
      {"1e10", false, "1E+10"},
      {"1.5e-7", false, "1.5E-7"},
      {"123.456e5", false, "1.23456E+7"},
      {"12e-1", false, "1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected flag, so the check fails if Parse never writes it.
    bool is_int = !c.is_int;
    auto d = Decimal::Parse(c.text, &is_int);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(is_int, c.is_int);
    EXPECT_EQ(d->String(is_int), c.printed);
  }
}

// "0x" is too short for the prefix branch and fails on the leftover `x`. "1.5Ki3" ends in a digit,
// so no multiplier is split off. The last literal has 40 digits.
TEST(Decimal, RefusesMalformedAndOversizedLiterals) {
  for (const char* text : {"", "1x", "0x", "1e", "1.2.3", "1.5Ki3", "1.1Ki",
                           "1234567890123456789012345678901234567890"}) {
    SCOPED_TRACE(text);
    bool is_int = false;
    EXPECT_FALSE(Decimal::Parse(text, &is_int).has_value());
  }
}

TEST(Decimal, ArithmeticIsExactAndDivisionRoundsAt24Digits) {
  EXPECT_EQ(D("0.1").Add(D("0.2"))->String(false), "0.3");
  EXPECT_EQ(D("1.10").Add(D("2.205"))->String(false), "3.305");
  // 50 - 50 at exponent -1: a zero keeps the finer exponent of its operands.
  EXPECT_EQ(D("5").Sub(D("5.0"))->String(false), "0.0");
  EXPECT_EQ(D("100").Mul(D("1.5"))->String(false), "150.0");
  EXPECT_EQ(D("1").Quo(D("3"))->String(false), "0.333333333333333333333333");
  // The 25th digit is a 6, so the last one kept rounds up to 7.
  EXPECT_EQ(D("2").Quo(D("3"))->String(false), "0.666666666666666666666667");
  EXPECT_EQ(D("10").Quo(D("4"))->String(false), "2.5");
  EXPECT_EQ(D("4").Quo(D("2"))->String(false), "2");
  EXPECT_EQ(D("1.0").Quo(D("2"))->String(false), "0.5");
  EXPECT_EQ(D("9223372036854775807").Add(D("1"))->String(true), "9223372036854775808");
  // The product needs 40 digits.
  EXPECT_FALSE(D("99999999999999999999").Mul(D("99999999999999999999")).has_value());
}

TEST(Decimal, IntegerDivisionFollowsEuclidOrTruncation) {
  struct Case {
    const char *a, *b;
    const char *div, *mod, *quo, *rem;
  };
  const Case cases[] = {
      {"7", "2", "3", "1", "3", "1"},
      {"-7", "2", "-4", "1", "-3", "-1"},
      {"7", "-2", "-3", "1", "-3", "1"},
      {"-7", "-2", "4", "1", "3", "-1"},
  };
  // In each row a = b * div + mod and a = b * quo + rem both hold, for example -7 = 2 * -4 + 1 = 2
  // * -3 - 1. A new row should keep to this.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(D(c.a).IntDiv(D(c.b), true)->String(true), c.div);
    EXPECT_EQ(D(c.a).IntRem(D(c.b), true)->String(true), c.mod);
    EXPECT_EQ(D(c.a).IntDiv(D(c.b), false)->String(true), c.quo);
    EXPECT_EQ(D(c.a).IntRem(D(c.b), false)->String(true), c.rem);
  }
}

TEST(Decimal, ComparesAcrossExponentsAndConverts) {
  EXPECT_EQ(D("1.0").Compare(D("1")), std::strong_ordering::equal);
  // The bare coefficients, 15 and 3, would order the other way.
  EXPECT_EQ(D("0.15").Compare(D("0.3")), std::strong_ordering::less);
  EXPECT_EQ(D("-2").Compare(D("-10")), std::strong_ordering::greater);
  EXPECT_EQ(D("1e3").Compare(D("999.9")), std::strong_ordering::greater);
  EXPECT_EQ(D("1e3").ToInt64(), 1000);
  EXPECT_FALSE(D("1.5").ToInt64().has_value());
  // One above INT64_MAX.
  EXPECT_FALSE(D("9223372036854775808").ToInt64().has_value());
  EXPECT_DOUBLE_EQ(D("0.1").ToDouble(), 0.1);
}

}  // namespace
