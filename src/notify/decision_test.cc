/*
 * Tests the notification decision by running Evaluate and Fold on hand-built states, conditions
 * and policies and comparing the results with written-out text. The helpers at the top build times
 * on one fixed day, periods, levels and conditions, and the Show overloads turn decisions and
 * states into short strings, so that a row of a table reads as an expected outcome. Tests of a
 * course of events feed the state returned by one Evaluate call into the next, as a caller has to;
 * the tables of single cases start every row from a state of its own or a shared constant. Show
 * leaves out the notice number and the contacts told, so tests that depend on those compare the
 * fields or whole states directly.
 */
#include "notify/decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "bp/dependency.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "notify/downtime.h"
#include "notify/policy.h"
#include "notify/suppression.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace {

namespace base = orvel::base;
namespace bp = orvel::bp;
namespace calendar = orvel::calendar;
namespace notify = orvel::notify;
namespace state = orvel::state;
using state::NotifyKind;
using testing::ElementsAre;
using testing::IsEmpty;

// 2024-05-01 is a Wednesday.
base::Time T(int h, int mi = 0) {
  // Built in UTC so that the expected strings end in "Z" and do not depend on the zone of the
  // machine running the tests.
  return base::Time(absl::FromCivil(absl::CivilSecond(2024, 5, 1, h, mi, 0), absl::UTCTimeZone()));
}
// Noon is the fixed "now" for nearly all single-step tests. Windows are chosen around it:
// 11:00-13:00 contains it, 08:00-09:00 is over for the day, and 18:00-19:00 is still to come.
const base::Time kNow = T(12);

// Open on Wednesdays for `ranges` ("18:00-19:00"); "" never opens.
calendar::PeriodPtr Wednesday(const std::string& ranges) {
  // Stays empty for "", which gives a period with no rule to open it; that is how the tests get a
  // period without a next opening.
  std::vector<calendar::Rule> rules;
  if (!ranges.empty()) {
    auto r = calendar::ParseRule("wednesday", ranges);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    rules.push_back(*r);
  }
  return calendar::NewPeriod("p", absl::UTCTimeZone(), std::move(rules));
}

// Leaves the level's period and disabled kinds at their defaults, which hold nothing back; a test
// that needs either sets it on the finished policy. A threshold of 0 means the level never
// escalates.
notify::EscalationLevel Level(std::vector<notify::ContactID> contacts, int threshold,
                              absl::Duration interval) {
  return {.contacts = std::move(contacts), .threshold = threshold, .renotify_interval = interval};
}

// A condition in which no gate holds: no downtime or acknowledgement, reachable, no program
// switch, no recurring downtime and no failed dependency. Object kind and status keep their
// defaults, a pending service, so tests about filters or hosts have to set them. Each call returns
// a fresh value that the caller may change.
notify::Condition Clear() { return notify::NewCondition({}, true, {}, {}, {}); }

// Evaluate takes the listed dependencies as already failing, so the host and status given here
// only fill the fields. What the tests vary is the suppress value, which decides the kinds of
// notice that are held back.
bp::Dependency Failed(bp::Suppress s) {
  return bp::NewDependency("dep", bp::Ref{state::NewHostID("core")}, {state::Status::kCritical},
                           bp::WithSuppress(s));
}

// A zero time means "none" for a due time and "never sent" for last_sent. Spelling it "zero" keeps
// the expected strings from showing a formatted placeholder date.
std::string Show(const base::Time& t) { return t.IsZero() ? "zero" : base::FormatRFC3339Nano(t); }

// "sent [ann bob] level 1 count 2 next ..." or "DOWNTIME next zero".
std::string Show(const notify::Decision& d) {
  // get_if gives null when the variant holds the other alternative, so the code after this block
  // can take the SuppressDecision without a further check.
  if (const auto* n = std::get_if<notify::NotifyDecision>(&d)) {
    std::string out = "sent [";
    // The separator is empty for the first contact only, so two contacts give "[ann bob]" and none
    // gives "[]". The order is kept as decided, which makes the strings check recipient order too.
    for (size_t i = 0; i < n->contacts.size(); ++i) out += (i ? " " : "") + n->contacts[i];
    // The notice number is not part of the text; a test that cares about it has to read the field.
    return out + "] level " + std::to_string(n->level) + " count " + std::to_string(n->count) +
           " next " + Show(n->next_due);
  }
  const auto& s = std::get<notify::SuppressDecision>(d);
  return std::string(notify::String(s.reason)) + " next " + Show(s.next_due);
}

// Shows level, count and last_sent only. Two states that differ in number or in the contacts told
// look the same here, so use operator== where those matter.
std::string Show(const notify::State& s) {
  return "level " + std::to_string(s.level) + " count " + std::to_string(s.count) + " last " +
         Show(s.last_sent);
}

