/*
 * Runs EvaluateDependency against a fake source and checks both its answer and the questions it
 * puts to that source. Tests describe the objects as a World of plain names, which is turned into
 * a new fake for each evaluation, so no log of questions carries over. Plain yes-or-no tables go
 * through Expect, while the period and order tests also inspect the log. The last test covers
 * NewDependency alone, with its defaults and the order in which options apply.
 */
#include "bp/dependency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "bp/rule.h"
#include "bp/test_util.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "state/enums.h"

namespace {

namespace base = orvel::base;
namespace bp = orvel::bp;
namespace calendar = orvel::calendar;
namespace state = orvel::state;
using bp::testing::FakeSource;
using bp::testing::H;
using state::Status;

constexpr Status kOk = Status::kOk;
constexpr Status kWarn = Status::kWarning;
constexpr Status kCrit = Status::kCritical;
constexpr Status kUnk = Status::kUnknown;
constexpr Status kPend = Status::kPending;

// Wednesday 2024-05-01 in UTC.
base::Time T(int h) {
  return base::Time(absl::FromCivil(absl::CivilSecond(2024, 5, 1, h, 0, 0), absl::UTCTimeZone()));
}

// Covers Wednesday from 09:00 to 17:00 in UTC, the weekday and zone T uses, so the hour alone
// decides whether an instant is inside.
calendar::PeriodPtr WorkHours() {
  auto rule = calendar::ParseRule("wednesday", "09:00-17:00");
  EXPECT_TRUE(rule.ok());
  return calendar::NewPeriod("work", absl::UTCTimeZone(), {*rule});
}

// The bare reference takes the path that reads its object's status directly; the "and" and "or" go
// through Evaluate, where PENDING turns into UNKNOWN.
const bp::Rule kA = bp::Ref{H("a")};
const bp::Rule kAandB = bp::And{{bp::Ref{H("a")}, bp::Ref{H("b")}}};
const bp::Rule kAorB = bp::Or{{bp::Ref{H("a")}, bp::Ref{H("b")}}};

// A name absent from a map has no known status, which is how the tables express a missing object.
// The hard and current maps are filled separately, so the two can disagree.
struct World {
  std::map<std::string, Status> hard;
  std::map<std::string, Status> current;
  std::set<std::string> unreachable;
  std::set<std::string> failing;

  FakeSource Source() const {
    FakeSource s;
    for (const auto& [h, st] : hard) s.hard[H(h)] = st;
    for (const auto& [h, st] : current) s.current[H(h)] = st;
    for (const std::string& h : unreachable) s.unreachable.insert(H(h));
    for (const std::string& h : failing) s.failing.insert(H(h));
    return s;
  }
};

struct Case {
  std::string name;
  bp::Dependency dep;
  World world;
  bool want;
};

void Expect(const std::vector<Case>& cases, const base::Time& at = T(10)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source = c.world.Source();
    EXPECT_EQ(bp::EvaluateDependency(source, at, c.dep), c.want);
  }
}

// With nothing listed, neither the CRITICAL a, the missing b nor the unreachable a counts: an
// empty list also switches off the PENDING check, and reachability needs its own option.
TEST(EvaluateDependency, FailsOn) {
  Expect({
      {"status listed", bp::NewDependency("d", kA, {kCrit}), {.hard = {{"a", kCrit}}}, true},
      {"status not listed", bp::NewDependency("d", kA, {kCrit}), {.hard = {{"a", kWarn}}}, false},
      {"several listed",
       bp::NewDependency("d", kA, {kWarn, kCrit}),
       {.hard = {{"a", kWarn}}},
       true},
      {"nothing listed",
       bp::NewDependency("d", kAandB, {}),
       {.hard = {{"a", kCrit}}, .unreachable = {"a"}},
       false},
      // A single reference sees PENDING as such; a rule over it sees UNKNOWN.
      {"single ref pending", bp::NewDependency("d", kA, {kUnk}), {.hard = {{"a", kPend}}}, false},
      {"single ref missing", bp::NewDependency("d", kA, {kUnk}), {}, false},
      {"and over it pending",
       bp::NewDependency("d", bp::And{{kA}}, {kUnk}),
       {.hard = {{"a", kPend}}},
       true},
      {"single ref missing is pending", bp::NewDependency("d", kA, {kPend}), {}, true},
      // The "or" is OK, but with PENDING listed any missing object fails it.
      {"pending listed, one missing",
       bp::NewDependency("d", kAorB, {kCrit, kPend}),
       {.hard = {{"a", kOk}}},
       true},
      {"pending listed, one pending",
       bp::NewDependency("d", kAorB, {kPend}),
       {.hard = {{"a", kOk}, {"b", kPend}}},
       true},
      {"pending not listed, one missing",
       bp::NewDependency("d", kAorB, {kCrit}),
       {.hard = {{"a", kOk}}},
       false},
      {"rule status listed",
       bp::NewDependency("d", kAandB, {kWarn}),
       {.hard = {{"a", kOk}, {"b", kWarn}}},
       true},
  });
}

