// bench_http: the HTTP server under h2load. The server runs in this process,
// pinned to the processors of --server-cpus (default 0,1); h2load runs on
// the others, over HTTP/1.1 keep-alive (10 connections) and HTTP/2 (10
// connections of 10 streams each) against a "/healthz"-style handler.
//
//   bench_http [--requests N] [--server-cpus 0,1]
//
// For each run it prints h2load's requests per second and the server's
// processor time per request (user + system of this process).

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/proc.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace {

namespace base = orvel::base;
namespace http = orvel::platform::http;

// Starts the server on a thread of its own and puts two load shapes on it in turn, each with an
// unmeasured warm-up and then a measured run. RunH2load turns the client's printed summary into an
// Outcome, and the difference of two Now() snapshots around the measured run gives the server's
// cost. The processor split is settled first, because both the server's threads and the client's
// command line depend on it. Failed requests make the exit status 1, while missing the target rate
// changes only the printed verdict.
constexpr double kTarget = 40000;

// Running totals since the process started, so only the difference of two values says anything
// about a run.
struct Usage {
  double cpu = 0;       // seconds, user and system
  double switches = 0;  // context switches, both kinds
};

// RUSAGE_SELF covers all threads of this process but not its children, which keeps h2load's own
// processor time out. Seconds and microseconds are summed apart: 1 s and 500000 us give 1.5.
Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// Keeps the first three fields, the 1, 5 and 15 minute averages, and gives "?" when the file
// cannot be read or is too short.
std::string LoadAverage() {
  base::Result<std::string> text = base::ReadFile("/proc/loadavg");
  if (!text.ok()) return "?";
  std::vector<std::string> parts = absl::StrSplit(*text, ' ');
  return parts.size() >= 3 ? absl::StrCat(parts[0], " ", parts[1], " ", parts[2]) : "?";
}

// The numbers stay 0 when their summary line is absent or does not parse.
struct Outcome {
  double rps = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  std::string output;
};

// Runs h2load and reads its summary lines:
//   finished in 1.23s, 81234.56 req/s, 9.12MB/s
//   requests: 200000 total, 200000 started, 200000 done, 200000 succeeded, 0 failed, ...
std::optional<Outcome> RunH2load(const std::string& taskset, const std::string& client_cpus,
                                 const std::string& h2load, std::vector<std::string> args) {
  base::proc::OutputBuffer out(1 << 20);
  base::proc::Command cmd;
  // With no client list h2load is started directly, without taskset, and inherits this process's
  // processor set.
  if (!taskset.empty() && !client_cpus.empty()) {
    cmd.path = taskset;
    cmd.args = {"-c", client_cpus, h2load};
  } else {
    cmd.path = h2load;
  }
  for (auto& a : args) cmd.args.push_back(std::move(a));
  // Both streams share one buffer, so the failure message below shows whatever h2load said on
  // either.
  cmd.on_stdout = out.Writer();
  cmd.on_stderr = out.Writer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Minutes(5));
  base::Result<base::proc::Exit> exit = base::proc::Run(ctx, std::move(cmd));
  cancel();
  if (!exit.ok() || exit->exit_code != 0) {
    std::fprintf(stderr, "h2load failed: %s\n%s\n",
                 exit.ok() ? "exit status" : exit.error().Text().c_str(), out.text().c_str());
    return std::nullopt;
  }
  Outcome o;
  o.output = out.text();
  // The views point into o.output, which is therefore filled first and left alone while the lines
  // are parsed.
  for (absl::string_view line : absl::StrSplit(o.output, '\n')) {
    if (absl::ConsumePrefix(&line, "finished in ")) {
      std::vector<absl::string_view> f = absl::StrSplit(line, ", ");
      // From "1.23s, 81234.56 req/s, 9.12MB/s" the second field is taken and its unit cut off,
      // leaving 81234.56.
      if (f.size() >= 2) {
        absl::string_view rps = f[1];
        absl::ConsumeSuffix(&rps, " req/s");
        (void)absl::SimpleAtod(rps, &o.rps);
      }
    } else if (absl::ConsumePrefix(&line, "requests: ")) {
      // Each part is a count and a word, such as "200000 succeeded"; parts with other words or
      // more pieces are passed over.
      for (absl::string_view part : absl::StrSplit(line, ", ")) {
        std::vector<absl::string_view> w = absl::StrSplit(part, ' ');
        if (w.size() == 2 && w[1] == "succeeded") (void)absl::SimpleAtoi(w[0], &o.succeeded);
        if (w.size() == 2 && w[1] == "failed") (void)absl::SimpleAtoi(w[0], &o.failed);
      }
    }
  }
  return o;
}

