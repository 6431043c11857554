// Livestatus of a running engine process, asked the way an operator asks
// it: socat sessions on the Unix socket and the TCP port, results and
// commands written into the command pipe by a shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "cmd/orvel/orvel_testing.h"
#include "internal/extcmd/pipe_testing.h"
#include "re2/re2.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
using ::testing::HasSubstr;
using ::testing::Not;

// Config spells the same path out inside its raw strings, so a change here has to be made there
// too, or the skip test looks at a different program from the one the engine runs.
constexpr char kDummy[] = "/usr/lib/nagios/plugins/check_dummy";

// The web block is the same either way, so rewriting the file with false takes away db and nothing
// else. disk is passive with a freshness of one hour, which keeps a scheduled check from
// overwriting the result the test submits.
std::string Config(bool with_db) {
  std::string c = R"(hosts: web: {
	address: "127.0.0.1"
	check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "up"], check_interval: "1m"}
	services: {
		disk: check: {type: "passive", freshness_threshold: "1h"}
		load: check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "load fine"], check_interval: "1m"}
	}
}
)";
  if (with_db) {
    c += R"(hosts: db: {
	address: "127.0.0.1"
	check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "up"], check_interval: "1m"}
}
)";
  }
  return c;
}

using orvel::cmd::testing::Shell;

