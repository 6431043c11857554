// The engine process refusing to start when its boot event cannot be
// appended or its command-bus queue cannot be opened, against a real
// nats-server that accepts everything before that step; and the command
// bus's step over a real queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_steps.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/wiring.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/nats_format.h"
#include "internal/lifecycle/supervisor.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/test_server.h"
#include "re2/re2.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
using ::testing::HasSubstr;
using ::testing::Not;

// The event log's stream as the engine makes it, then narrowed so that the
// server refuses every event bigger than 64 bytes: opening and replaying
// still work, the first append does not.
void MakeEventStreamRefuseAppends(const std::string& url) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<const eventlog::EventCodec> codec,
                             eventlog::NewCodec("json"));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<eventlog::Transport> made,
                             eventlog::NewTransport(url, codec, {}, {}));
  ORVEL_ASSERT_OK(made->Close());

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<nats::Connection> conn, nats::Connect(url));
  const base::Context ctx = base::Context::Background();
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg info, conn->Request(ctx, eventlog::kNATSStreamInfoAPI, ""));
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::NATSStreamInfo parsed,
                             eventlog::ParseNATSStreamInfo(info.Data()));
  const std::string narrowed =
      absl::StrReplaceAll(parsed.config, {{R"("max_msg_size":-1)", R"("max_msg_size":64)"}});
  ASSERT_NE(narrowed, parsed.config) << parsed.config;
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg updated,
                             conn->Request(ctx, eventlog::kNATSStreamUpdateAPI, narrowed));
  ASSERT_THAT(std::string(updated.Data()), HasSubstr(R"("max_msg_size":64)"));
  conn->Close();
}

// A stream of someone else's over one of the work queue's subjects, so that
// the queue's own stream cannot be made.
void TakeAWorkSubject(const std::string& url) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<nats::Connection> conn, nats::Connect(url));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<nats::JetStream> js, conn->NewJetStream());
  ORVEL_ASSERT_OK(
      js->AddStream(base::Context::Background(), {.name = "OTHER", .subjects = {"orvel.work.x"}})
          .status());
  conn->Close();
}

TEST(EngineStart, StopsAtTheStepThatFails) {
  ORVEL_START_NATS_OR_SKIP(nats_server);
  orvel::testutil::TempDir dir;
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("c.cue"),
                                        R"(hosts: h: {address: "127.0.0.1", check: {type: "tcp", )"
                                        R"(address: "127.0.0.1:1"}})"));
  const std::string url = nats_server->url();
  struct Case {
    std::string name;
    void (*prepare)(const std::string& url);
    std::vector<std::string> args;
    std::string want;     // the failure, as the log line shows it
    std::string reached;  // a record of the step before, which ran
  };
  const Case cases[] = {
      {"boot event refused",
       MakeEventStreamRefuseAppends,
       {"-eventlog", url},
       "record boot generation: eventlog: nats publish: ",
       R"("msg":"event log replayed")"},
      {"cmdbus queue refused",
       TakeAWorkSubject,
       {"-coordination", url},
       "cmd/orvel: cmdbus: queue: nats: create stream: ",
       R"("msg":"event log replayed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(url);
    std::vector<std::string> args = {"-config",     dir.Join("c.cue"), "-listen",
                                     "127.0.0.1:0", "-log-format",     "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ORVEL_ASSERT_OK_AND_ASSIGN(orvel::cmd::testing::Ran ran,
                               orvel::cmd::testing::RunOrvel(args, {}));
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.want));
    EXPECT_THAT(ran.err, HasSubstr(c.reached));
    EXPECT_THAT(ran.err, Not(HasSubstr(R"("msg":"loop starting")")));
  }
}

// Over a real queue the bus runs as three services, the answers stopping
// last, and hands the loop its forwarder and both command channels.
TEST(StartCommandBus, RunsTheBusBetweenItsAnswersAndItsIngress) {
  ORVEL_START_NATS_OR_SKIP(nats_server);
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  const orvel::cmd::Metrics m = orvel::cmd::NewMetrics(*log);
  std::shared_ptr<const orvel::cmd::RoleMetrics> obs = orvel::cmd::NewRoleMetrics(*m.registry);
  auto records = std::make_shared<base::log::MemorySink>();
  std::unique_ptr<orvel::cmd::EngineBus> bus;  // outlives the supervisor
  std::unique_ptr<orvel::lifecycle::Supervisor> sup = orvel::lifecycle::NewSupervisor(
      std::make_shared<orvel::clock::System>(),
      base::log::NewLogger(records, {.format = base::log::Format::kJSON}));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      bus, orvel::cmd::StartCommandBus(
               *sup, {}, obs->cmdbus,
               orvel::cmd::testing::SettingsOf(
                   {"-config", "c.cue", "-coordination", nats_server->url(), "-engine-id", "e1"})));
  ASSERT_NE(bus->wiring.bus, nullptr);
  EXPECT_EQ(bus->loop_options.size(), 3u);
  orvel::cmd::LogTip tip(*log);
  ORVEL_ASSERT_OK(sup->Stop(tip, absl::Seconds(10)));
  std::vector<std::string> stopped;
  const std::string text = records->Text();
  re2::StringPiece input(text);
  std::string name;
  while (
      RE2::FindAndConsume(&input, R"re("msg":"stopping service","service":"([^"]+)")re", &name)) {
    stopped.push_back(name);
  }
  EXPECT_THAT(stopped, ::testing::ElementsAre("cmdbus-ingress", "cmdbus", "cmdbus-answers"));
  ORVEL_EXPECT_OK(bus->wiring.queue->Close());
}

}  // namespace