// Follows one problem from its first notice through escalation to recovery and on to the next
// problem, with each step starting from the state the previous one left.
TEST(Evaluate, WorkedEscalationExample) {
  // Level 0 sends to ann every 30 minutes and hands over after 2 notices. Level 1 sends to bob and
  // cy every 60 minutes and has nowhere further to go.
  const notify::Policy policy{
      .levels = {Level({"ann"}, 2, absl::Minutes(30)), Level({"bob", "cy"}, 0, absl::Minutes(60))}};
  const notify::Condition open = Clear();
  const base::Time t = T(10);
  // Step times are minutes after 10:00, so minute 60 is 11:00 and minute 201 is 13:21.
  const auto at = [&](int minutes) { return t + absl::Minutes(minutes); };

  struct Step {
    int minute;
    NotifyKind kind;
    std::string decision;
    std::string state;  // after the step
  };
  // The row order matters, since each row relies on the state from the one before. At minute 60
  // the state holds count 2, equal to level 0's threshold, so the notice goes out on level 1 with
  // count 1 and falls due again at 11:00 + 60 min = 12:00. At minute 90 the 30-minute interval of
  // level 0 would have let the notice through; TOO_SOON shows that the interval belongs to the
  // level now reached. The recovery still reports level 1, though the state returned with it is
  // already back at zero.
  const std::vector<Step> steps = {
      {0, NotifyKind::kProblem, "sent [ann] level 0 count 1 next 2024-05-01T10:30:00Z",
       "level 0 count 1 last 2024-05-01T10:00:00Z"},
      {5, NotifyKind::kProblem, "TOO_SOON next 2024-05-01T10:30:00Z",
       "level 0 count 1 last 2024-05-01T10:00:00Z"},
      {30, NotifyKind::kProblem, "sent [ann] level 0 count 2 next 2024-05-01T11:00:00Z",
       "level 0 count 2 last 2024-05-01T10:30:00Z"},
      // The count has reached level 0's threshold: level 1 takes over.
      {60, NotifyKind::kProblem, "sent [bob cy] level 1 count 1 next 2024-05-01T12:00:00Z",
       "level 1 count 1 last 2024-05-01T11:00:00Z"},
      // From here level 1's interval applies.
      {90, NotifyKind::kProblem, "TOO_SOON next 2024-05-01T12:00:00Z",
       "level 1 count 1 last 2024-05-01T11:00:00Z"},
      {120, NotifyKind::kProblem, "sent [bob cy] level 1 count 2 next 2024-05-01T13:00:00Z",
       "level 1 count 2 last 2024-05-01T12:00:00Z"},
      // Level 1 never escalates (threshold 0, and it is the last level).
      {180, NotifyKind::kProblem, "sent [bob cy] level 1 count 3 next 2024-05-01T14:00:00Z",
       "level 1 count 3 last 2024-05-01T13:00:00Z"},
      {200, NotifyKind::kRecovery, "sent [bob cy] level 1 count 0 next zero",
       "level 0 count 0 last zero"},
      // After the reset the next problem starts over at level 0 at once.
      {201, NotifyKind::kProblem, "sent [ann] level 0 count 1 next 2024-05-01T13:51:00Z",
       "level 0 count 1 last 2024-05-01T13:21:00Z"},
  };
  // The zero state: level 0, nothing sent, so the first problem has no interval to wait for.
  notify::State s;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.minute);
    const notify::Evaluation e = notify::Evaluate(s, step.kind, at(step.minute), open, policy);
    EXPECT_EQ(Show(e.decision), step.decision);
    EXPECT_EQ(Show(e.state), step.state);
    // Without carrying the state forward each step would look like a first notice. After a
    // suppressed step this assigns the same state again.
    s = e.state;
  }
}

// Each row sets up its own step and every later one; the first gives the
// reason. Every suppression returns the state unchanged.
TEST(Evaluate, GateOrder) {
  // A complete set of Evaluate arguments for which a PROBLEM at kNow is sent. Steps then break it
  // one gate at a time, and since each row builds a new Setup, changes do not leak between rows.
  struct Setup {
    // last_sent stays zero although count is 1, so the re-notification interval cannot hold
    // anything back until the last step sets it.
    notify::State state{.level = 0, .count = 1};
    notify::Condition condition = Clear();
    notify::Policy policy{.levels = {Level({"ann"}, 0, absl::Minutes(30))}};
  };
  // apply switches on the one cause that leads to the reason in want and leaves the other causes
  // as they are.
  struct Step {
    std::string want;
    std::function<void(Setup&)> apply;
  };
  // The order of this table is the order of the gates, so a gate added to Evaluate needs its row
  // at the matching place. NO_LEVEL points the state at level 3 of a one-level policy; the rows
  // after it do not apply that step, so they see level 0 and can reach the level's own gates. In
  // the last row the previous notice went out at 11:59, and 11:59 + 30 min gives the due time
  // 12:29.
  const std::vector<Step> steps = {
      {"PROGRAM_DISABLED next zero",
       [](Setup& s) { s.condition.program.notifications_disabled = true; }},
      {"OBJECT_DISABLED next zero",
       [](Setup& s) { s.condition.suppression = s.condition.suppression.SetNotifications(false); }},
      {"DOWNTIME next zero",
       [](Setup& s) {
         // The window 11:00-13:00 contains kNow, so the downtime is in effect at once. The new
         // suppression is the return value, which is why it is assigned back.
         s.condition.suppression = s.condition.suppression.ScheduleDowntime(
             notify::NewFixedDowntime(notify::NewDowntimeMeta("dt", "ann", ""), T(11), T(13)),
             kNow);
       }},
      {"ACKED next zero",
       [](Setup& s) { s.condition.suppression = s.condition.suppression.SetAck(false); }},
      {"UNREACHABLE next zero", [](Setup& s) { s.condition.reachable = false; }},
      {"DEPENDENCY next zero",
       [](Setup& s) { s.condition.failed_dependencies = {Failed(bp::Suppress::kAll)}; }},
      {"OUTSIDE_PERIOD next 2024-05-01T18:00:00Z",
       [](Setup& s) { s.policy.period = Wednesday("18:00-19:00"); }},
      {"NO_LEVEL next zero", [](Setup& s) { s.state.level = 3; }},
      {"OUTSIDE_PERIOD next 2024-05-01T20:00:00Z",
       [](Setup& s) { s.policy.levels[0].period = Wednesday("20:00-21:00"); }},
      {"KIND_DISABLED next zero",
       [](Setup& s) { s.policy.levels[0].disabled_kinds = {NotifyKind::kProblem}; }},
      {"NO_CONTACTS next zero", [](Setup& s) { s.condition.program.disabled_contacts = {"ann"}; }},
      {"TOO_SOON next 2024-05-01T12:29:00Z",
       [](Setup& s) { s.state.last_sent = kNow - absl::Minutes(1); }},
  };
  // Row i applies steps i to the end, so all later causes are present as well and only the order
  // of the gates can make the i-th reason win. For the ACKED row the object is also unreachable,
  // has a failed dependency and so on, but is not in downtime. The bound is <= on purpose: the
  // extra row applies no step and proves that the bare Setup is sent.
  for (size_t row = 0; row <= steps.size(); ++row) {
    Setup s;
    for (size_t i = row; i < steps.size(); ++i) steps[i].apply(s);
    // With nothing applied, count goes from 1 to 2 and the next notice is due at 12:00 + 30 min.
    const std::string want = row < steps.size()
                                 ? steps[row].want
                                 : "sent [ann] level 0 count 2 next 2024-05-01T12:30:00Z";
    SCOPED_TRACE(want);
    const notify::Evaluation e =
        notify::Evaluate(s.state, NotifyKind::kProblem, kNow, s.condition, s.policy);
    EXPECT_EQ(Show(e.decision), want);
    // Only the suppressed rows keep the state; the extra row sends its notice and therefore counts
    // it.
    if (row < steps.size()) {
      EXPECT_EQ(e.state, s.state);
    }
  }
}

