/*
 * Covers the selector from text to match: canonical output, parse errors with their exact offsets,
 * the result of each operator, the zero selector and equality. Most tests loop over a table of
 * cases and trace the case's text, so a failure names the input that caused it. Parse is for text
 * that ought to be accepted, while the error test calls NewSelector directly.
 */
#include "labels/selector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "labels/set.h"

namespace {

namespace labels = orvel::labels;

// Unexpectedly rejected text is recorded as a failure and yields the zero selector, so the
// remaining cases in a table still run.
labels::Selector Parse(std::string_view text) {
  auto sel = labels::NewSelector(text);
  EXPECT_TRUE(sel.ok()) << text << ": " << sel.error().Text();
  return sel.ok() ? *sel : labels::Selector();
}

TEST(Selector, CanonicalTextParsesBackToTheSameSelector) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  // Besides spacing, the cases cover words that double as keywords: "in" alone is a key, "in in
  // (in)" uses it as key, operator and value, and "inx=1" merely starts with it. Repeated
  // requirements and repeated values are kept as written.
  const Case kCases[] = {
      {"env=prod", "env=prod"},
      {"  env = prod ,tier!=db  ", "env=prod, tier!=db"},
      {"a\t=\tb", "a=b"},
      {"tier in (web,db)", "tier in (web, db)"},
      {"tier in(web)", "tier in (web)"},
      {"tier\tnotin\t( a ,  b )", "tier notin (a, b)"},
      {"tier notin(a)", "tier notin (a)"},
      {"legacy", "legacy"},
      {"! legacy", "!legacy"},
      {"!\tlegacy , legacy", "!legacy, legacy"},
      {"in", "in"},
      {"in in (in)", "in in (in)"},
      {"notin notin (notin)", "notin notin (notin)"},
      {"inx=1", "inx=1"},
      {"a.b_c-d=A:b/c.d-e_f", "a.b_c-d=A:b/c.d-e_f"},
      {"x=1, x=2", "x=1, x=2"},
      {"zone=eu-west-1,rack in (r1, r2), !maint, owner",
       "zone=eu-west-1, rack in (r1, r2), !maint, owner"},
      {"k in (v, v)", "k in (v, v)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    labels::Selector sel = Parse(c.text);
    EXPECT_EQ(sel.String(), c.canonical);
    // Reading the canonical text again must give an equal selector and the same text, so a stored
    // selector keeps its meaning and its form.
    labels::Selector again = Parse(sel.String());
    EXPECT_TRUE(again.Equal(sel));
    EXPECT_EQ(again.String(), c.canonical);
  }
}

TEST(Selector, ParseErrorsNameTheirOffset) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kCases[] = {
      {"", "labels: empty selector"},
      {"  \t ", "labels: empty selector"},
      {"\xc2\xa0\n\r\v\xe3\x80\x80", "labels: empty selector"},
      {",", "labels: expected key at offset 0"},
      {"a=b,", "labels: expected key at offset 4"},
      {"a=b,,c", "labels: expected key at offset 4"},
      {" a=b, !=c", "labels: expected key at offset 7"},
      {"!=x", "labels: expected key at offset 1"},
      {"!", "labels: expected key at offset 1"},
      {"\n", "labels: empty selector"},
      {"\na", "labels: invalid key \"\\na\" at offset 0"},
      {"Env=prod", "labels: invalid key \"Env\" at offset 0"},
      {"  a, Env", "labels: invalid key \"Env\" at offset 5"},
      {"\xc3\xa9=1", "labels: invalid key \"\xc3\xa9\" at offset 0"},
      {"a\xc2\xa0=b", "labels: invalid key \"a\\u00a0\" at offset 0"},
      {"! 9a", "labels: invalid key \"9a\" at offset 2"},
      {"env=", "labels: expected value at offset 4"},
      {"env=  ", "labels: expected value at offset 6"},
      {"env==x", "labels: expected value at offset 4"},
      {"env!=,", "labels: expected value at offset 5"},
      {"env=-x", "labels: invalid value \"-x\" at offset 4"},
      {"env= _x", "labels: invalid value \"_x\" at offset 5"},
      {"a=b\nc", "labels: invalid value \"b\\nc\" at offset 2"},
      {"a b", "labels: expected ',' at offset 2"},
      {"a=b c", "labels: expected ',' at offset 4"},
      {"a(b)", "labels: expected ',' at offset 1"},
      {"a)", "labels: expected ',' at offset 1"},
      {"env inx", "labels: expected ',' at offset 4"},
      {"env in", "labels: expected ',' at offset 4"},
      {"env notin", "labels: expected ',' at offset 4"},
      {"a in (b) c", "labels: expected ',' at offset 9"},
      {"env in x", "labels: expected '(' at offset 7"},
      {"env in ", "labels: expected '(' at offset 7"},
      {"env in ()", "labels: expected value at offset 8"},
      {"env in (a,)", "labels: expected value at offset 10"},
      {"env in (", "labels: expected value at offset 8"},
      {"env in (A,-b)", "labels: invalid value \"-b\" at offset 10"},
      {"env in (a", "labels: unterminated value list at offset 9"},
      {"env notin(a,b  ", "labels: unterminated value list at offset 15"},
      {"env in (a b)", "labels: expected ',' or ')' at offset 10"},
      {"env in (a=b)", "labels: expected ',' or ')' at offset 9"},
      {"env in (a(", "labels: expected ',' or ')' at offset 9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto sel = labels::NewSelector(c.text);
    // Stops the test if the text is accepted, printing how it was read, because the comparison
    // below makes sense only for a failed parse.
    ASSERT_FALSE(sel.ok()) << sel->String();
    EXPECT_EQ(sel.error().Text(), c.error);
  }
}

TEST(Selector, MatchesEachOperator) {
  auto set = labels::NewSet({{"env", "prod"}, {"tier", "web"}});
  ASSERT_TRUE(set.ok());
  struct Case {
    std::string_view selector;
    bool want;
  };
  // "gone" is a key the set lacks: =, in and the bare key fail on it, while !=, notin and ! hold.
  // "env=Prod" fails because values are compared with case. The combined selectors need both parts
  // to hold, whichever comes first.
  const Case kCases[] = {
      {"env=prod", true},
      {"env=dev", false},
      {"gone=x", false},
      {"env!=dev", true},
      {"env!=prod", false},
      {"gone!=x", true},
      {"env in (dev, prod)", true},
      {"env in (dev)", false},
      {"gone in (x)", false},
      {"env notin (dev)", true},
      {"env notin (dev, prod)", false},
      {"gone notin (x)", true},
      {"env", true},
      {"gone", false},
      {"!gone", true},
      {"!env", false},
      {"env=prod, tier=web", true},
      {"env=prod, tier=db", false},
      {"tier=db, env=prod", false},
      {"env=Prod", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(Parse(c.selector).Matches(*set), c.want);
  }
  // An empty set can still match, since a requirement that a key be absent holds on it.
  EXPECT_TRUE(Parse("!env").Matches(labels::Set()));
}

TEST(Selector, ZeroSelectorMatchesNothing) {
  // Default construction is the way to get this selector, as a successful parse always yields at
  // least one requirement.
  const labels::Selector zero;
  EXPECT_FALSE(zero.Matches(labels::Set()));
  auto set = labels::NewSet({{"env", "prod"}});
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(zero.Matches(*set));
  EXPECT_EQ(zero.String(), "");
  EXPECT_TRUE(zero.Equal(labels::Selector()));
}

TEST(Selector, EqualComparesRequirementsInOrder) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Equality is about form, not meaning: "a=b" and "a in (b)" match the same sets but differ in
  // operator, and "a, a" differs from "a" in length. Spacing is gone after parsing, so it plays no
  // part.
  const Case kCases[] = {
      {"a, b", "a,b", true},
      {"a, b", "b, a", false},
      {"a in (x, y)", "a in(x,y)", true},
      {"a in (x, y)", "a in (y, x)", false},
      {"a=b", "a in (b)", false},
      {"a!=b", "a notin (b)", false},
      {"a", "a, a", false},
      {"!a", "a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Parse(c.a).Equal(Parse(c.b)), c.want);
    // The operands are swapped to check symmetry, and operator== is used to check that it agrees
    // with Equal.
    EXPECT_EQ(Parse(c.b) == Parse(c.a), c.want);
  }
}

}  // namespace
