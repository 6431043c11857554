/*
 * Sends operator commands into the engine's loop through LoopHarness and checks the four places
 * where a command leaves a trace: events appended to the log, notification requests, commands
 * forwarded to the owning engine, and the answer given to the sender. The tests start the loop
 * with the same replayed seed and policies, over Objects() or a changed copy of it. Small fakes
 * take the place of ownership, forwarder, log transport and committer where a test has to steer
 * them. Table tests build a new harness for each row, except the check-on-demand one, whose rows
 * share a harness and depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "bp/program.h"
#include "command/command.h"
#include "command/reply.h"
#include "commit/commit.h"
#include "engine/loop.h"
#include "engine/loop_testing.h"
#include "engine/ownership.h"
#include "engine/replay_seed.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "labels/selector.h"
#include "notify/downtime.h"
#include "notify/policy.h"

namespace orvel::engine {
namespace {

using state::NotifyKind;
using state::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoopHarness;
using testing::LoopT0;

// Constants at namespace scope in one file are initialised from top to bottom, so kDowntimeID
// further down can be built from kHTTP. Keep the IDs above whatever is derived from them.
const state::ObjectID kWeb = state::NewHostID("web");
const state::ObjectID kHTTP = state::NewServiceID("web", "http");
const state::ObjectID kDisk = state::NewServiceID("web", "disk");
const state::ObjectID kDB = state::NewHostID("db");
const state::ObjectID kPush = state::NewServiceID("web", "push");

// One check shared by all the objects, so a difference in how two of them react comes from the
// seed, labels, freshness or ownership and not from the check's timing.
state::Check Check() {
  return state::NewCheck(absl::Seconds(60), absl::Seconds(10), absl::Seconds(5), 1);
}

// web (env=prod) with http (env=prod, role=web), disk (env=prod) and the passive push;
// db (env=prod, tier=db) without services.
std::vector<testing::Object> Objects() {
  testing::Object web{kWeb, Check()};
  web.labels = {{"env", "prod"}};
  testing::Object http{kHTTP, Check()};
  http.labels = {{"env", "prod"}, {"role", "web"}};
  testing::Object db{kDB, Check()};
  db.labels = {{"env", "prod"}, {"tier", "db"}};
  // The freshness member is what sets push apart as passive: the loop refuses to run it on demand,
  // and its due time is the five minute window after LoopT0. It gets no labels, so env=prod
  // reaches it only through its host web.
  testing::Object push{kPush, Check(), state::Freshness{absl::Minutes(5), Status::kUnknown}};
  testing::Object disk{kDisk, Check()};
  disk.labels = {{"env", "prod"}};
  // The order carries meaning. For env=prod under service scope the tests expect http, disk, push,
  // which is the order here and not the order by name, and the failed append test counts on http
  // coming first.
  return {web, http, disk, db, push};
}

// Covers four of the five objects; push has no policy. A contact "ops" at a single level is enough
// for the rows that expect a notification request.
PolicyMap Policies() {
  PolicyMap p;
  for (const auto& id : {kWeb, kHTTP, kDisk, kDB}) {
    // The infinite renotify interval keeps repeated notifications out of the requests, which the
    // tests compare exactly.
    p[id] =
        notify::Policy{.levels = {notify::EscalationLevel{
                           .contacts = {"ops"}, .renotify_interval = absl::InfiniteDuration()}}};
  }
  return p;
}

// The window spans one hour on each side of LoopT0, so the downtime is running at the time the
// tests start and does not end by itself while they run.
const base::Time kDowntimeStart = LoopT0() - absl::Hours(1);
const base::Time kDowntimeEnd = LoopT0() + absl::Hours(1);
// The ID follows from the object and the two ends of the window, so the same three values must be
// used here, in Seed and in the expected events.
const std::string kDowntimeID = notify::NewDowntimeID(kHTTP, kDowntimeStart, kDowntimeEnd);

// http HARD CRITICAL with a downtime running since an hour and a comment
// "c1"; disk SOFT WARNING; written by another engine.
ReplaySeed Seed() {
  ReplaySeed seed = NewReplaySeed();
  uint64_t seq = 0;
  // Numbers the facts from 1 upwards in the order they are folded, since seq is raised before use.
  // The five calls below get 1 to 5. They go into the seed and do not count among the harness's
  // events, which is why tests can expect an empty log after Start.
  auto fold = [&](eventlog::Payload p) {
    seed.Fold(eventlog::NewEvent(++seq, {0, "engine-b"}, p));
  };
  // Only http and disk get a state change. web, db and push stay without one, and an
  // acknowledgement for any of these three is refused because there is no open problem.
  const state::State critical{Status::kCritical, state::StateType::kHard, 1, LoopT0(), 0, false};
  const state::State warning{Status::kWarning, state::StateType::kSoft, 1, LoopT0(), 0, false};
  fold(eventlog::NewStateChanged(kHTTP, {}, critical, LoopT0()));
  fold(eventlog::NewStateChanged(kDisk, {}, warning, LoopT0()));
  // Scheduled first and then started under the same ID, so the loop begins with a downtime that is
  // already active. The delete downtime row relies on this: it expects a cancellation
  // notification.
  fold(eventlog::NewDowntimeScheduled(kHTTP, kDowntimeID, "ops", "window", kDowntimeStart,
                                      kDowntimeEnd, kDowntimeStart));
  fold(eventlog::NewDowntimeStarted(kHTTP, kDowntimeID, kDowntimeStart, kDowntimeEnd));
  fold(eventlog::NewCommentAdded(kHTTP, "c1", "ops", "note", LoopT0()));
  return seed;
}

// Takes the value without looking at the error, so text has to be a well-formed selector. Use it
// for literals in the tests only.
labels::Selector Sel(std::string_view text) { return labels::NewSelector(text).value(); }

// Owns nothing; engine-b owns everything.
class OwnsNothing final : public Ownership {
 public:
  // No membership view counts as a change, so ownership stays as it is for the whole run of a
  // test.
  bool Changed(const coordination::MembersView&) override { return false; }
  uint64_t Epoch() const override { return 3; }
  // Naming an owner is what lets the loop forward a command. The test for the time before the
  // first view uses an ownership that knows no owner yet, and there the same commands are dropped
  // instead.
  std::optional<std::string> OwnerOf(const state::ObjectID&) const override { return "engine-b"; }
  bool Owns(const state::ObjectID&) const override { return false; }
  void Refresh(const coordination::MembersView&) override {}
  std::string Writer() const override { return "engine-a"; }
};

// Records what it is given; a failing one refuses every command after
// recording it. The requests it took stay unanswered until Answer.
class RecordingForwarder final : public Forwarder {
 public:
  explicit RecordingForwarder(bool failing = false) : failing_(failing) {}
  base::Status Forward(const base::Context&, std::string_view owner,
                       const command::Request& r) override {
    // The loop calls Forward while the test reads Sent or calls Answer from its own thread, so
    // both lists are touched under the lock.
    base::MutexLock lock(mu_);
    sent_.emplace_back(std::string(owner), r.command);
    if (failing_) return base::Error("cmdbus: forward: publish: connection closed");
    // Keeps a copy, since r is only a reference into the caller's request. Answering the copy
    // later still reaches the reply the test is waiting on.
    taken_.push_back(r);
    // Ok says that the command was handed over, not that it was applied. The sender's answer stays
    // open until Answer is called.
    return base::OkStatus();
  }
  std::vector<std::pair<std::string, command::Command>> Sent() const {
    // Returns a copy made under the lock, so the caller can look through it while the loop goes on
    // forwarding.
    base::MutexLock lock(mu_);
    return sent_;
  }
  // Answers the i-th request taken, as its owner would.
  void Answer(size_t i, base::Status outcome) {
    // The index counts accepted requests. A failing forwarder fills sent_ but not taken_, so at()
    // throws there for every i.
    base::MutexLock lock(mu_);
    taken_.at(i).Answer(std::move(outcome));
  }

 private:
  const bool failing_;
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, command::Command>> sent_;
  std::vector<command::Request> taken_;
};

// Reduces the requests to their kinds in the order they were made, so a comparison checks order
// and number but not contacts or texts.
std::vector<NotifyKind> Kinds(const std::vector<deliver::Request>& requests) {
  std::vector<NotifyKind> out;
  for (const deliver::Request& r : requests) out.push_back(r.kind);
  return out;
}

// Copies out the payloads alone, which leaves the sequence number and the writer's stamp out of
// the comparison. Expected values can then be built with the plain payload constructors.
std::vector<eventlog::Payload> Payloads(const std::vector<eventlog::Event>& events) {
  std::vector<eventlog::Payload> out;
  for (const eventlog::Event& e : events) out.push_back(*e.payload);
  return out;
}

// GoogleTest makes a new fixture for each test but not for each row of a table, so harnesses built
// one after another within a test are given the same directory.
class CommandsTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
};

// Every command type: what the owning engine appends and requests, and what
// an engine that owns nothing passes on (or appends itself).
TEST_F(CommandsTest, EachTypeAppendsItsFactAndPassesItOnWhenNotOwned) {
  // The expected facts carry this time, so they match only as long as the harness's clock stands
  // at LoopT0 when the command is applied.
  const base::Time now = LoopT0();
  // Many rows send this selector target but expect http_target in the forwarded command: the loop
  // resolves the selector itself and passes on a command for the single object. Only http has
  // role=web, so exactly one forward results.
  const command::Target http_by_role =
      command::NewSelectorTarget(Sel("role=web"), command::Kind::kService);
  const command::Target http_target = command::NewObjectTarget(kHTTP);
  const state::CheckResult passive =
      state::NewCheckResult(kPush, Status::kWarning, "pushed", "", now, absl::ZeroDuration());
  // The new window runs from 10 to 20 minutes after now. It lies ahead, so scheduling it does not
  // also start it, and it differs from the seeded window, so new_id is not kDowntimeID.
  const base::Time s = now + absl::Minutes(10);
  const base::Time e = now + absl::Minutes(20);
  const std::string new_id = notify::NewDowntimeID(kHTTP, s, e);
  // The two optional members together sort the rows. A row without a fact changes nothing in the
  // log, and a row without a forwarded command is one that each engine applies by itself.
  struct Row {
    const char* name;
    command::Command cmd;
    std::optional<eventlog::Payload> fact;      // the first event the owner appends
    std::vector<NotifyKind> requested;          // by the owner
    std::optional<command::Command> forwarded;  // by an engine owning nothing
  };
  const Row rows[] = {
      {"acknowledge with notify",
       command::AcknowledgeProblem{http_by_role, true, true, "ann", "on it"},
       eventlog::NewAcknowledgementSet(kHTTP, "ann", "on it", true, now),
       {NotifyKind::kAcknowledgement},
       command::AcknowledgeProblem{http_target, true, true, "ann", "on it"}},
      {"acknowledge without notify",
       command::AcknowledgeProblem{http_target, false, false, "ann", ""},
       eventlog::NewAcknowledgementSet(kHTTP, "ann", "", false, now),
       {},
       command::AcknowledgeProblem{http_target, false, false, "ann", ""}},
      {"remove acknowledgement",
       command::RemoveAcknowledgement{http_by_role},
       eventlog::NewAcknowledgementCleared(kHTTP, "", now),
       {},
       command::RemoveAcknowledgement{http_target}},
      // Ahead of now: a check due at once would run and append its own result.
      {"schedule check",
       command::ScheduleCheck{http_by_role, now + absl::Minutes(1)},
       std::nullopt,
       {},
       command::ScheduleCheck{http_target, now + absl::Minutes(1)}},
      {"fixed downtime",
       command::ScheduleDowntime{http_by_role, s, e, "ann", "patch"},
       eventlog::NewDowntimeScheduled(kHTTP, new_id, "ann", "patch", s, e, now),
       {},
       command::ScheduleDowntime{http_target, s, e, "ann", "patch"}},
      {"flexible downtime",
       command::ScheduleFlexibleDowntime{http_by_role, s, e, absl::Minutes(5), "ann", "patch"},
       eventlog::NewFlexibleDowntimeScheduled(kHTTP, new_id, "ann", "patch", s, e, absl::Minutes(5),
                                              now),
       {},
       command::ScheduleFlexibleDowntime{http_target, s, e, absl::Minutes(5), "ann", "patch"}},
      {"triggered downtime",
       command::ScheduleTriggeredDowntime{http_by_role, "p", s, e, "ann", "patch"},
       eventlog::NewTriggeredDowntimeScheduled(kHTTP, new_id, "p", "ann", "patch", s, e, now),
       {},
       command::ScheduleTriggeredDowntime{http_target, "p", s, e, "ann", "patch"}},
      {"delete downtime",
       command::DeleteDowntime{kDowntimeID, "ann"},
       eventlog::NewDowntimeCancelled(kHTTP, kDowntimeID, "ann", now),
       {NotifyKind::kDowntimeCancelled},
       command::DeleteDowntime{kDowntimeID, "ann"}},
      {"add comment",
       command::AddComment{"c2", http_target, "ann", "text"},
       eventlog::NewCommentAdded(kHTTP, "c2", "ann", "text", now),
       {},
       command::AddComment{"c2", http_target, "ann", "text"}},
      {"delete comment",
       command::DeleteComment{"c1"},
       eventlog::NewCommentDeleted(kHTTP, "c1", now),
       {},
       command::DeleteComment{"c1"}},
      // disk: http's downtime would hold it back.
      {"custom notification",
       command::SendCustomNotification{command::NewObjectTarget(kDisk), "ann", "hello"},
       std::nullopt,
       {NotifyKind::kCustom},
       command::SendCustomNotification{command::NewObjectTarget(kDisk), "ann", "hello"}},
      {"program notifications",
       command::SetProgramNotifications{false, "ann"},
       eventlog::NewProgramNotificationsSet(false, "ann", now),
       {},
       std::nullopt},
      {"object notifications",
       command::SetObjectNotifications{http_by_role, false, "ann"},
       eventlog::NewObjectNotificationsSet(kHTTP, false, "ann", now),
       {},
       command::SetObjectNotifications{http_target, false, "ann"}},
      {"contact notifications",
       command::SetContactNotifications{"ops", state::Kind::kService, false, "ann"},
       eventlog::NewContactNotificationsSet("ops", state::Kind::kService, false, "ann", now),
       {},
       std::nullopt},
      {"program toggle",
       command::SetProgramToggle{state::ProgramToggle::kExecuteServiceChecks, false, "ann"},
       eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks, false, "ann",
                                     now),
       {},
       std::nullopt},
      {"object toggle",
       command::SetObjectToggle{http_by_role, state::ObjectToggle::kFlapDetection, false, "ann"},
       eventlog::NewObjectToggleSet(kHTTP, state::ObjectToggle::kFlapDetection, false, "ann", now),
       {},
       command::SetObjectToggle{http_target, state::ObjectToggle::kFlapDetection, false, "ann"}},
      {"passive result",
       command::ProcessCheckResult{passive},
       eventlog::NewCheckExecuted(passive, eventlog::WithOrigin(eventlog::Origin::kPassive)),
       {},
       command::ProcessCheckResult{passive}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // True for a row with a fact and no forwarded command. "program notifications" has a fact and
    // nothing to forward, so it is true; "schedule check" has no fact but is forwarded, so it is
    // false and the log must stay empty.
    const bool program_wide = row.fact && !row.forwarded;
    {
      // First half of the row: no ownership is passed, so the harness's default applies and the
      // engine acts as the owner of all the objects.
      LoopHarness h({}, Objects(), dir_);
      h.Start(Seed(), Policies());
      const base::Status answer = h.Outcome(row.cmd);
      EXPECT_TRUE(answer.ok()) << answer.ToString();
      const std::vector<eventlog::Payload> got = Payloads(h.Events());
      if (row.fact) {
        // Has to be an ASSERT, because the next line reads got[0]. Only the first event is
        // compared, so follow-up events of a command do not fail the row.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], *row.fact);
      } else {
        EXPECT_THAT(got, IsEmpty());
      }
      EXPECT_EQ(Kinds(h.requester().Requests()), row.requested);
      // Stopped inside the block, so this loop is finished before the second half opens its own
      // harness on the same directory.
      ASSERT_TRUE(h.Stop().ok());
    }
    {
      auto fwd = std::make_shared<RecordingForwarder>();
      LoopHarness h({}, Objects(), dir_);
      // Both sides have to agree that nothing is owned: SetOwned tells the harness, and
      // WithOwnership below tells the loop. The loop's ownership then names engine-b as the owner
      // to forward to.
      h.SetOwned([](const state::ObjectID&) { return false; });
      h.Start(Seed(), Policies(), WithOwnership(std::make_shared<OwnsNothing>()),
              WithForwarder(fwd));
      // Command and not Outcome: the recording forwarder leaves the request unanswered, so waiting
      // for the answer of a forwarded command would not end by itself.
      h.Command(row.cmd);
      const std::vector<eventlog::Payload> got = Payloads(h.Events());
      if (program_wide) {
        // A program-wide command is appended even by an engine that owns no object, and is not
        // sent on to anyone.
        EXPECT_THAT(got, ElementsAre(*row.fact));
        EXPECT_THAT(fwd->Sent(), IsEmpty());
      } else {
        EXPECT_THAT(got, IsEmpty());
        // Stops the test unless exactly one command was forwarded, since the two lines below index
        // the first entry.
        ASSERT_EQ(fwd->Sent().size(), 1u);
        EXPECT_EQ(fwd->Sent()[0].first, "engine-b");
        EXPECT_EQ(fwd->Sent()[0].second, *row.forwarded);
      }
      // Holds for both kinds of rows: even where the owner would notify, as for an
      // acknowledgement, an engine that does not own the object requests nothing.
      EXPECT_THAT(h.requester().Requests(), IsEmpty());
      ASSERT_TRUE(h.Stop().ok());
    }
  }
}

// Plain substring search within one line. The expected text is a piece of a JSON record, so its
// keys must stand next to each other in the order the loop writes them.
bool Logged(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A command that changes nothing is a warning and answers why: nothing is
// appended, requested or forwarded, and the loop goes on.
TEST_F(CommandsTest, BadInputIsAWarningAppendsNothingAndAnswersWhy) {
  // nope is a service that does not exist on the known host web, while ghost is a host that does
  // not exist at all. Both have to end as not found, but they are reached in different ways.
  const state::ObjectID nope = state::NewServiceID("web", "nope");
  const state::ObjectID ghost = state::NewHostID("ghost");
  const base::Error& not_found = command::kErrNotFound;
  const base::Error& precondition = command::kErrFailedPrecondition;
  struct Row {
    const char* name;
    command::Command cmd;
    const char* logged;  // a part of the JSON record
    const base::Error& kind;
    const char* answer;  // a part of the answer's text
  };
  // Log text and answer are separate columns because they can differ. The two passive result rows
  // log the same message, yet http exists and gives a failed precondition, while web/nope does not
  // and gives not found. The tier=db row matches one object, the host db, which has no services,
  // so its record says matches 1 although nothing is left to change.
  const Row rows[] = {
      {"acknowledge for an object without a check",
       command::AcknowledgeProblem{command::NewObjectTarget(nope), false, true, "ann", ""},
       R"("msg":"engine: acknowledge for an unknown object","object":"web/nope")", not_found,
       R"(engine: acknowledge for an unknown object "web/nope")"},
      {"acknowledge for an unknown host",
       command::AcknowledgeProblem{command::NewObjectTarget(ghost), false, true, "ann", ""},
       R"("msg":"engine: acknowledge for an unknown object","object":"ghost")", not_found,
       R"(engine: acknowledge for an unknown object "ghost")"},
      {"acknowledge for an OK object",
       command::AcknowledgeProblem{command::NewObjectTarget(kDB), false, true, "ann", ""},
       R"("msg":"engine: acknowledge for an object with no open problem","object":"db")",
       precondition, R"(engine: acknowledge for an object with no open problem "db")"},
      {"acknowledge for an object without a row",
       command::AcknowledgeProblem{command::NewObjectTarget(kWeb), false, true, "ann", ""},
       R"("msg":"engine: acknowledge for an object with no open problem","object":"web")",
       precondition, R"(engine: acknowledge for an object with no open problem "web")"},
      {"comment for an unknown host",
       command::AddComment{"c7", command::NewObjectTarget(ghost), "ann", "text"},
       R"("msg":"engine: comment for an unknown object","object":"ghost")", not_found,
       R"(engine: comment for an unknown object "ghost")"},
      {"downtime for an object without a check",
       command::ScheduleDowntime{command::NewObjectTarget(nope), LoopT0(),
                                 LoopT0() + absl::Hours(1), "", ""},
       R"("msg":"engine: downtime for an unknown object","object":"web/nope")", not_found,
       R"(engine: downtime for an unknown object "web/nope")"},
      {"toggle for an object without a check",
       command::SetObjectToggle{command::NewObjectTarget(nope), state::ObjectToggle::kFlapDetection,
                                false, ""},
       R"("msg":"engine: toggle for an unknown object","object":"web/nope")", not_found,
       R"(engine: toggle for an unknown object "web/nope")"},
      {"an unknown downtime id", command::DeleteDowntime{"web/http|x|y", "ann"},
       R"("msg":"engine: cancel for an unknown downtime id","downtime_id":"web/http|x|y")",
       not_found, R"(engine: cancel for an unknown downtime id "web/http|x|y")"},
      {"an unknown comment id", command::DeleteComment{"c9"},
       R"("msg":"engine: delete for an unknown comment id","comment_id":"c9")", not_found,
       R"(engine: delete for an unknown comment id "c9")"},
      {"a zero target", command::SetObjectNotifications{command::Target(), false, "ann"},
       R"("msg":"engine: zero target resolved to nothing","command":"SET_OBJECT_NOTIFICATIONS")",
       not_found, "engine: zero target resolved to nothing"},
      {"a selector matching nothing",
       command::SetObjectNotifications{
           command::NewSelectorTarget(Sel("env=test"), command::Kind::kHost), false, "ann"},
       R"("msg":"engine: selector matched no objects","command":"SET_OBJECT_NOTIFICATIONS",)"
       R"("selector":"env=test","scope":"host")",
       not_found, R"(engine: selector matched no objects "env=test" (scope host))"},
      {"hosts without services under service scope",
       command::SetObjectNotifications{
           command::NewSelectorTarget(Sel("tier=db"), command::Kind::kService), false, "ann"},
       R"("msg":"engine: selector matched objects that project to nothing",)"
       R"("command":"SET_OBJECT_NOTIFICATIONS","selector":"tier=db","scope":"service","matches":1)",
       not_found, R"(engine: selector matched objects that project to nothing "tier=db")"},
      {"a passive result for an actively checked object",
       command::ProcessCheckResult{
           state::NewCheckResult(kHTTP, Status::kOk, "", "", LoopT0(), absl::ZeroDuration())},
       R"("msg":"engine: passive result for an object not configured as passive","object":"web/http")",
       precondition,
       R"(engine: passive result for an object not configured as passive "web/http")"},
      {"a passive result for an unknown object",
       command::ProcessCheckResult{
           state::NewCheckResult(nope, Status::kOk, "", "", LoopT0(), absl::ZeroDuration())},
       R"("msg":"engine: passive result for an object not configured as passive","object":"web/nope")",
       not_found, R"(engine: passive result for an unknown object "web/nope")"},
      {"a check on demand of a passive object",
       command::ScheduleCheck{command::NewObjectTarget(kPush), LoopT0()},
       R"("msg":"engine: schedule check for an object this engine never runs","object":"web/push")",
       precondition, R"(engine: schedule check for an object this engine never runs "web/push")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fwd = std::make_shared<RecordingForwarder>();
    LoopHarness h({}, Objects(), dir_);
    // A forwarder is installed although the engine owns its objects here, so that the empty Sent
    // below shows that bad input is refused locally and not passed on.
    h.Start(Seed(), Policies(), WithForwarder(fwd));
    const base::Status answer = h.Outcome(row.cmd);
    // Checks the kind of the error first and its text after that. Senders can act on the kind, so
    // a right message with the wrong sentinel must fail the row.
    EXPECT_TRUE(base::Is(answer, row.kind)) << answer.ToString();
    EXPECT_THAT(answer.ToString(), HasSubstr(row.answer));
    EXPECT_THAT(h.Events(), IsEmpty());
    EXPECT_THAT(h.requester().Requests(), IsEmpty());
    EXPECT_THAT(fwd->Sent(), IsEmpty());
    EXPECT_TRUE(Logged(h.LogLines(), row.logged)) << ::testing::PrintToString(h.LogLines());
    // Still serving.
    h.Command(command::SetProgramNotifications{true, "ann"});
    // The log was empty after the refused command, so the one event here can only come from the
    // command just sent.
    EXPECT_EQ(h.Events().size(), 1u);
    ASSERT_TRUE(h.Stop().ok());
  }
}

// A problem need not be HARD to be acknowledged. Seed leaves disk at SOFT WARNING, and the
// acknowledgement is expected to be appended just the same.
TEST_F(CommandsTest, ASoftWarningCanBeAcknowledged) {
  LoopHarness h({}, Objects(), dir_);
  h.Start(Seed(), Policies());
  h.Command(command::AcknowledgeProblem{command::NewObjectTarget(kDisk), false, false, "ann", ""});
  EXPECT_THAT(Payloads(h.Events()), ElementsAre(eventlog::Payload(eventlog::NewAcknowledgementSet(
                                        kDisk, "ann", "", false, LoopT0()))));
  ASSERT_TRUE(h.Stop().ok());
}

// Gives the object of each event in log order and keeps duplicates, so comparing with a list shows
// both the order of a walk and an object visited twice.
std::vector<state::ObjectID> FactObjects(const std::vector<eventlog::Event>& events) {
  std::vector<state::ObjectID> out;
  for (const eventlog::Event& e : events) out.push_back(eventlog::ObjectID(*e.payload));
  return out;
}

// A selector first matches objects by label and then turns each match into objects of the wanted
// kind. With env=prod the host web becomes its services http, disk and push; http and disk also
// match by their own labels but must not be changed a second time. The host db matches too and
// adds nothing, having no services. Under host scope the services lead back to web, which again
// counts once.
TEST_F(CommandsTest, SelectorsProjectToTheirScopeEachObjectOnce) {
  struct Row {
    const char* name;
    const char* selector;
    command::Kind kind;
    std::vector<state::ObjectID> want;
  };
  // The hosts are expected as db, web, which is not the order of Objects(), while the services
  // keep their order under web.
  const Row rows[] = {
      // web, web/disk and web/http match: web's services in the topology's order, each once.
      {"a host and its service under service scope",
       "env=prod",
       command::Kind::kService,
       {kHTTP, kDisk, kPush}},
      {"services under host scope", "role=web", command::Kind::kHost, {kWeb}},
      {"hosts and a service under host scope", "env=prod", command::Kind::kHost, {kDB, kWeb}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopHarness h({}, Objects(), dir_);
    h.Start(Seed(), Policies());
    h.Command(command::SetObjectNotifications{
        command::NewSelectorTarget(Sel(row.selector), row.kind), false, "ann"});
    // Compares whole vectors, so a second fact for an object fails the row just as a wrong order
    // does.
    EXPECT_EQ(FactObjects(h.Events()), row.want);
    ASSERT_TRUE(h.Stop().ok());
  }
}

// The rule under test is that a check runs at the requested time, but not before now and not after
// the time already due. One second before the due time is kept; one hour after it falls back to
// the due time; five minutes before LoopT0 is raised to LoopT0.
TEST_F(CommandsTest, ACheckOnDemandRunsNowAtTheEarliestAndNeverAfterItsDueTime) {
  const state::ObjectID shop = state::NewProcessID("shop");
  std::vector<testing::Object> objects = Objects();
  // A process is added to get an object that is worked out from others and not checked itself. It
  // builds on http and must not end up in the schedule.
  objects.push_back({shop, Check()});
  LoopHarness h({}, objects, dir_);
  h.SetOwned([&](const state::ObjectID& id) { return id != shop; });  // evaluated, never scheduled
  h.Start(Seed(), Policies(),
          WithProcesses(
              bp::NewProgram({{"shop", bp::Process{"shop", 0, "", bp::Ref{kHTTP}}}}).value()));
  // Read once, before any command. The second row still expects this time as its upper limit after
  // the first row has asked for a run a second earlier, so an early check must not move the limit.
  const base::Time due = *h.DueAt(kHTTP);
  // If the due time were not ahead of LoopT0, the rows could not tell the requested time, the due
  // time and now apart.
  ASSERT_GT(due.instant(), LoopT0().instant());
  struct Row {
    const char* name;
    base::Time at;
    base::Time want;
  };
  const Row rows[] = {
      {"before the due time", due - absl::Seconds(1), due - absl::Seconds(1)},
      {"after the due time", due + absl::Hours(1), due},
      // last: it runs at once, and its result arms the object again
      {"in the past", LoopT0() - absl::Minutes(5), LoopT0()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.Command(command::ScheduleCheck{command::NewObjectTarget(kHTTP), row.at});
    // Takes the entry from the schedule in place of running the check, so the test sees the exact
    // time at which the loop armed it.
    std::optional<sched::Entry> e = h.Take();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, kHTTP);
    EXPECT_EQ(e->at.instant(), row.want.instant());
  }
  // A passive object or a process is never run: only the debug record.
  h.Command(command::ScheduleCheck{command::NewObjectTarget(kPush), LoopT0()});
  h.Command(command::ScheduleCheck{command::NewObjectTarget(shop), LoopT0()});
  // push keeps the due time of its freshness window. Had the command been taken, the entry would
  // stand at LoopT0 instead of five minutes later.
  EXPECT_EQ(h.DueAt(kPush)->instant(), (LoopT0() + absl::Minutes(5)).instant());
  // The process had no entry in the schedule and the command must not have created one.
  EXPECT_FALSE(h.DueAt(shop).has_value());
  for (const char* object : {"web/push", "bp:shop"}) {
    SCOPED_TRACE(object);
    EXPECT_TRUE(
        Logged(h.LogLines(), std::string(R"("level":"DEBUG","msg":"engine: schedule check )"
                                         R"(for an object this engine never runs","object":")") +
                                 object + "\""))
        << ::testing::PrintToString(h.LogLines());
  }
  // No event may concern push: a refused check leaves no result behind, neither at once nor
  // through the schedule.
  for (const eventlog::Event& e : h.Events()) EXPECT_NE(eventlog::ObjectID(*e.payload), kPush);
  ASSERT_TRUE(h.Stop().ok());
}

// The commands as a Nagios operator sends them: a forced check runs while
// the object's checks are off and a plain one does not; a passive result
// for an active check is taken only when the check accepts them; an
// acknowledgement sent persistent leaves its comment behind.
TEST_F(CommandsTest, ForcedChecksPassiveResultsAndPersistentComments) {
  std::vector<testing::Object> objects = Objects();
  for (testing::Object& o : objects) {
    // Only disk is switched to take results from outside. http keeps the default, which gives the
    // test one object of each sort with otherwise equal checks.
    if (o.id == kDisk) o.check.accept_passive = true;
  }
  LoopHarness h({}, objects, dir_);
  h.Start(Seed(), Policies());
  // Waits for an ok answer, so the toggle is certain to be in force before the first check is
  // asked for.
  ORVEL_ASSERT_OK(h.Outcome(command::NewSetObjectToggle(
      command::NewObjectTarget(kDB), state::ObjectToggle::kActiveChecks, false, "ann")));
  // Later counts are compared with this one and not with zero, so a run that happened before the
  // switch does not matter.
  const size_t before = h.runner(kDB).Runs();
  h.Command(command::NewScheduleCheck(command::NewObjectTarget(kDB), LoopT0()));
  h.Step();
  EXPECT_EQ(h.runner(kDB).Runs(), before) << "a plain check of a switched-off object runs";
  command::ScheduleCheck forced =
      command::NewScheduleCheck(command::NewObjectTarget(kDB), LoopT0());
  // The only difference from the command that was ignored above, so a run now can be put down to
  // this flag alone.
  forced.forced = true;
  h.Command(forced);
  h.Step();
  // Waits for the count to rise instead of reading it right after Step, as a started run need not
  // be counted by then.
  ASSERT_TRUE(h.WaitFor([&] { return h.runner(kDB).Runs() == before + 1; }));

  const auto result = [](const state::ObjectID& id) {
    return command::NewProcessCheckResult(state::NewCheckResult(
        id, Status::kCritical, "from outside", "", LoopT0(), absl::ZeroDuration()));
  };
  EXPECT_TRUE(h.Outcome(result(kDisk)).ok());
  // The same result that disk took a line earlier. http lacks accept_passive and has to refuse it.
  EXPECT_FALSE(h.Outcome(result(kHTTP)).ok()) << "an active check that takes no results";

  command::AcknowledgeProblem ack =
      command::NewAcknowledgeProblem(command::NewObjectTarget(kDisk), true, false, "ann", "on it");
  // With this set, the acknowledgement also adds a comment. The removal below takes back the
  // acknowledgement, and the one comment expected at the end carries its author and text.
  ack.persistent = true;
  ORVEL_ASSERT_OK(h.Outcome(ack));
  ORVEL_ASSERT_OK(h.Outcome(command::NewRemoveAcknowledgement(command::NewObjectTarget(kDisk))));
  ASSERT_TRUE(h.Stop().ok());
  std::vector<std::string> comments;
  // Gathers the comments the loop appended itself. The seeded "c1" is not among them, because the
  // seed is folded in and not appended, so exactly one comment is expected.
  for (const eventlog::Event& e : h.Events()) {
    if (const auto* c = std::get_if<eventlog::CommentAdded>(e.payload.get())) {
      comments.push_back(c->id.String() + " " + c->author + " " + c->text);
    }
  }
  EXPECT_THAT(comments, ElementsAre("web/disk ann on it"));
}

// A burst of passive batches with commands between them, as the command
// pipe sends it: each batch is decided whole, in its order, before the
// command sent behind it, so an acknowledgement right behind a batch that
// ends in a problem finds the problem, round after round.
TEST_F(CommandsTest, PassiveBatchesAreDecidedWholeBeforeTheCommandBehindThem) {
  // Uses the batching committer, so facts of earlier results may still be on their way to the log
  // when the command behind them is decided. The loop must then go by what it has decided and not
  // by what has been written.
  LoopHarness h({.committer = testing::CommitterKind::kBatched}, Objects(), dir_);
  h.Start(Seed(), Policies());
  std::vector<std::string> sent;
  // Puts the output into sent before moving it into the result. The order in which results are
  // built is therefore the expected order of the events.
  const auto result = [&](Status status, std::string output) {
    sent.push_back(output);
    return state::NewCheckResult(kPush, status, std::move(output), "", LoopT0(),
                                 absl::ZeroDuration());
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Batches of different sizes, from a single result up. With the extra CRITICAL one, a round
    // sends 1 + 7 + 24 = 32 results, which makes 640 over the 20 rounds.
    for (const int size : {1, 7, 23}) {
      std::vector<state::CheckResult> batch;
      for (int i = 0; i < size; ++i) {
        batch.push_back(result(Status::kOk, absl::StrCat("ok ", round, ".", size, ".", i)));
      }
      // The problem appears only in the very last result of the round. If the loop took the
      // acknowledgement before finishing this batch, push would still be OK and the
      // acknowledgement would be refused.
      if (size == 23) batch.push_back(result(Status::kCritical, absl::StrCat("down ", round)));
      // Results go in through the passive input and the commands through another one, so their
      // order relative to each other is something the loop has to keep and not a property of a
      // single queue.
      ASSERT_TRUE(h.passive().Send(base::Context::Background(), std::move(batch)).ok());
    }
    ORVEL_ASSERT_OK(h.Outcome(command::NewAcknowledgeProblem(command::NewObjectTarget(kPush), false,
                                                             false, "ann", "on it")));
    // Clears the acknowledgement again so that every round starts alike; the next round's first
    // result is OK and ends the problem as well.
    ORVEL_ASSERT_OK(h.Outcome(command::NewRemoveAcknowledgement(command::NewObjectTarget(kPush))));
  }
  // The loop is stopped before the events are read, so that decisions still waiting in a batch are
  // in the log by then.
  ASSERT_TRUE(h.Stop().ok());
  std::vector<std::string> executed;
  std::vector<uint64_t> seqs;
  for (const eventlog::Event& e : h.Events()) {
    seqs.push_back(e.seq);
    // get_if gives null for any other kind of payload. The check on the object also leaves out
    // results of the active checks, which are not in sent.
    const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get());
    if (c != nullptr && c->result.object_id == kPush) executed.push_back(c->result.output);
  }
  EXPECT_EQ(executed, sent) << "each result decided once, in the order sent";
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

// The ID depends on the object and the window alone. A fixed and a flexible downtime with
// different authors and texts thus share one, and each command still appends its own fact.
TEST_F(CommandsTest, TheSameWindowScheduledTwiceHasOneID) {
  LoopHarness h({}, Objects(), dir_);
  h.Start(Seed(), Policies());
  const base::Time s = LoopT0() + absl::Hours(2);
  const base::Time e = LoopT0() + absl::Hours(3);
  h.Command(command::ScheduleDowntime{command::NewObjectTarget(kDisk), s, e, "ann", "one"});
  h.Command(command::ScheduleFlexibleDowntime{command::NewObjectTarget(kDisk), s, e,
                                              absl::Minutes(5), "bob", "two"});
  std::vector<std::string> ids;
  for (const eventlog::Event& ev : h.Events()) {
    // The two kinds of downtime are separate payload types, so each has to be asked for by itself.
    // An event can hold only one of them, and adds at most one ID.
    if (const auto* f = std::get_if<eventlog::DowntimeScheduled>(ev.payload.get()))
      ids.push_back(f->downtime_id);
    if (const auto* f = std::get_if<eventlog::FlexibleDowntimeScheduled>(ev.payload.get())) {
      ids.push_back(f->downtime_id);
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  // Computing the ID outside the loop shows that a caller can work it out in advance from the same
  // three values.
  EXPECT_EQ(ids[0], notify::NewDowntimeID(kDisk, s, e));
  ASSERT_TRUE(h.Stop().ok());
}

// A memory transport whose second write stream cannot be opened.
class SecondWriteFails final : public eventlog::Transport {
 public:
  base::Status Close() override { return t_->Close(); }
  eventlog::Durability Durability() const override { return t_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return t_->LastSeq(ctx); }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return t_->LoadSnapshot(ctx);
  }
  base::Result<std::unique_ptr<eventlog::ReadStream>> Reader(const base::Context& ctx,
                                                             const eventlog::Position& p) override {
    return t_->Reader(ctx, p);
  }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot s) override {
    return t_->SaveSnapshot(ctx, std::move(s));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    // The counter is raised before it is compared: the first call gives 1 and opens a stream, the
    // second gives 2 and fails. All other calls go straight to the memory transport, so what was
    // written before the failure can still be read.
    if (++writers_ == 2) return base::Error("disk on fire");
    return t_->Writer(ctx);
  }

 private:
  std::unique_ptr<eventlog::Transport> t_ = eventlog::NewMemoryTransport();
  int writers_ = 0;
};

// The selector reaches three services. The fact for http is written, the one for disk fails, and
// the walk must stop there without trying push. The loop then ends with the transport's error and
// does not go on with a log that has a gap.
TEST_F(CommandsTest, AFailedAppendEndsTheWalkAndTheLoop) {
  testing::LoopParams params;
  params.transport = [] { return std::make_unique<SecondWriteFails>(); };
  LoopHarness h(params, Objects(), dir_);
  h.Start(Seed(), Policies());
  // env=prod under service scope: http, disk, push.
  ASSERT_TRUE(h.commands()
                  .Send(base::Context::Background(),
                        command::SetObjectNotifications{
                            command::NewSelectorTarget(Sel("env=prod"), command::Kind::kService),
                            false, "ann"})
                  .ok());
  // Holds no value while the loop is still running, hence the ASSERT before the status is read.
  std::optional<base::Status> st = h.Ended();
  ASSERT_TRUE(st.has_value()) << "the loop went on";
  EXPECT_THAT(st->ToString(), HasSubstr("disk on fire"));
  // Exactly one fact, which shows both that the first append was kept and that nothing followed
  // the failed one.
  EXPECT_THAT(FactObjects(h.Events()), ElementsAre(kHTTP));
}

// Before the first membership view this engine owns nothing: every input
// is dropped with the warning, never forwarded, and nothing is appended.
TEST_F(CommandsTest, BeforeTheFirstViewEveryInputIsDroppedAsNotOwned) {
  // The same result is used for the last two rows, once wrapped in a command and once sent on the
  // passive input. Both ways have to end in the same warning.
  const state::CheckResult pushed =
      state::NewCheckResult(kPush, Status::kOk, "OK", "", LoopT0(), absl::ZeroDuration());
  struct Row {
    const char* name;
    std::optional<command::Command> cmd;  // none: the result arrives on the passive input
    const char* logged;                   // a part of the JSON record
  };
  const Row rows[] = {
      {"acknowledge",
       command::AcknowledgeProblem{command::NewObjectTarget(kHTTP), false, true, "ann", ""},
       R"("msg":"engine: acknowledge for an object this engine does not own","object":"web/http")"},
      {"downtime",
       command::ScheduleDowntime{command::NewObjectTarget(kDB), LoopT0(), LoopT0() + absl::Hours(1),
                                 "ann", ""},
       R"("msg":"engine: downtime for an object this engine does not own","object":"db")"},
      {"cancel of a known downtime", command::DeleteDowntime{kDowntimeID, "ann"},
       R"("msg":"engine: cancel for an object this engine does not own","object":"web/http")"},
      {"delete of a known comment", command::DeleteComment{"c1"},
       R"("msg":"engine: delete comment for an object this engine does not own","object":"web/http")"},
      {"passive result as a command", command::ProcessCheckResult{pushed},
       R"("msg":"engine: passive result for an object this engine does not own","object":"web/push")"},
      {"passive result on the passive input", std::nullopt,
       R"("msg":"engine: passive result for an object this engine does not own","object":"web/push")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fwd = std::make_shared<RecordingForwarder>();
    LoopHarness h({}, Objects(), dir_);
    h.SetOwned([](const state::ObjectID&) { return false; });
    // Uses the membership-based ownership without ever giving it a view. Unlike OwnsNothing it has
    // no owner to name, so the forwarder handed in next to it must remain unused.
    h.Start(Seed(), Policies(),
            WithOwnership(std::shared_ptr<Ownership>(NewMembershipOwnership("engine-a"))),
            WithForwarder(fwd));
    // Only a command has someone waiting for an answer. A result on the passive input has none, so
    // that row can be judged by the counter and the log alone.
    if (row.cmd) {
      const base::Status answer = h.Outcome(*row.cmd);
      EXPECT_TRUE(base::Is(answer, command::kErrUnavailable)) << answer.ToString();
      EXPECT_THAT(answer.ToString(), HasSubstr("for an object this engine does not own"));
    } else {
      ASSERT_TRUE(h.passive().Send(base::Context::Background(), {pushed}).ok());
    }
    // The count is taken before the warning is written: wait for both.
    EXPECT_TRUE(h.WaitFor([&] {
      return h.observer().Get("not_owned") >= 1 && Logged(h.LogLines(), row.logged);
    })) << ::testing::PrintToString(h.LogLines());
    // The wait above is content with one or more; this line makes sure that the input was not
    // counted twice.
    EXPECT_EQ(h.observer().Get("not_owned"), 1);
    EXPECT_THAT(h.Events(), IsEmpty());
    EXPECT_THAT(fwd->Sent(), IsEmpty());
    EXPECT_EQ(h.observer().Get("forwarded"), 0);
    ASSERT_TRUE(h.Stop().ok());
  }
}

// A forward the bus refuses is counted as an error and logged; it is not
// also counted or logged as dropped, and nothing is appended.
TEST_F(CommandsTest, AFailedForwardIsCountedErrorAndNotDropped) {
  auto fwd = std::make_shared<RecordingForwarder>(/*failing=*/true);
  LoopHarness h({}, Objects(), dir_);
  h.SetOwned([](const state::ObjectID&) { return false; });
  h.Start(Seed(), Policies(), WithOwnership(std::make_shared<OwnsNothing>()), WithForwarder(fwd));
  // Waiting for the answer works here although the engine does not own http: the refused forward
  // ends the command at once, so no answer from an owner is needed.
  const base::Status answer = h.Outcome(
      command::AcknowledgeProblem{command::NewObjectTarget(kHTTP), false, true, "ann", ""});
  EXPECT_TRUE(base::Is(answer, command::kErrUnavailable)) << answer.ToString();
  // Compares the whole text, so the answer has to name the command and the object and carry the
  // bus's own reason behind them.
  EXPECT_EQ(answer.ToString(),
            "engine: forward acknowledge of \"web/http\" to owner failed: cmdbus: forward: "
            "publish: connection closed");
  ASSERT_EQ(fwd->Sent().size(), 1u);
  // A command that cannot be forwarded must show up in exactly one counter. Here it is the error
  // count, with the sent count and the not-owned count both at zero.
  EXPECT_EQ(h.observer().Get("forwarded error"), 1);
  EXPECT_EQ(h.observer().Get("forwarded sent"), 0);
  EXPECT_EQ(h.observer().Get("not_owned"), 0);
  EXPECT_TRUE(Logged(h.LogLines(),
                     R"("msg":"engine: forward acknowledge to owner failed","object":"web/http",)"
                     R"("owner":"engine-b")"))
      << ::testing::PrintToString(h.LogLines());
  EXPECT_FALSE(Logged(h.LogLines(), "does not own"));
  EXPECT_THAT(h.Events(), IsEmpty());
  ASSERT_TRUE(h.Stop().ok());
}

