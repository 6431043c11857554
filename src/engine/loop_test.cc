/*
 * Drives the engine loop through a harness that runs scripted checks on a controlled clock, then
 * judges it by the events and notification requests it leaves behind. A scenario starts the loop,
 * moves time with RunUntil or Advance, stops it and only then reads the log through Story,
 * ChangeTimes and Outputs. Events from other writers are injected through a tail, which the loop
 * folds, skips or counts as stale. The LoopScenario tests run under several log and committer
 * pairs, so their expectations must not depend on how commits are grouped.
 */
#include "engine/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "engine/loop_testing.h"
#include "engine/replay.h"
#include "engine/replay_seed.h"
#include "engine/snapshotter.h"
#include "eventlog/follower.h"
#include "notify/policy.h"
#include "sched/sched.h"

namespace orvel::engine {
namespace {

using state::Status;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LoopHarness;
using testing::LoopParams;
using testing::LoopT0;

// With attempts at 3, repeated CRITICAL results go SOFT 1, SOFT 2, HARD 3; with 1 the first
// CRITICAL is HARD at once. Several tests use 1 so that a single result shows its full effect.
state::Check Check(int attempts, absl::Duration interval = absl::Seconds(60),
                   absl::Duration retry = absl::Seconds(10)) {
  return state::NewCheck(interval, retry, absl::Seconds(5), attempts);
}

// Only id gets a policy. Other objects that go hard in the same test, such as gw in the first
// scenario, therefore add no requests to the ones being counted.
PolicyMap PolicyFor(const state::ObjectID& id) {
  PolicyMap p;
  // No re-notification, as the configuration stores a missing interval.
  p[id] = notify::Policy{.levels = {notify::EscalationLevel{
                             .contacts = {"ops"}, .renotify_interval = absl::InfiniteDuration()}}};
  return p;
}

// "check_executed" or "state_changed SOFT 2 CRITICAL" or
// "reachability_changed web/http false" for every event of object id.
std::vector<std::string> Story(const std::vector<eventlog::Event>& events,
                               const state::ObjectID& id) {
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    // The log is shared by all the objects of a harness, so events of the others are dropped here
    // and the log order of the rest is kept.
    if (eventlog::ObjectID(*e.payload) != id) continue;
    if (const auto* c = std::get_if<eventlog::StateChanged>(e.payload.get())) {
      out.push_back("state_changed " + std::string(state::String(c->to.type)) + " " +
                    std::to_string(c->to.attempt) + " " + std::string(state::String(c->to.status)));
    } else {
      // A payload other than a state change adds its type name alone, without the object or any
      // value.
      out.push_back(std::string(eventlog::TypeOf(*e.payload)));
    }
  }
  return out;
}

// Times are in log order, so the difference of two neighbours is the wait between two attempts.
std::vector<base::Time> ChangeTimes(const std::vector<eventlog::Event>& events,
                                    const state::ObjectID& id) {
  std::vector<base::Time> out;
  for (const eventlog::Event& e : events) {
    const auto* c = std::get_if<eventlog::StateChanged>(e.payload.get());
    if (c != nullptr && c->id == id) out.push_back(c->at);
  }
  return out;
}

// Stale verdicts show up here too, since they are recorded as executed checks with origin kStale.
std::vector<std::string> Outputs(const std::vector<eventlog::Event>& events,
                                 const state::ObjectID& id) {
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get());
    if (c != nullptr && c->result.object_id == id) out.push_back(c->result.output);
  }
  return out;
}

class LoopScenario : public ::testing::TestWithParam<LoopParams> {
 protected:
  // The test framework builds a new fixture for each test and parameter, so no two runs share this
  // directory object.
  testutil::TempDir dir_;
};

// Two log kinds times two committer kinds: each TEST_P below runs four times and has to pass in
// all of them.
INSTANTIATE_TEST_SUITE_P(
    LogsAndCommitters, LoopScenario,
    ::testing::Values(LoopParams{testing::LogKind::kMemory, testing::CommitterKind::kSync},
                      LoopParams{testing::LogKind::kMemory, testing::CommitterKind::kBatched},
                      LoopParams{testing::LogKind::kFile, testing::CommitterKind::kSync},
                      LoopParams{testing::LogKind::kFile, testing::CommitterKind::kBatched}),
    testing::ParamName);

