/*
 * Runs the service's procedures from requests in text form and compares three things: the status
 * the caller gets, the commands that reach the engine's side, and the audit records left behind.
 * The fixture joins a service, a fake clock, a fixed identifier source and a memory log to one end
 * of an unbuffered channel, and a fake engine to the other. Tests about timing leave the engine
 * out and either let nothing read or play its part on a thread of their own. The log keeps growing
 * through a test while Sent() starts anew at each call, so checks inside a loop look at the last
 * records.
 */
#include "internal/api/command_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "audit/log.h"
#include "audit/record.h"
#include "auth/role.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "clock/fake.h"
#include "command/command.h"
#include "command/reply.h"
#include "command/target.h"
#include "internal/api/api_testing.h"
#include "internal/api/handler.h"
#include "labels/selector.h"
#include "platform/connect/code.h"
#include "platform/connect/envelope.h"
#include "platform/connect/error.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace audit = orvel::audit;
namespace auth = orvel::auth;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace command = orvel::command;
namespace connect = orvel::platform::connect;
namespace state = orvel::state;
namespace v1 = orvel::v1;
using api::testing::Msg;

// Where the fake clock starts. It stands still until a test advances it, so whole audit records,
// their time included, can be compared for equality.
const base::Time kNow = base::Time::FromUnixSeconds(1'780'000'000);

// Gives the same identifier each time, so that the command AddComment sends and the identifier it
// answers can be written out as literals.
class FixedIDs final : public orvel::ident::Source {
 public:
  // Two comments made in one test would share this identifier; a test that has to tell them apart
  // needs another source.
  std::string NewID() override { return "0123456789abcdef0123456789abcdef"; }
};

// A procedure of the service with its request in text format.
using Call = std::function<base::Status(api::CommandService&, const base::Context&)>;
// Req and Resp are deduced from the member pointer, so a table row names just the procedure and
// its request text. The response body is dropped and the status kept, which lets procedures with
// different response types stand in one table; a test that reads the body calls the procedure
// directly.
template <class Resp, class Req>
Call Proc(base::Result<connect::Response<Resp>> (api::CommandService::*m)(
              const base::Context&, const connect::Request<Req>&),
          std::string text) {
  // The pointer and the text are captured by value because the Call outlives this function's
  // parameters. The text is parsed when the row is run, not when the table is built, so a typo in
  // it shows up under that row's trace.
  return [m, text](api::CommandService& s, const base::Context& ctx) {
    return (s.*m)(ctx, connect::Request<Req>(Msg<Req>(text))).status();
  };
}

using S = api::CommandService;

// Holds one service and its surroundings. SetUp has already built a service with an engine when a
// test body starts, so a test that wants another log, answer or options builds again and replaces
// both.
class CommandServiceTest : public ::testing::Test {
 protected:
  // The service over an unbuffered channel with an engine that applies
  // everything, unless answer says otherwise.
  void SetUp() override { Build(log_); }
  // Can be called repeatedly in one test. Records() keeps reading log_, so a test that passes
  // another log must read that one itself.
  void Build(std::shared_ptr<audit::Log> log, api::testing::FakeEngine::Answer answer = nullptr,
             api::CommandServiceOptions options = {}) {
    // The channel has to be replaced first: the engine is given out_ as it is at that moment, and
    // one built earlier would read from the former channel while the service sent on the new one.
    BuildWithoutEngine(std::move(log), std::move(options));
    // A null answer leaves the fake engine at its default, which applies what it takes.
    engine_ = std::make_unique<api::testing::FakeEngine>(out_, std::move(answer));
  }
  // Nothing takes what the service hands over.
  void BuildWithoutEngine(std::shared_ptr<audit::Log> log,
                          api::CommandServiceOptions options = {}) {
    // Drops the engine that SetUp or an earlier Build made before its channel is replaced. From
    // here Sent() answers an empty list until a new engine is built.
    engine_.reset();
    // With capacity 0 a send completes when a receiver takes the value. With no reader the
    // hand-over therefore blocks until the call's context ends, which the tests without an engine
    // depend on.
    out_ = base::Chan<command::Request>(0);
    // The service gets a copy of out_, and copies stand for the same channel: a test thread
    // receiving from its own copy gets what the service sends.
    svc_ = api::NewCommandService(out_, clk_, std::make_shared<FixedIDs>(), std::move(log),
                                  std::move(options));
  }

  // Each call returns what was taken since the previous one, so a loop can expect exactly one
  // command per case from a single engine. Calling it twice for the same case would find nothing
  // the second time.
  std::vector<command::Command> Sent() {
    return engine_ ? engine_->Taken() : std::vector<command::Command>{};
  }
  // The audit records, oldest first.
  std::vector<audit::Record> Records() {
    // The log answers newest first, so the copy runs backwards: for an accepted record followed by
    // an applied one, Read gives applied, accepted and this gives accepted, applied. That makes
    // back() the latest record and size() - 2 the one before it.
    auto r = log_->Read(ctx_, base::Time(), 0);
    std::vector<audit::Record> out(r->rbegin(), r->rend());
    return out;
  }
  // A context as identity mode's interceptors leave it.
  base::Context AsCaller(const base::Context& ctx, const std::string& name,
                         const auth::Role& role) {
    // Both layers are needed for a full record: the inner one supplies rpc and peer, the outer one
    // the principal. The procedure name is a fixed made-up one, whichever procedure is called, so
    // finding it in a record shows that it came from the context.
    return api::NewContextWithIdentity(
        api::NewContextWithAuditCall(
            ctx, {.procedure = "/orvel.v1.CommandService/X", .peer = "10.0.0.5:4000"}),
        {.name = name, .role = role});
  }

  // The clock and log_ are made once per test and survive a rebuild, so records written before a
  // Build on log_ are still there after it.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kNow);
  std::shared_ptr<audit::Log> log_ = audit::NewMemoryLog(64);
  base::Chan<command::Request> out_;
  // Null while a test runs without an engine. Members are destroyed in reverse order, so the
  // service goes first, then the engine, then the channel it reads.
  std::unique_ptr<api::testing::FakeEngine> engine_;
  std::shared_ptr<api::CommandService> svc_;
  // Carries neither an identity nor an audit call, as in open mode, and does not end. Test threads
  // receive with it so that cancelling the caller's context does not stop them too.
  const base::Context ctx_ = base::Context::Background();
};

// The messages pin down the path of the offending field and, where several are wrong, which check
// comes first. Enum numbers unknown to the schema survive parsing, so the service has to refuse
// them itself: known values are reported by name, others by number, as in "got 12". In the
// three-item ProcessCheckResults row items 0 and 2 are valid and item 1 lacks a status; the index
// counts from zero, and item 0 must not be sent either.
TEST_F(CommandServiceTest, ConversionErrorsAreInvalidArgumentAndNeitherAuditedNorSent) {
  const struct {
    Call call;
    // Both the expected message, compared in full, and the label of the row in a failure report.
    std::string want;
  } cases[] = {
      {Proc(&S::AcknowledgeProblem, ""), "target: required"},
      {Proc(&S::AcknowledgeProblem, "target {}"), "target: required"},
      {Proc(&S::AcknowledgeProblem, "target { object {} }"), "object: required"},
      {Proc(&S::AcknowledgeProblem, "target { object { host {} } }"), "object.host.name: required"},
      {Proc(&S::AcknowledgeProblem, "target { object { service { name: 'x' } } }"),
       "object.service.host: required"},
      {Proc(&S::AcknowledgeProblem, "target { object { service { host: 'a' } } }"),
       "object.service.name: required"},
      {Proc(&S::RemoveAcknowledgement, "target { object { process {} } }"),
       "object.process.name: required"},
      {Proc(&S::SendCustomNotification, "target { selector { selector: '  ' } }"),
       "target.selector.selector: labels: empty selector"},
      {Proc(&S::SetObjectNotifications, "target { selector { selector: 'env=prod' kind: 7 } }"),
       "target.selector.kind: out of range: 7"},
      {Proc(&S::ProcessCheckResult, "status: STATUS_OK"), "object: required"},
      {Proc(&S::ProcessCheckResult, "object { host { name: 'a' } } status: 9"),
       "status: out of range: 9"},
      {Proc(&S::ProcessCheckResult, "object { host { name: 'a' } } status: -1"),
       "status: out of range: -1"},
      {Proc(&S::ProcessCheckResult, "object { host { name: 'a' } }"),
       "status: required (STATUS_PENDING is not a result)"},
      // The status is checked before the object.
      {Proc(&S::ProcessCheckResult, "object {} status: 9"), "status: out of range: 9"},
      {Proc(&S::ProcessCheckResults, ""), "results: required"},
      {Proc(&S::ProcessCheckResults,
            "results { object { host { name: 'a' } } status: STATUS_OK } "
            "results { object { host { name: 'b' } } } "
            "results { object { host { name: 'c' } } status: STATUS_OK }"),
       "results[1]: status: required (STATUS_PENDING is not a result)"},
      {Proc(&S::ScheduleDowntime, "end { seconds: 10 }"), "target: required"},
      {Proc(&S::ScheduleDowntime, "target { object { host { name: 'a' } } } end { seconds: 10 }"),
       "start: required"},
      {Proc(&S::ScheduleDowntime, "target { object { host { name: 'a' } } } start { seconds: 10 }"),
       "end: required"},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "flexible {}"),
       "flexible.duration: required and must be positive"},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "flexible { duration { seconds: -5 } }"),
       "flexible.duration: required and must be positive"},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "triggered {}"),
       "triggered.triggered_by: required"},
      {Proc(&S::SetContactNotifications, "contact: 'ops' kind: OBJECT_KIND_PROCESS"),
       "kind: must be OBJECT_KIND_HOST or OBJECT_KIND_SERVICE, got OBJECT_KIND_PROCESS"},
      {Proc(&S::SetContactNotifications, "contact: 'ops'"),
       "kind: must be OBJECT_KIND_HOST or OBJECT_KIND_SERVICE, got OBJECT_KIND_UNSPECIFIED"},
      {Proc(&S::SetContactNotifications, "contact: 'ops' kind: 12"),
       "kind: must be OBJECT_KIND_HOST or OBJECT_KIND_SERVICE, got 12"},
      {Proc(&S::SetContactNotifications, "kind: OBJECT_KIND_HOST"), "contact: required"},
      {Proc(&S::SetProgramToggle, ""),
       "toggle: must not be PROGRAM_TOGGLE_UNSPECIFIED, got PROGRAM_TOGGLE_UNSPECIFIED"},
      {Proc(&S::SetProgramToggle, "toggle: 5"),
       "toggle: must not be PROGRAM_TOGGLE_UNSPECIFIED, got 5"},
      {Proc(&S::SetObjectToggle, "target { object { host { name: 'a' } } }"),
       "toggle: must not be OBJECT_TOGGLE_UNSPECIFIED, got OBJECT_TOGGLE_UNSPECIFIED"},
      {Proc(&S::SetObjectToggle, "target { object { host { name: 'a' } } } toggle: 4"),
       "toggle: must not be OBJECT_TOGGLE_UNSPECIFIED, got 4"},
      // The target is converted before the toggle.
      {Proc(&S::SetObjectToggle, "toggle: 4"), "target: required"},
      {Proc(&S::ScheduleCheck, ""), "target: required"},
      {Proc(&S::AddComment, "text: 'hi'"), "target: required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Status st = c.call(*svc_, ctx_);
    // Stops at the first row that succeeds by mistake, since error() below is for a status that
    // failed.
    ASSERT_FALSE(st.ok());
    connect::Error e = connect::ErrorOf(st.error());
    EXPECT_EQ(e.code, connect::Code::kInvalidArgument);
    EXPECT_EQ(e.message, c.want);
  }
  // Checked once after the loop, as no row may leave anything behind: a single command sent or
  // record written by one of them fails here.
  EXPECT_THAT(Sent(), ::testing::IsEmpty());
  EXPECT_THAT(Records(), ::testing::IsEmpty());
}

