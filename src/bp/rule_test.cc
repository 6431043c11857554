/*
 * Checks rules mostly through tables: a row pairs a rule with the hard statuses a FakeSource
 * serves, and the loop below the table evaluates it and compares the outcome. Evaluate comes first
 * and its Node is what Summarize reads, while bp::Refs and equality work on the Rule alone.
 * Separate tests compare a whole evaluated tree with the order of queries, and summarize a tree
 * written by hand. A fixture builds operand lists from label selectors, to show that repeated and
 * single matches behave like references written out.
 */
#include "bp/rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bp/program.h"
#include "bp/test_util.h"
#include "labels/index.h"
#include "labels/selector.h"
#include "labels/set.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace bp = orvel::bp;
namespace labels = orvel::labels;
namespace state = orvel::state;
using bp::testing::FakeSource;
using bp::testing::H;
using bp::testing::P;
using bp::testing::S;
using state::Status;

constexpr Status kOk = Status::kOk;
constexpr Status kWarn = Status::kWarning;
constexpr Status kCrit = Status::kCritical;
constexpr Status kUnk = Status::kUnknown;
// Used below only as an input: a reference turns it into UNKNOWN before an operator sees it.
constexpr Status kPend = Status::kPending;
// A status from a newer peer, outside the table.
constexpr Status kOdd = static_cast<Status>(9);

// Host references "a", "b", ... in order.
std::vector<bp::Rule> Refs(std::initializer_list<const char*> hosts) {
  // Works in the opposite direction to bp::Refs, which takes a rule and returns the ids in it.
  std::vector<bp::Rule> out;
  for (const char* h : hosts) out.push_back(bp::Ref{H(h)});
  return out;
}

