// The built executable as a system service runs it: secrets from files and
// credentials, a quiet start on a fresh state folder, readiness over the
// notify socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/proc.h"
#include "cmd/orvel/orvel_testing.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
using orvel::cmd::testing::Ran;
using orvel::cmd::testing::RunningOrvel;
using orvel::cmd::testing::RunOrvel;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] = R"(package orvel

hosts: localhost: {
	address: "127.0.0.1"
	check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "up"], check_interval: "5s"}
}
)";

// The HTTP status of a command call with the given Authorization header
// (none when empty).
std::string CommandStatus(int port, const std::string& auth) {
  base::proc::OutputBuffer out(1 << 16);
  base::proc::Command cmd{.path = "/usr/bin/curl",
                          .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                   "Content-Type: application/json", "--data-binary", "{}"}};
  if (!auth.empty()) cmd.args.insert(cmd.args.end(), {"-H", "Authorization: " + auth});
  cmd.args.push_back(
      absl::StrCat("http://127.0.0.1:", port, "/orvel.v1.CommandService/AcknowledgeProblem"));
  cmd.on_stdout = out.Writer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  base::proc::Run(ctx, std::move(cmd)).status().IgnoreError();
  cancel();
  return out.text();
}

std::string ReadCmdline(int pid) {
  base::Result<std::string> text = base::ReadFile(absl::StrCat("/proc/", pid, "/cmdline"));
  return text.ok() ? *text : std::string();
}

// Started on a fresh state folder with the API token in a file: the token
// works, never shows in /proc/PID/cmdline, and the start prints no line of
// RocksDB's and few lines in all, while RocksDB keeps its own LOG.
TEST(Service, SecretFromAFileAndAQuietStartOnAFreshStateFolder) {
  orvel::testutil::TempDir dir;
  const std::string config = dir.Join("orvel.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, kConfig));
  const std::string secret = "t0ken-that-must-stay-hidden";
  const std::string token = dir.Join("api-token");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(token, secret + "\n", 0600));
  ASSERT_EQ(::mkdir(dir.Join("state").c_str(), 0750), 0);
  const int port = orvel::testutil::FreeLoopbackPort();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> orvel,
      RunningOrvel::Start({"-config", config, "-listen", absl::StrCat("127.0.0.1:", port),
                           "-eventlog", "file://" + dir.Join("state/events"), "-audit",
                           "file://" + dir.Join("state/audit"), "-api-token-file", token}));
  ASSERT_TRUE(orvel->WaitForLog("loop starting")) << orvel->Err();
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return CommandStatus(port, "") == "401"; },
                                          absl::Seconds(60)))
      << orvel->Err();

  EXPECT_THAT(ReadCmdline(orvel->pid()), Not(HasSubstr(secret)));
  EXPECT_THAT(ReadCmdline(orvel->pid()), HasSubstr("-api-token-file"));
  EXPECT_EQ(CommandStatus(port, "Bearer wrong"), "401");
  EXPECT_NE(CommandStatus(port, "Bearer " + secret), "401");

  const std::string err = orvel->Err();
  EXPECT_THAT(err, Not(HasSubstr(secret)));
  EXPECT_THAT(err, Not(HasSubstr("rocksdb")));
  EXPECT_THAT(err, Not(HasSubstr("Options.")));
  EXPECT_THAT(err, Not(HasSubstr("secret given on the command line")));
  const std::vector<std::string> lines = absl::StrSplit(err, '\n', absl::SkipEmpty());
  EXPECT_LE(lines.size(), 25u) << err;
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string rocks_log, base::ReadFile(dir.Join("state/events/LOG")));
  EXPECT_THAT(rocks_log, HasSubstr("Options."));
}

TEST(Service, ASecretOnTheCommandLineIsWarnedAbout) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      Ran r, RunOrvel({"-config", "/nonexistent/orvel.cue", "-smtp-pass", "hunter2"}, {}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("secret given on the command line"));
  EXPECT_THAT(r.err, HasSubstr("-smtp-pass-file"));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
}

// A check that runs env sees PATH, LANG, LC_* and TZ of the service's
// environment, its own env and its NAGIOS_* macros: never the service's
// other variables, which would reach the status output and the event log.
TEST(Service, ACheckRunningEnvSeesOnlyTheAllowlist) {
  orvel::testutil::TempDir dir;
  const std::string config = dir.Join("orvel.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      config,
      "package orvel\n\nhosts: web: {address: \"127.0.0.1\", check: {type: \"legacy\", "
      "path: \"/usr/bin/env\", env: {OWN: \"1\"}, environment_macros: true, "
      "check_interval: \"2s\"}}\n"));
  const std::string snapshot = dir.Join("snapshot.json");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> orvel,
      RunningOrvel::Start(
          {"-config", config, "-listen", "", "-snapshot-out", snapshot},
          {"MY_DB_PASSWORD=hunter2", "HOME=/var/lib/orvel", "LANG=C.UTF-8", "TZ=UTC"}));
  ASSERT_TRUE(orvel->WaitForLog("to=OK type=HARD")) << orvel->Err();
  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit(absl::Seconds(60)));
  const std::string err = orvel->Err();
  ASSERT_EQ(exit.exit_code, 0) << err;
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(snapshot));
  for (const char* want : {"LANG=C.UTF-8", "TZ=UTC", "PATH=/usr/bin:/bin", "OWN=1",
                           "NAGIOS_HOSTNAME=web", "NAGIOS_HOSTADDRESS=127.0.0.1"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  for (const char* unwanted : {"MY_DB_PASSWORD", "hunter2", "HOME="}) {
    EXPECT_THAT(text, Not(HasSubstr(unwanted)));
    EXPECT_THAT(err, Not(HasSubstr(unwanted)));
  }
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // The messages received so far, without waiting.
  std::vector<std::string> Drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got_.emplace_back(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

// Under systemd (Type=notify, WatchdogSec=) the process says READY=1 once,
// after its listener is up, and WATCHDOG=1 while its loop turns, also when
// no check is due.
TEST(Service, ReadinessAndWatchdogOverTheNotifySocket) {
  orvel::testutil::TempDir dir;
  const std::string config = dir.Join("orvel.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      config,
      "package orvel\n\nhosts: h: {address: \"127.0.0.1\", check: {type: \"tcp\", "
      "address: \"127.0.0.1:9\", check_interval: \"1h\"}}\n"));
  NotifySocket sock(dir.Join("notify"));
  const int port = orvel::testutil::FreeLoopbackPort();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> orvel,
      RunningOrvel::Start({"-config", config, "-listen", absl::StrCat("127.0.0.1:", port)},
                          {"NOTIFY_SOCKET=" + dir.Join("notify"), "WATCHDOG_USEC=400000"}));
  auto count = [&](const std::string& what) {
    int n = 0;
    for (const std::string& m : sock.Drain()) n += m == what;
    return n;
  };
  EXPECT_TRUE(
      orvel::testutil::Eventually([&] { return count("READY=1") == 1; }, absl::Seconds(90)));
  EXPECT_TRUE(orvel::testutil::PortAccepts(port)) << "ready before the listener";
  const int beats = count("WATCHDOG=1");
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return count("WATCHDOG=1") >= beats + 3; },
                                          absl::Seconds(30)));
  EXPECT_EQ(count("READY=1"), 1);
  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit(absl::Seconds(60)));
  EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
}

}  // namespace