TEST_P(LoopScenario, SoftProblemsTurnHardWithOneProblemRequestThenRecover) {
  const auto web = state::NewHostID("web");
  const auto http = state::NewServiceID("web", "http");
  const auto gw = state::NewHostID("gw");
  const auto ping = state::NewServiceID("gw", "ping");
  // The script gives http three CRITICAL answers and then OK. With its first check at t, the
  // others follow at t+10 s, t+20 s and t+80 s, so a first check within the 60 s interval puts the
  // recovery at 140 s at the latest, inside the three minutes run below.
  LoopHarness h(GetParam(),
                {{web, Check(3)},
                 {http,
                  Check(3),
                  std::nullopt,
                  {Status::kCritical, Status::kCritical, Status::kCritical, Status::kOk}},
                 {gw, Check(1), std::nullopt, {Status::kCritical}},
                 {ping, Check(3)}},
                dir_);
  h.Start(NewReplaySeed(), PolicyFor(http));
  h.RunUntil(LoopT0() + absl::Minutes(3));
  ASSERT_TRUE(h.Stop().ok());

  const std::vector<eventlog::Event> events = h.Events();
  const std::vector<std::string> story = Story(events, http);
  // Fatal on purpose: begin() + 8 below would run past the end of a shorter story.
  ASSERT_GE(story.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(story.begin(), story.begin() + 8),
      ElementsAre("check_executed", "state_changed SOFT 1 CRITICAL", "check_executed",
                  "state_changed SOFT 2 CRITICAL", "check_executed",
                  "state_changed HARD 3 CRITICAL", "check_executed", "state_changed HARD 0 OK"));
  // How many checks follow the recovery depends on http's offset, so the count is left open, but
  // none of them may change the state again.
  for (size_t i = 8; i < story.size(); ++i) EXPECT_EQ(story[i], "check_executed");
  // Soft attempts follow the retry interval; the recovery comes a check interval later.
  const std::vector<base::Time> at = ChangeTimes(events, http);
  // Fatal because at[3] is read below. The four changes are SOFT 1, SOFT 2, HARD 3 and the
  // recovery.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1] - at[0], absl::Seconds(10));
  EXPECT_EQ(at[2] - at[1], absl::Seconds(10));
  EXPECT_EQ(at[3] - at[2], absl::Seconds(60));

  std::vector<state::NotifyKind> kinds;
  for (const deliver::Request& r : h.requester().Requests()) {
    EXPECT_EQ(r.object_id, http);
    kinds.push_back(r.kind);
  }
  // Exactly two: the soft attempts request nothing, and the infinite renotify interval keeps the
  // hard problem from being requested again.
  EXPECT_THAT(kinds, ElementsAre(state::NotifyKind::kProblem, state::NotifyKind::kRecovery));

  // A host that goes hard down makes its services unreachable.
  const std::vector<std::string> gw_story = Story(events, gw);
  ASSERT_GE(gw_story.size(), 2u);
  // Index 0 is the check_executed that caused it. With one attempt allowed there is no soft step.
  EXPECT_EQ(gw_story[1], "state_changed HARD 1 CRITICAL");
  // Without this flag the test would pass when no reachability event was written at all, as the
  // expectations inside the loop would never run.
  bool unreachable = false;
  for (const eventlog::Event& e : events) {
    if (const auto* r = std::get_if<eventlog::ReachabilityChanged>(e.payload.get())) {
      EXPECT_EQ(r->id, ping);
      EXPECT_FALSE(r->reachable);
      unreachable = true;
    }
  }
  EXPECT_TRUE(unreachable);
}

