/*
 * Checks Transition and TriggerHandler against tables of cases and against runs of results. The
 * helpers build states, checks and results with fixed times and intervals, so a row names just
 * what matters to it. Describe turns states and effects into text, which lets a row give its
 * expected effects as one ordered string. Single transitions are tested from hand-built previous
 * states, while Sequence feeds each returned state into the next call. Expected flap values are
 * exact doubles, so a change to the order of the arithmetic in Transition can fail these tests.
 */
#include "state/transition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"

namespace {

namespace base = orvel::base;
namespace state = orvel::state;
using state::HandlerTrigger;
using state::State;
using state::StateType;
using state::Status;

constexpr StateType kSoft = StateType::kSoft;
constexpr StateType kHard = StateType::kHard;
constexpr Status kPending = Status::kPending;
constexpr Status kOk = Status::kOk;
constexpr Status kWarning = Status::kWarning;
constexpr Status kCritical = Status::kCritical;
constexpr Status kUnknown = Status::kUnknown;

// The flap values of the default settings: four changes in a row from 0,
// then quiet results from the fourth.
constexpr double kChange1 = 0x1.999999999999ap-4;  // 0.1
// Each step is 0.1 * 1 + 0.9 * previous, so 0.1 + 0.09 = 0.19.
constexpr double kChange2 = 0x1.851eb851eb852p-3;  // 0.19
// 0.1 + 0.9 * 0.19 = 0.271, which must not yet start flapping under the default settings.
constexpr double kChange3 = 0x1.15810624dd2f2p-2;  // 0.271
// 0.1 + 0.9 * 0.271 = 0.3439, the first value of the run expected above the default high
// threshold.
constexpr double kChange4 = 0x1.6027525460aa7p-2;  // 0.3439
// Without a change each value is 0.9 times the one before: 0.3439 gives 0.30951, then 0.278559,
// and so on. The seventh, about 0.1645, must still count as flapping, and the eighth, about 0.148,
// must end it.
constexpr double kQuiet[] = {
    0x1.3cf0307f23ccap-2, 0x1.1d3e920c069e9p-2, 0x1.00b8503e05f52p-2, 0x1.ce18906fa452dp-3,
    0x1.9fe2e8647a4a9p-3, 0x1.764c378da1432p-3, 0x1.50de31ff77894p-3, 0x1.2f2e6032b861fp-3,
};

// One change with alpha 0.1 from 0.5 and from 0.25.
constexpr double kChangeFromHalf = 0x1.199999999999ap-1;     // 0.55
// 0.1 + 0.9 * 0.25 = 0.325. The rows that use it set the low threshold to 0.5, so flapping stops
// even though the status has just changed.
constexpr double kChangeFromQuarter = 0x1.4cccccccccccdp-2;  // 0.325

// Previous states carry kBefore and results carry kNow unless told otherwise. An expected state
// with kNow therefore says that the status changed, and one with kBefore that the old time was
// kept.
const base::Time kBefore = base::Time::FromUnixSeconds(1700000000);
const base::Time kNow = kBefore + absl::Hours(1);

// Builds previous and expected states alike. The defaults suit a previous state; an expected state
// has to name kNow when the status changes and the new flap value when it is not 0.
State S(Status status, StateType type, int attempt, base::Time last_change = kBefore,
        double flap_value = 0, bool flapping = false) {
  return {status, type, attempt, last_change, flap_value, flapping};
}

// The two intervals differ so that the effects show which one was chosen: "schedule 5m" is the
// check interval and "schedule 1m" the retry interval.
state::Check CheckOf(int max_attempts, state::FlapSettings flap = state::NewFlapSettings()) {
  return state::NewCheck(absl::Minutes(5), absl::Minutes(1), absl::Seconds(10), max_attempts,
                         state::WithFlap(flap));
}

// Detection is on in what this returns; rows that need it off use a default FlapSettings instead.
// The values are positional, with high before low, so swapping the two would still compile.
state::FlapSettings Flap(double alpha, double high, double low, bool notify_on_stop = false) {
  return {true, alpha, high, low, notify_on_stop};
}

// Transition reads just the status and the execution time of a result, so the other values here
// have no effect on the outcome.
state::CheckResult ResultOf(Status status, base::Time at = kNow) {
  return state::NewCheckResult(state::NewServiceID("web1", "disk"), status, "output", "", at,
                               absl::Milliseconds(3));
}

// Flap values in hexadecimal, so that a test compares their bits.
std::string Describe(const State& s) {
  // Times other than the two fixed ones, such as the zero time of State{}, are printed as
  // nanoseconds so that they can still be told apart in a failure message.
  return absl::StrFormat("%s %s %d changed=%s flap=%a%s", state::String(s.type),
                         state::String(s.status), s.attempt,
                         s.last_change == kBefore ? "before"
                         : s.last_change == kNow  ? "now"
                                                  : absl::StrCat(s.last_change.UnixNanos()),
                         s.flap_value, s.flapping ? " flapping" : "");
}

// Keeps the order of the effects, so comparing the text also checks that a flap notice comes
// before the transition's own notice and that the schedule comes last.
std::string Describe(const state::Effects& effects) {
  std::vector<std::string> parts;
  for (const state::Effect& e : effects) {
    if (const auto* n = std::get_if<state::NotifyEffect>(&e)) {
      parts.emplace_back(state::String(n->kind));
    } else {
      // Effect has two alternatives, so whatever is not a notice is a schedule. If a third were
      // added, std::get would throw here until this branch handled it.
      parts.push_back("schedule " + absl::FormatDuration(std::get<state::ScheduleEffect>(e).after));
    }
  }
  return absl::StrJoin(parts, ", ");
}

// Each row is one call with the default Attempts::kCount, so soft problems have to use up their
// attempts. Rows are independent: the previous state is written out by hand, which allows starting
// points such as attempt 4 with a maximum of 2.
TEST(Transition, Table) {
  struct Case {
    std::string name;
    State prev;
    state::Check check;
    // The status as the check reports it. It may be kPending, in which case the expected state
    // holds kUnknown.
    Status result;
    State want;
    std::string effects;
  };
  // A default FlapSettings has detection off, so the expected flap value is 0 whatever the
  // previous state held.
  const state::FlapSettings off{};
  // The threshold rows use alpha 0.5 and values that doubles hold exactly, so that they land right
  // on the limit. From 0 a change gives 0.5 * 1 + 0.5 * 0 = 0.5, equal to the high threshold, and
  // flapping does not start. From 0.5 a quiet result gives 0.5 * 0 + 0.5 * 0.5 = 0.25, equal to
  // the low threshold, and flapping does not stop.
  const Case cases[] = {
      // Ordinary results.
      {"first result OK", State{}, CheckOf(3), kOk, S(kOk, kHard, 0, kNow), "schedule 5m"},
      {"OK stays OK", S(kOk, kHard, 0), CheckOf(3), kOk, S(kOk, kHard, 0), "schedule 5m"},
      {"first CRITICAL, one attempt", State{}, CheckOf(1), kCritical, S(kCritical, kHard, 1, kNow),
       "PROBLEM, schedule 5m"},
      {"first CRITICAL, zero attempts count as one", State{}, CheckOf(0), kCritical,
       S(kCritical, kHard, 1, kNow), "PROBLEM, schedule 5m"},
      {"first CRITICAL, negative attempts count as one", State{}, CheckOf(-4), kCritical,
       S(kCritical, kHard, 1, kNow), "PROBLEM, schedule 5m"},
      {"first WARNING starts soft", State{}, CheckOf(3), kWarning, S(kWarning, kSoft, 1, kNow),
       "schedule 1m"},
      {"PENDING result after OK reads as UNKNOWN and counts as a change", S(kOk, kHard, 0),
       CheckOf(3), kPending, S(kUnknown, kSoft, 1, kNow, kChange1), "schedule 1m"},
      {"PENDING result on a new object", State{}, CheckOf(3), kPending, S(kUnknown, kSoft, 1, kNow),
       "schedule 1m"},
      {"soft status change keeps counting", S(kWarning, kSoft, 1), CheckOf(3), kCritical,
       S(kCritical, kSoft, 2, kNow, kChange1), "schedule 1m"},
      {"same soft status keeps its last change", S(kCritical, kSoft, 1), CheckOf(3), kCritical,
       S(kCritical, kSoft, 2), "schedule 1m"},
      {"attempts used up", S(kCritical, kSoft, 2), CheckOf(3), kCritical, S(kCritical, kHard, 3),
       "PROBLEM, schedule 5m"},
      {"attempts used up after a status change", S(kWarning, kSoft, 2), CheckOf(3), kCritical,
       S(kCritical, kHard, 3, kNow, kChange1), "PROBLEM, schedule 5m"},
      {"lowered attempts make the next problem hard", S(kCritical, kSoft, 4), CheckOf(2), kCritical,
       S(kCritical, kHard, 2), "PROBLEM, schedule 5m"},
      {"hard problem goes on", S(kCritical, kHard, 3), CheckOf(3), kCritical,
       S(kCritical, kHard, 3), "PROBLEM, schedule 5m"},
      {"hard problem takes the new maximum", S(kCritical, kHard, 3), CheckOf(5), kCritical,
       S(kCritical, kHard, 5), "PROBLEM, schedule 5m"},
      {"hard WARNING to CRITICAL", S(kWarning, kHard, 3), CheckOf(3), kCritical,
       S(kCritical, kHard, 3, kNow, kChange1), "STATUS_CHANGE, schedule 5m"},
      {"hard CRITICAL to WARNING", S(kCritical, kHard, 3), CheckOf(3), kWarning,
       S(kWarning, kHard, 3, kNow, kChange1), "STATUS_CHANGE, schedule 5m"},
      {"hard CRITICAL to PENDING result", S(kCritical, kHard, 3), CheckOf(3), kPending,
       S(kUnknown, kHard, 3, kNow, kChange1), "STATUS_CHANGE, schedule 5m"},
      {"soft problem recovers without a notice", S(kCritical, kSoft, 2), CheckOf(3), kOk,
       S(kOk, kHard, 0, kNow, kChange1), "schedule 5m"},
      {"hard problem recovers", S(kCritical, kHard, 3), CheckOf(3), kOk,
       S(kOk, kHard, 0, kNow, kChange1), "RECOVERY, schedule 5m"},
      {"hard UNKNOWN recovers", S(kUnknown, kHard, 1), CheckOf(1), kOk,
       S(kOk, kHard, 0, kNow, kChange1), "RECOVERY, schedule 5m"},

      // Flapping.
      {"fourth change starts flapping and drops the RECOVERY",
       S(kCritical, kHard, 3, kBefore, kChange3), CheckOf(3), kOk,
       S(kOk, kHard, 0, kNow, kChange4, true), "FLAPPING_START, schedule 5m"},
      {"fourth change starts flapping and drops the PROBLEM", S(kOk, kHard, 0, kBefore, kChange3),
       CheckOf(1), kCritical, S(kCritical, kHard, 1, kNow, kChange4, true),
       "FLAPPING_START, schedule 5m"},
      {"start needs strictly more than the high threshold", S(kOk, kHard, 0),
       CheckOf(1, Flap(0.5, 0.5, 0.25)), kCritical, S(kCritical, kHard, 1, kNow, 0.5),
       "PROBLEM, schedule 5m"},
      {"while flapping a hard problem only schedules",
       S(kCritical, kHard, 3, kBefore, kChange4, true), CheckOf(3), kCritical,
       S(kCritical, kHard, 3, kBefore, kQuiet[0], true), "schedule 5m"},
      {"while flapping a status change only schedules", S(kWarning, kHard, 3, kBefore, 0.5, true),
       CheckOf(3), kCritical, S(kCritical, kHard, 3, kNow, kChangeFromHalf, true), "schedule 5m"},
      {"while flapping a soft problem retries", S(kOk, kHard, 0, kBefore, 0.5, true), CheckOf(3),
       kCritical, S(kCritical, kSoft, 1, kNow, kChangeFromHalf, true), "schedule 1m"},
      {"eighth quiet result stops flapping, PROBLEM dropped",
       S(kCritical, kHard, 3, kBefore, kQuiet[6], true), CheckOf(3), kCritical,
       S(kCritical, kHard, 3, kBefore, kQuiet[7]), "FLAPPING_STOP, schedule 5m"},
      {"stop passes the PROBLEM when asked to", S(kCritical, kHard, 3, kBefore, kQuiet[6], true),
       CheckOf(3, Flap(0.1, 0.3, 0.15, true)), kCritical,
       S(kCritical, kHard, 3, kBefore, kQuiet[7]), "FLAPPING_STOP, PROBLEM, schedule 5m"},
      {"stop passes a RECOVERY", S(kCritical, kHard, 3, kBefore, 0.25, true),
       CheckOf(3, Flap(0.1, 0.9, 0.5)), kOk, S(kOk, kHard, 0, kNow, kChangeFromQuarter),
       "FLAPPING_STOP, RECOVERY, schedule 5m"},
      {"stop drops a STATUS_CHANGE", S(kWarning, kHard, 3, kBefore, 0.25, true),
       CheckOf(3, Flap(0.1, 0.9, 0.5)), kCritical, S(kCritical, kHard, 3, kNow, kChangeFromQuarter),
       "FLAPPING_STOP, schedule 5m"},
      {"stop passes a STATUS_CHANGE when asked to", S(kWarning, kHard, 3, kBefore, 0.25, true),
       CheckOf(3, Flap(0.1, 0.9, 0.5, true)), kCritical,
       S(kCritical, kHard, 3, kNow, kChangeFromQuarter),
       "FLAPPING_STOP, STATUS_CHANGE, schedule 5m"},
      {"stop needs strictly less than the low threshold",
       S(kCritical, kHard, 3, kBefore, 0.5, true), CheckOf(3, Flap(0.5, 0.5, 0.25)), kCritical,
       S(kCritical, kHard, 3, kBefore, 0.25, true), "schedule 5m"},
      {"detection off while flapping ends it without a notice",
       S(kCritical, kHard, 3, kBefore, 0.5, true), CheckOf(3, off), kCritical,
       S(kCritical, kHard, 3), "PROBLEM, schedule 5m"},
      {"detection off never starts flapping", S(kCritical, kHard, 3, kBefore, kChange3),
       CheckOf(3, off), kOk, S(kOk, kHard, 0, kNow), "RECOVERY, schedule 5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const state::TransitionOutcome out = state::Transition(c.prev, c.check, ResultOf(c.result));
    // The text comparison gives a readable difference when a row fails; the comparison of the
    // states themselves then covers the fields through operator==, without going through the
    // formatting.
    EXPECT_EQ(Describe(out.state), Describe(c.want));
    EXPECT_EQ(out.state, c.want);
    EXPECT_EQ(Describe(out.effects), c.effects);
  }
}

// A service whose host is not UP: the first problem result is hard at
// attempt 1, a soft problem is hard at the maximum, and OK and hard states
// go on as ever.
TEST(Transition, HardAtOnce) {
  struct Case {
    std::string name;
    State prev;
    Status result;
    State want;
    std::string effects;
  };
  // With detection off the flap value stays 0 and no notice is held back, so these rows show the
  // attempt rules alone.
  const state::FlapSettings off{};
  // All rows run with a maximum of 3. That is why a soft problem at attempt 1 jumps to 3, while a
  // problem after OK or PENDING gets attempt 1.
  const Case cases[] = {
      {"first problem", S(kOk, kHard, 0), kCritical, S(kCritical, kHard, 1, kNow),
       "PROBLEM, schedule 5m"},
      {"first result of a new object", State{}, kWarning, S(kWarning, kHard, 1, kNow),
       "PROBLEM, schedule 5m"},
      {"soft problem", S(kCritical, kSoft, 1), kCritical, S(kCritical, kHard, 3),
       "PROBLEM, schedule 5m"},
      {"soft problem changing status", S(kWarning, kSoft, 1), kCritical,
       S(kCritical, kHard, 3, kNow), "PROBLEM, schedule 5m"},
      {"hard problem goes on", S(kCritical, kHard, 3), kCritical, S(kCritical, kHard, 3),
       "PROBLEM, schedule 5m"},
      {"hard status change", S(kWarning, kHard, 3), kCritical, S(kCritical, kHard, 3, kNow),
       "STATUS_CHANGE, schedule 5m"},
      {"OK is OK", S(kCritical, kSoft, 2), kOk, S(kOk, kHard, 0, kNow), "schedule 5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is passed explicitly because the last parameter defaults to kCount, under which the
    // first row would be soft and retry after 1m.
    const state::TransitionOutcome out = state::Transition(
        c.prev, CheckOf(3, off), ResultOf(c.result), state::Attempts::kHardAtOnce);
    EXPECT_EQ(Describe(out.state), Describe(c.want));
    EXPECT_EQ(Describe(out.effects), c.effects);
  }
}

TEST(Transition, LastChangeTakesTheResultsTime) {
  // This is the same instant as kNow, 1700000000 + 3600 seconds, but in a zone two hours ahead of
  // UTC.
  const base::Time at(absl::FromUnixSeconds(1700003600), absl::FixedTimeZone(2 * 3600));
  const state::TransitionOutcome out =
      state::Transition(S(kOk, kHard, 0), CheckOf(3), ResultOf(kCritical, at));
  EXPECT_EQ(out.state.last_change, at);
  // The offset is checked on its own, so that a last_change rebuilt from the bare instant would be
  // noticed.
  EXPECT_EQ(out.state.last_change.OffsetSeconds(), 2 * 3600);
}

// Folds results one by one, as the engine does.
class Sequence {
 public:
  Sequence(State start, state::Check check) : state_(start), check_(std::move(check)) {}

  // Stores the new state before returning, so state() afterwards shows the outcome of this result.
  // All results carry kNow, which makes last_change of no use for telling steps apart.
  std::string Next(Status result) {
    state::TransitionOutcome out = state::Transition(state_, check_, ResultOf(result));
    state_ = out.state;
    return Describe(out.effects);
  }
  const State& state() const { return state_; }

 private:
  State state_;
  state::Check check_;
};

// Starts from a new object, so the first CRITICAL is no change for flap detection. With a maximum
// of 3 the attempts go 1, 2 and then hard at 3, because 2 < 3 - 1 is false. The recovery is the
// one change in the run and lifts the flap value to just 0.1.
TEST(Transition, AttemptsThenHardThenRecovery) {
  Sequence seq(State{}, CheckOf(3));
  struct Step {
    Status result;
    StateType type;
    int attempt;
    std::string effects;
  };
  const Step steps[] = {
      {kCritical, kSoft, 1, "schedule 1m"},          {kCritical, kSoft, 2, "schedule 1m"},
      {kCritical, kHard, 3, "PROBLEM, schedule 5m"}, {kCritical, kHard, 3, "PROBLEM, schedule 5m"},
      {kOk, kHard, 0, "RECOVERY, schedule 5m"},      {kOk, kHard, 0, "schedule 5m"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(absl::StrCat("step ", ++i));
    EXPECT_EQ(seq.Next(s.result), s.effects);
    // Comparing with the raw result works because no step uses kPending, which would be stored as
    // kUnknown.
    EXPECT_EQ(seq.state().status, s.result);
    EXPECT_EQ(seq.state().type, s.type);
    EXPECT_EQ(seq.state().attempt, s.attempt);
    EXPECT_FALSE(seq.state().flapping);
  }
}

TEST(Transition, FourChangesStartFlappingEightQuietResultsStopIt) {
  // Starting from OK and not from State{} makes the first CRITICAL count as a change. A maximum of
  // 1 makes each problem hard at once, so every change has a notice of its own that flapping could
  // hold back.
  Sequence seq(S(kOk, kHard, 0), CheckOf(1));
  struct Step {
    Status result;
    double flap_value;
    bool flapping;
    std::string effects;
  };
  // The quiet results are all OK after OK and have no notice of their own, so the stop sends
  // FLAPPING_STOP alone. The last row goes on to about 0.133, still below the low threshold, and
  // must not send a second stop.
  const Step steps[] = {
      {kCritical, kChange1, false, "PROBLEM, schedule 5m"},
      {kOk, kChange2, false, "RECOVERY, schedule 5m"},
      {kCritical, kChange3, false, "PROBLEM, schedule 5m"},
      {kOk, kChange4, true, "FLAPPING_START, schedule 5m"},
      {kOk, kQuiet[0], true, "schedule 5m"},
      {kOk, kQuiet[1], true, "schedule 5m"},
      {kOk, kQuiet[2], true, "schedule 5m"},
      {kOk, kQuiet[3], true, "schedule 5m"},
      {kOk, kQuiet[4], true, "schedule 5m"},
      {kOk, kQuiet[5], true, "schedule 5m"},
      {kOk, kQuiet[6], true, "schedule 5m"},
      {kOk, kQuiet[7], false, "FLAPPING_STOP, schedule 5m"},
      {kOk, 0x1.10dcf02da5f1cp-3, false, "schedule 5m"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(absl::StrCat("result ", ++i));
    EXPECT_EQ(seq.Next(s.result), s.effects);
    // Compared as hexadecimal text, so a mismatch in the last bit is visible in the failure
    // message.
    EXPECT_EQ(absl::StrFormat("%a", seq.state().flap_value), absl::StrFormat("%a", s.flap_value));
    EXPECT_EQ(seq.state().flapping, s.flapping);
  }
  // The decimal values the sequence is known by.
  EXPECT_EQ(kChange1, 0.1);
  EXPECT_EQ(kChange2, 0.19);
  EXPECT_EQ(kChange3, 0.271);
  // Near and not equal, since the rounding of four steps may leave the result a last bit or so
  // away from the double nearest 0.3439.
  EXPECT_NEAR(kChange4, 0.3439, 1e-15);
  // 0.3439 * 0.9^8 is about 0.14804, which the tolerance of 1e-4 lets pass as 0.148.
  EXPECT_NEAR(kQuiet[7], 0.148, 1e-4);
}

TEST(TriggerHandler, Table) {
  struct Case {
    std::string name;
    // Written by hand and not taken from Transition, which never returns a PENDING state; the last
    // two rows need one as the target.
    State from, to;
    std::optional<HandlerTrigger> want;
  };
  // The two rows that end in PENDING expect nothing, even after a hard problem, because a recovery
  // requires the new status to be OK.
  const Case cases[] = {
      {"hard problem keeps its status", S(kCritical, kHard, 3), S(kCritical, kHard, 3),
       std::nullopt},
      {"soft problem", S(kOk, kHard, 0), S(kWarning, kSoft, 1), HandlerTrigger::kSoft},
      {"soft problem goes on", S(kWarning, kSoft, 1), S(kWarning, kSoft, 2), HandlerTrigger::kSoft},
      {"soft turns hard", S(kCritical, kSoft, 2), S(kCritical, kHard, 3), HandlerTrigger::kHard},
      {"hard status change", S(kWarning, kHard, 3), S(kCritical, kHard, 3), HandlerTrigger::kHard},
      {"new object goes hard at once", State{}, S(kCritical, kHard, 1), HandlerTrigger::kHard},
      {"hard problem recovers", S(kCritical, kHard, 3), S(kOk, kHard, 0),
       HandlerTrigger::kRecovery},
      {"soft problem recovers", S(kCritical, kSoft, 2), S(kOk, kHard, 0),
       HandlerTrigger::kRecovery},
      {"new object is OK", State{}, S(kOk, kHard, 0), std::nullopt},
      {"OK stays OK", S(kOk, kHard, 0), S(kOk, kHard, 0), std::nullopt},
      {"OK to PENDING", S(kOk, kHard, 0), State{}, std::nullopt},
      {"problem to PENDING", S(kCritical, kHard, 3), State{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state::TriggerHandler(c.from, c.to), c.want);
  }
}

}  // namespace
