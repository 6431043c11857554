/*
 * Drives the command intake from both ends: bytes or lines go in, and the test itself plays the
 * engine by receiving from the channels and answering requests. The pipe tests run a whole service
 * on its own thread over a FIFO, while the Livestatus tests call Submit directly. Both share one
 * pattern: start the intake, take what it hands over, answer or drop it, then compare the audit
 * records. The hand-over channels are unbuffered, so a command the test does not receive holds its
 * sender back. A fake clock keeps the time in the records fixed, which lets them be compared
 * whole.
 */
#include "internal/extcmd/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "audit/log.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "clock/fake.h"
#include "command/command.h"
#include "command/reply.h"
#include "internal/extcmd/parse.h"
#include "internal/extcmd/pipe_testing.h"
#include "internal/extcmd/reader.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace audit = orvel::audit;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace command = orvel::command;
namespace extcmd = orvel::extcmd;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using extcmd::testing::FixedIDs;
using extcmd::testing::WriteToPipe;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Time kNow = base::Time::FromUnixSeconds(1772366400);  // 2026-03-01T12:00:00Z

// An audit log whose every append fails, as a closed file log does.
class RefusingLog : public audit::Log {
 public:
  base::Status Append(const base::Context&, const audit::Record&) override { return failure; }
  base::Result<std::vector<audit::Record>> Read(const base::Context&, const base::Time&,
                                                int) const override {
    return std::vector<audit::Record>{};
  }
  base::Status Close() override { return base::OkStatus(); }

  // Public so that a test can check with base::Is that this very error is still found inside the
  // one Submit returns.
  const base::Error failure{"audit: file: closed"};
};

// The tests rely on the newest record coming first: once a command is answered, index 0 holds its
// outcome and index 1 its accepted record.
std::vector<audit::Record> Records(const audit::Log& log) {
  return log.Read(base::Context(), base::Time(), 0).value();
}

// The command a line gives, for comparing what came out of the intake.
command::Command Parsed(std::string_view line) {
  // Any id the parser draws here comes from a fresh source, while the intake draws from the
  // fixture's. Comparing whole commands therefore relies on FixedIDs giving the same ids however
  // many were drawn before.
  FixedIDs ids;
  return extcmd::Parse(line, ids).value();
}

template <class T>
std::optional<T> RecvWithin(const base::Chan<T>& ch) {
  // The limit turns a value that never comes into a test failure instead of a hang. A failure here
  // does not stop the calling test, so callers assert has_value() before they use the result.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
  base::Result<T> v = ch.Recv(ctx);
  cancel();
  if (!v.ok()) {
    ADD_FAILURE() << "nothing received: " << v.error().Text();
    return std::nullopt;
  }
  return std::move(v).value();
}

const std::string kPassive =
    "[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;2;DISK CRITICAL|/=97%";
// Stands for the commands that are not passive results. Its accepted record carries the parsed
// command's verb, acknowledge_problem, and not the name written in the line.
const std::string kAck = "[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;1;0;1;ops;on it";

// The passive-ingest service over a real pipe in a temporary folder.
class PassiveIngestTest : public ::testing::Test {
 protected:
  // The service must be cancelled before the members go: RunLoop does not watch the jthread's stop
  // token, so the thread's own destructor would join without ever ending it. This also covers a
  // test that leaves early on a failed assertion.
  ~PassiveIngestTest() override { Stop().IgnoreError(); }

  void Start(audit::Log& audit) {
    std::unique_ptr<extcmd::Reader> reader = extcmd::NewReader(path_, ids_, Logger());
    service_ = extcmd::NewPassiveIngestService(std::move(reader), passive_, commands_, clk_,
                                               Logger(), audit);
    // RunLoop blocks until the context ends or the reader fails, so it needs a thread of its own.
    // That thread writes status_, which may be read only after a join.
    thread_ = std::jthread([this] { status_ = service_->RunLoop(ctx_); });
  }

  // May be called again after a test has stopped or joined the thread itself, since joinable() is
  // then false. The join comes before status_ is read, so the two threads do not race on it.
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

  base::log::Logger Logger() const {
    return base::log::NewLogger(sink_, {.format = base::log::Format::kJSON});
  }