// Checks which kinds of notice each silencing gate lets through. The object is a service by
// default, so being unreachable is decided by the gate itself and not by the contacts' filters for
// unreachable hosts.
TEST(Evaluate, GatesByKind) {
  // In effect at kNow. Problems, recoveries, custom and flapping notices are held, while
  // acknowledgements and notices about the downtime itself still go out.
  const auto in_downtime = [] {
    notify::Condition c = Clear();
    c.suppression = c.suppression.ScheduleDowntime(
        notify::NewFixedDowntime(notify::NewDowntimeMeta("dt", "ann", ""), T(11), T(13)), kNow);
    return c;
  };
  // Already scheduled at kNow but starting at 13:00, to show that a downtime silences only once it
  // has begun.
  const auto later_downtime = [] {
    notify::Condition c = Clear();
    c.suppression = c.suppression.ScheduleDowntime(
        notify::NewFixedDowntime(notify::NewDowntimeMeta("dt", "ann", ""), T(13), T(14)), kNow);
    return c;
  };
  // Takes the period as a parameter because an open, a closed and a null one behave differently: a
  // recurring downtime without a period counts as being in effect all the time.
  const auto recurring = [](calendar::PeriodPtr p) {
    notify::Condition c = Clear();
    c.recurring = {state::NewRecurringDowntime("nightly", "", std::move(p))};
    return c;
  };
  const auto acked = [] {
    notify::Condition c = Clear();
    // The argument does not switch the acknowledgement on or off: the gate-order test passes false
    // and expects ACKED all the same.
    c.suppression = c.suppression.SetAck(true);
    return c;
  };
  const auto unreachable = [] {
    notify::Condition c = Clear();
    c.reachable = false;
    return c;
  };
  // Keeps the order of the list, since some cases depend on which dependency comes first.
  const auto deps = [](std::vector<bp::Suppress> list) {
    notify::Condition c = Clear();
    for (bp::Suppress s : list) c.failed_dependencies.push_back(Failed(s));
    return c;
  };
  // A value that is neither kProblems nor kAll. It must hold nothing back by itself, and must not
  // stop the dependencies after it from being looked at.
  const bp::Suppress kOther{7};

  struct Case {
    std::string name;
    notify::Condition condition;
    NotifyKind kind;
    std::string want;  // a reason, or "sent"
  };
  // The pairs of dependencies show that the whole list counts. With {kProblems, kAll} a recovery
  // passes the first and is held by the second; with {kOther, kProblems} a problem is held by the
  // second, while a recovery passes both.
  const std::vector<Case> cases = {
      {"downtime problem", in_downtime(), NotifyKind::kProblem, "DOWNTIME"},
      {"downtime recovery", in_downtime(), NotifyKind::kRecovery, "DOWNTIME"},
      {"downtime custom", in_downtime(), NotifyKind::kCustom, "DOWNTIME"},
      {"downtime flapping start", in_downtime(), NotifyKind::kFlappingStart, "DOWNTIME"},
      {"downtime acknowledgement", in_downtime(), NotifyKind::kAcknowledgement, "sent"},
      {"downtime start", in_downtime(), NotifyKind::kDowntimeStart, "sent"},
      {"downtime end", in_downtime(), NotifyKind::kDowntimeEnd, "sent"},
      {"downtime cancelled", in_downtime(), NotifyKind::kDowntimeCancelled, "sent"},
      {"downtime not begun", later_downtime(), NotifyKind::kProblem, "sent"},
      {"recurring open", recurring(Wednesday("11:00-13:00")), NotifyKind::kProblem, "DOWNTIME"},
      {"recurring closed", recurring(Wednesday("13:00-14:00")), NotifyKind::kProblem, "sent"},
      {"recurring without period", recurring(nullptr), NotifyKind::kCustom, "DOWNTIME"},
      {"recurring open, acknowledgement", recurring(Wednesday("11:00-13:00")),
       NotifyKind::kAcknowledgement, "sent"},

      {"acked problem", acked(), NotifyKind::kProblem, "ACKED"},
      {"acked status change", acked(), NotifyKind::kStatusChange, "ACKED"},
      {"acked recovery", acked(), NotifyKind::kRecovery, "sent"},
      {"acked acknowledgement", acked(), NotifyKind::kAcknowledgement, "sent"},
      {"acked flapping", acked(), NotifyKind::kFlappingStart, "sent"},
      {"acked downtime start", acked(), NotifyKind::kDowntimeStart, "sent"},
      {"acked custom", acked(), NotifyKind::kCustom, "sent"},

      {"unreachable problem", unreachable(), NotifyKind::kProblem, "UNREACHABLE"},
      {"unreachable status change", unreachable(), NotifyKind::kStatusChange, "UNREACHABLE"},
      {"unreachable recovery", unreachable(), NotifyKind::kRecovery, "sent"},
      {"unreachable flapping stop", unreachable(), NotifyKind::kFlappingStop, "sent"},
      {"unreachable custom", unreachable(), NotifyKind::kCustom, "sent"},

      {"dependency problems: problem", deps({bp::Suppress::kProblems}), NotifyKind::kProblem,
       "DEPENDENCY"},
      {"dependency problems: status change", deps({bp::Suppress::kProblems}),
       NotifyKind::kStatusChange, "DEPENDENCY"},
      {"dependency problems: recovery", deps({bp::Suppress::kProblems}), NotifyKind::kRecovery,
       "sent"},
      {"dependency all: problem", deps({bp::Suppress::kAll}), NotifyKind::kProblem, "DEPENDENCY"},
      {"dependency all: recovery", deps({bp::Suppress::kAll}), NotifyKind::kRecovery, "DEPENDENCY"},
      {"dependency all: acknowledgement", deps({bp::Suppress::kAll}), NotifyKind::kAcknowledgement,
       "DEPENDENCY"},
      {"dependency other value", deps({kOther}), NotifyKind::kProblem, "sent"},
      {"dependency other value, then problems", deps({kOther, bp::Suppress::kProblems}),
       NotifyKind::kProblem, "DEPENDENCY"},
      {"dependency problems, then all: recovery",
       deps({bp::Suppress::kProblems, bp::Suppress::kAll}), NotifyKind::kRecovery, "DEPENDENCY"},
      {"dependency other, then problems: recovery", deps({kOther, bp::Suppress::kProblems}),
       NotifyKind::kRecovery, "sent"},
  };
  // The interval is kept at 30 minutes so that it plays no part: the previous notice went out at
  // 11:00, so it ended at 11:30 and no row can turn into TOO_SOON at noon.
  const notify::Policy policy{.levels = {Level({"ann"}, 0, absl::Minutes(30))}};
  // Told of the problem an hour ago, so that a recovery has something to end.
  const notify::State told{.level = 0, .count = 1, .last_sent = T(11), .number = 1};
  // Every case starts from the same state, and only the decision is kept, so the order of the
  // cases does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const notify::Decision d = notify::Evaluate(told, c.kind, kNow, c.condition, policy).decision;
    // Only the reason is compared here; the due times that go with the reasons are covered by the
    // gate-order test.
    if (const auto* s = std::get_if<notify::SuppressDecision>(&d)) {
      EXPECT_EQ(notify::String(s->reason), c.want);
    } else {
      // Reached when the notice is sent. If a case expected a reason, the failure message prints
      // that reason next to "sent".
      EXPECT_EQ("sent", c.want);
    }
  }
}