// Holds what it is given until the test lets it go: written to the log and
// handed back, or lost with a failure as a failed batch is.
class HoldingCommitter final : public Committer {
 public:
  // Keeps only a reference to the log, so the log has to outlive the committer. Release writes to
  // it.
  explicit HoldingCommitter(eventlog::Log& log) : log_(log) {}
  // engine::Committer
  void Close() override {
    // Releases before closing: what is still held has to go through the channel, and a closed one
    // can take no more.
    Release();
    committed_.Close();
  }
  base::Chan<CommitDecision> Committed() const override { return committed_; }
  base::Result<std::vector<CommitDecision>> Submit(const base::Context&,
                                                   CommitDecision decision) override {
    base::MutexLock lock(mu_);
    // After Fail, each further decision is refused, so nothing can be held that would not be
    // handed back any more.
    if (!failure_.ok()) return commit::kErrFinished;
    held_.push_back(std::move(decision));
    // An empty list means that nothing was committed on the spot. The decision comes back through
    // Committed once Release has written it.
    return std::vector<CommitDecision>{};
  }
  base::Result<std::vector<CommitDecision>> SubmitMany(
      const base::Context& ctx, std::vector<CommitDecision> decisions) override {
    // Passes the decisions on one at a time, which keeps their order, and stops at the first
    // refusal.
    for (CommitDecision& d : decisions) ORVEL_RETURN_IF_ERROR(Submit(ctx, std::move(d)));
    return std::vector<CommitDecision>{};
  }
  base::Status Failure() const override {
    base::MutexLock lock(mu_);
    return failure_;
  }
  // Kept apart from Failure: it speaks of an outage that can pass. Submit does not look at it, so
  // refusing commands in the meantime is up to the loop, which is what the outage test checks.
  base::Status Unavailable() const override {
    base::MutexLock lock(mu_);
    return unavailable_;
  }