// Covers a selector with and without a kind, a single object, and a command with no target at all,
// which has no selector to refuse and so goes through.
TEST_F(CommandServiceTest, RefusingSelectorsSendsOnlyCommandsForSingleObjects) {
  const std::string refusal = "-target ui forwards commands for single objects only";
  Build(log_, nullptr, {.refuse_selectors = refusal});
  const struct {
    Call call;
    bool refused;
  } cases[] = {
      {Proc(&S::AcknowledgeProblem, "target { selector { selector: 'env=prod' } }"), true},
      {Proc(&S::SetObjectToggle,
            "target { selector { selector: 'env=prod' kind: KIND_SERVICE } } toggle: 1"),
       true},
      {Proc(&S::AcknowledgeProblem, "target { object { host { name: 'a' } } }"), false},
      {Proc(&S::SetProgramNotifications, "enabled: true"), false},
  };
  const base::Context ctx = AsCaller(ctx_, "alice", auth::kOperator);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    base::Status st = c.call(*svc_, ctx);
    // Read again for each case, and holds the records of the earlier cases too; that is why the
    // checks below count from the end.
    std::vector<audit::Record> recs = Records();
    ASSERT_FALSE(recs.empty());
    if (!c.refused) {
      ORVEL_EXPECT_OK(st);
      // Guards the index below: size() is unsigned, so with one record size() - 2 would wrap round
      // to a huge index.
      ASSERT_GE(recs.size(), 2u);
      EXPECT_EQ(recs[recs.size() - 2].outcome, "accepted");
      EXPECT_EQ(recs.back().outcome, "applied");
      // One, although an earlier case may have sent a command as well, because that one was
      // already returned by the earlier Sent().
      EXPECT_EQ(Sent().size(), 1u);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kFailedPrecondition);
    EXPECT_EQ(connect::ErrorOf(st.error()).message, refusal);
    EXPECT_EQ(recs.back().outcome, "rejected");
    EXPECT_EQ(recs.back().reason, refusal);
    EXPECT_EQ(recs.back().principal.name, "alice");
    // A refused selector is recorded together with its command, unlike a refusal by Validate,
    // whose record has an empty command.
    EXPECT_THAT(recs.back().command, ::testing::HasSubstr("env=prod"));
    EXPECT_THAT(Sent(), ::testing::IsEmpty());
  }
}

