// Two sink processes of the built executable share the objects of one NATS
// event log through their membership set on the same nats-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "cmd/orvel/orvel_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "platform/nats/test_server.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using orvel::cmd::testing::Curl;
using orvel::cmd::testing::RunningOrvel;
using ::testing::HasSubstr;

// One row is expected per host and round, so this is also the row count of a round. It has to be
// large enough for hashing to give both processes a share, which the test checks.
constexpr int kHosts = 40;

// Appends one result for each host, h0 to h39, in a single batch. The round only moves the
// timestamp by a second, so a second round hits the same objects and shows who owns them then. The
// perfdata has one item, hence one row per result.
void AppendRound(eventlog::Log& log, int round) {
  std::vector<eventlog::Payload> batch;
  for (int i = 0; i < kHosts; ++i) {
    batch.push_back(eventlog::NewCheckExecuted(state::NewCheckResult(
        state::NewHostID(absl::StrCat("h", i)), state::Status::kOk, "OK", "x=1",
        base::Time::FromUnixSeconds(1772366400 + round), absl::Milliseconds(1))));
  }
  ORVEL_ASSERT_OK(log.Append(base::Context::Background(), {1, "test"}, std::move(batch)));
}

// The object of every row in the file.
std::multiset<std::string> Objects(const std::string& path) {
  // A multiset keeps repeated objects, so its size is the number of rows. A file that does not
  // exist yet counts as no rows, which lets the callers poll it.
  std::multiset<std::string> out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return out;
  for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
    const size_t at = line.find("\"object_id\":\"");
    if (at == absl::string_view::npos) continue;
    // 13 is the length of the search key including the opening quote of the value, so from points
    // at the first character of the id.
    const size_t from = at + 13;
    out.insert(std::string(line.substr(from, line.find('"', from) - from)));
  }
  return out;
}

// Returns 0 while the series is absent, so a caller can poll from the start. The key ends in the
// space before the value, and stod stops at the end of that number.
double Dropped(const std::string& listen) {
  const std::string body = Curl("http://" + listen + "/metrics").body;
  const std::string key = "orvel_sink_dropped_total{sink=\"rows\"} ";
  const size_t at = body.find(key);
  return at == std::string::npos ? 0 : std::stod(body.substr(at + key.size()));
}

TEST(SinkRoleNATS, TwoProcessesSplitTheObjectsAndTheSurvivorTakesThemOver) {
  ORVEL_START_NATS_OR_SKIP(nats);
  orvel::testutil::TempDir dir;
  auto codec = *eventlog::NewCodec("json");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto transport, eventlog::NewTransport(nats->url(), codec, {}, {}));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));

  struct Proc {
    std::string id, rows, listen;
    std::unique_ptr<RunningOrvel> p;
  };
  std::vector<Proc> procs;
  for (const std::string id : {"s1", "s2"}) {
    Proc pr{.id = id,
            .rows = dir.Join(id + ".jsonl"),
            .listen = absl::StrCat("127.0.0.1:", orvel::testutil::FreeLoopbackPort())};
    const std::string cfg = dir.Join(id + ".cue");
    ORVEL_ASSERT_OK(base::WriteFileAtomic(
        cfg,
        absl::StrCat("sinks: rows: {type: \"file\", path: \"", pr.rows, "\", batch_size: 1}\n")));
    ORVEL_ASSERT_OK_AND_ASSIGN(
        pr.p, RunningOrvel::Start({"-target", "sink", "-config", cfg, "-eventlog", nats->url(),
                                   "-coordination", nats->url(), "-sink-id", id, "-listen",
                                   pr.listen, "-log-format", "json"}));
    // s1 is up before s2 is launched, so s1 starts without s2 in its view and has to learn of it
    // through a later update.
    ASSERT_TRUE(pr.p->WaitForLog(R"("msg":"sink starting")")) << pr.p->Err();
    procs.push_back(std::move(pr));
  }
  // Both see both members before the first results.
  for (Proc& pr : procs) {
    // If s1 still saw itself alone it would own all 40 hosts while s2 wrote its share too, and the
    // total would pass 40. The newline in the pattern keeps 2 from matching 20.
    EXPECT_TRUE(orvel::testutil::Eventually([&] {
      return Curl("http://" + pr.listen + "/metrics").body.find("orvel_membership_size 2\n") !=
             std::string::npos;
    })) << pr.p->Err();
  }
  AppendRound(*log, 1);
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] { return Objects(procs[0].rows).size() + Objects(procs[1].rows).size() == kHosts; }));
  const std::multiset<std::string> a = Objects(procs[0].rows), b = Objects(procs[1].rows);
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
  // The row total alone could hide a fault: one host written twice and another missing still makes
  // 40 rows, but only 39 distinct ids.
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kHosts)) << "each object written by one process";
  // The counts cross over: if s1 wrote 22 rows and s2 wrote 18, s1 must report 18 dropped and s2
  // must report 22.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return Dropped(procs[0].listen) == static_cast<double>(b.size()) &&
           Dropped(procs[1].listen) == static_cast<double>(a.size());
  })) << "each counts the other's objects as dropped";
  EXPECT_EQ(Curl("http://" + procs[0].listen + "/healthz").body, "ok");

  // Stopping s1 removes it from the set; s2 then owns every object.
  procs[0].p->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, procs[0].p->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << procs[0].p->Err();
  // The second round has to wait for this, since s2 would otherwise still assign part of the hosts
  // to s1 and drop them.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return Curl("http://" + procs[1].listen + "/metrics").body.find("orvel_membership_size 1\n") !=
           std::string::npos;
  }));
  AppendRound(*log, 2);
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    // The rows of the first round stay in the file. With 18 from then, s2 must reach 18 + 40 = 58.
    return Objects(procs[1].rows).size() == b.size() + kHosts;
  })) << procs[1].p->Err();
  procs[1].p->Signal(SIGTERM);
  ORVEL_ASSERT_OK(procs[1].p->WaitExit().status());
  ORVEL_EXPECT_OK(log->Close());
}

}  // namespace
