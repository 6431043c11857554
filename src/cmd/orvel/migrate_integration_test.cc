// `orvel migrate` against a real clickhouse-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/io.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/migrate.h"
#include "testutil/clickhouse.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using orvel::cmd::testing::TextWriter;

TEST(MigrateServers, OneUnreachableServerDoesNotStopTheOthers) {
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string db = server->NewDatabase();
  const int dead = orvel::testutil::FreeLoopbackPort();
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("c.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      path, absl::StrCat("sinks: {\n"
                         "  a_down: {type: \"clickhouse\", url: \"clickhouse://u:pw@127.0.0.1:",
                         dead, "/db\"}\n",
                         "  b_perf: {type: \"clickhouse\", url: \"clickhouse://", server->Addr(),
                         "/", db, "\", table: \"perf\"}\n",
                         "  c_events: {type: \"clickhouse\", url: \"clickhouse://", server->Addr(),
                         "/", db, "\", input: \"events\"}\n",
                         "}\n")));
  TextWriter out;
  base::Status st = orvel::cmd::RunMigrate({{"-config", path}}, out);
  EXPECT_EQ(st.ToString(), absl::StrCat("sink \"a_down\": open: clickhouse: open: clickhouse: dial "
                                        "127.0.0.1:",
                                        dead, ": Connection refused"));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"schema applied\" sink=b_perf\n"));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"schema applied\" sink=c_events\n"));
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT name FROM system.tables WHERE database = '", db,
                                         "' ORDER BY name")),
            "downtime\nperf\nperf_migrations\nreachability_changed\nstate_changed\n"
            "state_changed_migrations\n");

  // A second run applies nothing new and succeeds for the good server.
  TextWriter again;
  EXPECT_THAT(orvel::cmd::RunMigrate({{"-config", path}}, again).ToString(),
              StartsWith("sink \"a_down\": "));
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT count() FROM ", db, ".state_changed_migrations")),
            "3\n");
}

}  // namespace