  // Reports the log as failing its writes (ok: as taking them again).
  void SetUnavailable(base::Status why) {
    base::MutexLock lock(mu_);
    unavailable_ = std::move(why);
  }
  size_t Held() const {
    base::MutexLock lock(mu_);
    return held_.size();
  }
  void Release() {
    std::vector<CommitDecision> held;
    {
      base::MutexLock lock(mu_);
      // Takes the decisions out under the lock and works on them without it. Send may have to wait
      // for the loop to read, and the loop may at that moment need the lock for Submit; holding it
      // across Send could block both.
      held.swap(held_);
    }
    // Each decision is appended to the log first and only then handed back. The loop answers a
    // command when its decision returns, so the other order would allow an ok for a fact that is
    // not yet in the log.
    for (CommitDecision& d : held) {
      EXPECT_TRUE(
          commit::detail::AppendFacts(base::Context::Background(), log_, d.stamp, d.facts).ok());
      EXPECT_TRUE(committed_.Send(base::Context::Background(), std::move(d)).ok());
    }
  }
  void Fail(base::Error why) {
    {
      base::MutexLock lock(mu_);
      // The reason is stored before the channel is closed below, so whoever sees the channel
      // closed finds it in Failure. The held decisions are dropped without being written.
      failure_ = std::move(why);
      held_.clear();
    }
    committed_.Close();
  }

