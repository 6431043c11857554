#include "exec/perfdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvel::exec {
// Readable failures.
void PrintTo(const PerfdataPoint& p, std::ostream* os) {
  *os << "{" << p.label << " " << p.value << " " << p.uom << " warn=" << p.warn.String()
      << " crit=" << p.crit.String() << " min=" << (p.min ? std::to_string(*p.min) : "-")
      << " max=" << (p.max ? std::to_string(*p.max) : "-") << "}";
}
}  // namespace orvel::exec

namespace {

namespace exec = orvel::exec;

exec::Threshold T(const char* spec) { return *exec::NewThreshold(spec); }

std::vector<std::string> Labels(const std::vector<exec::PerfdataPoint>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.label);
  return out;
}

TEST(ParsePerfdata, ReadsAFullItem) {
  auto ps = exec::ParsePerfdata("time=0.5s;1;2;0;10");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0], (exec::PerfdataPoint{"time", 0.5, "s", T("1"), T("2"), 0.0, 10.0}));
  EXPECT_EQ(ps[0].warn.String(), "0:1");
}

TEST(ParsePerfdata, ReadsValuesUnitsAndLabels) {
  struct Case {
    const char* text;
    exec::PerfdataPoint want;
  };
  const Case cases[] = {
      {"'disk usage /'=75%;80;90", {"disk usage /", 75, "%", T("80"), T("90")}},
      {"'it''s'=1", {"it's", 1, ""}},
      {"a=1;;;;", {"a", 1, ""}},
      {"n=1e", {"n", 1, "e"}},
      {"n=1e3", {"n", 1000, ""}},
      {"n=1E+2ms", {"n", 100, "ms"}},
      {"n=2e-1", {"n", 0.2, ""}},
      {"v=.5", {"v", 0.5, ""}},
      {"v=5.", {"v", 5, ""}},
      {"v=-3.25", {"v", -3.25, ""}},
      {"v=+7", {"v", 7, ""}},
      {"rate=12KB/s", {"rate", 12, "KB/s"}},
      {"in=0c;@10:20;~:5", {"in", 0, "c", T("@10:20"), T("~:5")}},
      {"x=1;;;-1.5;inf", {"x", 1, "", {}, {}, -1.5, std::numeric_limits<double>::infinity()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ps = exec::ParsePerfdata(c.text);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0], c.want);
  }
}

TEST(ParsePerfdata, RefusesMalformedItems) {
  const char* texts[] = {
      "b=x",            // not a number
      "a=1;2;3;4;5;6",  // six fields
      "load=1.5.5",     // ".5" is no unit
      "x=U",            // the missing-value marker
      "=5",
      "''=5",         // empty labels
      "'open=1 b=2",  // unclosed quote swallows the rest
      "a=1;10:5",     // lower bound above upper bound
      "a=1;x",        // bad warn range
      "a=1;;x",       // bad crit range
      "a=1;;;x",      // bad min
      "a=1;;;;nan",   // NaN max
      "a=",           // no value
      "a",            // no "="
      "a=e5",
      "a=.e5",
      "a=-",
      "a=1-",      // not numbers, bad unit
      "a=1e999",   // out of range
      "a=b=1",     // the value field is "b=1"
      "'a b'c=1",  // the closing quote is not followed by "="
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto ps = exec::ParsePerfdata(text);
    EXPECT_THAT(ps, testing::IsEmpty());
  }
}

TEST(ParsePerfdata, KeepsGoodItemsAroundBadOnes) {
  EXPECT_THAT(Labels(exec::ParsePerfdata("a=1 b=x c=2")), testing::ElementsAre("a", "c"));
  EXPECT_THAT(Labels(exec::ParsePerfdata("  a=1\t\tb=2  ")), testing::ElementsAre("a", "b"));
  // Line feeds are ordinary bytes: "1\nb" is no number with a unit.
  EXPECT_THAT(Labels(exec::ParsePerfdata("a=1\nb=2 c=3")), testing::ElementsAre("c"));
  EXPECT_THAT(Labels(exec::ParsePerfdata("'x y'=1 'p''q r'=2 z=3")),
              testing::ElementsAre("x y", "p'q r", "z"));
  // A blank before the unit makes "ms" an item of its own, which does not read.
  EXPECT_THAT(Labels(exec::ParsePerfdata("a=5 ms")), testing::ElementsAre("a"));
  EXPECT_THAT(exec::ParsePerfdata(""), testing::IsEmpty());
}

}  // namespace