// These requests convert without error and are refused one step later, so unlike conversion errors
// they leave a record. The downtime row has start and end both at 10 seconds: equal times are
// refused, start must be strictly earlier.
TEST_F(CommandServiceTest, ValidateRefusalsAreAuditedAsRejected) {
  const struct {
    Call call;
    std::string want;
  } cases[] = {
      {Proc(&S::AddComment, "target { selector { selector: 'env=prod' } } text: 'x'"),
       "target: must name one object"},
      {Proc(&S::DeleteComment, ""), "comment_id: required"},
      {Proc(&S::DeleteDowntime, ""), "downtime_id: required"},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 10 }"),
       "start: must be before end (start=1970-01-01 00:00:10 +0000 UTC, "
       "end=1970-01-01 00:00:10 +0000 UTC)"},
  };
  const base::Context ctx = AsCaller(ctx_, "alice", auth::kOperator);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Status st = c.call(*svc_, ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kInvalidArgument);
    EXPECT_EQ(connect::ErrorOf(st.error()).message, c.want);
    std::vector<audit::Record> recs = Records();
    ASSERT_FALSE(recs.empty());
    // The whole record is compared, so fields not named here must be empty. That includes command:
    // what Validate refuses is not written into the record.
    EXPECT_EQ(recs.back(), (audit::Record{.at = kNow,
                                          .source = "api",
                                          .principal = {.name = "alice", .role = "operator"},
                                          .peer = "10.0.0.5:4000",
                                          .rpc = "/orvel.v1.CommandService/X",
                                          .outcome = "rejected",
                                          .reason = c.want}));
  }
  // Exactly one record per refusal, which rules out an accepted record before the rejected one.
  EXPECT_EQ(Records().size(), std::size(cases));
  EXPECT_THAT(Sent(), ::testing::IsEmpty());
}

