/*
 * Runs the helpers against the real file system, loopback sockets and child processes instead of
 * mocks. The server tests follow one path: Start launches a program, waits on a port or a
 * callback, and either hands back a running server or returns an error with the program's output.
 * Small shell scripts stand in for servers that are slow, exit early or never become ready.
 */
#include "testutil/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "testutil/paths.h"

namespace {

namespace testutil = orvel::testutil;
using ::testing::HasSubstr;

const std::string kFakeServer = orvel::testutil::BinaryPath("bin/testutil_fake_server");

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
  std::string kept;
  {
    testutil::TempDir dir;
    testutil::TempDir other;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_NE(dir.path(), other.path());
    std::filesystem::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/file")) << "data";
    ASSERT_TRUE(std::filesystem::exists(dir.Join("a/b/file")));
    kept = dir.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FreeLoopbackPort, CanBeListenedOn) {
  const int port = testutil::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // The helper has released its socket again, so nothing should answer here until the fake server
  // below takes the port.
  EXPECT_FALSE(testutil::PortAccepts(port));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto server, testutil::ServerProcess::Start(
                       {.path = kFakeServer, .args = {absl::StrCat(port)}, .port = port}));
  EXPECT_TRUE(testutil::PortAccepts(port));
}

TEST(FindProgram, SearchesPathAndSbin) {
  std::optional<std::string> sh = testutil::FindProgram("sh");
  ASSERT_TRUE(sh.has_value());
  // Only the two ends are compared, because the folder that holds sh differs between systems.
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(testutil::FindProgram("orvel-no-such-program").has_value());
}

TEST(ServerProcess, StartWaitsForThePortAndStopKillsIt) {
  const int port = testutil::FreeLoopbackPort();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto server, testutil::ServerProcess::Start(
                       {.path = kFakeServer, .args = {absl::StrCat(port), "300"}, .port = port}));
  EXPECT_TRUE(testutil::PortAccepts(port));
  EXPECT_FALSE(server->Exited());
  // The server prints after it listens, so the port can answer before the line is out.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  // Bounded, so a line that never comes shows up as the failed output check below and not as a
  // hang.
  while (!absl::StrContains(server->Output(), "listening on") && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  // Taken before Stop, so the check below does not depend on what pid() gives afterwards.
  const pid_t pid = server->pid();
  server->Stop();
  EXPECT_TRUE(server->Exited());
  EXPECT_THAT(server->Output(), HasSubstr("listening on 127.0.0.1:"));
  EXPECT_FALSE(testutil::PortAccepts(port));
  EXPECT_NE(kill(pid, 0), 0);  // reaped, not only dead
  // A repeated call must be harmless; the destructor comes after it as well.
  server->Stop();
}

TEST(ServerProcess, CustomReadyCheck) {
  testutil::TempDir dir;
  const std::string flag = dir.Join("ready");
  // With sh -c, the first argument after the script becomes $0, here the flag's path. The short
  // sleep leaves the flag missing at first, so Start has to keep trying the check. The final exec
  // keeps the process alive once it is ready.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server,
                             testutil::ServerProcess::Start(
                                 {.path = "/bin/sh",
                                  .args = {"-c", "sleep 0.2; touch \"$0\"; exec sleep 30", flag},
                                  .ready = [&] { return std::filesystem::exists(flag); }}));
  EXPECT_TRUE(std::filesystem::exists(flag));
}

TEST(ServerProcess, FailsWithOutputWhenTheServerExitsFirst) {
  auto server = testutil::ServerProcess::Start(
      {.path = "/bin/sh", .args = {"-c", "echo cannot bind >&2; exit 3"}, .port = 1});
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(server.error().Text(), HasSubstr("exited before it was ready (exit code 3"));
  EXPECT_THAT(server.error().Text(), HasSubstr("cannot bind"));
}

TEST(ServerProcess, FailsAndKillsWhenNotReadyInTime) {
  testutil::TempDir dir;
  const std::string pid_file = dir.Join("pid");
  // $$ is the shell's pid and exec keeps it, so the file names the very process that Start must
  // kill once the 300 ms are over.
  auto server =
      testutil::ServerProcess::Start({.path = "/bin/sh",
                                      .args = {"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file},
                                      .ready = [] { return false; },
                                      .ready_timeout = absl::Milliseconds(300)});
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(server.error().Text(), HasSubstr("not ready after"));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Needed before the probe: kill with pid 0 addresses the test's own process group and would
  // succeed.
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(ServerProcess, StartErrorNamesTheProgram) {
  auto server = testutil::ServerProcess::Start({.path = "/nonexistent/server"});
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Text(),
            "testutil: server: proc: start \"/nonexistent/server\": no such file or directory");
}

}  // namespace
