// The clickhouse kind of the sink factory and builder against a real
// clickhouse-server: tables made at build time, rows and events forwarded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/sinks.h"
#include "eventlog/log.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "state/transition.h"
#include "testutil/clickhouse.h"
#include "testutil/testutil.h"

namespace {

namespace appconfig = orvel::appconfig;
namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace config = orvel::config;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ClickHouseSinkWiring, BuildsBothKindsWithTheirTablesAndForwards) {
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string db = server->NewDatabase();
  const int dead = orvel::testutil::FreeLoopbackPort();
  const config::SinkCommon metrics{"metrics", "", 1, absl::Seconds(5)};
  const config::SinkCommon events{"events", "", 1, absl::Seconds(5)};
  const std::string url = absl::StrCat("clickhouse://", server->Addr(), "/", db);
  auto cfg = std::make_shared<config::Config>();
  cfg->sinks = {
      {"perf", config::NewClickHouseSinkSpec(metrics, url, "perf", "")},
      {"hist", config::NewClickHouseSinkSpec(events, url, "perfdata", "")},
      {"down",
       config::NewClickHouseSinkSpec(
           events, absl::StrCat("clickhouse://u:s3cret@127.0.0.1:", dead, "/db"), "perfdata", "")},
  };
  auto store = config::NewStore(cfg);
  const appconfig::Config settings = orvel::cmd::testing::SettingsOf({"-config", "c"});
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  auto mem = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger = base::log::NewLogger(mem);
  cmd::LiveSinkFactory factory;
  cmd::SinksBuilder builder({.settings = &settings,
                             .store = store.get(),
                             .log = log.get(),
                             .clk = std::make_shared<orvel::clock::System>(),
                             .deps = {.logger = logger},
                             .factory = &factory,
                             .logger = logger});
  const base::Context bg;

  base::Result<std::unique_ptr<orvel::sink::Runner>> down = builder.Build(bg, "down");
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Text(), StartsWith("sink \"down\": clickhouse: open: "));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr("s3cret")));

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::sink::Runner> perf, builder.Build(bg, "perf"));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::sink::Runner> hist, builder.Build(bg, "hist"));
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT name FROM system.tables WHERE database = '", db,
                                         "' ORDER BY name")),
            "downtime\nperf\nperf_migrations\nreachability_changed\nstate_changed\n"
            "state_changed_migrations\n")
      << "both schemas applied at build time";

  const state::ObjectID web = state::NewServiceID("web1", "http");
  const base::Time at = base::Time::FromUnixSeconds(1772366400);
  ORVEL_ASSERT_OK(log->Append(
      bg, {1, "t"},
      {eventlog::NewCheckExecuted(state::NewCheckResult(web, state::Status::kCritical, "bad",
                                                        "time=1s size=5B", at, absl::Seconds(1))),
       eventlog::NewStateChanged(web, state::State{.status = state::Status::kOk},
                                 state::State{.status = state::Status::kCritical}, at)}));
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread t1([&, c = ctx] { perf->RunLoop(c).IgnoreError(); });
  std::thread t2([&, c = ctx] { hist->RunLoop(c).IgnoreError(); });
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return server->Client(absl::StrCat("SELECT count() FROM ", db, ".perf")).value_or("") ==
               "2\n" &&
           server->Client(absl::StrCat("SELECT count() FROM ", db, ".state_changed"))
                   .value_or("") == "1\n";
  }));
  cancel();
  t1.join();
  t2.join();
  ORVEL_EXPECT_OK(perf->Close());
  ORVEL_EXPECT_OK(hist->Close());
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT label, value FROM ", db, ".perf ORDER BY label")),
            "size\t5\ntime\t1\n");
  EXPECT_THAT(mem->Text(), Not(HasSubstr("s3cret")));
}

}  // namespace