// Follows each request to the command the engine receives and to both audit records. Fields left
// out of a request arrive as their defaults: SetObjectNotifications without enabled switches
// notifications off, and ScheduleCheck without a time sends the zero time. A time keeps its
// nanoseconds, so 100 seconds and 5 nanos must arrive as exactly that.
TEST_F(CommandServiceTest, ProceduresSendTheCommandsTheyConvert) {
  const command::Target host_a = command::NewObjectTarget(state::NewHostID("a"));
  // Dereferences the parsed selector without checking it, so it must be given text that parses.
  auto services_where = [](const char* text) {
    return command::NewSelectorTarget(*orvel::labels::NewSelector(text), command::Kind::kService);
  };
  const struct {
    Call call;
    command::Command want;
  } cases[] = {
      // A request without executed_at is stamped now; a process object is the process.
      {Proc(&S::ProcessCheckResult,
            "object { process { name: 'shop' } } status: STATUS_CRITICAL output: 'o' "
            "perfdata: 'p=1'"),
       command::NewProcessCheckResult({.object_id = state::NewProcessID("shop"),
                                       .status = state::Status::kCritical,
                                       .output = "o",
                                       .perfdata = "p=1",
                                       .executed_at = kNow})},
      {Proc(&S::ProcessCheckResult,
            "object { service { host: 'a' name: 'x' } } status: STATUS_OK "
            "executed_at { seconds: 100 nanos: 5 }"),
       command::NewProcessCheckResult(
           {.object_id = state::NewServiceID("a", "x"),
            .status = state::Status::kOk,
            .executed_at = base::Time(absl::FromUnixSeconds(100) + absl::Nanoseconds(5))})},
      // No author in open mode is accepted as it is.
      {Proc(&S::AcknowledgeProblem,
            "target { object { host { name: 'a' } } } sticky: true notify: true comment: 'c'"),
       command::NewAcknowledgeProblem(host_a, true, true, "", "c")},
      // A selector without kind selects hosts.
      {Proc(&S::RemoveAcknowledgement, "target { selector { selector: 'env=prod' } }"),
       command::NewRemoveAcknowledgement(command::NewSelectorTarget(
           *orvel::labels::NewSelector("env=prod"), command::Kind::kHost))},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "author: 'bob' comment: 'c'"),
       command::NewScheduleDowntime(host_a, base::Time::FromUnixSeconds(10),
                                    base::Time::FromUnixSeconds(20), "bob", "c")},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "flexible { duration { seconds: 5 } }"),
       command::NewScheduleFlexibleDowntime(host_a, base::Time::FromUnixSeconds(10),
                                            base::Time::FromUnixSeconds(20), absl::Seconds(5), "",
                                            "")},
      {Proc(&S::ScheduleDowntime,
            "target { object { host { name: 'a' } } } start { seconds: 10 } end { seconds: 20 } "
            "triggered { triggered_by: 'd1' }"),
       command::NewScheduleTriggeredDowntime(host_a, "d1", base::Time::FromUnixSeconds(10),
                                             base::Time::FromUnixSeconds(20), "", "")},
      {Proc(&S::DeleteDowntime, "downtime_id: 'd1'"), command::DeleteDowntime{.downtime_id = "d1"}},
      {Proc(&S::SendCustomNotification,
            "target { selector { selector: 'env=prod' kind: KIND_SERVICE } } author: 'x'"),
       command::NewSendCustomNotification(services_where("env=prod"), "x", "")},
      {Proc(&S::SetProgramNotifications, "enabled: true"),
       command::SetProgramNotifications{.enabled = true}},
      {Proc(&S::SetObjectNotifications, "target { object { host { name: 'a' } } }"),
       command::NewSetObjectNotifications(host_a, false, "")},
      {Proc(&S::SetContactNotifications, "contact: 'ops' kind: OBJECT_KIND_SERVICE enabled: true"),
       command::NewSetContactNotifications("ops", state::Kind::kService, true, "")},
      {Proc(&S::SetProgramToggle, "toggle: PROGRAM_TOGGLE_EVENT_HANDLERS"),
       command::SetProgramToggle{.toggle = state::ProgramToggle::kEventHandlers}},
      {Proc(&S::SetObjectToggle,
            "target { object { host { name: 'a' } } } toggle: OBJECT_TOGGLE_EVENT_HANDLER "
            "enabled: true"),
       command::NewSetObjectToggle(host_a, state::ObjectToggle::kEventHandler, true, "")},
      {Proc(&S::ScheduleCheck, "target { object { host { name: 'a' } } }"),
       command::NewScheduleCheck(host_a, base::Time())},
      {Proc(&S::ScheduleCheck, "target { object { host { name: 'a' } } } at { seconds: 30 }"),
       command::NewScheduleCheck(host_a, base::Time::FromUnixSeconds(30))},
      {Proc(&S::AddComment, "target { object { host { name: 'a' } } } author: 'x' text: 't'"),
       command::NewAddComment("0123456789abcdef0123456789abcdef", host_a, "x", "t")},
      {Proc(&S::DeleteComment, "comment_id: 'c1'"), command::DeleteComment{.comment_id = "c1"}},
  };
  for (const auto& c : cases) {
    // The trace is the expected command in JSON; the fallback keeps a row whose command cannot be
    // encoded from failing in the trace itself.
    SCOPED_TRACE(command::MarshalJSON(c.want).value_or("?"));
    ORVEL_ASSERT_OK(c.call(*svc_, ctx_));
    std::vector<command::Command> sent = Sent();
    // Comes before sent[0] is read, and also shows that one call sends one command.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.want);
    std::vector<audit::Record> recs = Records();
    ASSERT_GE(recs.size(), 2u);
    // Outside identity mode and without an audit interceptor: no principal, peer or rpc.
    EXPECT_EQ(recs[recs.size() - 2], (audit::Record{.at = kNow,
                                                    .source = "api",
                                                    .command = *command::MarshalJSON(c.want),
                                                    .outcome = "accepted"}));
    EXPECT_EQ(recs.back(), (audit::Record{.at = kNow,
                                          .source = "api",
                                          .command = *command::MarshalJSON(c.want),
                                          .outcome = "applied"}));
  }
}

