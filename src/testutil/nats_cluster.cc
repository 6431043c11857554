/*
 * Runs several nats-server processes as one JetStream cluster on loopback and lets a test take one
 * down and bring it back. Start gives each node its ports and store folder, launches the nodes one
 * by one through ServerProcess, then has WaitReady poll their monitoring ports over plain HTTP
 * until the running ones agree on a meta leader. nodes_ holds the state: ports and store outlive a
 * process, and a null proc means the server is down. Kill saves a process's output in its node
 * before dropping it, so Output can still show earlier runs.
 */
#include "testutil/nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::testutil {
namespace {

constexpr char kClusterName[] = "orvel";

// The body of GET path on 127.0.0.1:port, or nullopt when it does not
// answer 200 within a second.
std::optional<std::string> HTTPGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Bounds each blocking socket call, so a server that takes the connection but stays silent fails
  // the probe instead of hanging WaitReady. On Linux the send timeout covers connect too.
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request =
      absl::StrCat("GET ", path, " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buf[4096];
  // With HTTP/1.0 and "Connection: close" the server ends its answer by closing, so reading to end
  // of file needs no content length.
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.starts_with("HTTP/1.0 200") && !answer.starts_with("HTTP/1.1 200")) {
    return std::nullopt;
  }
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// The meta leader a /jsz answer names, empty when none.
std::string MetaLeader(const std::string& jsz) {
  const size_t meta = jsz.find("\"meta_cluster\"");
  if (meta == std::string::npos) return {};
  const std::string key = "\"leader\":";
  // Searching from meta passes over a leader named earlier in the answer. In
  // "meta_cluster":{"name":"orvel","leader":"s1"} the next quote after the key opens the value and
  // the one after that closes it, giving s1.
  size_t at = jsz.find(key, meta);
  if (at == std::string::npos) return {};
  at = jsz.find('"', at + key.size());
  if (at == std::string::npos) return {};
  const size_t end = jsz.find('"', at + 1);
  if (end == std::string::npos) return {};
  return jsz.substr(at + 1, end - at - 1);
}

}  // namespace

base::Result<std::unique_ptr<NATSCluster>> NATSCluster::Start(const std::string& program,
                                                              int servers) {
  base::Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cluster = std::unique_ptr<NATSCluster>(new NATSCluster());
    cluster->program_ = program;
    cluster->nodes_.resize(static_cast<size_t>(servers));
    // FreeLoopbackPort releases a port before returning it and so may hand out the same one twice;
    // the set keeps the nine ports of three servers distinct. All are chosen before the first
    // start because each server's arguments name the route ports of the others.
    std::set<int> ports;
    for (Node& n : cluster->nodes_) {
      for (int* p : {&n.client_port, &n.route_port, &n.monitor_port}) {
        do {
          *p = FreeLoopbackPort();
        } while (!ports.insert(*p).second);
      }
      n.store = std::make_unique<TempDir>();
    }
    base::Status st;
    for (int i = 0; i < servers && st.ok(); ++i) st = cluster->StartNode(i);
    if (st.ok()) st = cluster->WaitReady();
    if (st.ok()) return cluster;
    // The failed cluster is destroyed at the end of this pass, which kills the servers it had
    // started and removes their stores before new ports are picked.
    last = st;
  }
  return last.error();
}

NATSCluster::~NATSCluster() {
  for (int i = 0; i < size(); ++i) Kill(i);
}

// Routes lead to the other servers but not to server i itself: s1 of three gets the route ports of
// s0 and s2. The arguments depend only on state that outlives the process, so a restart yields the
// same name, ports and store.
std::vector<std::string> NATSCluster::Args(int i) const {
  const Node& n = nodes_[i];
  std::vector<std::string> routes;
  for (int j = 0; j < size(); ++j) {
    if (j != i) routes.push_back(absl::StrCat("nats://127.0.0.1:", nodes_[j].route_port));
  }
  return {"-js",
          "-a",
          "127.0.0.1",
          "-p",
          absl::StrCat(n.client_port),
          "-m",
          absl::StrCat(n.monitor_port),
          "-sd",
          n.store->path(),
          "-n",
          absl::StrCat("s", i),
          "--cluster_name",
          kClusterName,
          "--cluster",
          absl::StrCat("nats://127.0.0.1:", n.route_port),
          "--routes",
          absl::StrJoin(routes, ",")};
}

// Returns once the client port accepts, which can be before a meta leader exists, so callers go on
// to WaitReady. On failure proc stays null and Restart may be tried again.
base::Status NATSCluster::StartNode(int i) {
  base::Result<std::unique_ptr<ServerProcess>> proc =
      ServerProcess::Start({.path = program_, .args = Args(i), .port = nodes_[i].client_port});
  if (!proc.ok()) return proc.status();
  nodes_[i].proc = std::move(proc).value();
  return base::OkStatus();
}

std::string NATSCluster::URLs() const {
  std::vector<std::string> urls;
  for (int i = 0; i < size(); ++i) urls.push_back(URL(i));
  return absl::StrJoin(urls, ",");
}

std::string NATSCluster::URL(int i) const {
  return absl::StrCat("nats://127.0.0.1:", nodes_[i].client_port);
}

void NATSCluster::Kill(int i) {
  Node& n = nodes_[i];
  if (n.proc == nullptr) return;
  // Stop joins the thread that waits for the process, so the output is taken after the run has
  // ended and before reset discards it.
  n.proc->Stop();
  absl::StrAppend(&n.last_output, n.proc->Output());
  n.proc.reset();
}

base::Status NATSCluster::Restart(int i) {
  if (Running(i)) return base::Error(absl::StrCat("testutil: nats server s", i, " runs already"));
  ORVEL_RETURN_IF_ERROR(StartNode(i));
  return WaitReady();
}

// Polls in passes, each of which starts afresh and stops at the first server that is not ready;
// why then names it for the error. Stopped servers are skipped, so two of three can be ready. The
// deadline is checked after a pass, so even a zero timeout gets one try.
base::Status NATSCluster::WaitReady(absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  std::string why;
  for (;;) {
    std::set<std::string> leaders;
    why.clear();
    for (int i = 0; i < size() && why.empty(); ++i) {
      if (!Running(i)) continue;
      const int port = nodes_[i].monitor_port;
      std::optional<std::string> health = HTTPGet(port, "/healthz");
      if (!health || health->find("\"ok\"") == std::string::npos) {
        why = absl::StrCat("s", i, " is not healthy");
        break;
      }
      std::optional<std::string> jsz = HTTPGet(port, "/jsz");
      const std::string leader = jsz ? MetaLeader(*jsz) : std::string();
      if (leader.empty()) {
        why = absl::StrCat("s", i, " knows no meta leader");
        break;
      }
      leaders.insert(leader);
    }
    // Right after an election one server may still name the old leader; two different names in the
    // set mean another pass.
    if (why.empty() && leaders.size() > 1) why = "the servers name different meta leaders";
    if (why.empty()) return base::OkStatus();
    if (absl::Now() >= deadline) {
      return base::Error(absl::StrCat("testutil: nats cluster not ready after ",
                                      base::FormatDuration(timeout), ": ", why, "\n", Output()));
    }
    absl::SleepFor(absl::Milliseconds(100));
  }
}

std::string NATSCluster::Output() const {
  std::string out;
  for (int i = 0; i < size(); ++i) {
    const Node& n = nodes_[i];
    absl::StrAppend(&out, "--- nats server s", i, " ---\n", n.last_output,
                    n.proc != nullptr ? n.proc->Output() : std::string());
  }
  return out;
}

}  // namespace orvel::testutil
