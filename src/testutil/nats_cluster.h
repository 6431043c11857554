#pragma once
// For tests only: a cluster of nats-server processes with JetStream on
// 127.0.0.1, each with its own store folder, client, route and monitoring
// ports, routed to every other; any one server can be killed (SIGKILL) and
// started again on the same ports and store, as an operator restarts it.
// Not thread-safe: one test thread drives it.
//
//   ORVEL_FIND_PROGRAM_OR_SKIP(nats, "nats-server");
//   ORVEL_ASSERT_OK_AND_ASSIGN(auto cluster, testutil::NATSCluster::Start(nats));
//   ... -eventlog cluster->URLs() -nats-replicas 3 ...
//   cluster->Kill(0);
//   ORVEL_ASSERT_OK(cluster->Restart(0));

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/result.h"
#include "testutil/testutil.h"

namespace orvel::testutil {

class NATSCluster {
 public:
  // Starts `servers` servers (named s0, s1, ...; cluster "orvel") and waits
  // until JetStream has a meta leader that every one of them knows. A port
  // taken meanwhile by someone else is retried with others.
  static base::Result<std::unique_ptr<NATSCluster>> Start(const std::string& program,
                                                          int servers = 3);
  ~NATSCluster();
  NATSCluster(const NATSCluster&) = delete;
  NATSCluster& operator=(const NATSCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // Every server: "nats://127.0.0.1:p0,nats://127.0.0.1:p1,...".
  std::string URLs() const;
  // Server i alone: "nats://127.0.0.1:pi".
  std::string URL(int i) const;
  int ClientPort(int i) const { return nodes_[i].client_port; }

  // Kills server i with SIGKILL and waits until it is gone. Idempotent.
  void Kill(int i);
  // Starts server i again on its ports and store; ready once it accepts
  // clients and knows the meta leader again. Fails when it runs already.
  base::Status Restart(int i);
  bool Running(int i) const { return nodes_[i].proc != nullptr; }

  // Waits until every running server answers its health check and names
  // the same JetStream meta leader. Error when that takes beyond timeout.
  base::Status WaitReady(absl::Duration timeout = absl::Seconds(30));

  // Every server's output so far, each under a line naming it.
  std::string Output() const;

 private:
  struct Node {
    int client_port = 0;
    int route_port = 0;
    int monitor_port = 0;
    std::unique_ptr<TempDir> store;
    std::unique_ptr<ServerProcess> proc;
    std::string last_output;  // of its runs before the last kill
  };
  NATSCluster() = default;
  std::vector<std::string> Args(int i) const;
  base::Status StartNode(int i);

  std::string program_;
  std::vector<Node> nodes_;
};

}  // namespace orvel::testutil