// Covers how the level's contact list is narrowed by disabled contacts and contact periods, and
// the difference between a list narrowed to nothing and one configured empty.
TEST(Evaluate, Recipients) {
  // At noon ann has no period and passes, cy's period is over, dee's null period sets no limit,
  // and eve's is open. zed has a period but is not on the level, so the entry must neither add a
  // recipient nor disturb the others.
  notify::Policy policy{.levels = {Level({"ann", "bob", "cy", "dee", "eve"}, 0, absl::Hours(1))},
                        .contact_periods = {{"cy", Wednesday("08:00-09:00")},
                                            {"dee", nullptr},
                                            {"eve", Wednesday("11:00-13:00")},
                                            {"zed", Wednesday("08:00-09:00")}}};
  notify::Condition c = Clear();
  // Only "bob" takes effect: "Ann" differs from ann in case, and "nobody" is not on the level.
  c.program.disabled_contacts = {"bob", "Ann", "nobody"};  // exact text only
  const notify::State told{.level = 0, .count = 1, .last_sent = T(10), .number = 1};

  // The narrowing is the same for a problem, a recovery and a custom notice, and what remains
  // keeps the level's order. The state was last notified at 10:00, so the one-hour interval is
  // over and the problem is not too soon.
  for (NotifyKind kind : {NotifyKind::kProblem, NotifyKind::kRecovery, NotifyKind::kCustom}) {
    SCOPED_TRACE(state::String(kind));
    const notify::Decision d = notify::Evaluate(told, kind, kNow, c, policy).decision;
    // Must be an ASSERT: std::get on the next line throws when the variant holds a
    // SuppressDecision.
    ASSERT_TRUE(std::holds_alternative<notify::NotifyDecision>(d)) << Show(d);
    EXPECT_THAT(std::get<notify::NotifyDecision>(d).contacts, ElementsAre("ann", "dee", "eve"));
  }

  // Nobody left: held back, recoveries too.
  c.program.disabled_contacts = {"ann", "bob", "dee", "eve"};
  // cy is not among the disabled contacts but is outside its period, so the two rules together
  // leave nobody. The recovery gives NO_CONTACTS and not NOT_NOTIFIED, since the state has a
  // last_sent and no record of who was told.
  for (NotifyKind kind : {NotifyKind::kProblem, NotifyKind::kRecovery}) {
    SCOPED_TRACE(state::String(kind));
    EXPECT_EQ(Show(notify::Evaluate(told, kind, kNow, c, policy).decision),
              "NO_CONTACTS next zero");
  }

  // A level without contacts sends to nobody rather than being held back.
  policy.levels[0].contacts.clear();
  // The notice counts as sent although it has no recipients: count becomes 1 and the next is due
  // at 12:00 + 1 h. NO_CONTACTS is kept for levels that list contacts and lose them all.
  const notify::Evaluation e = notify::Evaluate({}, NotifyKind::kProblem, kNow, c, policy);
  EXPECT_EQ(Show(e.decision), "sent [] level 0 count 1 next 2024-05-01T13:00:00Z");
}

// A notice that escalates is checked against the gates of the level it leaves, not those of the
// level it enters. The next level's own rules start to count with the notice after it.
TEST(Evaluate, EscalationReachesTheNextLevelAsConfigured) {
  notify::Policy policy{
      .levels = {Level({"ann"}, 1, absl::Minutes(30)), Level({"bob", "cy"}, 1, absl::Minutes(90))},
      .contact_periods = {{"cy", Wednesday("08:00-09:00")}}};
  // Level 1 is out of its period and disables problems; its contacts are
  // switched off. None of it matters to an escalation.
  policy.levels[1].period = Wednesday("08:00-09:00");
  policy.levels[1].disabled_kinds = {NotifyKind::kProblem, NotifyKind::kStatusChange};
  notify::Condition c = Clear();
  c.program.disabled_contacts = {"bob"};

  // Count 1 equals level 0's threshold of 1, and the 30-minute interval ended at 10:30, so the
  // next problem has to escalate.
  const notify::State at_threshold{.level = 0, .count = 1, .last_sent = T(10)};
  // At noon bob is switched off and cy is outside its period, yet both are reached. The due time
  // uses the interval of the level entered: 12:00 + 90 min = 13:30.
  for (NotifyKind kind : {NotifyKind::kProblem, NotifyKind::kStatusChange}) {
    SCOPED_TRACE(state::String(kind));
    const notify::Evaluation e = notify::Evaluate(at_threshold, kind, kNow, c, policy);
    EXPECT_EQ(Show(e.decision), "sent [bob cy] level 1 count 1 next 2024-05-01T13:30:00Z");
    EXPECT_EQ(Show(e.state), "level 1 count 1 last 2024-05-01T12:00:00Z");
  }

  // Once there, level 1's own period and kinds apply again.
  const notify::State at_one{.level = 1, .count = 1, .last_sent = T(10)};
  // Asked at 08:30, while the level's period is open, so that the disabled kind becomes the
  // reason. At noon the period is closed and is checked first, which hides the disabled kind. That
  // day's opening has passed, so the due time is the following Wednesday, 8 May at 08:00.
  EXPECT_EQ(Show(notify::Evaluate(at_one, NotifyKind::kProblem, T(8, 30), c, policy).decision),
            "KIND_DISABLED next zero");
  EXPECT_EQ(Show(notify::Evaluate(at_one, NotifyKind::kProblem, kNow, c, policy).decision),
            "OUTSIDE_PERIOD next 2024-05-08T08:00:00Z");
}

