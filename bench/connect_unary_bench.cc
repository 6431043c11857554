// bench_connect_unary: small Echo calls against the unary RPC handler on a
// server in this process, from 4 client threads with one keep-alive libcurl
// connection each, over HTTP/1.1 and h2c, with binary and JSON bodies.
//
//   bench_connect_unary [--seconds S]
//
// For each run it prints calls per second, the p50/p99 call latency and the
// processor time per call of clients and server together (which the
// machine's load does not change much). Then the same binary calls through
// the layer's own client (connect::UnaryClient over httpclient), with its
// rate as a share of the raw libcurl driver's, the two run in turns of a
// sixth of the time each. Exits 2 when a binary run stays under 20 000
// calls per second or the own client under 80% of the raw driver.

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
#include "platform/connect/client.h"
#include "platform/connect/echo_testing.h"
#include "platform/http/recorder.h"
#include "platform/protojson/json.h"
#include "testdata/echo.pb.h"

namespace {

namespace base = orvel::base;
namespace ct = orvel::platform::connect::testing;

constexpr int kThreads = 4;
constexpr double kTarget = 20000;
constexpr double kOwnClientShare = 0.8;
// Alternations of raw driver and own client in the share's measurement.
constexpr int kSlices = 6;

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
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, run.h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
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

// As Client, through the layer's own client.
void OwnClient(const orvel::platform::connect::UnaryClient& echo,
               const orvel::test::EchoRequest& req, absl::Time until,
               std::vector<double>* latencies, std::atomic<int>* failures) {
  namespace connect = orvel::platform::connect;
  const connect::Request<orvel::test::EchoRequest> envelope(req);
  while (absl::Now() < until) {
    const absl::Time start = absl::Now();
    base::Result<connect::Response<orvel::test::EchoResponse>> r =
        echo.Call<orvel::test::EchoResponse>(base::Context::Background(), envelope);
    if (!r.ok()) {
      if (failures->fetch_add(1) == 0) {
        std::fprintf(stderr, "first failure: %s\n", r.error().Text().c_str());
      }
      continue;
    }
    latencies->push_back(absl::ToDoubleMicroseconds(absl::Now() - start));
  }
}

struct Figures {
  double rate, p50, p99, cpu_per_call;
  int failures;
};

// What one or more runs recorded.
struct Sample {
  std::vector<double> latencies;
  double elapsed = 0, cpu = 0;
  int failures = 0;

  Figures Summary() {
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
      return latencies.empty() ? 0.0
                               : latencies[std::min(latencies.size() - 1,
                                                    static_cast<size_t>(p * latencies.size()))];
    };
    const auto calls = static_cast<double>(latencies.size());
    return {elapsed > 0 ? calls / elapsed : 0.0, pct(0.50), pct(0.99),
            latencies.empty() ? 0.0 : cpu * 1e6 / calls, failures};
  }
};

// Runs body on kThreads threads for the given seconds, adding to into.
template <class F>
void Measure(double seconds, F body, Sample* into) {
  std::vector<std::vector<double>> latencies(kThreads);
  std::atomic<int> failures{0};
  const double cpu_start = CPUSeconds();
  const absl::Time start = absl::Now();
  const absl::Time until = start + absl::Seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { body(until, &latencies[t], &failures); });
  }
  for (std::thread& t : threads) t.join();
  into->elapsed += absl::ToDoubleSeconds(absl::Now() - start);
  into->cpu += CPUSeconds() - cpu_start;
  for (const auto& l : latencies) into->latencies.insert(into->latencies.end(), l.begin(), l.end());
  into->failures += failures.load();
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
    const std::string body = json ? *orvel::protojson::ToJSON(req) : req.SerializeAsString();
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
    const std::string body = run.json ? *orvel::protojson::ToJSON(req) : req.SerializeAsString();
    Sample sample;
    Measure(
        seconds,
        [&](absl::Time until, std::vector<double>* l, std::atomic<int>* failures) {
          Client(url, run, body, until, l, failures);
        },
        &sample);
    const Figures f = sample.Summary();
    const bool binary = !run.json;
    if (binary && f.rate < kTarget) below = true;
    std::printf(
        "%-8s %-6s %9.0f calls/s  p50 %6.1f us  p99 %6.1f us  cpu %5.1f us/call  failures %d  "
        "(load %s)%s\n",
        run.h2 ? "h2c" : "http/1.1", run.json ? "json" : "binary", f.rate, f.p50, f.p99,
        f.cpu_per_call, f.failures, LoadAverage().c_str(),
        binary && f.rate < kTarget ? "  BELOW 20000" : "");
  }

  // The own client against the raw driver in alternating slices, so that
  // both see the same load on a shared machine.
  namespace connect = orvel::platform::connect;
  const auto* method = orvel::test::EchoRequest::descriptor()
                           ->file()
                           ->FindServiceByName("EchoService")
                           ->FindMethodByName("Echo");
  const std::string body = req.SerializeAsString();
  for (const bool h2 : {false, true}) {
    const connect::UnaryClient echo = connect::NewUnaryClient(
        connect::NewHTTPClient(orvel::httpclient::NewClient({.h2c = h2})), url, method);
    Sample raw, own;
    for (int slice = 0; slice < kSlices; ++slice) {
      Measure(
          seconds / kSlices,
          [&](absl::Time until, std::vector<double>* l, std::atomic<int>* failures) {
            Client(url, Run{h2, false}, body, until, l, failures);
          },
          &raw);
      Measure(
          seconds / kSlices,
          [&](absl::Time until, std::vector<double>* l, std::atomic<int>* failures) {
            OwnClient(echo, req, until, l, failures);
          },
          &own);
    }
    const Figures r = raw.Summary();
    const Figures f = own.Summary();
    const double share = r.rate > 0 ? f.rate / r.rate : 0;
    if (share < kOwnClientShare) below = true;
    std::printf(
        "own/%-4s binary %9.0f calls/s  p50 %6.1f us  p99 %6.1f us  cpu %5.1f us/call  "
        "failures %d  %3.0f%% of raw libcurl (%.0f calls/s, cpu %5.1f us/call alongside)  "
        "(load %s)%s\n",
        h2 ? "h2c" : "h1", f.rate, f.p50, f.p99, f.cpu_per_call, f.failures, share * 100, r.rate,
        r.cpu_per_call, LoadAverage().c_str(), share < kOwnClientShare ? "  BELOW 80%" : "");
  }
  server->reset();
  curl_global_cleanup();
  return below ? 2 : 0;
}
