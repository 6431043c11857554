#pragma once
// A real prometheus for tests on 127.0.0.1 with a free port, its storage in
// a temporary folder. Samples given as OpenMetrics text are written into
// blocks with promtool before it starts, so range queries see exactly them.
//
//   ORVEL_PROMETHEUS_OR_SKIP(server, "fixture_gauge{job=\"node\"} 1 1700000000\n# EOF\n");
//   std::string url = server->URL();   // "http://127.0.0.1:<port>"

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testutil/testutil.h"

namespace orvel::testutil {

class PrometheusServer {
 public:
  // Whether prometheus and promtool are on the search path.
  static bool Installed();
  // Backfills openmetrics (which must end with "# EOF") and starts the
  // server on the blocks; ready when /-/ready answers. Errors carry
  // promtool's or the server's output.
  static base::Result<std::unique_ptr<PrometheusServer>> Start(std::string_view openmetrics);
  // Starts an empty server that takes remote writes at URL() + "/api/v1/write".
  static base::Result<std::unique_ptr<PrometheusServer>> StartReceiver();
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

 private:
  PrometheusServer() = default;
  static base::Result<std::unique_ptr<PrometheusServer>> Launch(std::string_view openmetrics,
                                                                bool receiver);

  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// Declares `std::unique_ptr<PrometheusServer> var` started on the samples,
// or skips the test when prometheus is not installed.
#define ORVEL_PROMETHEUS_OR_SKIP(var, openmetrics)                                     \
  if (!::orvel::testutil::PrometheusServer::Installed())                               \
    GTEST_SKIP() << "prometheus is not installed";                                     \
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<::orvel::testutil::PrometheusServer> var, \
                             ::orvel::testutil::PrometheusServer::Start(openmetrics))

}  // namespace orvel::testutil