TEST(Livestatus, AnOperatorSessionAgainstTheEngine) {
  ORVEL_FIND_PROGRAM_OR_SKIP(socat, "socat");
  if (access(kDummy, X_OK) != 0) GTEST_SKIP() << kDummy << " is not installed";
  orvel::testutil::TempDir dir;
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("c.cue"), Config(true)));
  const std::string pipe = dir.Join("orvel.cmd");
  const std::string sock = dir.Join("live");
  // Port 0 lets the kernel pick a free port, so the real address has to be read back from the log.
  // The JSON log format is what the patterns below match against.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<cmd::testing::RunningOrvel> orvel,
                             cmd::testing::RunningOrvel::Start(
                                 {"-target", "all", "-config", dir.Join("c.cue"), "-command-file",
                                  pipe, "-livestatus-socket", sock, "-livestatus-listen",
                                  "127.0.0.1:0", "-listen", "", "-log-format", "json"}));
  ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
  // The shell writes with a plain redirection, which would create an ordinary file if the FIFO
  // were not there yet.
  ASSERT_TRUE(orvel::extcmd::testing::WaitForFIFO(pipe)) << orvel->Err();
  ASSERT_TRUE(orvel->WaitForLog(R"("network":"unix")")) << orvel->Err();
  std::string tcp;
  // This match does not wait; it relies on the TCP line being in the log by the time the unix line
  // has been seen.
  ASSERT_TRUE(RE2::PartialMatch(orvel->Err(), R"re("network":"tcp","addr":"([^"]+)")re", &tcp))
      << orvel->Err();
  EXPECT_TRUE(orvel->WaitForLog("livestatus: commands accepted from loopback peers only"))
      << orvel->Err();
  struct stat st {};
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  // 0660 lets owner and group read and write, and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const std::vector<std::string> env = {"pipe=" + pipe, "sock=" + sock, "tcp=" + tcp};
  // -t 60: socat's default, giving the answer 0.5 s once its input ends, is
  // too short on a loaded machine; the engine closes after answering.
  auto ask_unix = [&](const std::string& request) {
    // The request becomes printf's format inside single quotes: the two characters \n turn into a
    // newline there, and a request must not contain a single quote or a stray percent sign.
    return Shell("printf '" + request + "' | socat -t 60 - UNIX-CONNECT:\"$sock\"", env);
  };
  auto ask_tcp = [&](const std::string& request) {
    return Shell("printf '" + request + "' | socat -t 60 - TCP:\"$tcp\"", env);
  };
  // The empty line ends the request. The last column, acknowledged, is the one that turns from 0
  // to 1 further down.
  const std::string disk =
      "GET services\\nColumns: host_name description state plugin_output acknowledged\\n"
      "Filter: description = disk\\n\\n";

  // printf turns %% into one percent sign, so the plugin output arrives as "DISK CRITICAL - 3%
  // free". State 2 is critical.
  Shell(
      R"sh(printf "[%s] PROCESS_SERVICE_CHECK_RESULT;web;disk;2;DISK CRITICAL - 3%% free\n" "$(date +%s)" > "$pipe")sh",
      env);
  // The answer is polled because the result passes through the pipe, the engine and the event log
  // before the projection shows it.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return ask_unix(disk) == "web;disk;2;DISK CRITICAL - 3% free;0\n";
  })) << ask_unix(disk)
      << orvel->Err();

  // Sent only once the critical state is visible, so there is a problem to acknowledge. The fields
  // after disk are sticky 2, notify 1, persistent 1, author and comment.
  Shell(
      R"sh(printf 'COMMAND [%s] ACKNOWLEDGE_SVC_PROBLEM;web;disk;2;1;1;ops;on it\n' "$(date +%s)" | socat - UNIX-CONNECT:"$sock")sh",
      env);
  // The command went in over the Unix socket and is read back over TCP, which shows that both
  // listeners answer from the same state.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return ask_tcp(disk) == "web;disk;2;DISK CRITICAL - 3% free;1\n";
  })) << ask_tcp(disk)
      << orvel->Err();
  // Class 5 holds the external commands in the Livestatus log table. These rows come from the log
  // ring, which has a follower of its own, and not from the projection polled above.
  const std::string external =
      ask_unix("GET log\\nColumns: type command_name\\nFilter: class = 5\\n\\n");
  EXPECT_THAT(external, HasSubstr("EXTERNAL COMMAND;acknowledge_problem\n")) << external;

  // A downtime scheduled over Livestatus is deleted by the number the
  // downtimes table shows for it.
  Shell(
      R"sh(now=$(date +%s); printf 'COMMAND [%s] SCHEDULE_SVC_DOWNTIME;web;disk;%s;%s;1;0;0;ops;patch\n' "$now" "$now" "$((now + 3600))" | socat - UNIX-CONNECT:"$sock")sh",
      env);
  const std::string downtimes =
      "GET downtimes\\nColumns: host_name service_description author\\n\\n";
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return ask_unix(downtimes) == "web;disk;ops\n"; }))
      << ask_unix(downtimes) << orvel->Err();
  std::string number = ask_unix("GET downtimes\\nColumns: id\\n\\n");
  // An empty answer has to stop the test here, since pop_back on an empty string is undefined. The
  // newline must go because the number is placed in the middle of a command line.
  ASSERT_TRUE(number.ends_with('\n')) << number;
  number.pop_back();
  // The single quotes are closed around "$number" and opened again, so the shell joins the number
  // into printf's format, while %s still takes the time.
  Shell(
      R"sh(printf 'COMMAND [%s] DEL_SVC_DOWNTIME;'"$number"'\n' "$(date +%s)" | socat - UNIX-CONNECT:"$sock")sh",
      {"sock=" + sock, "number=" + number});
  // With a Columns header the answer has no title row, so an empty table gives an empty string.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return ask_unix(downtimes).empty(); }))
      << ask_unix(downtimes) << orvel->Err();
  // The status table counts what the server and the read model did.
  EXPECT_EQ(ask_tcp("GET status\\nColumns: program_version\\nFilter: service_checks > 0\\n"
                    "Filter: requests > 5\\nFilter: external_commands >= 3\\n\\n"),
            "orvel\n");

  // Seeing both hosts first proves that the later answer without db is the work of the reload.
  EXPECT_EQ(ask_tcp("GET hosts\\nColumns: name\\n\\n"), "db\nweb\n");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("c.cue"), Config(false)));
  // The new file must be in place before the signal, since SIGHUP makes the engine read it again.
  // The host list changes once the new configuration has reached the store.
  orvel->Signal(SIGHUP);
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return ask_unix("GET hosts\\nColumns: name\\n\\n") == "web\n";
  })) << orvel->Err();

  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
  // Taken after the exit, so the log includes the shutdown messages checked below.
  const std::string err = orvel->Err();
  // Both followers must be seen draining and then stopping. The server follows no log, so only its
  // stop is checked.
  for (const char* service : {"livestatus-projection", "livestatus-log"}) {
    SCOPED_TRACE(service);
    EXPECT_THAT(err,
                HasSubstr(std::string(R"("msg":"drain barrier waiting on service","service":")") +
                          service + "\""));
    EXPECT_THAT(err,
                HasSubstr(std::string(R"("msg":"service stopped","service":")") + service + "\""));
  }
  EXPECT_THAT(err, HasSubstr(R"("msg":"service stopped","service":"livestatus-server")"));
  EXPECT_THAT(err, Not(HasSubstr("did not catch up")));
  EXPECT_THAT(err, Not(HasSubstr(R"("level":"ERROR")")));
  // lstat has to fail now: the socket file found at the start must be gone after a normal stop.
  EXPECT_NE(lstat(sock.c_str(), &st), 0) << "the socket file is left";
}

}  // namespace