TEST(EvaluateDependency, States) {
  // These two worlds give a opposite statuses in the two maps, so reading the wrong one flips the
  // answer. In the last case below, b is OK as a hard status but absent from current, so only a
  // PENDING check that reads current can fail the dependency.
  const World soft_critical{.hard = {{"a", kOk}}, .current = {{"a", kCrit}}};
  const World hard_critical{.hard = {{"a", kCrit}}, .current = {{"a", kOk}}};
  Expect({
      {"hard reads hard", bp::NewDependency("d", kA, {kCrit}), soft_critical, false},
      {"soft counts a soft critical", bp::NewDependency("d", kA, {kCrit}, bp::WithSoftStates()),
       soft_critical, true},
      {"soft ignores the hard status", bp::NewDependency("d", kA, {kCrit}, bp::WithSoftStates()),
       hard_critical, false},
      {"soft rule",
       bp::NewDependency("d", kAandB, {kCrit}, bp::WithSoftStates()),
       {.hard = {{"a", kOk}, {"b", kOk}}, .current = {{"a", kOk}, {"b", kCrit}}},
       true},
      {"soft pending check reads current",
       bp::NewDependency("d", kAorB, {kPend}, bp::WithSoftStates()),
       {.hard = {{"a", kOk}, {"b", kOk}}, .current = {{"a", kOk}}},
       true},
  });
}

TEST(EvaluateDependency, Period) {
  const bp::Dependency dep =
      bp::NewDependency("d", kA, {kCrit}, bp::WithUnreachable(), bp::WithInherits(),
                        bp::WithDependencyPeriod(WorkHours()));
  // Status, reachability and inheritance would each fail the dependency alone, so a false answer
  // can come only from the period.
  const World worst{.hard = {{"a", kCrit}}, .unreachable = {"a"}, .failing = {"a"}};
  Expect({{"inside", dep, worst, true}}, T(10));
  // 8 lies before the opening hour and 23 after the close; 17 shows that the end is exclusive,
  // since 17:00 itself is already outside.
  for (int h : {8, 17, 23}) {
    SCOPED_TRACE(h);
    FakeSource source = worst.Source();
    EXPECT_FALSE(bp::EvaluateDependency(source, T(h), dep));
    // An empty log shows that the period is tested before the source is read at all.
    EXPECT_THAT(source.asked, testing::IsEmpty());
  }
}

TEST(EvaluateDependency, UnreachableAndInherits) {
  // Both hosts are OK, so the rule's status never fails and only the option under test can. The
  // marked host is b, the second reference, so the loops must go on past a.
  const World unreachable_b{.hard = {{"a", kOk}, {"b", kOk}}, .unreachable = {"b"}};
  const World failing_b{.hard = {{"a", kOk}, {"b", kOk}}, .failing = {"b"}};
  Expect({
      {"unreachable", bp::NewDependency("d", kAandB, {kCrit}, bp::WithUnreachable()), unreachable_b,
       true},
      {"unreachable without the option", bp::NewDependency("d", kAandB, {kCrit}), unreachable_b,
       false},
      {"inherits", bp::NewDependency("d", kAandB, {kCrit}, bp::WithInherits()), failing_b, true},
      {"inherits without the option", bp::NewDependency("d", kAandB, {kCrit}), failing_b, false},
      {"unreachable option does not inherit",
       bp::NewDependency("d", kAandB, {kCrit}, bp::WithUnreachable()), failing_b, false},
  });
}

