/*
 * Runs a real ClickHouse server for tests, in a temporary folder and on free loopback ports. Start
 * writes the configuration and calls Launch, which starts the process and waits until the HTTP
 * ping answers. Queries go through the clickhouse-client program to the TCP port. Shared keeps one
 * server for the whole test binary, and NewDatabase gives its users separate databases. Kill and
 * Restart act on the process alone, so folder, ports and configuration outlast them.
 */
#include "testutil/clickhouse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "base/proc.h"

namespace orvel::testutil {
namespace {

// True when GET /ping on 127.0.0.1:port answers "Ok.".
bool PingAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{1, 0};
  // Limits each read to one second, so a server that accepts but does not answer cannot block the
  // probe for good.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Under HTTP/1.0 the server closes the connection after its answer, which ends the read loop
    // below.
    const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // The blank line must come right before "Ok.", so the text counts only at the start of the body.
  // A failed connection leaves got empty and yields false.
  return got.find("\r\n\r\nOk.") != std::string::npos;
}

// Start writes this as users.xml, the name its configuration refers to. It admits the default user
// from loopback addresses only.
constexpr char kUsers[] = R"(<?xml version="1.0"?>
<yandex>
  <profiles><default></default></profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </default>
  </users>
  <quotas><default></default></quotas>
</yandex>
)";

}  // namespace

bool ClickHouseServer::Installed() { return FindProgram("clickhouse-server").has_value(); }

base::Result<std::unique_ptr<ClickHouseServer>> ClickHouseServer::Start() {
  std::optional<std::string> path = FindProgram("clickhouse-server");
  if (!path) return base::Error("testutil: clickhouse-server is not installed");
  // Owned from the start, so an early error return cleans up; the destructor copes with a process_
  // that was never set.
  std::unique_ptr<ClickHouseServer> s(new ClickHouseServer());
  s->server_path_ = *path;
  s->dir_ = std::make_unique<TempDir>();
  // Chosen once and written into config.xml. Restart does not rewrite that file, so Addr stays
  // valid across it.
  s->tcp_port_ = FreeLoopbackPort();
  s->http_port_ = FreeLoopbackPort();
  const std::string& d = s->dir_->path();
  const std::string config = absl::StrFormat(R"(<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>%s/log/server.log</log><errorlog>%s/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>%d</tcp_port>
  <http_port>%d</http_port>
  <path>%s/data/</path>
  <tmp_path>%s/tmp/</tmp_path>
  <users_config>%s/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>5368709</mark_cache_size>
</yandex>
)",
                                             d, d, s->tcp_port_, s->http_port_, d, d, d);
  ORVEL_RETURN_IF_ERROR(base::WriteFileAtomic(s->dir_->Join("config.xml"), config));
  ORVEL_RETURN_IF_ERROR(base::WriteFileAtomic(s->dir_->Join("users.xml"), kUsers));
  ORVEL_RETURN_IF_ERROR(s->Launch());
  return s;
}

base::Result<ClickHouseServer*> ClickHouseServer::Shared() {
  static base::Result<std::unique_ptr<ClickHouseServer>>* const shared =
      new base::Result<std::unique_ptr<ClickHouseServer>>(Start());
  // Stopped when the test binary ends, not before: the tests share it. Its
  // folder (a few hundred MB of server data) goes with it.
  static const struct Reaper {
    ~Reaper() {
      if (shared->ok()) shared->value().reset();
    }
  } reaper;
  // The start is tried once per binary; after a failure each later call returns the same error.
  if (!shared->ok()) return shared->error();
  return shared->value().get();
}

base::Status ClickHouseServer::Launch() {
  // Copied so that the callback captures a plain number and not this.
  const int port = http_port_;
  ORVEL_ASSIGN_OR_RETURN(
      process_, ServerProcess::Start({.path = server_path_,
                                      .args = {"--config-file=" + dir_->Join("config.xml")},
                                      .dir = dir_->path(),
                                      .port = tcp_port_,
                                      .ready = [port] { return PingAnswers(port); },
                                      .ready_timeout = absl::Seconds(30)}));
  return base::OkStatus();
}

// Runs before the members are destroyed, so the process is stopped while dir_ still exists.
ClickHouseServer::~ClickHouseServer() { Kill(); }

std::string ClickHouseServer::Addr() const { return absl::StrCat("127.0.0.1:", tcp_port_); }

// Dropping process_ makes a second call do nothing, as when the destructor follows an explicit
// Kill.
void ClickHouseServer::Kill() {
  if (process_) process_->Stop();
  process_.reset();
}

base::Status ClickHouseServer::Restart() {
  Kill();
  return Launch();
}

std::string ClickHouseServer::NewDatabase() {
  // The process id keeps names from concurrent test binaries apart, the counter those within one:
  // process 4321 gets t4321_1 when the counter was 0.
  const std::string name = absl::StrCat("t", getpid(), "_", ++databases_);
  base::Result<std::string> r = Client(absl::StrCat("CREATE DATABASE ", name));
  // A failure marks the running test as failed but does not stop it, and the name is returned all
  // the same.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return name;
}

base::Result<std::string> ClickHouseServer::Client(std::string_view query) const {
  std::optional<std::string> client = FindProgram("clickhouse-client");
  if (!client) return base::Error("testutil: clickhouse-client is not installed");
  base::proc::OutputBuffer out(1 << 24), err(1 << 16);
  ORVEL_ASSIGN_OR_RETURN(
      base::proc::Exit exit,
      base::proc::Run(base::Context::Background(),
                      {.path = *client,
                       .args = {"--host", "127.0.0.1", "--port", absl::StrCat(tcp_port_), "--query",
                                std::string(query)},
                       .on_stdout = out.Writer(),
                       .on_stderr = err.Writer()}));
  // The client ran but reported failure; its error text is passed on and any partial output
  // dropped.
  if (exit.exit_code != 0) {
    return base::Error(
        absl::StrCat("testutil: clickhouse-client: exit ", exit.exit_code, ": ", err.text()));
  }
  return out.text();
}

}  // namespace orvel::testutil
