/*
 * Pins down the exact text of problems and the order and identity rules of their lists. Most cases
 * build problems by hand with the Pos and WithPath helpers, put them into a list and compare the
 * printed result. Line, column and offset are given independently, which lets a test show which of
 * them decides an ordering.
 */
#include "platform/cue/problem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cue = orvel::cue;
using ::testing::ElementsAre;

// The offset is not derived from line and column, so callers have to pass a value that fits the
// order they want to test.
cue::Position Pos(std::string file, int line, int column, uint32_t offset) {
  return cue::Position{std::move(file), line, column, offset};
}

// Takes the problem by value and returns it, so a path can be set inside an Add call.
cue::Problem WithPath(cue::Problem p, std::vector<std::string> path) {
  p.path = std::move(path);
  return p;
}

TEST(FormatMessage, SubstitutesArgumentsInOrder) {
  using Args = std::vector<cue::ProblemArg>;
  // The cases include the edges of the format scan: a verb left without an argument, a lone
  // percent sign at the end, "%%" before a real verb, an empty list, and a quote inside a quoted
  // list element.
  struct Case {
    const char* format;
    Args args;
    const char* want;
  } cases[] = {
      {"field not allowed", {}, "field not allowed"},
      {"%s: unknown %s type %q, must be one of %v",
       {std::string("hosts.web.check"), std::string("check"), std::string("tcpp"),
        std::vector<std::string>{"dns", "http", "tcp"}},
       "hosts.web.check: unknown check type \"tcpp\", must be one of [dns http tcp]"},
      {"%d of %v, %s", {int64_t{3}, int64_t{-4}, int64_t{5}}, "3 of -4, 5"},
      {"%q", {std::vector<std::string>{"a", "b\"c"}}, "[\"a\" \"b\\\"c\"]"},
      {"%v", {std::vector<std::string>{}}, "[]"},
      {"100%% %s", {std::string("sure")}, "100% sure"},
      {"%s and %s", {std::string("one")}, "one and %!s(MISSING)"},
      {"tab %q", {std::string("a\tb")}, "tab \"a\\tb\""},
      {"trailing %", {}, "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(cue::FormatMessage(c.format, c.args), c.want);
  }
}

// Puts four kinds of problem into one list: full details, no position, a file name alone, and a
// wrapped problem.
TEST(ProblemList, PrintsPathMessageChainAndPositions) {
  cue::ProblemList list;
  cue::Problem own =
      cue::Problem::At(Pos("/etc/orvel/a.cue", 3, 5, 40), "conflicting values %s and %s",
                       {std::string("1"), std::string("2")});
  own.path = {"hosts", "web", "check", "timeout"};
  // Holds the problem's own position once more and b.cue twice. Three position lines are expected
  // from these five entries: the own position first, although a.cue:1:2 sorts before it, then the
  // others in order.
  own.inputs = {Pos("b.cue", 1, 1, 0), Pos("/etc/orvel/a.cue", 1, 2, 1),
                Pos("/etc/orvel/a.cue", 3, 5, 40), Pos("b.cue", 1, 1, 0)};
  list.Add(own);
  list.Add(cue::Problem::At(cue::Position{}, "no position at all"));
  // A file name alone makes the position valid, so a position line is printed, but without
  // numbers.
  list.Add(cue::Problem::At(cue::Position{"unreadable.cue"}, "open failed"));
  cue::Problem inner =
      cue::Problem::At(Pos("c.cue", 7, 9, 70), "incomplete value %s", {std::string("string")});
  inner.path = {"address"};
  // The wrapper has no path or position. Its entry therefore starts with the inner path "address",
  // followed by the outer message, then the inner one.
  list.Add(cue::Problem::Wrap(inner, "contacts.ops"));
  EXPECT_EQ(list.Print(),
            "hosts.web.check.timeout: conflicting values 1 and 2:\n"
            "    /etc/orvel/a.cue:3:5\n"
            "    /etc/orvel/a.cue:1:2\n"
            "    b.cue:1:1\n"
            "no position at all\n"
            "open failed:\n"
            "    unreadable.cue\n"
            "address: contacts.ops: incomplete value string:\n"
            "    c.cue:7:9\n");
  const cue::Problem& wrapped = list[3];
  EXPECT_EQ(wrapped.Message(), "contacts.ops");
  EXPECT_EQ(wrapped.ChainMessage(), "contacts.ops: incomplete value string");
  EXPECT_EQ(wrapped.EffectivePosition().String(), "c.cue:7:9");
  // The place is looked up through the chain when asked for; wrapping does not copy it into the
  // outer problem.
  EXPECT_FALSE(wrapped.pos.IsValid());
}

TEST(ProblemList, WrappedWrapsEveryProblem) {
  cue::ProblemList list;
  list.Add(cue::Problem::At(Pos("a.cue", 1, 1, 0), "first"));
  list.Add(cue::Problem::At(Pos("a.cue", 2, 1, 5), "second"));
  const cue::ProblemList wrapped = list.Wrapped("%s", {std::string("sinks.out")});
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped.Print(),
            "sinks.out: first:\n    a.cue:1:1\nsinks.out: second:\n    a.cue:2:1\n");
  // Wrapped builds a new list and leaves the source as it was.
  EXPECT_EQ(list.size(), 2u);
}