  testutil::TempDir dir_;
  const std::string path_ = dir_.Join("orvel.cmd");
  FixedIDs ids_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<const clock::Clock> clk_ = std::make_shared<clock::Fake>(kNow);
  // The service is given copies of these two channels. The copies stand for the same channel, so
  // the tests can receive here what the service sends and see here that it has closed them.
  base::Chan<std::vector<state::CheckResult>> passive_;
  base::Chan<command::Request> commands_;
  std::unique_ptr<audit::Log> memory_ = audit::NewMemoryLog(16);
  // Must be declared before ctx_ and cancel_, which are references into this pair.
  std::pair<base::Context, base::Canceler> ctx_cancel_ = base::WithCancel(base::Context());
  base::Context& ctx_ = ctx_cancel_.first;
  base::Canceler& cancel_ = ctx_cancel_.second;
  std::unique_ptr<extcmd::PassiveIngestService> service_;
  base::Status status_;
  std::jthread thread_;
};

TEST_F(PassiveIngestTest, PassiveResultsGoStraightToThePassiveInput) {
  Start(*memory_);
  WriteToPipe(path_, absl::StrCat(kPassive, "\n"));
  std::optional<std::vector<state::CheckResult>> got = RecvWithin(passive_);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(std::get<command::ProcessCheckResult>(Parsed(kPassive)).result));
  EXPECT_THAT(Records(*memory_), IsEmpty());
}

TEST_F(PassiveIngestTest, OtherCommandsAreAuditedBeforeTheyAreForwarded) {
  Start(*memory_);
  WriteToPipe(path_, absl::StrCat(kAck, "\n"));
  // While got is held unanswered, the recorder waits on its reply, so exactly one record can be
  // there below. When got goes out of scope unanswered, that counts as a dropped request, which
  // lets the recorder finish and the service stop.
  std::optional<command::Request> got = RecvWithin(commands_);
  ASSERT_TRUE(got.has_value());
  const command::Command want = Parsed(kAck);
  EXPECT_EQ(got->command, want);
  // Read at once: the record must be there by the time the command is.
  EXPECT_THAT(Records(*memory_), ElementsAre(audit::Record{
                                     .at = kNow,
                                     .source = "extcmd",
                                     .rpc = "acknowledge_problem",
                                     .command = command::MarshalJSON(want).value(),
                                     .outcome = "accepted",
                                 }));
}

// What the engine did with a pipe command follows its accepted record; the
// pipe goes on meanwhile.
TEST_F(PassiveIngestTest, TheEnginesAnswerIsRecordedAfterTheAcceptedRecord) {
  const struct {
    const char* name;
    std::optional<base::Status> answer;  // none: the request is dropped
    std::string outcome;
    std::string reason;
  } cases[] = {
      {"applied", base::OkStatus(), "applied", ""},
      {"not applied",
       command::NewOutcomeError(
           command::kErrFailedPrecondition,
           R"(engine: acknowledge for an object with no open problem "web/disk")"),
       "rejected", R"(engine: acknowledge for an object with no open problem "web/disk")"},
      {"dropped", std::nullopt, "rejected", "command: dropped before it was applied"},
  };
  Start(*memory_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Records(*memory_).size();
    WriteToPipe(path_, absl::StrCat(kAck, "\n"));
    {
      // The inner block ends the request's life before the wait below. In the "dropped" case, that
      // destruction is what completes the reply.
      std::optional<command::Request> got = RecvWithin(commands_);
      ASSERT_TRUE(got.has_value());
      if (c.answer) got->Answer(*c.answer);
    }
    // The outcome is appended on the recorder's thread some time after the answer, so the test has
    // to poll. Each case adds two records, accepted and outcome: the second case starts at 2 and
    // waits for 4.
    ASSERT_TRUE(testutil::Eventually([&] { return Records(*memory_).size() == before + 2; }));
    const std::vector<audit::Record> recs = Records(*memory_);
    EXPECT_EQ(recs[1].outcome, "accepted");
    EXPECT_EQ(recs[0], (audit::Record{
                           .at = kNow,
                           .source = "extcmd",
                           .rpc = "acknowledge_problem",
                           .command = recs[1].command,
                           .outcome = c.outcome,
                           .reason = c.reason,
                       }));
  }
}

TEST_F(PassiveIngestTest, RefusedAuditRecordDropsTheCommandButNotPassiveResults) {
  RefusingLog refusing;
  Start(refusing);
  WriteToPipe(path_, absl::StrCat(kAck, "\n", kPassive, "\n"));
  ASSERT_TRUE(RecvWithin(passive_).has_value());
  // Lines are taken in order, so the acknowledgement has been dealt with.
  EXPECT_FALSE(commands_.TryRecv().has_value());
  // No wait is needed: Narrow logs the failed append before it goes on to the passive line, whose
  // result has already been received.
  EXPECT_THAT(
      sink_->Lines(),
      Contains(AllOf(HasSubstr(R"("level":"ERROR")"),
                     HasSubstr(R"("msg":"extcmd: audit append failed")"),
                     HasSubstr(R"("error":"audit: file: closed","verb":"acknowledge_problem")"))));
}