 private:
  eventlog::Log& log_;
  const base::Chan<CommitDecision> committed_{64};
  mutable base::Mutex mu_;
  std::vector<CommitDecision> held_;
  // Both start out as ok. failure_ is set by Fail and not reset, while unavailable_ can be set and
  // cleared again through SetUnavailable.
  base::Status failure_;
  base::Status unavailable_;
};

// Waits at most ten seconds, so a command that is not answered fails the test instead of hanging
// it.
std::optional<base::Status> WaitedOutcome(command::Reply& reply) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  base::Status st = reply.Wait(ctx);
  cancel();
  // Wait also returns an error when the time runs out, which could be taken for an answer. Asking
  // the reply itself tells the two apart: no value means that no answer came.
  if (!reply.Outcome()) return std::nullopt;
  return st;
}

// The answer waits for the commit of what the command appended: held, no
// answer; written, ok; lost, unavailable with the committer's reason and
// nothing of it in the log.
TEST_F(CommandsTest, ACommandIsAnsweredOnlyOnceItsFactIsCommitted) {
  const command::Command ack{
      command::AcknowledgeProblem{command::NewObjectTarget(kHTTP), false, false, "ann", ""}};
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost" : "written");
    // A plain pointer to the committer that the harness creates through the function below. The
    // shared pointer handed over there keeps it alive, so it may be used only as long as h exists.
    HoldingCommitter* committer = nullptr;
    LoopHarness h({.committer_fake =
                       [&](eventlog::Log& log) {
                         auto c = std::make_shared<HoldingCommitter>(log);
                         committer = c.get();
                         return c;
                       }},
                  Objects(), dir_);
    h.Start(Seed(), Policies());
    // Makes the request by hand to get hold of its reply. Outcome would wait for an answer that
    // cannot come before the test releases the decision.
    auto [req, reply] = command::NewRequest(ack);
    ASSERT_TRUE(h.commands().Send(base::Context::Background(), std::move(req)).ok());
    // Answered at once, so the acknowledgement before it has been applied.
    EXPECT_TRUE(base::Is(h.Outcome(command::DeleteComment{"c9"}), command::kErrNotFound));
    // Just one decision is held: the acknowledgement's. The delete for an unknown comment is
    // refused without giving the committer anything.
    EXPECT_EQ(committer->Held(), 1u);
    EXPECT_FALSE(reply->Outcome().has_value());
    if (!lost) {
      committer->Release();
      std::optional<base::Status> answer = WaitedOutcome(*reply);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->ok()) << answer->ToString();
      EXPECT_THAT(Payloads(h.Events()),
                  ElementsAre(eventlog::Payload(
                      eventlog::NewAcknowledgementSet(kHTTP, "ann", "", false, LoopT0()))));
      ASSERT_TRUE(h.Stop().ok());
      // The rest of the body deals with the lost case, where the loop ends by itself and is not
      // stopped by the test.
      continue;
    }
    committer->Fail(base::Error("commit: batch of 1: write: no space left on device"));
    std::optional<base::Status> answer = WaitedOutcome(*reply);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(base::Is(*answer, command::kErrUnavailable)) << answer->ToString();
    EXPECT_THAT(answer->ToString(), HasSubstr("no space left on device"));
    // A committer that has failed cannot be used again, so the loop ends with its own error. The
    // sender, in contrast, is told the committer's reason.
    std::optional<base::Status> ended = h.Ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(base::Is(*ended, kErrCommitterClosed)) << ended->ToString();
    EXPECT_THAT(h.Events(), IsEmpty());
  }
}

