// Native tcp and http checks against their floor: a bare loop of
// non-blocking connects on loopback (bench/connect_loop.h), against the same
// in-process listener, at the same concurrency, in one process.
//
//   bench_tcp_probe N                 N tcp checks, one after another
//   bench_tcp_probe CASE N [C]        N runs of one case on C threads
//   bench_tcp_probe rounds R N [C]    R rounds of every case, interleaved
//
// Cases:
//   bare       socket, non-blocking connect, poll, SO_ERROR, close
//   tcp        exec's TCPRunner (what engine::NewRunner builds for a
//              `type: "tcp"` check) run directly on C threads
//   tcp_pool   the same runner through exec::Executor and exec::Pool as the
//              engine submits a due check, C in flight over C hosts, up to
//              the result read from the pool's channel (begun, and here
//              concluded, on the submitting thread)
//   http       exec's HTTPRunner GETting "/" of a listener that answers an
//              empty 200, directly on C threads
//   http_pool  the same through the executor and pool
// A round prints each case's CPU per run (getrusage, user + system of the
// whole process, the listener's threads included) and wall time per run,
// with /proc/loadavg beside it; the last lines give the median of the
// rounds and each check's ratio to bare.
//
// Instructions per run: bench/tcp_probe_callgrind CASE counts one case at
// two N under callgrind; (Ir(N2) - Ir(N1)) / (N2 - N1).
//
// Counted (release, N 200 and 1 200, instructions per run, the kernel's
// share not counted): bare 360; tcp 10 580 -> 3 860 once a literal address
// is read at construction and written only into an error, the connect waits
// under the check's own deadline instead of a context with a timer, and the
// seconds are written without StrFormat; tcp_pool 17 530 -> 10 780 (the
// pool's hand-over about 7 000); http 125 650 -> 93 900 with the transfer
// handles kept per thread (the rest is the HTTP library's own request).
// CPU per run, cores 6,7, load 6.9 -> 6.3, five interleaved rounds of the
// old and new binaries, N 3 000, medians (ratio to bare in the same run):
//   C 1: bare 36.5 / 35.8 us; tcp 38.2 (1.07) -> 36.9 (1.03); tcp_pool 62.7
//        (1.74) -> 61.7 (1.71); http 105.7 (2.90) -> 88.8 (2.47); http_pool
//        134.2 (3.68) -> 117.0 (3.29)
//   C 4: bare 48.2 / 47.1 us; tcp 57.1 (1.21) -> 49.4 (1.02); tcp_pool 89.4
//        (1.76) -> 82.4 (1.75); http 146.5 (3.08) -> 123.2 (2.51); http_pool
//        182.5 (3.75) -> 151.9 (3.17)
// What tcp_pool added over tcp was the pool's: a futex wake and wait per
// check and its worker's spin before it sleeps. Since a tcp check of a
// literal address begins on the submitting thread (Runner::Begin) and
// concludes there when the connect does at once, it adds only the pool's
// bookkeeping. Cores 6,7, load 3.0 -> 3.9, three interleaved rounds of the
// old and new binaries, N 3 000, C 1, medians (ratio to bare in the same
// binary): bare 52.1 / 47.7 us; tcp 51.3 (0.99) -> 49.6 (1.04); tcp_pool
// 76.0 (1.46) -> 51.5 (1.08).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "connect_loop.h"
#include "exec/executor.h"
#include "exec/http_probe.h"
#include "exec/pool.h"
#include "exec/tcp_probe.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace exec = orvel::exec;
namespace state = orvel::state;

// The default time-out of a check.
constexpr absl::Duration kTimeout = absl::Seconds(10);

struct Peers {
  orvel::bench::LoopbackPeer tcp;
  orvel::bench::LoopbackPeer http;
  Peers(int threads) : tcp(false, threads), http(true, threads) {}
};

struct Case {
  std::string name;
  // Runs n times on c threads; how many succeeded.
  std::function<int(int n, int c)> run;
};

// n runs of one(), split over c threads.
int OnThreads(int n, int c, const std::function<bool()>& one) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < c; ++t) {
    const int share = n / c + (t < n % c ? 1 : 0);
    threads.emplace_back([share, &one, &ok] {
      int mine = 0;
      for (int i = 0; i < share; ++i) mine += one() ? 1 : 0;
      ok += mine;
    });
  }
  for (std::thread& t : threads) t.join();
  return ok.load();
}

int Direct(exec::Runner& runner, int n, int c) {
  const state::ObjectID id = state::NewServiceID("h1", "check");
  return OnThreads(n, c, [&] {
    return runner.Run(base::Context::Background(), id).status == state::Status::kOk;
  });
}