// Two of the requests name an author of their own and the DeleteDowntime one names none; all three
// must go out under the name in the context.
TEST_F(CommandServiceTest, AuthorIsTheCallersIdentity) {
  const base::Context ctx = AsCaller(ctx_, "alice", auth::kOperator);
  auto res = svc_->AcknowledgeProblem(ctx, connect::Request(Msg<v1::AcknowledgeProblemRequest>(
                                               "target { object { host { name: 'a' } } } "
                                               "author: 'mallory'")));
  ORVEL_ASSERT_OK(res);
  ORVEL_ASSERT_OK(svc_->DeleteDowntime(
      ctx, connect::Request(Msg<v1::DeleteDowntimeRequest>("downtime_id: 'd'"))));
  auto add = svc_->AddComment(ctx, connect::Request(Msg<v1::AddCommentRequest>(
                                       "target { object { host { name: 'a' } } } author: 'm'")));
  ORVEL_ASSERT_OK(add);
  EXPECT_EQ(add->Msg().comment_id(), "0123456789abcdef0123456789abcdef");
  // Read once after the three calls, so it holds them in the order they were made. std::get throws
  // if a command is of another kind, which fails the test as well.
  std::vector<command::Command> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<command::AcknowledgeProblem>(sent[0]).author, "alice");
  EXPECT_EQ(std::get<command::DeleteDowntime>(sent[1]).author, "alice");
  EXPECT_EQ(std::get<command::AddComment>(sent[2]).author, "alice");
  // The applied record of the AddComment call, written for the engine's answer. It must carry the
  // same caller details as a record made before the hand-over.
  audit::Record last = Records().back();
  EXPECT_EQ(last.principal, (audit::Principal{.name = "alice", .role = "operator"}));
  EXPECT_EQ(last.peer, "10.0.0.5:4000");
  EXPECT_EQ(last.rpc, "/orvel.v1.CommandService/X");
}

