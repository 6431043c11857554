/*
 * Covers the threshold parser and the value it returns: accepted and refused texts, the alert
 * test, scaling and printing. Thresholds are built from text through NewThreshold, so a parser
 * fault can also show up in the later tests.
 */
#include "exec/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace exec = orvel::exec;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NewThreshold, ReadsEveryForm) {
  struct Case {
    const char* spec;
    double lo, hi;
    bool inside;
    const char* text;  // String() of the result
  };
  // The printed text is normalised, not echoed: "10" comes back as "0:10" and "0.5:1e6" without
  // its exponent. "3:3" shows that equal bounds are allowed, and "~:-inf" that the lower bound's
  // sign decides the "~" form.
  const Case cases[] = {
      {"10", 0, 10, false, "0:10"},
      {"10:", 10, kInf, false, "10:"},
      {"~:10", -kInf, 10, false, "~:10"},
      {"10:20", 10, 20, false, "10:20"},
      {"@10:20", 10, 20, true, "@10:20"},
      {"5:", 5, kInf, false, "5:"},
      {"@~:3", -kInf, 3, true, "@~:3"},
      {"-5:-1", -5, -1, false, "-5:-1"},
      {"0.5:1e6", 0.5, 1e6, false, "0.5:1000000"},
      {"1e21", 0, 1e21, false, "0:1000000000000000000000"},
      {"3:3", 3, 3, false, "3:3"},
      {"~:-inf", -kInf, -kInf, false, "~:-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto t = exec::NewThreshold(c.spec);
    // Stops the test on a refusal, because the lines below read the value.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_TRUE(t->is_set());
    EXPECT_EQ(t->lo(), c.lo);
    EXPECT_EQ(t->hi(), c.hi);
    EXPECT_EQ(t->inside(), c.inside);
    EXPECT_EQ(t->String(), c.text);
  }
}

TEST(NewThreshold, EmptySpecIsUnset) {
  auto t = exec::NewThreshold("");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->is_set());
  EXPECT_EQ(t->String(), "");
  EXPECT_EQ(*t, exec::Threshold());
}

TEST(NewThreshold, RefusesWithTheSpecQuoted) {
  struct Case {
    const char* spec;
    const char* want;
  };
  // "@" is refused although "" is accepted, since emptiness is tested before the "@" is removed.
  // "1:2:3" splits at its first colon, leaving "2:3" as the upper number. "-1" fails on order, not
  // syntax: a lone number is an upper bound above an implied 0.
  const Case cases[] = {
      {"~:", R"(threshold spec "~:": strconv: parsing "": invalid syntax)"},
      {":5", R"(threshold spec ":5": strconv: parsing "": invalid syntax)"},
      {"@", R"(threshold spec "": strconv: parsing "": invalid syntax)"},
      {"x", R"(threshold spec "x": strconv: parsing "x": invalid syntax)"},
      {"@1:y", R"(threshold spec "1:y": strconv: parsing "y": invalid syntax)"},
      {"1:2:3", R"(threshold spec "1:2:3": strconv: parsing "2:3": invalid syntax)"},
      {" 5", R"(threshold spec " 5": strconv: parsing " 5": invalid syntax)"},
      {"nan", R"(threshold spec "nan": strconv: parsing "nan": invalid syntax)"},
      {"1:nan", R"(threshold spec "1:nan": strconv: parsing "nan": invalid syntax)"},
      {"10:5", R"(threshold spec "10:5": lower bound 10 exceeds upper bound 5)"},
      {"@2e6:1e-5", R"(threshold spec "2e6:1e-5": lower bound 2e+06 exceeds upper bound 1e-05)"},
      {"-1", R"(threshold spec "-1": lower bound 0 exceeds upper bound -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto t = exec::NewThreshold(c.spec);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(Threshold, Violated) {
  struct Case {
    const char* spec;
    double v;
    bool want;
  };
  const double nan = std::nan("");
  // Both bounds belong to the range, so 10 and 20 alert for "@10:20", while 0 and 10 do not for
  // "10". NaN lies outside every range, which alerts for "10" but not for the "@" form. The unset
  // threshold stays quiet for both values.
  const Case cases[] = {
      {"10", 10.5, true},   {"10", -1, true},       {"10", 0, false},        {"10", 10, false},
      {"10:", 9.99, true},  {"10:", 1e300, false},  {"~:10", -1e300, false}, {"~:10", 10.1, true},
      {"10:20", 9, true},   {"10:20", 21, true},    {"10:20", 15, false},    {"@10:20", 15, true},
      {"@10:20", 10, true}, {"@10:20", 20, true},   {"@10:20", 9, false},    {"@10:20", 21, false},
      {"10", nan, true},    {"@10:20", nan, false}, {"", 1e300, false},      {"", nan, false},
  };
  for (const Case& c : cases) {
    // The value is part of the trace because several rows share a spec.
    SCOPED_TRACE(std::string(c.spec) + " at " + std::to_string(c.v));
    auto t = exec::NewThreshold(c.spec);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Violated(c.v), c.want);
  }
}

TEST(Threshold, Scale) {
  struct Case {
    const char* spec;
    double f;
    const char* want;
  };
  // Open ends survive scaling: "4:" by 0.5 becomes "2:", still without an upper bound. The inside
  // flag is kept too, as "@1.5:3" by 2 gives "@3:6".
  const Case cases[] = {
      {"2", 1000, "0:2000"}, {"@1.5:3", 2, "@3:6"}, {"~:0.25", 1000, "~:250"},
      {"4:", 0.5, "2:"},     {"", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto t = exec::NewThreshold(c.spec);
    ASSERT_TRUE(t.ok());
    const exec::Threshold scaled = t->Scale(c.f);
    EXPECT_EQ(scaled.String(), c.want);
    // Guards the empty row: scaling an unset threshold must not turn its infinite default bounds
    // into a set range.
    EXPECT_EQ(scaled.is_set(), t->is_set());
  }
}

}  // namespace
