#pragma once
// A real clickhouse-server for tests, run as a plain process on 127.0.0.1
// with free ports and everything it writes in a temporary folder. Shared()
// gives the one instance of a test binary; Start() a private one for tests
// that kill it.
//
//   ORVEL_CLICKHOUSE_OR_SKIP(server);   // ClickHouseServer* server
//   std::string db = server->NewDatabase();

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testutil/testutil.h"

namespace orvel::testutil {

class ClickHouseServer {
 public:
  // Whether /usr/sbin/clickhouse-server (or one on the search path) exists.
  static bool Installed();
  // Starts a server and waits until its HTTP /ping answers "Ok.".
  static base::Result<std::unique_ptr<ClickHouseServer>> Start();
  // The instance of this test binary, started at the first call and
  // killed at exit.
  static base::Result<ClickHouseServer*> Shared();
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  int tcp_port() const { return tcp_port_; }
  // The HTTP interface's port, which does not speak the native protocol.
  int http_port() const { return http_port_; }
  // "127.0.0.1:<tcp port>".
  std::string Addr() const;
  // Kills the server with SIGKILL (SIGTERM takes seconds).
  void Kill();
  // Starts it again on the same ports and data folder.
  base::Status Restart();

  // A new, empty database, named uniquely within this server.
  std::string NewDatabase();
  // Runs clickhouse-client on the query and gives its standard output (TSV).
  base::Result<std::string> Client(std::string_view query) const;

 private:
  ClickHouseServer() = default;
  base::Status Launch();

  std::string server_path_;
  std::unique_ptr<TempDir> dir_;
  int tcp_port_ = 0;
  int http_port_ = 0;
  int databases_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// Declares `ClickHouseServer* var` as the shared server, or skips the test
// when clickhouse-server is not installed (a server that fails to start
// fails the test).
#define ORVEL_CLICKHOUSE_OR_SKIP(var)                                  \
  if (!::orvel::testutil::ClickHouseServer::Installed())               \
    GTEST_SKIP() << "clickhouse-server is not installed";              \
  ORVEL_ASSERT_OK_AND_ASSIGN(::orvel::testutil::ClickHouseServer* var, \
                             ::orvel::testutil::ClickHouseServer::Shared())

}  // namespace orvel::testutil
