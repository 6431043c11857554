// The sink role of the built executable on an embedded-store event log that
// the test writes, with a file sink as the output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "cmd/orvel/orvel_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using orvel::cmd::testing::Curl;
using orvel::cmd::testing::RunningOrvel;
using orvel::cmd::testing::RunOrvel;
using ::testing::HasSubstr;
using ::testing::Not;

// Appends n results with two perfdata items each for web<i>/http.
void AppendResults(const std::string& log_url, int first, int n) {
  auto codec = *eventlog::NewCodec("json");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto transport, eventlog::NewTransport(log_url, codec, {}, {}));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  std::vector<eventlog::Payload> batch;
  // The index sets the host name and the timestamp, not the sequence number. The extra event at
  // the end takes a number too, so a call uses n + 1: the first call with 1 and 5 fills 1 to 6,
  // and a next one with 6 and 3 names web6 to web8 but gets 7 to 10.
  for (int i = first; i < first + n; ++i) {
    batch.push_back(eventlog::NewCheckExecuted(state::NewCheckResult(
        state::NewServiceID(absl::StrCat("web", i), "http"), state::Status::kOk, "OK",
        "time=0.1s size=10B", base::Time::FromUnixSeconds(1772366400 + i), absl::Milliseconds(1))));
  }
  // An event of another kind: read past, never a row.
  batch.push_back(eventlog::NewObjectRetired(state::NewHostID("gone"),
                                             base::Time::FromUnixSeconds(1772366400)));
  ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {1, "test"}, std::move(batch)));
  // The log is opened and closed within the call, and the tests call this only while no started
  // process is running, so the two never hold the log at once.
  ORVEL_ASSERT_OK(log->Close());
}

// The seq of every line of the rows file, in order.
std::vector<uint64_t> RowSeqs(const std::string& path) {
  std::vector<uint64_t> seqs;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return seqs;
  for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
    const size_t at = line.find("\"seq\":");
    uint64_t seq = 0;
    // 6 is the length of the key, so for "seq":7, the slice is 7. A line without the key, or whose
    // slice is not a number, is skipped instead of failing the test.
    if (at != absl::string_view::npos &&
        absl::SimpleAtoi(line.substr(at + 6, line.find(',', at) - at - 6), &seq)) {
      seqs.push_back(seq);
    }
  }
  return seqs;
}

// Keeps the log, the cursor and the rows in one temporary directory. They survive restarts of the
// process within a test, while each test gets a fresh fixture and so starts from nothing. Of the
// two configured sinks, rows takes results and ev takes events, which this role must skip.
class SinkRole : public ::testing::Test {
 protected:
  SinkRole() {
    log_url_ = "file://" + dir_.Join("log");
    rows_ = dir_.Join("rows.jsonl");
    config_ = dir_.Join("c.cue");
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(base::WriteFileAtomic(
                    config_, absl::StrCat("sinks: {\n"
                                          "  rows: {type: \"file\", path: \"",
                                          rows_, "\", cursor: \"", dir_.Join("cursor"),
                                          "\", batch_size: 2}\n"
                                          "  ev: {type: \"file\", input: \"events\", path: \"",
                                          dir_.Join("events.jsonl"), "\"}\n}\n"))
                    .ok());
  }

  // The order matters to callers: the start-up test replaces element 3, the configuration path,
  // and appends further flags at the end. An empty listen address turns the server off.
  std::vector<std::string> Args(std::string listen) {
    return {"-target", "sink", "-config",     config_, "-eventlog", log_url_,
            "-listen", listen, "-log-format", "json",  "-sink-id",  "s1"};
  }

  orvel::testutil::TempDir dir_;
  std::string log_url_, rows_, config_;
};