// While the committer holds decisions through an outage of the log, a
// command is refused at once, unapplied, and the next one after the outage
// is applied and answered as ever.
TEST_F(CommandsTest, ACommandIsRefusedAtOnceWhileTheLogIsUnavailable) {
  const command::Command ack{
      command::AcknowledgeProblem{command::NewObjectTarget(kHTTP), false, false, "ann", ""}};
  HoldingCommitter* committer = nullptr;
  LoopHarness h({.committer_fake =
                     [&](eventlog::Log& log) {
                       auto c = std::make_shared<HoldingCommitter>(log);
                       committer = c.get();
                       return c;
                     }},
                Objects(), dir_);
  h.Start(Seed(), Policies());
  // Only reports an outage. The committer would still accept decisions, so it is the loop's own
  // check that has to turn the command away.
  committer->SetUnavailable(
      base::Error("commit: batch of 1: eventlog: nats publish: nats: not connected"));
  const base::Status refused = h.Outcome(ack);
  EXPECT_TRUE(base::Is(refused, command::kErrUnavailable)) << refused.ToString();
  EXPECT_THAT(refused.ToString(), HasSubstr("engine: event log unavailable"));
  EXPECT_THAT(refused.ToString(), HasSubstr("not connected"));
  // Shows that the refused command was not applied in part: no decision of it waits to be written
  // once the log is back.
  EXPECT_EQ(committer->Held(), 0u);

  committer->SetUnavailable(base::OkStatus());
  auto [req, reply] = command::NewRequest(ack);
  ASSERT_TRUE(h.commands().Send(base::Context::Background(), std::move(req)).ok());
  // The request is handled on the loop's side, so the test waits until its decision has arrived. A
  // Release before that would find nothing held, and the reply would stay open.
  ASSERT_TRUE(testutil::Eventually([&] { return committer->Held() == 1; }));
  committer->Release();
  std::optional<base::Status> answer = WaitedOutcome(*reply);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok()) << answer->ToString();
  EXPECT_THAT(Payloads(h.Events()), ElementsAre(eventlog::Payload(eventlog::NewAcknowledgementSet(
                                        kHTTP, "ann", "", false, LoopT0()))));
  ASSERT_TRUE(h.Stop().ok());
}