TEST_P(LoopScenario, APassiveObjectWithoutResultsClimbsTheStaleLadder) {
  const auto push = state::NewServiceID("web", "push");
  // The one minute retry interval of push plays no part. Reschedule goes by the threshold for an
  // object with freshness, so attempts stay five minutes apart even while the state is soft.
  LoopHarness h(GetParam(),
                {{state::NewHostID("web"), Check(3)},
                 {push, Check(3, absl::Minutes(5), absl::Minutes(1)),
                  state::Freshness{absl::Minutes(5), Status::kUnknown}}},
                dir_);
  h.Start(NewReplaySeed(), {});
  // No result is retained, so ArmObject sets last_seen to the start time and the first verdict
  // falls one threshold later.
  EXPECT_EQ(h.DueAt(push)->instant(), (LoopT0() + absl::Minutes(5)).instant());
  // Verdicts fall at 5, 10 and 15 minutes; the next would come at 20, so stopping at 18 leaves
  // exactly three.
  h.RunUntil(LoopT0() + absl::Minutes(18));
  ASSERT_TRUE(h.Stop().ok());

  const std::vector<eventlog::Event> events = h.Events();
  // One stale verdict per threshold, each an attempt, as Nagios counts them.
  EXPECT_THAT(Outputs(events, push),
              ElementsAre("no result received in the last 5m0s (threshold 5m0s)",
                          "no result received in the last 10m0s (threshold 5m0s)",
                          "no result received in the last 15m0s (threshold 5m0s)"));
  EXPECT_THAT(ChangeTimes(events, push),
              ElementsAre(LoopT0() + absl::Minutes(5), LoopT0() + absl::Minutes(10),
                          LoopT0() + absl::Minutes(15)));
  for (const eventlog::Event& e : events) {
    if (const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get());
        c != nullptr && c->result.object_id == push) {
      EXPECT_EQ(c->origin, eventlog::Origin::kStale);
      EXPECT_EQ(c->result.status, Status::kUnknown);
    }
  }
}

// A host that answers with a warning is UP unless its check says a warning
// is down; a passive check without a threshold is never stale.
TEST_P(LoopScenario, AHostWarningIsUpAndAPassiveCheckWithoutThresholdNeverStales) {
  const auto ping = state::NewHostID("ping");
  const auto strict = state::NewHostID("strict");
  const auto nightly = state::NewServiceID("ping", "backup");
  // One attempt makes a warning that counts as down HARD at once, so strict and ping differ only
  // in warning_is_down.
  state::Check down = Check(1);
  down.warning_is_down = true;
  LoopHarness h(GetParam(),
                {{ping, Check(1), std::nullopt, {Status::kWarning}},
                 {strict, down, std::nullopt, {Status::kWarning}},
                 {nightly, Check(1), state::Freshness{absl::ZeroDuration(), Status::kUnknown}}},
                dir_);
  // nightly is never scheduled, so Start must not wait for it.
  h.SetOwned([&](const state::ObjectID& id) { return id != nightly; });
  h.Start(NewReplaySeed(), {});
  // ArmObject returns before it schedules nightly, so there is no due time to report.
  EXPECT_FALSE(h.DueAt(nightly).has_value());
  h.RunUntil(LoopT0() + absl::Minutes(3));
  ASSERT_TRUE(h.Stop().ok());
  const std::vector<eventlog::Event> events = h.Events();
  EXPECT_THAT(Story(events, ping),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("WARNING"))));
  EXPECT_THAT(Story(events, strict), ::testing::Contains("state_changed HARD 1 WARNING"));
  EXPECT_THAT(Story(events, nightly), IsEmpty());
}

// The generation is what Held() compares with the engine's own. The default writer differs from
// the engine-a used in TailRules, where the rows for the engine's own events name it.
eventlog::Event Reloaded(uint64_t seq, std::string generation, std::string writer = "other") {
  return eventlog::NewEvent(
      seq, {1, std::move(writer)},
      eventlog::NewConfigReloaded(0, 0, 0, 2, LoopT0(), std::move(generation)));
}

TEST_P(LoopScenario, ADifferentGenerationOnTheLogHoldsActiveChecksButNotFreshness) {
  const auto web = state::NewHostID("web");
  const auto push = state::NewServiceID("web", "push");
  LoopHarness h(GetParam(),
                {{web, Check(3)},
                 {push, Check(3, absl::Minutes(5), absl::Minutes(1)),
                  state::Freshness{absl::Minutes(2), Status::kWarning}}},
                dir_);
  base::Chan<eventlog::Event> tail;
  h.Start(NewReplaySeed(), {}, WithTail(tail), WithGeneration("00000000000000aa"));
  ASSERT_TRUE(tail.Send(base::Context::Background(), Reloaded(1, "00000000000000bb")).ok());

  // Each time it comes due it is armed again at that instant plus its
  // jitter offset, and never run.
  const absl::Duration jitter = sched::Jitter("web", absl::Seconds(60));
  // At offset zero ArmObject puts a held check one whole interval later instead, and the due +
  // jitter expected below would not hold.
  ASSERT_GT(jitter, absl::ZeroDuration());
  EXPECT_EQ(h.DueAt(web)->instant(), (LoopT0() + jitter).instant());
  for (int i = 1; i <= 4; ++i) {
    // Read before the clock moves, since handling the due check replaces it. With a jitter of 7 s
    // the due times would run 7, 14, 21, 28 and 35 s after the start.
    const base::Time due = *h.DueAt(web);
    h.RunUntil(due);
    EXPECT_EQ(h.DueAt(web)->instant(), (due + jitter).instant()) << "turn " << i;
  }
  EXPECT_EQ(h.runner(web).Runs(), 0u);
  EXPECT_GE(h.observer().Get("generation_mismatch"), 1);

  // A matching generation releases them.
  ASSERT_TRUE(tail.Send(base::Context::Background(), Reloaded(2, "00000000000000aa")).ok());
  // The last held turn armed web one jitter offset ahead, and that offset is drawn from its 60 s
  // interval, so one interval is enough for it to run.
  h.RunUntil(h.clk()->Now() + absl::Seconds(60));
  EXPECT_GE(h.runner(web).Runs(), 1u);
  ASSERT_TRUE(h.Stop().ok());
  EXPECT_EQ(h.loop().AppliedSeq(), 2u);

  // PopFreshness asks Held() only before running a stale check. The plain verdict skips that
  // question and comes at the two minute threshold.
  const std::vector<std::string> outputs = Outputs(h.Events(), push);
  ASSERT_GE(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], "no result received in the last 2m0s (threshold 2m0s)");
}