// Depends on the accepted record being written before the command is offered. Were the order
// reversed, the engine would have taken a command of which the log knows nothing.
TEST_F(CommandServiceTest, FailingAuditLogAnswersUnavailableAndSendsNothing) {
  auto failing = std::make_shared<api::testing::FailingLog>();
  Build(failing);
  base::Status st = svc_->ScheduleCheck(ctx_, connect::Request(Msg<v1::ScheduleCheckRequest>(
                                                  "target { object { host { name: 'a' } } }")))
                        .status();
  ASSERT_FALSE(st.ok());
  connect::Error e = connect::ErrorOf(st.error());
  EXPECT_EQ(e.code, connect::Code::kUnavailable);
  EXPECT_EQ(e.message, "audit log unavailable: audit: file: sync: disk full");
  // The message alone would not prove this: the log's own error has to stay in the chain, so that
  // callers can recognise the cause and not just read it.
  EXPECT_TRUE(base::Is(st, failing->kErr));
  EXPECT_THAT(Sent(), ::testing::IsEmpty());

  // A refusal by Validate still answers invalid_argument, with the failure joined.
  st = svc_->DeleteComment(ctx_, connect::Request(v1::DeleteCommentRequest())).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kInvalidArgument);
  EXPECT_TRUE(base::Is(st, failing->kErr));
}