TEST_F(SinkRole, ForwardsEveryResultOnceAcrossARestartAndServesHealth) {
  AppendResults(log_url_, 1, 5);  // seqs 1..5, then 6 retired
  const std::string listen = absl::StrCat("127.0.0.1:", orvel::testutil::FreeLoopbackPort());
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> p, RunningOrvel::Start(Args(listen)));
    ASSERT_TRUE(p->WaitForLog(R"("msg":"sink starting","sink_id":"s1","sinks":"[rows]")"))
        << p->Err();
    EXPECT_THAT(p->Err(), HasSubstr(R"("msg":"sinks skipped: not run by this process's target )"
                                    R"(role","sinks":"ev")"));
    // Five results with two items each make 10 rows. The retired event adds none.
    EXPECT_TRUE(orvel::testutil::Eventually([&] { return RowSeqs(rows_).size() == 10; }))
        << p->Err();
    const auto health = Curl("http://" + listen + "/healthz");
    EXPECT_EQ(health.code, "200");
    EXPECT_EQ(health.body, "ok");
    // The sink has read past the last event, which is not a result.
    EXPECT_TRUE(orvel::testutil::Eventually([&] {
      return Curl("http://" + listen + "/metrics")
                 .body.find("orvel_eventlog_consumer_lag{follower=\"sink/rows\"} 0\n") !=
             std::string::npos;
    }));
    EXPECT_THAT(Curl("http://" + listen + "/metrics").body, HasSubstr("orvel_membership_size 1\n"));

    p->Signal(SIGTERM);
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, p->WaitExit());
    EXPECT_EQ(exit.exit_code, 0) << p->Err();
    const std::string err = p->Err();
    // Positions in the captured log stand for time: the server must stop before the sinks, and the
    // log must close before the coordination store.
    EXPECT_LT(err.find(R"("msg":"stopping service","service":"sink-server")"),
              err.find(R"("msg":"stopping service","service":"sinks")"));
    EXPECT_LT(err.find(R"("msg":"closing event log")"),
              err.find(R"("msg":"closing coordination store")"));
    EXPECT_THAT(err, Not(HasSubstr(R"("level":"ERROR")")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("events.jsonl")))
      << "events sinks do not run here";

  // The restarted process resumes after its cursor: nothing twice.
  AppendResults(log_url_, 6, 3);  // seqs 7..9, then 10 retired
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> p, RunningOrvel::Start(Args("")));
  ASSERT_TRUE(p->WaitForLog(R"("msg":"sink starting")")) << p->Err();
  EXPECT_THAT(p->Err(), HasSubstr(R"("msg":"sink-server disabled")"));
  // The 10 rows from before plus three new results with two items each make 16.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return RowSeqs(rows_).size() == 16; })) << p->Err();
  // 6 and 10 are missing because they belong to the retired events. A replay after the restart
  // would show as an old number following the second 5.
  EXPECT_EQ(RowSeqs(rows_),
            (std::vector<uint64_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 7, 7, 8, 8, 9, 9}));
  p->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, p->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << p->Err();
}

TEST_F(SinkRole, RefusesToStartBeforeAnyServiceRuns) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  // The cases fail at successive steps of RunSink: the first two while the sinks are selected, the
  // third when the transport is opened, the fourth when membership is joined, by which time the
  // log is already open.
  const Case cases[] = {
      {{"-sinks", "ev"},
       "main: -target sink: sink \"ev\" is an events-input sink; events sinks have no ownership "
       "gating and run only on -target all|engine"},
      {{"-sinks", "nope"}, "main: -sinks: unknown sink \"nope\" (valid: ev, rows)"},
      {{"-eventlog", "redis://h"}, "eventlog: unknown transport scheme \"redis\""},
      {{"-coordination", "http://h"}, "coordination: unsupported scheme \"http\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = Args("127.0.0.1:1");
    // Flags that Args already set, such as -eventlog, now appear twice, and the expected messages
    // rely on the later value winning.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ORVEL_ASSERT_OK_AND_ASSIGN(orvel::cmd::testing::Ran ran, RunOrvel(args, {}));
    EXPECT_EQ(ran.code, 1);
    // The log line escapes the quotes of the message.
    EXPECT_THAT(ran.err, HasSubstr(absl::StrReplaceAll(c.want, {{"\"", "\\\""}})));
    // RunSink logs this line once its services are set up, so its absence shows that the start
    // ended earlier.
    EXPECT_THAT(ran.err, Not(HasSubstr("sink starting")));
  }
  std::vector<std::string> missing = Args("");
  missing[3] = dir_.Join("none.cue");
  ORVEL_ASSERT_OK_AND_ASSIGN(orvel::cmd::testing::Ran ran, RunOrvel(missing, {}));
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("none.cue"));
}

