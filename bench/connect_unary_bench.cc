// bench_connect_unary: small Echo calls against the unary RPC handler on a
// server in this process, from 4 client threads with one keep-alive libcurl
// connection each, over HTTP/1.1 and h2c, with binary and JSON bodies.
//
//   bench_connect_unary [--seconds S]
//
// For each run it prints calls per second, the p50/p99 call latency and the
// processor time per call of clients and server together (which the
// machine's load does not change much). Exits 2 when a binary run stays
// under 20 000 calls per second.

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "platform/connect/echo_testing.h"
#include "platform/http/recorder.h"
#include "proto/json.h"
#include "testdata/echo.pb.h"

namespace {

namespace base = orvel::base;
namespace ct = orvel::platform::connect::testing;

constexpr int kThreads = 4;
constexpr double kTarget = 20000;

std::string LoadAverage() {
  base::Result<std::string> text = base::ReadFile("/proc/loadavg");
  if (!text.ok()) return "?";
  std::vector<std::string> parts = absl::StrSplit(*text, ' ');
  return parts.size() >= 3 ? absl::StrCat(parts[0], " ", parts[1], " ", parts[2]) : "?";
}

// Processor time of this process (clients and server), user and system.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Run {
  bool h2;
  bool json;
};

// Calls until `until`, recording each call's latency in microseconds.
void Client(const std::string& url, const Run& run, const std::string& body, absl::Time until,
            std::vector<double>* latencies, std::atomic<int>* failures) {
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(
      headers, run.json ? "Content-Type: application/json" : "Content-Type: application/proto");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // h2c by the HTTP/1.1 Upgrade: libcurl 7.88 fails every request after
  // the first on a connection opened with prior knowledge (its bug 10634).
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   run.h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  while (absl::Now() < until) {
    const absl::Time start = absl::Now();
    long status = 0;
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      if (failures->fetch_add(1) == 0) {
        std::fprintf(stderr, "first failure: %s, status %ld\n", curl_easy_strerror(rc), status);
      }
      continue;
    }
    latencies->push_back(absl::ToDoubleMicroseconds(absl::Now() - start));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") (void)absl::SimpleAtod(argv[++i], &seconds);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ct::EchoService svc;
  auto server = ct::TestServer::Start(ct::NewEchoMux(svc));
  if (!server.ok()) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string url = (*server)->URL() + ct::kEchoPath;
  orvel::test::EchoRequest req;
  req.set_text("hello, bench");
  req.set_count(42);

  // The handler alone on one thread, without sockets: what the RPC layer
  // itself costs per call (decode, call, encode), whatever the machine's load.
  for (const bool json : {false, true}) {
    auto mux = ct::NewEchoMux(svc);
    const std::string body = json ? *orvel::proto::ToJSON(req) : req.SerializeAsString();
    int64_t calls = 0;
    const double cpu_start = CPUSeconds();
    const absl::Time until = absl::Now() + absl::Seconds(1);
    while (absl::Now() < until) {
      for (int i = 0; i < 100; ++i, ++calls) {
        orvel::platform::http::Header h;
        h.Add("Content-Type", json ? "application/json" : "application/proto");
        auto r = orvel::platform::http::NewRequest(
            {.method = "POST", .target = ct::kEchoPath, .header = std::move(h), .body = body});
        orvel::platform::http::ResponseRecorder w;
        mux->Serve(*r, w);
      }
    }
    std::printf("handler  %-6s %9.0f calls/s on one thread, cpu %5.2f us/call\n",
                json ? "json" : "binary", static_cast<double>(calls),
                (CPUSeconds() - cpu_start) * 1e6 / static_cast<double>(calls));
  }

  bool below = false;
  for (const Run run : {Run{false, false}, Run{true, false}, Run{false, true}, Run{true, true}}) {
    const std::string body = run.json ? *orvel::proto::ToJSON(req) : req.SerializeAsString();
    std::vector<std::vector<double>> latencies(kThreads);
    std::atomic<int> failures{0};
    const double cpu_start = CPUSeconds();
    const absl::Time start = absl::Now();
    const absl::Time until = start + absl::Seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(Client, url, run, body, until, &latencies[t], &failures);
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = absl::ToDoubleSeconds(absl::Now() - start);
    const double cpu = CPUSeconds() - cpu_start;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double rate = static_cast<double>(all.size()) / elapsed;
    const auto pct = [&](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    const bool binary = !run.json;
    if (binary && rate < kTarget) below = true;
    std::printf(
        "%-8s %-6s %9.0f calls/s  p50 %6.1f us  p99 %6.1f us  cpu %5.1f us/call  failures %d  "
        "(load %s)%s\n",
        run.h2 ? "h2c" : "http/1.1", run.json ? "json" : "binary", rate, pct(0.50), pct(0.99),
        all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size()), failures.load(),
        LoadAverage().c_str(),
                binary && rate < kTarget ? "  BELOW 20000" : "");
  }
  server->reset();
  curl_global_cleanup();
  return below ? 2 : 0;
}
