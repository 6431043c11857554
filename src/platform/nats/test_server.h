#pragma once
// For tests only: a real nats-server with JetStream on 127.0.0.1, its store
// in a temporary folder, stopped when the object goes away.
//
//   ORVEL_START_NATS_OR_SKIP(server);
//   ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/result.h"
#include "testutil/testutil.h"

namespace orvel::nats {

class TestServer {
 public:
  // Starts `program` with JetStream and waits until it accepts connections;
  // a port taken by someone else meanwhile is retried with another.
  static base::Result<std::unique_ptr<TestServer>> Start(const std::string& program,
                                                         std::vector<std::string> extra_args = {}) {
    auto server = std::unique_ptr<TestServer>(new TestServer());
    base::Status last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = testutil::FreeLoopbackPort();
      std::vector<std::string> args = {
          "-js", "-a", "127.0.0.1", "-p", absl::StrCat(port), "-sd", server->dir_.path()};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      auto proc = testutil::ServerProcess::Start({.path = program, .args = args, .port = port});
      if (proc.ok()) {
        server->port_ = port;
        server->proc_ = std::move(proc).value();
        return server;
      }
      last = proc.status();
    }
    return last.error();
  }

  std::string url() const { return absl::StrCat("nats://127.0.0.1:", port_); }
  int port() const { return port_; }
  std::string Output() const { return proc_->Output(); }
  void Stop() { proc_->Stop(); }

 private:
  TestServer() = default;

  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::ServerProcess> proc_;
};

}  // namespace orvel::nats

// Declares `std::unique_ptr<nats::TestServer> var`, started, or skips the
// test when nats-server is not installed.
#define ORVEL_START_NATS_OR_SKIP(var)                                        \
  ORVEL_FIND_PROGRAM_OR_SKIP(var##_program_, "nats-server");                 \
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<::orvel::nats::TestServer> var, \
                             ::orvel::nats::TestServer::Start(var##_program_))