// The problems are added out of order so that each sort key has to do some work.
TEST(ProblemList, SortOrdersByPositionThenPathThenText) {
  cue::ProblemList list;
  list.Add(cue::Problem::At(Pos("z.cue", 1, 1, 0), "relative z"));
  list.Add(cue::Problem::At(Pos("a.cue", 2, 1, 10), "relative a later"));
  // This problem and the next share position and path, so the printed text decides: "a" moves
  // ahead of "b" although it was added later.
  list.Add(WithPath(cue::Problem::At(Pos("a.cue", 1, 3, 2), "b"), {"x", "b"}));
  list.Add(WithPath(cue::Problem::At(Pos("a.cue", 1, 3, 2), "a"), {"x", "b"}));
  // A path that is a prefix of another goes first, so {"x"} comes before {"x", "b"}, and {"w",
  // "z"} comes before both.
  list.Add(WithPath(cue::Problem::At(Pos("a.cue", 1, 3, 2), "path x"), {"x"}));
  list.Add(WithPath(cue::Problem::At(Pos("a.cue", 1, 3, 2), "path w.z"), {"w", "z"}));
  // Being absolute outweighs the offset: 90 here still sorts ahead of the relative names at offset
  // 0.
  list.Add(cue::Problem::At(Pos("/abs/z.cue", 9, 1, 90), "absolute"));
  list.Add(cue::Problem::At(cue::Position{}, "none"));
  // Sorted by the inner position. Offset 0 in a.cue places it before the four problems at offset
  // 2.
  list.Add(cue::Problem::Wrap(cue::Problem::At(Pos("a.cue", 1, 1, 0), "wrapped"), "outer"));
  list.Sort();
  std::vector<std::string> order;
  // The chained message is used because Message() would show just "outer" for the wrapped problem.
  for (const cue::Problem& p : list) order.push_back(p.ChainMessage());
  EXPECT_THAT(order, ElementsAre("none", "absolute", "outer: wrapped", "path w.z", "path x", "a",
                                 "b", "relative a later", "relative z"));
}

TEST(ProblemList, DeduplicateKeepsTheFirstOfIdenticalProblems) {
  cue::ProblemList list;
  const cue::Problem p =
      WithPath(cue::Problem::At(Pos("a.cue", 1, 1, 0), "field not allowed"), {"hosts", "web"});
  list.Add(p);
  // Same place and message as `p` but no path, so it prints differently and has to survive.
  list.Add(cue::Problem::At(Pos("a.cue", 1, 1, 0), "field not allowed"));
  list.Add(p);
  list.Add(
      WithPath(cue::Problem::At(Pos("a.cue", 2, 1, 5), "field not allowed"), {"hosts", "web"}));
  list.Add(p);
  // Five problems go in and three remain. The repeats of `p` are not adjacent, so comparing
  // neighbours would not be enough.
  list.Deduplicate();
  EXPECT_EQ(list.Print(),
            "hosts.web: field not allowed:\n    a.cue:1:1\n"
            "field not allowed:\n    a.cue:1:1\n"
            "hosts.web: field not allowed:\n    a.cue:2:1\n");
}

TEST(ProblemList, ErrorCarriesTheList) {
  cue::ProblemList list;
  list.Add(cue::Problem::At(Pos("a.cue", 1, 4, 3), "expected '}', found 'EOF'"));
  const orvel::base::Error err = list.ToError();
  EXPECT_EQ(err.Text(), "expected '}', found 'EOF':\n    a.cue:1:4");
  // The list must still be found after another layer of context has been put around the error.
  const auto* payload = orvel::base::As<cue::ProblemList>(orvel::base::Wrap(err, "config: load"));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Print(), list.Print());
}

TEST(Position, PrintsWhatIsKnown) {
  EXPECT_EQ(Pos("a.cue", 2, 7, 12).String(), "a.cue:2:7");
  EXPECT_EQ(cue::Position{"a.cue"}.String(), "a.cue");
  EXPECT_EQ(cue::Position{}.String(), "");
  EXPECT_FALSE(cue::Position{}.IsValid());
  EXPECT_TRUE(cue::ComparePositions(Pos("/x.cue", 9, 1, 99), Pos("a.cue", 1, 1, 0)) < 0);
  // The offsets 8 and 9 decide here; the larger column on the earlier line has no say.
  EXPECT_TRUE(cue::ComparePositions(Pos("a.cue", 1, 9, 8), Pos("a.cue", 2, 1, 9)) < 0);
  // Both offsets are 0, so the unknown line is what puts the bare file name first.
  EXPECT_TRUE(cue::ComparePositions(cue::Position{"a.cue"}, Pos("a.cue", 1, 1, 0)) < 0);
}

}  // namespace
