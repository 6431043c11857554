// Hang-ups of a running engine process while its configuration file is
// edited: a file caught empty is refused and changes nothing, and an object
// that a later file drops and the next one brings back has its
// acknowledgement and comments again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/proc.h"
#include "cmd/orvel/dump_testing.h"
#include "cmd/orvel/orvel_testing.h"
#include "internal/eventdump/eventdump.h"
#include "internal/extcmd/pipe_testing.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace eventdump = orvel::eventdump;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] = R"(hosts: web: {
	address: "127.0.0.1"
	check: {type: "passive", freshness_threshold: "1h"}
	services: disk: check: {type: "passive", freshness_threshold: "1h"}
}
hosts: db: {
	address: "127.0.0.2"
	check: {type: "passive", freshness_threshold: "1h"}
}
)";
constexpr char kWithoutWeb[] = R"(hosts: db: {
	address: "127.0.0.2"
	check: {type: "passive", freshness_threshold: "1h"}
}
)";

using orvel::cmd::testing::Dump;

int Count(const std::vector<eventdump::Record>& dump, std::string_view type,
          std::string_view object = "") {
  int n = 0;
  for (const eventdump::Record& r : dump) {
    if ((type.empty() || r.type == type) && (object.empty() || r.object_id == object)) ++n;
  }
  return n;
}

// Writes one command line into the pipe the way external tools do.
void Send(const std::string& pipe, const std::string& line) {
  base::proc::OutputBuffer err(4096);
  base::proc::Command c{
      .path = "/bin/sh",
      .args = {"-c", R"sh(printf "[%s] %s\n" "$(date +%s)" "$line" > "$pipe")sh"},
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "pipe=" + pipe, "line=" + line}};
  c.on_stderr = err.Writer();
  base::Result<base::proc::Exit> exit = base::proc::Run(base::Context(), std::move(c));
  ASSERT_TRUE(exit.ok()) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0) << err.text();
}

TEST(HangUp, AnEmptyFileIsRefusedAndAReturningObjectGetsItsAcknowledgementBack) {
  orvel::testutil::TempDir dir;
  const std::string config = dir.Join("c.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, kConfig));
  std::filesystem::create_directory(dir.Join("audit"));
  const std::string pipe = dir.Join("orvel.cmd");
  const std::string events = dir.Join("events.jsonl");
  const std::string status = dir.Join("status.json");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<cmd::testing::RunningOrvel> orvel,
      cmd::testing::RunningOrvel::Start({"-target", "all", "-config", config, "-command-file", pipe,
                                         "-events-out", events, "-snapshot-out", status, "-audit",
                                         "file://" + dir.Join("audit"), "-listen", "",
                                         "-log-format", "json"}));
  ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
  ASSERT_TRUE(orvel::extcmd::testing::WaitForFIFO(pipe)) << orvel->Err();

  Send(pipe, "PROCESS_SERVICE_CHECK_RESULT;web;disk;2;DISK CRITICAL - 3% free");
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    return Count(Dump(events), "check_executed", "web/disk") == 1;
  })) << orvel->Err();
  Send(pipe, "ACKNOWLEDGE_SVC_PROBLEM;web;disk;2;1;1;ops;on it");
  Send(pipe, "ADD_SVC_COMMENT;web;disk;1;ann;ticket 42");
  // Check, state change, acknowledgement, the comment a persistent one brings, and the comment.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return Count(Dump(events), "", "web/disk") == 5; }))
      << orvel->Err();

  // Caught empty: refused with both counts, and the objects stay.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, ""));
  orvel->Signal(SIGHUP);
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    return Count(Dump(events), "config_reload_rejected") == 1;
  })) << orvel->Err();
  for (const eventdump::Record& r : Dump(events)) {
    if (r.type == "config_reload_rejected") {
      EXPECT_EQ(r.reload_error,
                "reload: validate: new configuration has 0 hosts, the running one has 2: refusing "
                "to retire every object");
    }
  }
  Send(pipe, "PROCESS_SERVICE_CHECK_RESULT;web;disk;2;DISK CRITICAL - 2% free");
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    return Count(Dump(events), "check_executed", "web/disk") == 2;
  })) << orvel->Err();
  EXPECT_EQ(Count(Dump(events), "object_retired"), 0);
  EXPECT_EQ(Count(Dump(events), "config_reloaded"), 1) << "only the one at start";

  // Dropped by one file, back with the next.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, kWithoutWeb));
  orvel->Signal(SIGHUP);
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    return Count(Dump(events), "object_retired", "web/disk") == 1;
  })) << orvel->Err();
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, kConfig));
  orvel->Signal(SIGHUP);
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    return Count(Dump(events), "config_reloaded") == 3;
  })) << orvel->Err();
  ASSERT_TRUE(orvel->WaitForLog(R"("msg":"engine: restored what a retired object left")"))
      << orvel->Err();

  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
  // The refused reload is the one error of the run.
  EXPECT_THAT(orvel->Err(), HasSubstr(R"("level":"ERROR","msg":"config reload rejected")"));

  // The status projection written at stop shows them on the returned service.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string snapshot, base::ReadFile(status));
  const size_t at = snapshot.find(R"("service": "disk")");
  ASSERT_NE(at, std::string::npos) << snapshot;
  const std::string disk = snapshot.substr(at, snapshot.find(R"("kind")", at) - at);
  EXPECT_THAT(disk, HasSubstr(R"("acked": true)"));
  EXPECT_THAT(disk, HasSubstr(R"("ack_author": "ops")"));
  EXPECT_THAT(disk, HasSubstr(R"("ticket 42")"));
  EXPECT_THAT(disk, Not(HasSubstr(R"("comments": [])")));
}

}  // namespace