// A selector command answers ok only when every object it reached took it;
// otherwise its error names each one that did not, and the others stay
// applied.
TEST_F(CommandsTest, ASelectorCommandNamesTheObjectsItCouldNotApply) {
  LoopHarness h({}, Objects(), dir_);
  h.Start(Seed(), Policies());
  // web's services: http CRITICAL, disk SOFT WARNING and push with no result.
  const base::Status answer = h.Outcome(command::AcknowledgeProblem{
      command::NewSelectorTarget(Sel("env=prod"), command::Kind::kService), false, false, "ann",
      ""});
  // One object failed, so the answer takes that failure's kind even though the two other objects
  // were changed.
  EXPECT_TRUE(base::Is(answer, command::kErrFailedPrecondition)) << answer.ToString();
  // The numbers come from the walk: three services reached, of which push was not applied.
  EXPECT_EQ(answer.ToString(),
            "engine: 1 of 3 objects not applied: engine: acknowledge for an object with no open "
            "problem \"web/push\"");
  // The objects that could be acknowledged stay so; a failure on one does not take back the
  // others.
  EXPECT_EQ(FactObjects(h.Events()), (std::vector<state::ObjectID>{kHTTP, kDisk}));
  ASSERT_TRUE(h.Stop().ok());
}

// A command for an object another engine owns is answered with that
// engine's answer, and with unavailable when this loop stops first.
TEST_F(CommandsTest, AForwardedCommandAnswersWithItsOwnersAnswer) {
  // The three rows cover the ways an open forward can end: the owner applied it, the owner refused
  // it, or this loop stopped first.
  struct Row {
    const char* name;
    std::optional<base::Status> owner;  // none: the loop stops before it answers
    const base::Error* kind;            // null: ok
    const char* answer;
  };
  const Row rows[] = {
      {"applied", base::OkStatus(), nullptr, ""},
      {"refused",
       command::NewOutcomeError(command::kErrFailedPrecondition,
                                "engine: acknowledge for an object with no open problem"),
       &command::kErrFailedPrecondition, "engine: acknowledge for an object with no open problem"},
      {"never", std::nullopt, &command::kErrUnavailable,
       "engine: stopped before the outcome of the command was known"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fwd = std::make_shared<RecordingForwarder>();
    LoopHarness h({}, Objects(), dir_);
    h.SetOwned([](const state::ObjectID&) { return false; });
    h.Start(Seed(), Policies(), WithOwnership(std::make_shared<OwnsNothing>()), WithForwarder(fwd));
    auto [req, reply] = command::NewRequest(
        command::AcknowledgeProblem{command::NewObjectTarget(kHTTP), false, false, "ann", ""});
    ASSERT_TRUE(h.commands().Send(base::Context::Background(), std::move(req)).ok());
    // This command needs neither a commit nor an owner, so the loop answers it directly. It was
    // sent after the acknowledgement, and its answer shows that the acknowledgement has been
    // handled and forwarded by now.
    EXPECT_TRUE(base::Is(h.Outcome(command::DeleteComment{"c9"}), command::kErrNotFound));
    ASSERT_EQ(fwd->Sent().size(), 1u);
    // Handing the command to the bus must not count as its outcome; the sender is still waiting
    // here.
    EXPECT_FALSE(reply->Outcome().has_value());
    if (row.owner) {
      fwd->Answer(0, *row.owner);
    } else {
      // Stopping has to settle commands that are still open, otherwise their senders would wait
      // for an answer that nobody can give any more.
      ASSERT_TRUE(h.Stop().ok());
    }
    std::optional<base::Status> answer = WaitedOutcome(*reply);
    ASSERT_TRUE(answer.has_value());
    if (row.kind == nullptr) {
      EXPECT_TRUE(answer->ok()) << answer->ToString();
    } else {
      // The owner's refusal keeps its kind on the way back, so the sender can treat it like a
      // refusal by this engine.
      EXPECT_TRUE(base::Is(*answer, *row.kind)) << answer->ToString();
      EXPECT_THAT(answer->ToString(), HasSubstr(row.answer));
    }
    // Whatever the owner answered, this engine appends nothing, since the fact belongs to the
    // owner's part of the log.
    EXPECT_THAT(h.Events(), IsEmpty());
  }
}

}  // namespace
}  // namespace orvel::engine