TEST_F(CommandServiceTest, WithoutReaderTheDeadlineEndsTheHandOverAfterTheAcceptedRecord) {
  BuildWithoutEngine(log_);
  // The deadline belongs to the fake clock, so it passes when the test advances the clock and not
  // with real time.
  auto [ctx, cancel] = clk_->WithTimeout(ctx_, absl::Seconds(2));
  base::Status st;
  // The call blocks for want of a reader, so it needs a thread of its own while this one moves the
  // clock. It writes st by reference; st may be read only after the join.
  std::thread call([&, ctx = ctx] {
    st = svc_->SetProgramNotifications(ctx, connect::Request(v1::SetProgramNotificationsRequest()))
             .status();
  });
  // Makes sure a timer is pending before the clock moves, so that the advance has a deadline to
  // reach.
  ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
  // Exactly the timeout: moving the clock by less would leave the call blocked and the join below
  // waiting for it.
  clk_->Advance(absl::Seconds(2));
  call.join();
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kDeadlineExceeded);
  EXPECT_EQ(connect::ErrorOf(st.error()).message, "context deadline exceeded");
  std::vector<audit::Record> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].outcome, "accepted");
  EXPECT_EQ(recs[1].outcome, "rejected");
  EXPECT_EQ(recs[1].reason, "hand-over: context deadline exceeded");
  EXPECT_EQ(recs[1].command, recs[0].command);
  // The clock is read again for the second record, which therefore bears the time of the failure,
  // two seconds after the start, and not that of the hand-over's beginning.
  EXPECT_EQ(recs[1].at, kNow + absl::Seconds(2));
}

// Host a is taken and applied, b is offered to a channel nobody reads any more and fails when the
// caller cancels, and c is not tried. That leaves four records: a accepted, b accepted, b
// rejected, a applied. The call answers b's error, as a, the earlier item, succeeded.
TEST_F(CommandServiceTest, ProcessCheckResultsStopsAtTheFirstFailingSend) {
  BuildWithoutEngine(log_);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The engine takes and applies one result, then the caller goes away.
  std::thread engine([&, out = out_, cancel = cancel] {
    base::Result<command::Request> first = out.Recv(ctx_);
    ASSERT_TRUE(first.ok());
    // Answered before the cancel, so the result for a is already there when the call comes to wait
    // for it, and a counts as applied although the context has ended.
    first->Answer(base::OkStatus());
    cancel();
  });
  base::Status st =
      svc_->ProcessCheckResults(ctx, connect::Request(Msg<v1::ProcessCheckResultsRequest>(
                                         "results { object { host { name: 'a' } } status: 1 } "
                                         "results { object { host { name: 'b' } } status: 2 } "
                                         "results { object { host { name: 'c' } } status: 3 }")))
          .status();
  // Joined before the checks, as the thread uses locals of this function by reference.
  engine.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kCanceled);
  EXPECT_EQ(connect::ErrorOf(st.error()).message, "context canceled");
  std::vector<audit::Record> recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_THAT(recs[0].command, ::testing::HasSubstr(R"("object_id":"a")"));
  EXPECT_THAT(recs[1].command, ::testing::HasSubstr(R"("object_id":"b")"));
  EXPECT_EQ(recs[1].outcome, "accepted");
  EXPECT_EQ(recs[2].reason, "hand-over: context canceled");
  // The one taken is answered, and its answer recorded, after the others
  // were handed over.
  EXPECT_EQ(recs[3].outcome, "applied");
  EXPECT_EQ(recs[3].command, recs[0].command);
  EXPECT_THAT(Sent(), ::testing::IsEmpty());
}