// Boundary values of interval, threshold and level, each as a single evaluation at kNow.
TEST(Evaluate, EscalationEdges) {
  const notify::Condition c = Clear();
  struct Case {
    std::string name;
    std::vector<notify::EscalationLevel> levels;
    // Written in the rows as {level, count, last_sent}. Number and told stay empty, so a recovery
    // goes to every recipient of the level.
    notify::State state;
    NotifyKind kind;
    std::string want;
  };
  // The interval is over once now reaches last_sent + interval: 11:00 + 1 h passes at 12:00 sharp,
  // and one nanosecond later than 11:00 is too soon. A STATUS_CHANGE does not wait for the
  // interval but counts and escalates like a problem. 1000 hours are 41 days and 16 hours, which
  // leads from 1 May 12:00 to 12 June 04:00. Recovery and flapping notices carry count 0 and no
  // due time, even though the state holds count 3.
  const std::vector<Case> cases = {
      {"first problem is never too soon",
       {Level({"ann"}, 0, absl::Hours(1000))},
       {},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 1 next 2024-06-12T04:00:00Z"},
      {"interval 0 lets every problem through",
       {Level({"ann"}, 0, absl::ZeroDuration())},
       {0, 4, kNow},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 5 next 2024-05-01T12:00:00Z"},
      {"interval ends exactly now",
       {Level({"ann"}, 0, absl::Hours(1))},
       {0, 1, T(11)},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 2 next 2024-05-01T13:00:00Z"},
      {"one nanosecond early",
       {Level({"ann"}, 0, absl::Hours(1))},
       {0, 1, T(11) + absl::Nanoseconds(1)},
       NotifyKind::kProblem,
       "TOO_SOON next 2024-05-01T12:00:00.000000001Z"},
      {"status change inside the interval counts",
       {Level({"ann"}, 3, absl::Hours(1))},
       {0, 1, T(11, 59)},
       NotifyKind::kStatusChange,
       "sent [ann] level 0 count 2 next 2024-05-01T13:00:00Z"},
      {"status change escalates",
       {Level({"ann"}, 1, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(2))},
       {0, 1, T(11, 59)},
       NotifyKind::kStatusChange,
       "sent [bob] level 1 count 1 next 2024-05-01T14:00:00Z"},
      {"threshold 0 never escalates",
       {Level({"ann"}, 0, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(1))},
       {0, 50, T(10)},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 51 next 2024-05-01T13:00:00Z"},
      {"negative threshold never escalates",
       {Level({"ann"}, -1, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(1))},
       {0, 5, T(10)},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 6 next 2024-05-01T13:00:00Z"},
      {"below the threshold",
       {Level({"ann"}, 3, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(1))},
       {0, 2, T(10)},
       NotifyKind::kProblem,
       "sent [ann] level 0 count 3 next 2024-05-01T13:00:00Z"},
      {"last level stays",
       {Level({"ann"}, 1, absl::Hours(1)), Level({"bob"}, 1, absl::Hours(2))},
       {1, 4, T(9)},
       NotifyKind::kProblem,
       "sent [bob] level 1 count 5 next 2024-05-01T14:00:00Z"},
      {"recovery goes to the level reached",
       {Level({"ann"}, 1, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(1))},
       {1, 3, T(11, 59)},
       NotifyKind::kRecovery,
       "sent [bob] level 1 count 0 next zero"},
      {"meta kinds leave the count",
       {Level({"ann"}, 1, absl::Hours(1)), Level({"bob"}, 0, absl::Hours(1))},
       {1, 3, T(11, 59)},
       NotifyKind::kFlappingStart,
       "sent [bob] level 1 count 0 next zero"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const notify::Policy policy{.levels = k.levels};
    const notify::Evaluation e = notify::Evaluate(k.state, k.kind, kNow, c, policy);
    EXPECT_EQ(Show(e.decision), k.want);
    // Compares the whole state, so number and the contacts told, which Show leaves out, must be
    // reset as well.
    if (k.kind == NotifyKind::kRecovery) {
      EXPECT_EQ(e.state, notify::State{});
    }
    // The 0 in the decision belongs to the notice only; the state has to keep its count of 3, or a
    // flapping notice would restart the escalation.
    if (k.kind == NotifyKind::kFlappingStart) {
      EXPECT_EQ(e.state, k.state);
    }
  }
}

// A state can hold a level its policy does not have, for instance after levels were removed. The
// notice is then held and the state kept, rather than the level being moved to a valid one.
TEST(Evaluate, LevelOutsideThePolicy) {
  const notify::Policy policy{.levels = {Level({"ann"}, 1, absl::Hours(1))}};
  // One past the last level, far past it, and negative: both ends of the range need a check before
  // the level is used as an index.
  for (int level : {1, 7, -1}) {
    // Goes through the kinds by number, because the outcome must not depend on the kind.
    for (int k = 0; k <= 9; ++k) {
      const auto kind = static_cast<NotifyKind>(k);
      SCOPED_TRACE(std::to_string(level) + " " + std::string(state::String(kind)));
      // last_sent has to be set: a recovery of a problem without any notice is held as
      // NOT_NOTIFIED, a gate that comes before the level is looked up.
      const notify::State s{.level = level, .count = 2, .last_sent = T(9)};
      const notify::Evaluation e = notify::Evaluate(s, kind, kNow, Clear(), policy);
      EXPECT_EQ(Show(e.decision), "NO_LEVEL next zero");
      EXPECT_EQ(e.state, s);
    }
  }
  // A policy without levels does not even have level 0, so the zero state is out of range too.
  EXPECT_EQ(Show(notify::Evaluate({}, NotifyKind::kProblem, kNow, Clear(), {}).decision),
            "NO_LEVEL next zero");
}

// An infinite interval is shown as a zero due time, meaning none, and not as a time infinitely far
// ahead.
TEST(Evaluate, ALevelThatNeverRenotifiesHasNoDueTime) {
  const notify::Policy policy{.levels = {Level({"ann"}, 0, absl::InfiniteDuration())}};
  const notify::Evaluation first =
      notify::Evaluate({}, NotifyKind::kProblem, kNow, Clear(), policy);
  EXPECT_EQ(Show(first.decision), "sent [ann] level 0 count 1 next zero");
  // Uses the state after the first notice, whose last_sent starts the interval. Even 1000 hours
  // later the problem is too soon, and there is still no time to look again.
  const notify::Evaluation again = notify::Evaluate(first.state, NotifyKind::kProblem,
                                                    kNow + absl::Hours(1000), Clear(), policy);
  EXPECT_EQ(Show(again.decision), "TOO_SOON next zero");
}

// The policy's period has no next opening to report, so the due time is zero and the caller gets
// no time for another look.
TEST(Evaluate, PolicyPeriodThatNeverOpens) {
  const notify::Policy policy{.levels = {Level({"ann"}, 0, absl::Hours(1))},
                              .period = Wednesday("")};
  EXPECT_EQ(Show(notify::Evaluate({}, NotifyKind::kProblem, kNow, Clear(), policy).decision),
            "OUTSIDE_PERIOD next zero");
}

// What each contact takes: a host's problem while it is reachable (d) or
// unreachable (u), a service's by status (w, u, c), recoveries (r),
// flapping (f) and downtime (s); acknowledgements and custom notices
// always pass.
TEST(ContactFilter, PassesByObjectKindAndStatus) {
  using F = notify::ContactFilter;
  // The filter of a contact without an entry of its own. The cases expect it to take everything
  // tried here except the problem of an unreachable host.
  const F dflt;
  // Has no recovery, flapping or downtime flag for either kind of object, so those notices are
  // refused along with warnings and unknowns.
  const F critical_only{.host = F::kDown, .service = F::kCritical};
  // Takes unreachable hosts but not hosts that are down, the reverse of the usual choice, which
  // shows that the two flags are independent. A mask of 0 refuses every service problem.
  const F unreachable{.host = F::kUnreachable | F::kRecovery, .service = 0};
  struct Case {
    std::string name;
    // A reference, so the filters above have to outlive the table; they are locals declared before
    // it.
    const F& filter;
    state::Kind object;
    NotifyKind kind;
    state::Status status;
    bool reachable;
    bool want;
  };
  const state::Kind H = state::Kind::kHost, S = state::Kind::kService;
  const auto kCrit = state::Status::kCritical, kWarn = state::Status::kWarning,
             kUnk = state::Status::kUnknown, kOk = state::Status::kOk;
  // For a host problem reachability picks the flag, not the status: with the same kCritical, the
  // third filter passes the unreachable host and refuses the reachable one. For a service the
  // status picks it. Acknowledgements and custom notices pass even the critical-only filter, which
  // has no flag for them.
  const std::vector<Case> cases = {
      {"default: host down", dflt, H, NotifyKind::kProblem, kCrit, true, true},
      {"default: host unreachable", dflt, H, NotifyKind::kProblem, kCrit, false, false},
      {"default: service warning", dflt, S, NotifyKind::kProblem, kWarn, true, true},
      {"default: service status change", dflt, S, NotifyKind::kStatusChange, kCrit, true, true},
      {"default: recovery", dflt, S, NotifyKind::kRecovery, kOk, true, true},
      {"default: flapping", dflt, H, NotifyKind::kFlappingStart, kOk, true, true},
      {"critical only: warning", critical_only, S, NotifyKind::kProblem, kWarn, true, false},
      {"critical only: unknown", critical_only, S, NotifyKind::kProblem, kUnk, true, false},
      {"critical only: critical", critical_only, S, NotifyKind::kProblem, kCrit, true, true},
      {"critical only: recovery", critical_only, S, NotifyKind::kRecovery, kOk, true, false},
      {"critical only: downtime", critical_only, S, NotifyKind::kDowntimeStart, kOk, true, false},
      {"critical only: flapping", critical_only, S, NotifyKind::kFlappingStop, kOk, true, false},
      {"critical only: acknowledgement", critical_only, S, NotifyKind::kAcknowledgement, kCrit,
       true, true},
      {"critical only: custom", critical_only, H, NotifyKind::kCustom, kOk, true, true},
      {"unreachable: host unreachable", unreachable, H, NotifyKind::kProblem, kCrit, false, true},
      {"unreachable: host down", unreachable, H, NotifyKind::kProblem, kCrit, true, false},
      {"unreachable: host recovery", unreachable, H, NotifyKind::kRecovery, kOk, true, true},
      {"unreachable: any service", unreachable, S, NotifyKind::kProblem, kCrit, true, false},
      {"business process counts as service", critical_only, state::Kind::kProcess,
       NotifyKind::kProblem, kCrit, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.Passes(c.object, c.kind, c.status, c.reachable), c.want);
  }
}

// The filters, the configured switch and reachability as a Nagios operator
// knows them: an unreachable host pages only who takes unreachable hosts,
// a service of a host that is not UP waits, and a recovery of a problem
// nobody heard of is not sent.
TEST(Evaluate, ContactFiltersAndReachability) {
  using F = notify::ContactFilter;
  // ann has no entry and gets the default filter. bob takes hosts that are down or unreachable and
  // critical services, but no recoveries, so the two receive different notices from the same
  // level.
  const notify::Policy policy{
      .levels = {Level({"ann", "bob"}, 0, absl::Minutes(30))},
      .contact_filters = {{"bob", F{.host = F::kDown | F::kUnreachable, .service = F::kCritical}}}};
  // A copy that differs only in the switch, so an OBJECT_DISABLED result can have no other cause.
  notify::Policy off = policy;
  off.disabled = true;
  const notify::State told{.level = 0, .count = 1, .last_sent = T(11), .number = 1};
  // Sets the three facts that a filter looks at besides the kind of notice, and leaves everything
  // else clear.
  const auto cond = [](state::Kind kind, state::Status status, bool reachable) {
    notify::Condition c = Clear();
    c.object_kind = kind;
    c.status = status;
    c.reachable = reachable;
    return c;
  };
  const state::Kind H = state::Kind::kHost, S = state::Kind::kService;
  struct Case {
    std::string name;
    // Refers to one of the two policies above, which have to outlive the table.
    const notify::Policy& policy;
    notify::State state;
    NotifyKind kind;
    notify::Condition condition;
    std::string want;
  };
  // An unreachable host gets past the gate and is decided by the filters: ann's default refuses
  // it, bob's takes it, so only bob is told. A service with the same condition is held before any
  // filter is asked. The recovery after a notice goes to ann alone, because bob's filter has no
  // recovery flag.
  const std::vector<Case> cases = {
      {"host down",
       policy,
       {},
       NotifyKind::kProblem,
       cond(H, state::Status::kCritical, true),
       "sent [ann bob] level 0 count 1 next 2024-05-01T12:30:00Z"},
      {"host unreachable",
       policy,
       {},
       NotifyKind::kProblem,
       cond(H, state::Status::kCritical, false),
       "sent [bob] level 0 count 1 next 2024-05-01T12:30:00Z"},
      {"service warning",
       policy,
       {},
       NotifyKind::kProblem,
       cond(S, state::Status::kWarning, true),
       "sent [ann] level 0 count 1 next 2024-05-01T12:30:00Z"},
      {"service of a host that is not UP",
       policy,
       {},
       NotifyKind::kProblem,
       cond(S, state::Status::kCritical, false),
       "UNREACHABLE next zero"},
      {"recovery nobody was told of",
       policy,
       {},
       NotifyKind::kRecovery,
       cond(S, state::Status::kOk, true),
       "NOT_NOTIFIED next zero"},
      {"recovery after a notice", policy, told, NotifyKind::kRecovery,
       cond(S, state::Status::kOk, true), "sent [ann] level 0 count 0 next zero"},
      {"notifications off in the configuration",
       off,
       {},
       NotifyKind::kProblem,
       cond(S, state::Status::kCritical, true),
       "OBJECT_DISABLED next zero"},
      {"off: recoveries too", off, told, NotifyKind::kRecovery, cond(S, state::Status::kOk, true),
       "OBJECT_DISABLED next zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(notify::Evaluate(c.state, c.kind, kNow, c.condition, c.policy).decision),
              c.want);
  }

  // Nobody takes an unreachable host: held back as UNREACHABLE, not as a
  // lack of contacts.
  const notify::Policy ann_only{.levels = {Level({"ann"}, 0, absl::Minutes(30))}};
  // ann's default filter takes a host that is down but not one that is unreachable, so
  // reachability is what empties the list, and the reason says so.
  EXPECT_EQ(Show(notify::Evaluate({}, NotifyKind::kProblem, kNow,
                                  cond(H, state::Status::kCritical, false), ann_only)
                     .decision),
            "UNREACHABLE next zero");
}

// A recovery reaches only the contacts told of the problem, as in Nagios:
// one whose filter kept a WARNING from it hears nothing of its end, and an
// escalated problem recovers to the level it reached.
TEST(Evaluate, RecoveryGoesToWhoWasToldOfTheProblem) {
  using F = notify::ContactFilter;
  // No re-notification on the flat policy, at once on the escalating one.
  const absl::Duration never = absl::InfiniteDuration();
  // Takes critical problems and recoveries but not warnings, so being left out of the recovery of
  // a warning cannot be put down to the recovery flag.
  const F critical_and_recovery{.service = F::kCritical | F::kRecovery};
  const notify::Policy flat{.levels = {Level({"ann", "bob"}, 0, never)},
                            .contact_filters = {{"bob", critical_and_recovery}}};
  // With a zero interval, repeated problems at the same kNow are never too soon, and threshold 1
  // moves the second one to level 1.
  const notify::Policy escalating{.levels = {Level({"ann", "bob"}, 1, absl::ZeroDuration()),
                                             Level({"bob", "cy"}, 0, absl::ZeroDuration())}};
  const auto with = [](state::Status status) {
    notify::Condition c = Clear();
    c.status = status;
    return c;
  };
  const notify::Condition warning = with(state::Status::kWarning);
  const notify::Condition critical = with(state::Status::kCritical);
  const notify::Condition ok = with(state::Status::kOk);
  struct Step {
    NotifyKind kind;
    notify::Condition condition;
    std::string want;
  };
  // One course of events: its steps run in order from the zero state.
  struct Case {
    std::string name;
    const notify::Policy& policy;
    std::vector<Step> steps;
  };
  // The second case uses a STATUS_CHANGE because another PROBLEM would be TOO_SOON under the
  // infinite interval. It brings bob in, so those told grow from ann to ann and bob, and both hear
  // the recovery. In the escalated case ann, bob and cy were all told, but the recovery goes out
  // on level 1, whose contacts are bob and cy, so ann is not among its recipients.
  const std::vector<Case> cases = {
      {"warning kept from bob",
       flat,
       {{NotifyKind::kProblem, warning, "sent [ann] level 0 count 1 next zero"},
        {NotifyKind::kRecovery, ok, "sent [ann] level 0 count 0 next zero"}}},
      {"warning, then critical for both",
       flat,
       {{NotifyKind::kProblem, warning, "sent [ann] level 0 count 1 next zero"},
        {NotifyKind::kStatusChange, critical, "sent [ann bob] level 0 count 2 next zero"},
        {NotifyKind::kRecovery, ok, "sent [ann bob] level 0 count 0 next zero"}}},
      {"the next problem starts with nobody told",
       flat,
       {{NotifyKind::kProblem, critical, "sent [ann bob] level 0 count 1 next zero"},
        {NotifyKind::kRecovery, ok, "sent [ann bob] level 0 count 0 next zero"},
        {NotifyKind::kProblem, warning, "sent [ann] level 0 count 1 next zero"},
        {NotifyKind::kRecovery, ok, "sent [ann] level 0 count 0 next zero"}}},
      {"escalated: the last level, who heard",
       escalating,
       {{NotifyKind::kProblem, critical,
         "sent [ann bob] level 0 count 1 next 2024-05-01T12:00:00Z"},
        {NotifyKind::kProblem, critical, "sent [bob cy] level 1 count 1 next 2024-05-01T12:00:00Z"},
        {NotifyKind::kRecovery, ok, "sent [bob cy] level 1 count 0 next zero"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so nobody counts as told at the start.
    notify::State s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const notify::Evaluation e =
          notify::Evaluate(s, c.steps[i].kind, kNow, c.steps[i].condition, c.policy);
      EXPECT_EQ(Show(e.decision), c.steps[i].want);
      // Carries the contacts told to the next step; without it the recovery would be held as
      // NOT_NOTIFIED.
      s = e.state;
    }
  }

  // Nobody the level reaches now was told: NOT_NOTIFIED, the state kept.
  const notify::State cy_told{
      .level = 0, .count = 1, .last_sent = T(11), .number = 1, .told = {"cy"}};
  // Level 0 lists ann and bob while only cy was told, so the two have nobody in common. The whole
  // state is compared because the suppressed recovery must not reset it: cy has to remain
  // recorded.
  const notify::Evaluation e = notify::Evaluate(cy_told, NotifyKind::kRecovery, kNow, ok, flat);
  EXPECT_EQ(Show(e.decision), "NOT_NOTIFIED next zero");
  EXPECT_EQ(e.state, cy_told);
}

// $NOTIFICATIONNUMBER$ is the number of the notice within the problem: 1,
// 2, 3 ... over escalation levels, the recovery one past the last, and
// the next problem starts at 1 again.
TEST(Evaluate, NumberCountsEveryNoticeOfTheProblem) {
  // Zero intervals let all steps run at the same kNow, and a threshold of 2 makes the third notice
  // change level.
  const notify::Policy policy{
      .levels = {Level({"ann"}, 2, absl::ZeroDuration()), Level({"bob"}, 0, absl::ZeroDuration())}};
  struct Step {
    NotifyKind kind;
    int level;
    int number;
  };
  // The third notice is number 3 although the count starts again on level 1. The acknowledgement
  // repeats 3 without using a number up, so the status change is 4 and the recovery 4 + 1 = 5. The
  // problem after that starts again at level 0 with number 1.
  const std::vector<Step> steps = {
      {NotifyKind::kProblem, 0, 1},      {NotifyKind::kProblem, 0, 2},
      {NotifyKind::kProblem, 1, 3},      {NotifyKind::kAcknowledgement, 1, 3},
      {NotifyKind::kStatusChange, 1, 4}, {NotifyKind::kRecovery, 1, 5},
      {NotifyKind::kProblem, 0, 1},
  };
  notify::State s;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const notify::Evaluation e = notify::Evaluate(s, steps[i].kind, kNow, Clear(), policy);
    const auto* d = std::get_if<notify::NotifyDecision>(&e.decision);
    // Stops the test here, as the following lines read through the pointer.
    ASSERT_NE(d, nullptr) << Show(e.decision);
    EXPECT_EQ(d->level, steps[i].level);
    EXPECT_EQ(d->number, steps[i].number);
    s = e.state;
  }
}

TEST(Fold, ByKind) {
  // Five notices so far, three of them on level 1: the number goes on over
  // levels, the count starts again on each.
  const notify::State s{.level = 1, .count = 3, .last_sent = T(9), .number = 5};
  struct Case {
    NotifyKind kind;
    int level;
    notify::State want;
  };
  // Starting from level 1, count 3, number 5: the same level gives count 4, while a higher or a
  // lower one gives count 1, and the number becomes 6 either way. Kinds that do not count return
  // the state untouched even when called with another level, and so does the unknown value 42.
  const std::vector<Case> cases = {
      {NotifyKind::kProblem, 1, {1, 4, kNow, 6}},
      {NotifyKind::kStatusChange, 1, {1, 4, kNow, 6}},
      {NotifyKind::kProblem, 2, {2, 1, kNow, 6}},
      {NotifyKind::kProblem, 0, {0, 1, kNow, 6}},
      {NotifyKind::kRecovery, 1, {}},
      {NotifyKind::kAcknowledgement, 2, s},
      {NotifyKind::kCustom, 2, s},
      {NotifyKind::kDowntimeEnd, 0, s},
      {static_cast<NotifyKind>(42), 0, s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(state::String(c.kind)) + " " + std::to_string(c.level));
    // Called without contacts, so told stays empty in each result and the expected states can
    // leave it out.
    EXPECT_EQ(notify::Fold(s, c.kind, c.level, kNow), c.want);
  }
}

// The contacts of each problem notice join those told, sorted and once;
// a recovery forgets them, other kinds keep them.
TEST(Fold, Told) {
  const std::vector<notify::ContactID> cy_ann = {"cy", "ann"};
  const std::vector<notify::ContactID> bob_ann = {"bob", "ann"};
  // The contacts come in as "cy", "ann" and must be stored in sorted order, whatever order the
  // level lists them in.
  notify::State s = notify::Fold({}, NotifyKind::kProblem, 0, kNow, cy_ann);
  EXPECT_THAT(s.told, ::testing::ElementsAre("ann", "cy"));
  // Moves to another level on purpose: those told are kept for the whole problem and not per
  // level. ann is in both lists and must appear only once.
  s = notify::Fold(s, NotifyKind::kStatusChange, 1, kNow, bob_ann);
  EXPECT_THAT(s.told, ::testing::ElementsAre("ann", "bob", "cy"));
  // The result is not assigned, so s still holds three contacts for the recovery check that
  // follows.
  EXPECT_THAT(notify::Fold(s, NotifyKind::kAcknowledgement, 1, kNow, {}).told,
              ::testing::ElementsAre("ann", "bob", "cy"));
  // The contacts passed along with a recovery must not be added; the result is the zero state
  // whoever receives the notice.
  EXPECT_THAT(notify::Fold(s, NotifyKind::kRecovery, 1, kNow, bob_ann).told, ::testing::IsEmpty());
}

TEST(Reason, Texts) {
  // The position in this list is the numeric value of the Reason, so a new reason goes at the end
  // with the next number, and the first out-of-range value below moves up with it.
  const std::vector<std::string> want = {
      "DOWNTIME",        "ACKED",       "OUTSIDE_PERIOD", "KIND_DISABLED",
      "TOO_SOON",        "NO_LEVEL",    "UNREACHABLE",    "PROGRAM_DISABLED",
      "OBJECT_DISABLED", "NO_CONTACTS", "DEPENDENCY",     "NOT_NOTIFIED"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(notify::String(static_cast<notify::Reason>(i)), want[i]);
  }
  // 12 is the first value past the last reason and 255 the largest a uint8_t can hold; both have
  // to give a text instead of reading past the known ones.
  EXPECT_EQ(notify::String(static_cast<notify::Reason>(12)), "UNKNOWN");
  EXPECT_EQ(notify::String(static_cast<notify::Reason>(255)), "UNKNOWN");
}

// The text serves as a name, so any change to its format gives existing notifications new names;
// the cases pin it down exactly.
TEST(NewNotificationID, Texts) {
  const absl::TimeZone plus2 = absl::FixedTimeZone(2 * 3600);
  struct Case {
    state::ObjectID object;
    NotifyKind kind;
    int level;
    int count;
    base::Time anchor;
    std::string want;
  };
  // The parts are written as they are, including the space and slash in a service name, a negative
  // level and an unknown kind. Fractions of a second appear only as far as needed, as in ".5". The
  // anchor keeps its own zone: 10:00 UTC taken in +02:00 is written as 12:00:00+02:00, so the same
  // instant in two zones gives two different names.
  const std::vector<Case> cases = {
      {state::NewHostID("db1"), NotifyKind::kProblem, 0, 1, T(10),
       "db1|PROBLEM|0|1|2024-05-01T10:00:00Z"},
      {state::NewServiceID("db1", "disk /"), NotifyKind::kRecovery, 2, 0,
       T(10) + absl::Milliseconds(500), "db1/disk /|RECOVERY|2|0|2024-05-01T10:00:00.5Z"},
      {state::NewProcessID("shop"), NotifyKind::kStatusChange, 1, 12, T(10).In(plus2),
       "bp:shop|STATUS_CHANGE|1|12|2024-05-01T12:00:00+02:00"},
      {state::NewHostID("h"), static_cast<NotifyKind>(77), -1, 3, T(10),
       "h|UNKNOWN|-1|3|2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(notify::NewNotificationID(c.object, c.kind, c.level, c.count, c.anchor), c.want);
  }
}

}  // namespace