// A burst of results with a command now and then: the results come in
// batches, and a taker of both inputs, whichever is ready, sees them all in
// the order written, each command after the results before it.
TEST_F(PassiveIngestTest, ABurstKeepsThePipesOrderAcrossBothInputs) {
  Start(*memory_);
  constexpr int kLines = 3000;
  std::string lines;
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    if (i % 97 == 96) {
      absl::StrAppend(&lines, "[1700000000] ADD_SVC_COMMENT;web;disk;1;ops;c", i, "\n");
      want.push_back(absl::StrCat("c", i));
    } else {
      absl::StrAppend(&lines, "[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;r", i, "\n");
      want.push_back(absl::StrCat("r", i));
    }
  }
  // Written from another thread because the lines come to well over 100 KB, more than a pipe
  // usually holds. The write can block until the loop below has taken enough for the reader to get
  // on.
  std::jthread writer([&] { WriteToPipe(path_, lines); });
  std::vector<std::string> got;
  size_t batches = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(30));
  while (got.size() < want.size()) {
    // Order across two channels holds because Narrow sends one thing at a time and waits until it
    // is taken, so the two inputs never both have something pending from it.
    base::Result<int> r =
        base::Select(ctx,
                     base::OnRecv(passive_,
                                  [&](std::optional<std::vector<state::CheckResult>> batch) {
                                    if (!batch) return;
                                    ++batches;
                                    for (const state::CheckResult& res : *batch)
                                      got.push_back(res.output);
                                  }),
                     base::OnRecv(commands_, [&](std::optional<command::Request> req) {
                       if (!req) return;
                       got.push_back(std::get<command::AddComment>(req->command).text);
                       req->Answer(base::OkStatus());
                     }));
    ASSERT_TRUE(r.ok()) << "got " << got.size() << " of " << want.size();
  }
  cancel();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
  // Each command cuts a batch, so there are at least 31 here. One result per batch would give
  // 2970, far above the limit of 3000 / 4 = 750.
  EXPECT_LT(batches, got.size() / 4) << "results handed over one by one";
}

TEST_F(PassiveIngestTest, StoppingClosesBothChannels) {
  Start(*memory_);
  // Waiting for the FIFO makes sure that the cancel meets a reader already at work and not one
  // still starting.
  ASSERT_TRUE(extcmd::testing::WaitForFIFO(path_));
  const base::Status st = Stop();
  EXPECT_EQ(st.ToString(), "context canceled");
  EXPECT_TRUE(passive_.IsClosed());
  EXPECT_TRUE(commands_.IsClosed());
}

TEST_F(PassiveIngestTest, AFailedReaderEndsTheService) {
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path_, "not a pipe"));
  Start(*memory_);
  // Joins without cancelling, so the test gets past this line only if the reader's failure ends
  // the service by itself.
  thread_.join();
  EXPECT_EQ(status_.ToString(), absl::StrCat("extcmd: command file reader stopped: extcmd: ", path_,
                                             " exists and is not a FIFO"));
  EXPECT_TRUE(passive_.IsClosed());
  EXPECT_TRUE(commands_.IsClosed());
}

class SubmitterTest : public ::testing::Test {
 protected:
  std::unique_ptr<extcmd::Submitter> New(audit::Log& audit) {
    return extcmd::NewSubmitter(out_, ids_, audit, clk_);
  }

  FixedIDs ids_;
  std::shared_ptr<const clock::Clock> clk_ = std::make_shared<clock::Fake>(kNow);
  base::Chan<command::Request> out_;
  std::unique_ptr<audit::Log> memory_ = audit::NewMemoryLog(16);
  static constexpr std::string_view kPeer = "10.0.0.5:51234";
};