TEST(EvaluateDependency, SuppressPlaysNoPart) {
  // The value 7 has no enumerator but is valid for an enum with a fixed uint8_t base.
  for (bp::Suppress s : {bp::Suppress::kAll, bp::Suppress::kProblems, bp::Suppress{7}}) {
    SCOPED_TRACE(static_cast<int>(s));
    Expect({
        {"fails",
         bp::NewDependency("d", kA, {kCrit}, bp::WithSuppress(s)),
         {.hard = {{"a", kCrit}}},
         true},
        {"holds",
         bp::NewDependency("d", kA, {kCrit}, bp::WithSuppress(s)),
         {.hard = {{"a", kOk}}},
         false},
    });
  }
}

// Inherited failures recurse into the source, so nothing is asked once an
// earlier step has failed.
TEST(EvaluateDependency, AsksInOrderAndStopsAtTheFirstFailure) {
  const bp::Dependency dep =
      bp::NewDependency("d", kAandB, {kCrit, kPend}, bp::WithUnreachable(), bp::WithInherits());
  struct Row {
    std::string name;
    World world;
    bool want;
    std::vector<std::string> asked;
  };
  // A full pass asks eight questions: two hard reads by Evaluate, two by the PENDING check, two on
  // reachability and two on inheritance. In "missing", a has no status, which makes the rule
  // UNKNOWN, not a listed status; the PENDING check then starts again at a and stops there, giving
  // three.
  const std::vector<Row> rows = {
      {"rule status", {.hard = {{"a", kCrit}, {"b", kOk}}}, true, {"hard a", "hard b"}},
      {"missing", {.hard = {{"b", kOk}}}, true, {"hard a", "hard b", "hard a"}},
      {"unreachable",
       {.hard = {{"a", kOk}, {"b", kOk}}, .unreachable = {"a"}},
       true,
       {"hard a", "hard b", "hard a", "hard b", "reachable a"}},
      {"inherited",
       {.hard = {{"a", kOk}, {"b", kOk}}, .failing = {"a"}},
       true,
       {"hard a", "hard b", "hard a", "hard b", "reachable a", "reachable b", "fails a"}},
      {"holds",
       {.hard = {{"a", kOk}, {"b", kOk}}},
       false,
       {"hard a", "hard b", "hard a", "hard b", "reachable a", "reachable b", "fails a",
        "fails b"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeSource source = r.world.Source();
    EXPECT_EQ(bp::EvaluateDependency(source, T(10), dep), r.want);
    EXPECT_EQ(source.asked, r.asked);
  }
}

TEST(NewDependency, DefaultsAndOptionsInOrder) {
  const bp::Dependency plain = bp::NewDependency("d", kA, {kCrit, kUnk});
  EXPECT_EQ(plain.name, "d");
  EXPECT_EQ(plain.rule, kA);
  EXPECT_THAT(plain.fails_on, testing::ElementsAre(kCrit, kUnk));
  EXPECT_FALSE(plain.fails_on_unreachable);
  EXPECT_EQ(plain.suppress, bp::Suppress::kAll);
  EXPECT_FALSE(plain.soft);
  EXPECT_FALSE(plain.inherits);
  EXPECT_EQ(plain.period, nullptr);

  const calendar::PeriodPtr work = WorkHours();
  // The fold in NewDependency applies options from left to right, so kProblems is set first and
  // kAll overwrites it.
  const bp::Dependency all =
      bp::NewDependency("d", kA, {}, bp::WithSuppress(bp::Suppress::kProblems),
                        bp::WithUnreachable(), bp::WithSoftStates(), bp::WithInherits(),
                        bp::WithDependencyPeriod(work), bp::WithSuppress(bp::Suppress::kAll));
  EXPECT_TRUE(all.fails_on_unreachable);
  EXPECT_EQ(all.suppress, bp::Suppress::kAll);  // the later option wins
  EXPECT_TRUE(all.soft);
  EXPECT_TRUE(all.inherits);
  EXPECT_EQ(all.period, work);
}

}  // namespace