TEST(Evaluate, OperatorTable) {
  struct Case {
    std::string name;
    bp::Rule rule;
    // Keyed by plain host name; the loop below turns the names into object ids.
    std::map<std::string, Status> hard;  // hosts; "m" is always missing
    Status want;
  };
  // The "and" and "or" rows follow the ranks OK 0, WARNING 1, UNKNOWN 2, CRITICAL 3. kOdd also
  // ranks 2, so only the order of operands decides the two tie rows. In "quorum 3 warn 2 with two
  // ok of four", a and c are OK: 2 is below need 3 but reaches warn 2, hence WARNING. With warn 0
  // the same counts give CRITICAL, because a warn below 1 turns that step off.
  const std::vector<Case> cases = {
      {"ref found", bp::Ref{H("a")}, {{"a", kWarn}}, kWarn},
      {"ref missing is unknown", bp::Ref{H("m")}, {}, kUnk},
      {"ref pending is unknown", bp::Ref{H("a")}, {{"a", kPend}}, kUnk},

      {"and empty", bp::And{}, {}, kOk},
      {"and all ok", bp::And{Refs({"a", "b"})}, {{"a", kOk}, {"b", kOk}}, kOk},
      {"and warning then unknown", bp::And{Refs({"a", "b"})}, {{"a", kWarn}, {"b", kUnk}}, kUnk},
      {"and critical wins",
       bp::And{Refs({"a", "b", "c"})},
       {{"a", kOk}, {"b", kCrit}, {"c", kUnk}},
       kCrit},
      {"and missing and warning", bp::And{Refs({"m", "a"})}, {{"a", kWarn}}, kUnk},
      {"and pending and warning", bp::And{Refs({"a", "b"})}, {{"a", kPend}, {"b", kWarn}}, kUnk},
      {"and tie keeps first", bp::And{Refs({"a", "b"})}, {{"a", kUnk}, {"b", kOdd}}, kUnk},
      {"and tie keeps first, reversed",
       bp::And{Refs({"a", "b"})},
       {{"a", kOdd}, {"b", kUnk}},
       kOdd},

      {"or empty", bp::Or{}, {}, kCrit},
      {"or critical and warning", bp::Or{Refs({"a", "b"})}, {{"a", kCrit}, {"b", kWarn}}, kWarn},
      {"or missing and critical", bp::Or{Refs({"m", "a"})}, {{"a", kCrit}}, kUnk},
      {"or ok wins", bp::Or{Refs({"a", "b"})}, {{"a", kCrit}, {"b", kOk}}, kOk},
      {"or unknown beats critical only",
       bp::Or{Refs({"a", "b"})},
       {{"a", kUnk}, {"b", kWarn}},
       kWarn},

      {"not warning", bp::Not{bp::Ref{H("a")}}, {{"a", kWarn}}, kOk},
      {"not critical", bp::Not{bp::Ref{H("a")}}, {{"a", kCrit}}, kOk},
      {"not missing", bp::Not{bp::Ref{H("m")}}, {}, kOk},
      {"not ok", bp::Not{bp::Ref{H("a")}}, {{"a", kOk}}, kCrit},
      {"not not ok", bp::Not{bp::Rule(bp::Not{bp::Ref{H("a")}})}, {{"a", kOk}}, kOk},
      {"not empty and", bp::Not{bp::And{}}, {}, kCrit},

      {"quorum met",
       bp::Quorum{2, 0, Refs({"a", "b", "c"})},
       {{"a", kOk}, {"b", kCrit}, {"c", kOk}},
       kOk},
      {"quorum 3 warn 2 with two ok of four",
       bp::Quorum{3, 2, Refs({"a", "b", "c", "d"})},
       {{"a", kOk}, {"b", kCrit}, {"c", kOk}, {"d", kWarn}},
       kWarn},
      {"quorum 3 warn 0 with two ok of four",
       bp::Quorum{3, 0, Refs({"a", "b", "c", "d"})},
       {{"a", kOk}, {"b", kCrit}, {"c", kOk}, {"d", kWarn}},
       kCrit},
      {"quorum warn 1 below it",
       bp::Quorum{2, 1, Refs({"a", "b"})},
       {{"a", kWarn}, {"b", kCrit}},
       kCrit},
      {"quorum counts only ok",
       bp::Quorum{2, 1, Refs({"a", "b", "c"})},
       {{"a", kOk}, {"b", kWarn}, {"c", kWarn}},
       kWarn},
      {"quorum warn above need",
       bp::Quorum{2, 3, Refs({"a", "b", "c"})},
       {{"a", kOk}, {"b", kCrit}, {"c", kCrit}},
       kCrit},
      {"quorum empty need 0", bp::Quorum{0, 5, {}}, {}, kOk},
      {"quorum empty need 1 warn 1", bp::Quorum{1, 1, {}}, {}, kCrit},
      {"quorum need below 0", bp::Quorum{-1, 0, Refs({"a"})}, {{"a", kCrit}}, kOk},
      {"quorum missing never counts", bp::Quorum{1, 0, Refs({"m"})}, {}, kCrit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each row keeps the statuses of one row from leaking into the next, as most
    // rows reuse host "a".
    FakeSource source;
    for (const auto& [host, s] : c.hard) source.hard[H(host)] = s;
    // Compares the root status only; the shape of the tree is left to the next test.
    EXPECT_EQ(bp::Evaluate(c.rule, source).status, c.want);
  }
}

TEST(Evaluate, TreeIsCompleteInRuleOrder) {
  // All three operands come out CRITICAL: the "and" from a, the "not" because its service is OK,
  // and the quorum because neither a nor m is OK, which is below both need 2 and warn 1. The "or"
  // therefore has nothing better to pick.
  const bp::Rule rule = bp::Or{{
      bp::And{Refs({"a", "b"})},
      bp::Not{bp::Ref{S("c", "http")}},
      bp::Quorum{2, 1, Refs({"a", "m"})},
  }};
  FakeSource source;
  // Host m is left out, so its reference must evaluate to UNKNOWN.
  source.hard = {{H("a"), kCrit}, {H("b"), kOk}, {S("c", "http"), kOk}};

  const bp::Node got = bp::Evaluate(rule, source);

  using N = bp::Node;
  // Fields not named here keep their defaults and are compared too, so a stray need on the "and"
  // node would fail the test. Designated initializers must follow the order of declaration, which
  // puts status before children.
  const N want{.op = bp::Op::kOr,
               .status = kCrit,
               .children = {
                   N{.op = bp::Op::kAnd,
                     .status = kCrit,
                     .children = {N{.op = bp::Op::kRef, .ref = H("a"), .status = kCrit},
                                  N{.op = bp::Op::kRef, .ref = H("b"), .status = kOk}}},
                   N{.op = bp::Op::kNot,
                     .status = kCrit,
                     .children = {N{.op = bp::Op::kRef, .ref = S("c", "http"), .status = kOk}}},
                   N{.op = bp::Op::kQuorum,
                     .need = 2,
                     .warn = 1,
                     .status = kCrit,
                     .children = {N{.op = bp::Op::kRef, .ref = H("a"), .status = kCrit},
                                  N{.op = bp::Op::kRef, .ref = H("m"), .status = kUnk}}},
               }};
  EXPECT_EQ(got, want);
  // Decided early (the first "and" is already critical), yet every operand
  // was asked for, in order.
  EXPECT_THAT(source.asked,
              testing::ElementsAre("hard a", "hard b", "hard c/http", "hard a", "hard m"));
}

TEST(Op, Texts) {
  EXPECT_EQ(bp::String(bp::Op::kRef), "ref");
  EXPECT_EQ(bp::String(bp::Op::kAnd), "and");
  EXPECT_EQ(bp::String(bp::Op::kOr), "or");
  EXPECT_EQ(bp::String(bp::Op::kNot), "not");
  EXPECT_EQ(bp::String(bp::Op::kQuorum), "quorum");
  // The enumerators run from 0 to 4. The fixed underlying type makes the cast of 7 well defined,
  // and String then falls past its switch.
  EXPECT_EQ(bp::String(static_cast<bp::Op>(7)), "unknown");
}

TEST(Summarize, ListsEachProblemOnceInObjectIDOrder) {
  struct Case {
    std::string name;
    bp::Rule rule;
    // Keyed by full ids, because one row mixes a host, a service and a process that share the name
    // "a".
    std::map<state::ObjectID, Status> hard;
    std::string want;
  };
  // In the first row both hosts are OK, so the "and" is OK and the "not" CRITICAL, yet no
  // reference has a problem to list. In "object order", b/disk is referenced twice and listed
  // once.
  const std::vector<Case> cases = {
      {"critical only through not",
       bp::Not{bp::And{Refs({"a", "b"})}},
       {{H("a"), kOk}, {H("b"), kOk}},
       "all members ok"},
      {"ok and pending are not problems", bp::And{Refs({"a"})}, {{H("a"), kOk}}, "all members ok"},
      // By host, then kind, then service: not the byte order of the texts.
      {"object order",
       bp::And{{bp::Ref{P("a")}, bp::Ref{S("b", "disk")}, bp::Ref{H("a")}, bp::Ref{S("a", "x")},
                bp::Ref{S("b", "disk")}, bp::Ref{H("ok")}}},
       {{P("a"), kUnk},
        {S("b", "disk"), kWarn},
        {H("a"), kCrit},
        {S("a", "x"), kWarn},
        {H("ok"), kOk}},
       "a CRITICAL, a/x WARNING, bp:a UNKNOWN, b/disk WARNING"},
      {"missing and pending count as unknown",
       bp::Or{Refs({"m", "p"})},
       {{H("p"), kPend}},
       "m UNKNOWN, p UNKNOWN"},
      {"status without text", bp::Ref{H("a")}, {{H("a"), kOdd}}, "a UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.hard = c.hard;
    // Summarize sees only the evaluated tree, where a missing and a pending object have both
    // already become UNKNOWN.
    EXPECT_EQ(bp::Summarize(bp::Evaluate(c.rule, source)), c.want);
  }
}

TEST(Summarize, LaterNodeForAnObjectWins) {
  // Written by hand because FakeSource gives one id the same status each time within an
  // evaluation, so a rule could not yield two statuses for a. The CRITICAL one sits under a "not"
  // that is itself OK, which shows that the walk descends whatever the parent's status.
  const bp::Node tree{
      .op = bp::Op::kAnd,
      .status = kCrit,
      .children = {
          bp::Node{.op = bp::Op::kRef, .ref = H("a"), .status = kWarn},
          bp::Node{.op = bp::Op::kNot,
                   .status = kOk,
                   .children = {bp::Node{.op = bp::Op::kRef, .ref = H("a"), .status = kCrit}}},
          bp::Node{.op = bp::Op::kRef, .ref = H("b"), .status = kUnk},
          bp::Node{.op = bp::Op::kRef, .ref = H("b"), .status = kOk}}};
  // Only problem nodes are recorded: a later OK node does not clear one.
  EXPECT_EQ(bp::Summarize(tree), "a CRITICAL, b UNKNOWN");
}

// The configuration turns a label selector into one reference per matched
// object, in the index's order; a single match is the reference itself.
// One object can so occur several times, also next to explicit references.
class SelectorExpandedRules : public testing::Test {
 protected:
  SelectorExpandedRules() {
    const auto set = [](std::map<std::string, std::string> labels) {
      auto s = labels::NewSet(labels);
      // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
      // compile in a function that returns one.
      EXPECT_TRUE(s.ok()) << s.error().Text();
      return *s;
    };
    // "role=web" matches three services, "tier=canary" only web3, and "role in (db, lb)" the two
    // hosts. web3 is listed first here, yet the matches come back as web1, web2, web3.
    index_ = labels::NewIndex({{S("web3", "http"), set({{"role", "web"}, {"tier", "canary"}})},
                               {S("web1", "http"), set({{"role", "web"}})},
                               {S("web2", "http"), set({{"role", "web"}})},
                               {H("db1"), set({{"role", "db"}})},
                               {H("lb"), set({{"role", "lb"}})}});
    // Two of the three web services are OK, so a quorum of 2 is met and one of 3 depends on warn.
    source_.hard = {{S("web1", "http"), kOk},
                    {S("web2", "http"), kCrit},
                    {S("web3", "http"), kOk},
                    {H("db1"), kWarn},
                    {H("lb"), kOk}};
  }

  std::vector<bp::Rule> Select(const std::string& text) {
    auto sel = labels::NewSelector(text);
    EXPECT_TRUE(sel.ok()) << sel.error().Text();
    std::vector<bp::Rule> out;
    // No match gives an empty list, not an error.
    for (const state::ObjectID& id : index_.Select(*sel)) out.push_back(bp::Ref{id});
    return out;
  }
  // A lone operand as the configuration writes it: the one reference, or an
  // "and" over several.
  bp::Rule Single(const std::string& text) {
    std::vector<bp::Rule> of = Select(text);
    // Wrapping a single match in an "and" would keep its status but make a different rule, and the
    // equality check in the test below would fail.
    if (of.size() == 1) return of.front();
    return bp::And{std::move(of)};
  }

  labels::Index index_;
  // Shared by all cases of a test: evaluation leaves the statuses alone and only lengthens the log
  // of queries, which is not read here.
  FakeSource source_;
};

TEST_F(SelectorExpandedRules, EvaluateOverTheMatches) {
  std::vector<bp::Rule> with_lb = Select("role=web");
  // Placed in front, so the operands become lb, web1, web2, web3 and, after the next line, web2
  // again.
  with_lb.insert(with_lb.begin(), bp::Ref{H("lb")});
  with_lb.push_back(bp::Ref{S("web2", "http")});  // also named by hand

  struct Case {
    std::string name;
    bp::Rule rule;
    Status want;
    std::string summary;
  };
  // The summary lists problem references whatever the root status. For "lone operand, several
  // matches", the "and" over OK, CRITICAL, OK is CRITICAL and the "not" makes it OK, while
  // web2/http is still named. For "or of lone operands", WARNING ranks 1 and OK ranks 0, so OK is
  // picked.
  const std::vector<Case> cases = {
      {"and", bp::And{Select("role=web")}, kCrit, "web2/http CRITICAL"},
      {"or", bp::Or{Select("role=web")}, kOk, "web2/http CRITICAL"},
      {"quorum 2", bp::Quorum{2, 0, Select("role=web")}, kOk, "web2/http CRITICAL"},
      {"quorum 3 warn 2", bp::Quorum{3, 2, Select("role=web")}, kWarn, "web2/http CRITICAL"},
      {"quorum 3 warn 0", bp::Quorum{3, 0, Select("role=web")}, kCrit, "web2/http CRITICAL"},
      {"two selectors in one list", bp::And{Select("role in (db, lb)")}, kWarn, "db1 WARNING"},
      {"beside explicit refs", bp::And{with_lb}, kCrit, "web2/http CRITICAL"},
      {"lone operand, several matches", bp::Not{Single("role=web")}, kOk, "web2/http CRITICAL"},
      {"lone operand, one match", bp::Not{Single("tier=canary")}, kCrit, "all members ok"},
      {"or of lone operands", bp::Or{{Single("role=db"), Single("tier=canary")}}, kOk,
       "db1 WARNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bp::Node n = bp::Evaluate(c.rule, source_);
    EXPECT_EQ(n.status, c.want);
    EXPECT_EQ(bp::Summarize(n), c.summary);
  }

  EXPECT_EQ(Single("tier=canary"), bp::Rule(bp::Ref{S("web3", "http")}));
  // Evaluation keeps the repeated web2 as a fifth child, whereas bp::Refs reduces the same rule to
  // four ids, leaving web2 at its first place.
  const bp::Node n = bp::Evaluate(bp::And{with_lb}, source_);
  EXPECT_EQ(n.children.size(), 5u);  // one operand per match, the duplicate kept
  EXPECT_THAT(
      bp::Refs(bp::And{with_lb}),
      testing::ElementsAre(H("lb"), S("web1", "http"), S("web2", "http"), S("web3", "http")));
}

TEST(Refs, DepthFirstEachOnce) {
  // The walk takes a, then b from inside the "not"; in the quorum it skips the second a, takes c,
  // and in the "or" skips b and takes d.
  const bp::Rule rule = bp::And{{
      bp::Ref{H("a")},
      bp::Not{bp::Ref{H("b")}},
      bp::Quorum{1, 0, {bp::Ref{H("a")}, bp::Ref{P("c")}, bp::Or{Refs({"b", "d"})}}},
  }};
  EXPECT_THAT(bp::Refs(rule), testing::ElementsAre(H("a"), H("b"), P("c"), H("d")));
  EXPECT_THAT(bp::Refs(bp::And{}), testing::IsEmpty());
  // A host and a process of one name are different objects.
  EXPECT_THAT(bp::Refs(bp::Or{{bp::Ref{H("x")}, bp::Ref{P("x")}}}),
              testing::ElementsAre(H("x"), P("x")));
}

TEST(Rule, StructuralEquality) {
  // The two sides are built separately and share no representation, so equality has to come from
  // comparing their contents.
  EXPECT_EQ(bp::Rule(bp::And{Refs({"a", "b"})}), bp::Rule(bp::And{Refs({"a", "b"})}));
  // Operand order counts even though swapping these two references would not change which rank an
  // "and" picks.
  EXPECT_NE(bp::Rule(bp::And{Refs({"a", "b"})}), bp::Rule(bp::And{Refs({"b", "a"})}));
  EXPECT_NE(bp::Rule(bp::And{Refs({"a"})}), bp::Rule(bp::Or{Refs({"a"})}));
  // Only warn differs, so equality must look at the thresholds as well as the operands.
  EXPECT_NE(bp::Rule(bp::Quorum{2, 1, Refs({"a"})}), bp::Rule(bp::Quorum{2, 0, Refs({"a"})}));
  EXPECT_NE(bp::Rule(bp::Ref{H("a")}), bp::Rule(bp::Ref{P("a")}));
  EXPECT_EQ(bp::Rule(bp::Not{bp::Ref{H("a")}}), bp::Rule(bp::Not{bp::Ref{H("a")}}));
}

}  // namespace