TEST_F(SinkRole, SigkillLosesNothingAndResendsNothingBeforeTheCursor) {
  constexpr int kResults = 3000;
  AppendResults(log_url_, 1, kResults);
  // Replaces the fixture's configuration: there is no events sink here, and batches of 20 instead
  // of 2.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      config_, absl::StrCat("sinks: rows: {type: \"file\", path: \"", rows_, "\", cursor: \"",
                            dir_.Join("cursor"), "\", batch_size: 20}\n")));
  const unsigned seed = std::random_device()();
  // The trace puts the seed into a failure message, so the same kill delays can be set again.
  SCOPED_TRACE(absl::StrCat("seed ", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(20, 400);

  // A missing file reads as 0, which suits the first round: sequence numbers start at 1, so each
  // row lies after it. A file that exists must hold a whole number, even when the writer was
  // killed, or the test fails.
  auto cursor = [&]() -> uint64_t {
    uint64_t c = 0;
    base::Result<std::string> text = base::ReadFile(dir_.Join("cursor"));
    if (text.ok()) {
      EXPECT_TRUE(absl::SimpleAtoi(*text, &c)) << *text;
    }
    return c;
  };
  // These two carry the state at the end of one round into the next: how many rows the file held,
  // and where the cursor stood.
  size_t killed_at_rows = 0;
  uint64_t cursor_at_kill = 0;
  // Rounds 0 to 5 are killed after a random 20 to 400 ms, so the kill can land at different points
  // of the work. Round 6 runs until the cursor reaches the last result and then stops in the
  // ordinary way.
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> p, RunningOrvel::Start(Args("")));
    ASSERT_TRUE(p->WaitForLog(R"("msg":"sink starting")")) << p->Err();
    const bool last = round == 6;
    if (last) {
      // The target is 3000 although the log ends at 3001, because the last event is a retired
      // object and not a result.
      EXPECT_TRUE(orvel::testutil::Eventually([&] { return cursor() == kResults; }));
      p->Signal(SIGTERM);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      p->Signal(SIGKILL);
    }
    // The process must be gone before its files are read, or rows and cursor could still move
    // between the two reads.
    ORVEL_ASSERT_OK(p->WaitExit().status());
    // Every row this run wrote lies after the cursor it started from.
    const std::vector<uint64_t> seqs = RowSeqs(rows_);
    for (size_t i = killed_at_rows; i < seqs.size(); ++i) {
      // Rows written after the last saved cursor may come again. If a kill leaves rows up to 45
      // and a cursor of 40, the next round may repeat 41 to 45, but a new row numbered 40 or lower
      // fails.
      ASSERT_GT(seqs[i], cursor_at_kill) << "row " << i << " sent again";
    }
    killed_at_rows = seqs.size();
    cursor_at_kill = cursor();
  }
  const std::vector<uint64_t> seqs = RowSeqs(rows_);
  // The set folds the permitted repeats. 3000 distinct numbers with 1 as the lowest and 3000 as
  // the highest leave no room for a gap, so no result was lost.
  const std::set<uint64_t> distinct(seqs.begin(), seqs.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kResults));
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), static_cast<uint64_t>(kResults));
}

}  // namespace