// An accepted line is recorded, sent, and answered with what the engine
// did, which a second record tells.
TEST_F(SubmitterTest, AcceptedCommandIsRecordedSentAndAnsweredWithItsOutcome) {
  std::unique_ptr<extcmd::Submitter> submitter = New(*memory_);
  const base::Error unknown = command::NewOutcomeError(
      command::kErrNotFound, R"(engine: acknowledge for an unknown object "web/disk")");
  const struct {
    std::string_view line;
    base::Status answer;
    std::string outcome;
  } cases[] = {
      {kAck, base::OkStatus(), "applied"},
      // A passive result over Livestatus is a command like any other.
      {kPassive, base::OkStatus(), "applied"},
      {kAck, unknown, "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    base::Status st;
    // Submit returns only once the engine has answered, so it runs beside the test, which has to
    // receive and answer the request. st is read after the join.
    std::jthread submit([&] { st = submitter->Submit(base::Context(), kPeer, c.line); });
    std::optional<command::Request> got = RecvWithin(out_);
    ASSERT_TRUE(got.has_value());
    got->Answer(c.answer);
    submit.join();
    EXPECT_EQ(st.ToString(), c.answer.ToString());
    EXPECT_EQ(base::Is(st, command::kErrNotFound), !c.answer.ok());
    const command::Command want = Parsed(c.line);
    EXPECT_EQ(got->command, want);
    const audit::Record accepted{
        .at = kNow,
        .source = "livestatus",
        .peer = std::string(kPeer),
        .rpc = std::string(command::VerbOf(want)),
        .command = command::MarshalJSON(want).value(),
        .outcome = "accepted",
    };
    // No polling here, unlike the pipe tests: Submit appends the outcome on its own thread before
    // it returns. The log still holds the earlier cases' records, so only the newest two are
    // compared.
    const std::vector<audit::Record> recs = Records(*memory_);
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[1], accepted);
    audit::Record outcome = accepted;
    outcome.outcome = c.outcome;
    outcome.reason = c.answer.ToString();
    EXPECT_EQ(recs[0], outcome);
  }
}

TEST_F(SubmitterTest, RejectedLineIsRecordedWithTheNameAsWritten) {
  std::unique_ptr<extcmd::Submitter> submitter = New(*memory_);
  // The name is what stands between the first ']' and the next ';', with spaces trimmed, so "
  // ENABLE_NOTIFICATIONS " loses its padding. Without a ']' there is no name, even if the line is
  // a known command's name. The third case shows that a known command with too few fields keeps
  // its written name.
  const struct {
    std::string line;
    std::string rpc;
  } kCases[] = {
      {"[1700000000] NO_SUCH_THING;web", "NO_SUCH_THING"},
      {"[1700000000]  ENABLE_NOTIFICATIONS ;", "ENABLE_NOTIFICATIONS"},
      {"[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web", "ACKNOWLEDGE_SVC_PROBLEM"},
      {"ENABLE_NOTIFICATIONS", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    FixedIDs ids;
    // The expected text comes from the parser itself, so this test checks that Submit passes the
    // error on unchanged, not how it is worded.
    const std::string parse_error = extcmd::Parse(c.line, ids).error().Text();
    const base::Status st = submitter->Submit(base::Context(), kPeer, c.line);
    EXPECT_EQ(st.ToString(), parse_error);
    EXPECT_FALSE(base::Is(st, audit::kErrLogUnavailable));
    EXPECT_EQ(Records(*memory_).front(), (audit::Record{
                                             .at = kNow,
                                             .source = "livestatus",
                                             .peer = std::string(kPeer),
                                             .rpc = c.rpc,
                                             .outcome = "rejected",
                                             .reason = parse_error,
                                         }));
  }
  EXPECT_FALSE(out_.TryRecv().has_value());
}

TEST_F(SubmitterTest, UnavailableAuditLogRefusesEveryLine) {
  RefusingLog refusing;
  std::unique_ptr<extcmd::Submitter> submitter = New(refusing);
  // One line that parses and one that does not, since Submit appends the accepted and the rejected
  // record in separate branches and both must refuse.
  for (const std::string& line : {kAck, std::string("[1700000000] NO_SUCH_THING")}) {
    SCOPED_TRACE(line);
    // Nothing receives: a send would block the test.
    const base::Status st = submitter->Submit(base::Context(), kPeer, line);
    EXPECT_TRUE(base::Is(st, audit::kErrLogUnavailable)) << st.ToString();
    EXPECT_TRUE(base::Is(st, refusing.failure));
    EXPECT_EQ(st.ToString(), "audit: log unavailable: audit: file: closed");
  }
}

TEST_F(SubmitterTest, SendCutShortStaysRecordedAsAccepted) {
  std::unique_ptr<extcmd::Submitter> submitter = New(*memory_);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status st;
  std::jthread submit([&, ctx = ctx] { st = submitter->Submit(ctx, kPeer, kAck); });
  // Once the record is there, Submit is at (or about to be at) the send.
  const absl::Time until = absl::Now() + absl::Seconds(10);
  while (Records(*memory_).empty() && absl::Now() < until) absl::SleepFor(absl::Milliseconds(1));
  // Nobody receives from out_, so Submit cannot get past the send, and the cancel ends it whether
  // it is already waiting there or just about to.
  cancel();
  submit.join();
  EXPECT_EQ(st.ToString(), "context canceled");
  // Submit returns on the failed send, before it waits for any answer, so no outcome record
  // follows the accepted one.
  ASSERT_EQ(Records(*memory_).size(), 1u);
  EXPECT_EQ(Records(*memory_).front().outcome, "accepted");
}

}  // namespace
