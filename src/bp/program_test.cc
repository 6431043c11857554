/*
 * Checks the order, cycle errors, lookups and comparison of programs built by NewProgram, and the
 * trees that Expand makes from them. The ordering, cycle and equality tests describe processes as
 * names with the names they refer to, which Procs turns into rules that are alike but for those
 * references. The lookup and expansion tests write their rules out, since they depend on
 * particular shapes and statuses.
 */
#include "bp/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bp/rule.h"
#include "bp/test_util.h"
#include "state/enums.h"

namespace {

namespace bp = orvel::bp;
namespace state = orvel::state;
using bp::testing::FakeSource;
using bp::testing::H;
using bp::testing::P;
using bp::testing::S;
using state::Status;

// A process named `name` whose rule is an "and" over the given processes
// (by name) and host "x".
bp::Process Proc(const std::string& name, std::vector<std::string> refers_to) {
  // Host x keeps the rule from being empty for a process that refers to no other, and as it is not
  // a process it never affects the order.
  std::vector<bp::Rule> of = {bp::Ref{H("x")}};
  for (const std::string& r : refers_to) of.push_back(bp::Ref{P(r)});
  return bp::Process{.name = name, .rule = bp::And{std::move(of)}};
}

std::map<std::string, bp::Process> Procs(
    std::vector<std::pair<std::string, std::vector<std::string>>> edges) {
  // A map sorts by name, so the order in which a table lists its processes never reaches
  // NewProgram.
  std::map<std::string, bp::Process> out;
  for (auto& [name, refs] : edges) out.emplace(name, Proc(name, refs));
  return out;
}

std::vector<std::string> Names(const bp::Program& p) {
  std::vector<std::string> out;
  for (const bp::Process& proc : p.Ordered()) out.push_back(proc.name);
  return out;
}

TEST(NewProgram, Ordering) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> procs;
    std::vector<std::string> want;
  };
  // In the diamond, placing base brings l and r from one to zero; l then takes top from two to
  // one, and r takes it to zero. Naming b twice must count once, or a would wait for a second b
  // that never comes. The unconfigured gone counts for nothing, so a is ready at once and sorts
  // before b.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      // d is ready from the start but waits behind a and b, which become
      // ready when c is placed and sort before it.
      {"ready list by name",
       {{"a", {"c"}}, {"b", {"c"}}, {"c", {}}, {"d", {}}},
       {"c", "a", "b", "d"}},
      {"chain against name order", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {"c", "b", "a"}},
      {"diamond",
       {{"top", {"l", "r"}}, {"l", {"base"}}, {"r", {"base"}}, {"base", {}}},
       {"base", "l", "r", "top"}},
      {"one prerequisite named twice", {{"a", {"b", "b"}}, {"b", {}}}, {"b", "a"}},
      {"process not configured", {{"a", {"gone"}}, {"b", {}}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = bp::NewProgram(Procs(c.procs));
    ASSERT_TRUE(prog.ok()) << prog.error().Text();
    EXPECT_EQ(Names(*prog), c.want);
    EXPECT_EQ(prog->Len(), static_cast<int>(c.want.size()));
  }
}

TEST(NewProgram, CycleNamesEveryProcessLeft) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> procs;
    std::string want;
  };
  // In the second case z is on no cycle, yet it waits for a, which is never placed, so it is named
  // as well; free waits for nothing and is left out.
  const std::vector<Case> cases = {
      {"self", {{"loop", {"loop"}}, {"ok", {}}}, "bp: cycle among processes [loop]"},
      {"mutual and a dependent",
       {{"b", {"a"}}, {"a", {"b"}}, {"z", {"a"}}, {"free", {}}},
       "bp: cycle among processes [a b z]"},
      {"two cycles",
       {{"d", {"c"}}, {"c", {"d"}}, {"b", {"a"}}, {"a", {"b"}}},
       "bp: cycle among processes [a b c d]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prog = bp::NewProgram(Procs(c.procs));
    ASSERT_FALSE(prog.ok());
    EXPECT_EQ(prog.error().Text(), c.want);
  }
}

TEST(Program, Lookups) {
  std::map<std::string, bp::Process> procs;
  // The rule names db twice, so the lookups below can show that DependentsOf lists shop once and
  // RefsOf lists db once, at its first place.
  procs.emplace("shop", bp::Process{.name = "shop",
                                    .impact = 3,
                                    .notification = "oncall",
                                    .rule = bp::And{{bp::Ref{S("web", "http")}, bp::Ref{P("db")},
                                                     bp::Ref{H("lb")}, bp::Ref{P("db")}}}});
  procs.emplace("db",
                bp::Process{.name = "db", .rule = bp::Or{{bp::Ref{H("db1")}, bp::Ref{H("lb")}}}});
  procs.emplace("audit", bp::Process{.name = "audit", .rule = bp::Ref{H("lb")}});
  auto prog = bp::NewProgram(procs);
  ASSERT_TRUE(prog.ok()) << prog.error().Text();

  // All three rules refer to lb, from an "and", an "or" and a bare reference; the names come back
  // ascending although shop was added first.
  EXPECT_THAT(prog->DependentsOf(H("lb")), testing::ElementsAre("audit", "db", "shop"));
  EXPECT_THAT(prog->DependentsOf(P("db")), testing::ElementsAre("shop"));
  EXPECT_THAT(prog->DependentsOf(H("nobody")), testing::IsEmpty());
  EXPECT_THAT(prog->DependentsOf(P("shop")), testing::IsEmpty());

  EXPECT_THAT(prog->RefsOf("shop"), testing::ElementsAre(S("web", "http"), P("db"), H("lb")));
  EXPECT_THAT(prog->RefsOf("gone"), testing::IsEmpty());

  const bp::Process* shop = prog->Get("shop");
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(shop->impact, 3);
  EXPECT_EQ(shop->notification, "oncall");
  EXPECT_EQ(prog->Get("gone"), nullptr);

  EXPECT_TRUE(prog->Has(P("db")));
  EXPECT_FALSE(prog->Has(H("db")));  // a host of that name is not the process
  EXPECT_FALSE(prog->Has(P("gone")));
  EXPECT_EQ(prog->Len(), 3);
  EXPECT_EQ(bp::Program().Len(), 0);
}