// Answers CRITICAL only once its context has ended, as a plugin cut short
// by the shutdown would. Reports on started when it begins.
class AfterCancelRunner final : public exec::Runner {
 public:
  // Room for one value lets the runner report before the test is receiving, without blocking the
  // check.
  base::Chan<int> started{1};
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    started.TrySend(1);
    ctx.Wait();
    return state::NewCheckResult(id, Status::kCritical, "late", "", LoopT0(),
                                 absl::Milliseconds(1));
  }
};

// The result of a check the shutdown cut short tells nothing about the
// object: the shutdown still ends in order, with nothing recorded or
// requested for it.
TEST_P(LoopScenario, ACheckCutShortByTheShutdownRecordsNothing) {
  const auto http = state::NewServiceID("web", "http");
  auto runner = std::make_shared<AfterCancelRunner>();
  // One attempt plus the policy for http means that a late CRITICAL, if it were recorded, would go
  // HARD and request a notification, so a leak would show in both expectations below.
  testing::Object late{http, Check(1)};
  late.runner = runner;
  LoopHarness h(GetParam(), {{state::NewHostID("web"), Check(3)}, late}, dir_);
  h.Start(NewReplaySeed(), PolicyFor(http));
  const base::Time due = *h.DueAt(http);
  // The offset can put the first check at the current time, in which case there is nothing to
  // advance.
  if (due.instant() > h.clk()->Now().instant()) h.clk()->Advance(due - h.clk()->Now());
  // Waits until the check is really running. Stopping earlier could end the loop before the check
  // began, and the test would prove nothing.
  ASSERT_TRUE(runner->started.Recv(base::Context::Background()).ok());
  ASSERT_TRUE(h.Stop().ok());
  EXPECT_THAT(Story(h.Events(), http), IsEmpty());
  EXPECT_THAT(h.requester().Requests(), IsEmpty());
}

TEST(Loop, ACommitterThatEndsBeforeTheShutdownEndsRun) {
  testutil::TempDir dir;
  LoopHarness h({testing::LogKind::kMemory, testing::CommitterKind::kBatched},
                {{state::NewHostID("web"), Check(3)}}, dir);
  h.Start(NewReplaySeed(), {});
  h.StopCommitter();
  std::optional<base::Status> st = h.Ended();
  ASSERT_TRUE(st.has_value()) << "Run did not end";
  EXPECT_TRUE(base::Is(*st, kErrCommitterClosed));
  EXPECT_EQ(st->ToString(), "engine: committer closed before shutdown");
}