// As the engine loop: c checks of c hosts in flight, each result read from
// the pool's channel and its object submitted again, until n results.
int ThroughPool(std::shared_ptr<exec::Runner> runner, int n, int c) {
  auto pool = exec::NewPool(1, c, c);
  if (!pool.ok()) return 0;
  exec::Runners runners;
  std::vector<state::ObjectID> ids;
  for (int i = 0; i < c; ++i) {
    ids.push_back(state::NewServiceID(absl::StrCat("h", i), "check"));
    runners.emplace(ids.back(), runner);
  }
  auto executor = exec::NewExecutor(**pool, std::move(runners), {});
  const base::Context ctx = base::Context::Background();
  const int first = std::min(n, c);
  executor->SubmitAll(ctx, std::span<const state::ObjectID>(ids.data(), first));
  int submitted = first, ok = 0;
  for (int got = 0; got < n; ++got) {
    base::Result<state::CheckResult> r = executor->Results().Recv(ctx);
    if (!r.ok()) break;
    if (r->status == state::Status::kOk) ++ok;
    if (submitted < n) {
      executor->Submit(ctx, r->object_id);
      ++submitted;
    }
  }
  executor->Close();
  return ok;
}

std::vector<Case> Cases(const Peers& peers) {
  auto clk = std::make_shared<orvel::clock::System>();
  const sockaddr_in tcp_addr = peers.tcp.addr();
  std::shared_ptr<exec::Runner> tcp =
      exec::NewTCPRunner(clk, kTimeout, absl::StrCat("127.0.0.1:", peers.tcp.port()));
  std::shared_ptr<exec::Runner> http =
      exec::NewHTTPRunner(clk, kTimeout, exec::NewHTTPClient(),
                          absl::StrCat("http://127.0.0.1:", peers.http.port(), "/"));
  return {
      {"bare",
       [tcp_addr](int n, int c) {
         return OnThreads(n, c, [&] { return orvel::bench::BareConnect(tcp_addr); });
       }},
      {"tcp", [tcp](int n, int c) { return Direct(*tcp, n, c); }},
      {"tcp_pool", [tcp](int n, int c) { return ThroughPool(tcp, n, c); }},
      {"http", [http](int n, int c) { return Direct(*http, n, c); }},
      {"http_pool", [http](int n, int c) { return ThroughPool(http, n, c); }},
  };
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return absl::StrCat(a, " ", b, " ", c);
}

struct Figure {
  double cpu_us = 0;   // per run
  double wall_us = 0;  // per run
  int ok = 0;
};

Figure Measure(const Case& k, int n, int c) {
  const double cpu0 = CPUSeconds();
  const absl::Time t0 = absl::Now();
  const int ok = k.run(n, c);
  const double wall = absl::ToDoubleMicroseconds(absl::Now() - t0);
  return {(CPUSeconds() - cpu0) * 1e6 / n, wall / n, ok};
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_tcp_probe N | CASE N [C] | rounds R N [C]\n"
               "cases: bare tcp tcp_pool http http_pool\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = "tcp";
  int rounds = 0, arg = 1;
  if (std::strcmp(argv[1], "rounds") == 0) {
    if (argc < 4) return Usage();
    mode = "rounds";
    rounds = std::atoi(argv[2]);
    arg = 3;
  } else if (argc >= 3) {
    mode = argv[1];
    arg = 2;
  }
  const int n = std::atoi(argv[arg]);
  const int c = arg + 1 < argc ? std::atoi(argv[arg + 1]) : 1;
  if (n <= 0 || c <= 0) return Usage();

  Peers peers(c);
  if (!peers.tcp.ok() || !peers.http.ok()) {
    std::perror("listen");
    return 1;
  }
  const std::vector<Case> cases = Cases(peers);
  if (mode != "rounds") {
    auto k =
        std::find_if(cases.begin(), cases.end(), [&](const Case& x) { return x.name == mode; });
    if (k == cases.end()) return Usage();
    const int ok = k->run(n, c);
    std::printf("%s runs %d ok %d\n", mode.c_str(), n, ok);
    return ok == n ? 0 : 1;
  }

  std::map<std::string, std::vector<double>> cpu;
  bool all_ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (const Case& k : cases) {
      const std::string before = LoadAverage();
      const Figure f = Measure(k, n, c);
      cpu[k.name].push_back(f.cpu_us);
      all_ok = all_ok && f.ok == n;
      std::printf("round %d %-9s cpu_us_per_run %8.2f wall_us_per_run %8.2f ok %d/%d load %s\n",
                  r + 1, k.name.c_str(), f.cpu_us, f.wall_us, f.ok, n, before.c_str());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double bare = median(cpu["bare"]);
  for (const Case& k : cases) {
    const double m = median(cpu[k.name]);
    std::printf("median %-9s cpu_us_per_run %8.2f ratio_to_bare %5.2f (N %d, C %d)\n",
                k.name.c_str(), m, m / bare, n, c);
  }
  std::printf("load %s\n", LoadAverage().c_str());
  return all_ok ? 0 : 1;
}