TEST(Program, Equal) {
  const auto build = [](std::map<std::string, bp::Process> procs) {
    auto prog = bp::NewProgram(std::move(procs));
    EXPECT_TRUE(prog.ok());
    return *prog;
  };
  const bp::Program base = build(Procs({{"a", {"b"}}, {"b", {}}}));
  EXPECT_TRUE(base.Equal(build(Procs({{"b", {}}, {"a", {"b"}}}))));
  EXPECT_FALSE(base.Equal(build(Procs({{"a", {"b"}}, {"b", {}}, {"c", {}}}))));
  EXPECT_FALSE(base.Equal(build(Procs({{"a", {}}, {"b", {}}}))));  // another rule
  // The sizes match and a is equal in both, so it is the lookup of b that fails.
  EXPECT_FALSE(base.Equal(build(Procs({{"a", {"b"}}, {"c", {}}}))));

  auto procs = Procs({{"a", {"b"}}, {"b", {}}});
  procs.at("b").impact = 5;
  EXPECT_FALSE(base.Equal(build(procs)));
  // Built again from the start, so that notification is the only field that differs.
  procs = Procs({{"a", {"b"}}, {"b", {}}});
  procs.at("b").notification = "ops";
  EXPECT_FALSE(base.Equal(build(procs)));
  EXPECT_TRUE(bp::Program().Equal(bp::Program()));
}

TEST(Expand, GivesProcessReferencesTheirTrees) {
  std::map<std::string, bp::Process> procs;
  procs.emplace(
      "shop",
      bp::Process{.name = "shop",
                  .rule = bp::And{{bp::Ref{H("web")}, bp::Ref{P("db")}, bp::Ref{P("gone")}}}});
  procs.emplace(
      "db",
      bp::Process{.name = "db", .rule = bp::Or{{bp::Ref{H("db1")}, bp::Not{bp::Ref{P("disk")}}}}});
  procs.emplace("disk", bp::Process{.name = "disk", .rule = bp::Ref{S("db2", "disk")}});
  auto prog = bp::NewProgram(procs);
  ASSERT_TRUE(prog.ok()) << prog.error().Text();

  // Here db is WARNING although its rule gives CRITICAL, and disk is OK above a CRITICAL service,
  // so the expanded tree shows whether a reference keeps its own status. The process gone has a
  // status but is not configured, so it gets no child.
  FakeSource source;
  // The process's own status as the source has it (its last hard result),
  // which may differ from what its rule gives now.
  source.hard = {
      {H("web"), Status::kOk},  {H("db1"), Status::kCritical},         {P("db"), Status::kWarning},
      {P("disk"), Status::kOk}, {S("db2", "disk"), Status::kCritical}, {P("gone"), Status::kOk}};

  // Evaluation stops at the references: db counts with its WARNING, which makes the "and" WARNING,
  // and nothing below db is looked at.
  const bp::Node evaluated = bp::Evaluate(prog->Get("shop")->rule, source);
  const bp::Node tree = bp::Expand(*prog, source, evaluated);

  using N = bp::Node;
  const N disk_ref{
      .op = bp::Op::kRef,
      .ref = P("disk"),
      .status = Status::kOk,
      .children = {N{.op = bp::Op::kRef, .ref = S("db2", "disk"), .status = Status::kCritical}}};
  // Both arms of the db rule are CRITICAL, db1 by its status and the "not" because disk is OK, so
  // the "or" is CRITICAL under a WARNING reference.
  const N want{
      .op = bp::Op::kAnd,
      .status = Status::kWarning,
      .children = {
          N{.op = bp::Op::kRef, .ref = H("web"), .status = Status::kOk},
          N{.op = bp::Op::kRef,
            .ref = P("db"),
            .status = Status::kWarning,
            .children = {N{
                .op = bp::Op::kOr,
                .status = Status::kCritical,
                .children =
                    {N{.op = bp::Op::kRef, .ref = H("db1"), .status = Status::kCritical},
                     N{.op = bp::Op::kNot, .status = Status::kCritical, .children = {disk_ref}}}}}},
          N{.op = bp::Op::kRef, .ref = P("gone"), .status = Status::kOk},
      }};
  EXPECT_EQ(tree, want);
  EXPECT_EQ(evaluated.children[1].children.size(), 0u);  // the input is left alone
  // Problems below expanded references count too.
  EXPECT_EQ(bp::Summarize(tree), "bp:db WARNING, db1 CRITICAL, db2/disk CRITICAL");
  // The unexpanded tree ends at db, so only db is summarized; the expanded one also yields the
  // CRITICAL service below disk, though disk itself is OK.
  EXPECT_EQ(bp::Summarize(evaluated), "bp:db WARNING");
}

}  // namespace