// An empty string means the program was not found; callers test for that.
std::string Find(const char* name) {
  const char* path = std::getenv("PATH");
  base::Result<std::string> found = base::proc::LookPath(name, path ? path : "/usr/bin:/bin");
  return found.ok() ? *found : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t requests = 400000;
  std::string server_cpus = "0,1";
  // Arguments are read in pairs, the flag at i and its value at i + 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--requests") {
      if (!absl::SimpleAtoi(argv[i + 1], &requests) || requests <= 0) return 2;
    } else if (flag == "--server-cpus") {
      server_cpus = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_http [--requests N] [--server-cpus 0,1]\n");
      return 2;
    }
  }
  const std::string h2load = Find("h2load");
  // A missing h2load counts as a skip, hence exit status 0.
  if (h2load.empty()) {
    std::printf("bench_http: h2load is not installed (Debian's nghttp2-client); skipped\n");
    return 0;
  }
  const std::string taskset = Find("taskset");

  // Pin before the server starts, so that its threads inherit the set; the
  // client gets every other processor.
  cpu_set_t all, server_set;
  CPU_ZERO(&server_set);
  sched_getaffinity(0, sizeof all, &all);
  for (absl::string_view cpu : absl::StrSplit(server_cpus, ',')) {
    int n = 0;
    // The range test must come before CPU_ISSET, which may only be asked about numbers below
    // CPU_SETSIZE. Entries that are no number or not available to this process are dropped: "0,99"
    // where only 0 to 3 are allowed leaves just 0.
    if (absl::SimpleAtoi(cpu, &n) && n >= 0 && n < CPU_SETSIZE && CPU_ISSET(n, &all)) {
      CPU_SET(n, &server_set);
    }
  }
  // With 0 to 7 allowed and 0,1 for the server, the client list becomes 2,3,4,5,6,7.
  std::vector<int> client;
  for (int n = 0; n < CPU_SETSIZE; ++n) {
    if (CPU_ISSET(n, &all) && !CPU_ISSET(n, &server_set)) client.push_back(n);
  }
  // The affinity call comes last in the condition, so it is not made unless both sides have a
  // processor. Clearing the list on failure makes client_cpus empty, which turns off taskset in
  // RunH2load.
  if (CPU_COUNT(&server_set) == 0 || client.empty() ||
      sched_setaffinity(0, sizeof server_set, &server_set) != 0) {
    std::printf("bench_http: cannot keep server (%s) and client apart on this machine; unpinned\n",
                server_cpus.c_str());
    client.clear();
  }
  const std::string client_cpus = absl::StrJoin(client, ",");

  auto mux = std::make_shared<http::Mux>();
  if (!mux->HandleFunc("/healthz",
                       [](const http::Request&, http::ResponseWriter& w) {
                         w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                         w.Write("ok").IgnoreError();
                       })
           .ok()) {
    return 1;
  }
  // Port 0 lets the kernel choose a free port, so the URL can be built only after Listen has bound
  // it.
  auto server = http::NewServer("127.0.0.1:0", mux);
  if (!server.ok() || !(*server)->Listen().ok()) {
    std::fprintf(stderr, "bench_http: cannot start the server\n");
    return 1;
  }
  base::Status served;
  // Listen has already succeeded, so connections that arrive before Serve runs wait in the
  // socket's queue.
  std::thread serve([&] { served = (*server)->Serve(base::Context::Background()); });
  const std::string url = absl::StrCat("http://127.0.0.1:", (*server)->Addr().port, "/healthz");
  // One client thread per client processor, kept within 1 and 10 because h2load allows no more
  // threads than connections: 6 processors give 6, 14 give 10, an empty list gives 1.
  const std::string threads =
      absl::StrCat(std::min<size_t>(10, std::max<size_t>(1, client.size())));

  std::printf("bench_http: server on cpus %s, h2load on cpus %s, load average before %s\n",
              server_cpus.c_str(), client_cpus.empty() ? "(any)" : client_cpus.c_str(),
              LoadAverage().c_str());
  struct Run {
    const char* name;
    std::vector<std::string> args;
  };
  const Run runs[] = {
      {"HTTP/1.1 keep-alive, 10 connections", {"--h1", "-c", "10", "-t", threads}},
      {"HTTP/2, 10 connections x 10 streams", {"-c", "10", "-m", "10", "-t", threads}},
  };
  int status = 0;
  for (const Run& run : runs) {
    // Both command lines differ only in the request count. The URL goes last, after the options.
    std::vector<std::string> warm = run.args, measured = run.args;
    for (auto* args : {&warm, &measured}) args->push_back("-n");
    warm.push_back("20000");
    measured.push_back(absl::StrCat(requests));
    warm.push_back(url);
    measured.push_back(url);
    if (!RunH2load(taskset, client_cpus, h2load, warm)) return 1;
    // Taken after the warm-up, so that its cost is not charged to the measured requests.
    const Usage before = Now();
    std::optional<Outcome> o = RunH2load(taskset, client_cpus, h2load, measured);
    const Usage after = Now();
    if (!o) return 1;
    // Falls back to 1 so that the divisions below hold when no request succeeded.
    const double n = o->succeeded > 0 ? static_cast<double>(o->succeeded) : 1;
    const double cpu = after.cpu - before.cpu;
    // Requests divided by rate is the elapsed time, so cpu * rps / n is processor seconds per
    // second. With 8 s of cpu, 400000 requests and 50000 req/s that is 20 us per request and 1.00
    // cores.
    std::printf(
        "%-38s %8.0f req/s  %lld ok %lld failed  server cpu %.2f us/request (%.2f cores), "
        "%.2f context switches/request  %s\n",
        run.name, o->rps, static_cast<long long>(o->succeeded), static_cast<long long>(o->failed),
        cpu * 1e6 / n, cpu * o->rps / n, (after.switches - before.switches) / n,
        o->rps >= kTarget ? "meets 40000 req/s" : "BELOW 40000 req/s");
    for (absl::string_view line : absl::StrSplit(o->output, '\n')) {
      if (absl::StartsWith(line, "time for request:"))
        std::printf("    %s\n", std::string(line).c_str());
    }
    // A later run without failures does not reset the status.
    if (o->failed > 0) status = 1;
  }
  std::printf("bench_http: load average after %s\n", LoadAverage().c_str());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(5));
  base::Status st = (*server)->Shutdown(ctx);
  cancel();
  // The thread uses server and served by reference and must be joined before main returns, so this
  // comes ahead of the check on the shutdown's result.
  serve.join();
  if (!st.ok()) {
    std::fprintf(stderr, "bench_http: shutdown: %s\n", st.error().Text().c_str());
    return 1;
  }
  return status;
}