TEST(Loop, TailRules) {
  const auto http = state::NewServiceID("web", "http");
  // The same state http would reach by its own third CRITICAL. Once it is folded, further CRITICAL
  // checks change nothing; if it is dropped, the first check gives SOFT 1. That difference tells
  // the rows apart.
  const state::State hard{Status::kCritical, state::StateType::kHard, 3, LoopT0(), 0, false};
  auto changed = [&](std::string writer, uint64_t epoch) {
    return eventlog::NewEvent(7, {epoch, std::move(writer)},
                              eventlog::NewStateChanged(http, {}, hard, LoopT0()));
  };
  struct Row {
    const char* name;
    eventlog::Event event;
    uint64_t seed_epoch;            // the highest epoch the seed has seen for http
    const char* want_first_change;  // http's first state change after the event
    std::string counter;            // an observer count that must be 1
    uint64_t own_epoch = 5;         // this engine's; below seed_epoch it would act for nothing
  };
  // The engine's own state changes are skipped, but its own reloads and program toggles must be
  // folded. In the stale row the event has epoch 5 while 9 was already seen for http, and
  // own_epoch is 9 as well so that the engine can still act on http.
  const Row rows[] = {
      {"another writer's state is folded", changed("engine-b", 5), 0, "", ""},
      {"this engine's own state change is skipped", changed("engine-a", 5), 0,
       "state_changed SOFT 1 CRITICAL", ""},
      {"a stale epoch is counted and not folded", changed("engine-b", 5), 9,
       "state_changed SOFT 1 CRITICAL", "stale_epoch", 9},
      {"its own config_reloaded is folded", Reloaded(7, "00000000000000bb", "engine-a"), 0, "",
       "generation_mismatch"},
      {"its own program toggle is folded",
       eventlog::NewEvent(7, {5, "engine-a"},
                          eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks,
                                                        false, "ops", LoopT0())),
       0, "", ""},
  };
  // Each row both through a channel that hands everything over and through
  // a Tail that leaves what the loop drops.
  for (const bool through_tail : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(absl::StrCat(row.name, through_tail ? " (through a tail)" : ""));
      testutil::TempDir dir;
      Tail tail_src;  // outlives the loop
      LoopHarness h({},
                    {{state::NewHostID("web"), Check(3)},
                     {http, Check(3), std::nullopt, {Status::kCritical}}},
                    dir);
      ReplaySeed seed = NewReplaySeed();
      if (row.seed_epoch > 0) {
        // A notification toggle raises the epoch seen for http without touching its check state,
        // so the first change still depends on row.event alone.
        seed.Fold(
            eventlog::NewEvent(1, {row.seed_epoch, "engine-b"},
                               eventlog::NewObjectNotificationsSet(http, true, "ops", LoopT0())));
      }
      base::Chan<eventlog::Event> tail;
      const auto own = std::make_shared<testing::NamedOwnership>("engine-a", row.own_epoch);
      if (through_tail) {
        h.Start(std::move(seed), {}, WithTail(tail_src), WithOwnership(own),
                WithGeneration("00000000000000aa"));
        // Bounds the wait, so a tail that never hands the event over fails the test instead of
        // hanging it.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
        ORVEL_ASSERT_OK(tail_src.Apply(ctx, row.event));
        cancel();
        // A left event counts as applied at once, a handed one once handled.
        EXPECT_TRUE(
            testutil::Eventually([&] { return h.loop().AppliedSeq() == 7; }, absl::Seconds(10)));
      } else {
        h.Start(std::move(seed), {}, WithTail(tail), WithOwnership(own),
                WithGeneration("00000000000000aa"));
        ASSERT_TRUE(tail.Send(base::Context::Background(), row.event).ok());
        // Taken only once the loop has handled the event before it.
        ASSERT_TRUE(tail.Send(base::Context::Background(), eventlog::Event{7}).ok());
        // The second event carries sequence 7 as well, so this number holds whether or not the
        // loop has handled that one yet.
        EXPECT_EQ(h.loop().AppliedSeq(), 7u);
      }
      h.RunUntil(LoopT0() + absl::Seconds(60));
      ASSERT_TRUE(h.Stop().ok());
      std::vector<std::string> changes;
      // http may go on being checked after a folded state, so executed checks are left out and
      // only changes are compared.
      for (const std::string& s : Story(h.Events(), http)) {
        if (s != "check_executed") changes.push_back(s);
      }
      if (*row.want_first_change == '\0') {
        EXPECT_THAT(changes, ::testing::IsEmpty());
      } else {
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes[0], row.want_first_change);
      }
      if (!row.counter.empty()) {
        EXPECT_EQ(h.observer().Get(row.counter), 1);
      }
      // An empty change list alone does not show that checks were stopped, so these rows also
      // require zero runs. The toggle row is found by the word in its name, which has to stay
      // there if the row is renamed.
      if (row.counter == "generation_mismatch" ||
          std::string_view(row.name).find("toggle") != std::string_view::npos) {
        EXPECT_EQ(h.runner(http).Runs(), 0u) << "held or switched off";
      }
    }
  }
}

}  // namespace
}  // namespace orvel::engine