// The call answers what the engine did, by its kind, and the second record
// says the same.
TEST_F(CommandServiceTest, TheEnginesAnswerIsTheCallsAnswerAndItsSecondRecord) {
  const struct {
    const char* name;
    // What the fake engine answers; its text must come back as the call's message and as the
    // reason in the second record.
    base::Status engine;
    std::optional<connect::Code> code;  // none: success
    std::string outcome;
  } cases[] = {
      {"applied", base::OkStatus(), std::nullopt, "applied"},
      {"unknown host",
       command::NewOutcomeError(command::kErrNotFound,
                                R"(engine: acknowledge for an unknown object "a")"),
       connect::Code::kNotFound, "rejected"},
      {"no open problem",
       command::NewOutcomeError(command::kErrFailedPrecondition,
                                R"(engine: acknowledge for an object with no open problem "a")"),
       connect::Code::kFailedPrecondition, "rejected"},
      {"not committed",
       command::WrapOutcomeError(command::kErrUnavailable, base::Error("commit: batch of 1: gone"),
                                 "engine: stopped before the outcome of the command was known"),
       connect::Code::kUnavailable, "rejected"},
      {"an answer of no known kind", base::Error("engine: odd"), connect::Code::kUnavailable,
       "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so each has exactly two records. It is read directly and not through
    // Records(), so the order is newest first: recs[1] is the accepted record and recs[0] the
    // outcome.
    std::shared_ptr<audit::Log> log = audit::NewMemoryLog(8);
    // The answer refers to the current row and not to a copy. That holds because the call below
    // returns with the engine's answer before the loop moves on.
    Build(log, [&](const command::Command&) { return c.engine; });
    const base::Context ctx = AsCaller(ctx_, "alice", auth::kOperator);
    base::Status st =
        Proc(&S::AcknowledgeProblem, "target { object { host { name: 'a' } } }")(*svc_, ctx);
    if (!c.code) {
      ORVEL_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(connect::ErrorOf(st.error()).code, *c.code);
      EXPECT_EQ(connect::ErrorOf(st.error()).message, c.engine.ToString());
    }
    std::vector<audit::Record> recs = *log->Read(ctx_, base::Time(), 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].outcome, "accepted");
    // Starting from the accepted record and changing two fields requires the rest to be equal:
    // time, principal, peer, rpc and command. For an applied command the reason is the text of an
    // ok status, which is empty.
    audit::Record want = recs[1];
    want.outcome = c.outcome;
    want.reason = c.engine.ToString();
    EXPECT_EQ(recs[0], want);
  }
}

// A caller that goes before the engine answers cannot be answered, but the
// answer, when it comes, is recorded.
TEST_F(CommandServiceTest, AnAnswerAfterTheCallerHasGoneIsStillRecorded) {
  // Without the grace period the call returns as soon as its context ends. With the default of one
  // second it would first wait for an answer that this test gives only after the call is over.
  BuildWithoutEngine(log_, {.late_answer = absl::ZeroDuration()});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Room for one, so TrySend succeeds although nobody is receiving yet. It keeps the request
  // unanswered until the caller has gone.
  base::Chan<command::Request> held(1);
  std::thread engine([&, out = out_, cancel = cancel] {
    base::Result<command::Request> r = out.Recv(ctx_);
    ASSERT_TRUE(r.ok());
    // Cancelled only once the request has been received. Cancelled earlier, the hand-over itself
    // could fail, and the second record would be a rejected one.
    cancel();
    ASSERT_TRUE(held.TrySend(*std::move(r)));
  });
  base::Status st = Proc(&S::SetProgramNotifications, "enabled: true")(*svc_, ctx);
  engine.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(connect::ErrorOf(st.error()).code, connect::Code::kCanceled);
  // The accepted record alone: the call has already returned, but the outcome is still unknown and
  // so not recorded.
  ASSERT_EQ(Records().size(), 1u);
  std::optional<command::Request> r = held.TryRecv();
  ASSERT_TRUE(r.has_value());
  // The record is written on the thread that answers, here this one, before Answer returns; that
  // is why the log can be read right after it without waiting.
  r->Answer(base::OkStatus());
  std::vector<audit::Record> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].outcome, "accepted");
  EXPECT_EQ(recs[1].outcome, "applied");
  EXPECT_EQ(recs[1].command, recs[0].command);
}

}  // namespace
