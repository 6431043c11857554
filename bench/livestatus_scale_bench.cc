// The Livestatus tables over 5 000 hosts and 50 000 services with status
// rows, asked as a front end asks: every column of every service, a
// filtered services query, and service states counted per host. Each query
// runs 50 times, parsed from its text and answered as the connection
// writes it, with the 50th and 99th percentile of its latency and the
// resident size of the process before and after the 50 calls.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "livestatus/answer.h"
#include "livestatus/line_reader.h"
#include "livestatus/request.h"
#include "livestatus_bench_common.h"

namespace {

namespace livestatus = orvel::livestatus;

constexpr int kHosts = 5'000;
constexpr int kServicesPerHost = 10;
constexpr int kCalls = 50;

livestatus::bench::Model& TheModel() {
  static auto* m = new livestatus::bench::Model(kHosts, kServicesPerHost);
  return *m;
}

// Resident bytes of this process.
double ResidentMB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

class TextReader final : public livestatus::ByteReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  orvel::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - at_);
    text_.copy(buf.data(), n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Parses request as a connection reads it and answers it as the handler
// does, kCalls times.
void Ask(benchmark::State& st, const std::string& request) {
  livestatus::bench::Model& model = TheModel();
  const double before = ResidentMB();
  livestatus::bench::Latencies latencies;
  size_t bytes = 0;
  for (auto _ : st) {
    latencies.Start();
    TextReader source(request + "\n\n");
    livestatus::LineReader lines(source);
    auto parsed = livestatus::ParseRequest(lines);
    if (!parsed.ok() || !*parsed || !std::holds_alternative<livestatus::Query>(**parsed)) {
      st.SkipWithError("request does not parse");
      return;
    }
    orvel::base::Result<std::string> body =
        livestatus::Respond(model.tables, std::get<livestatus::Query>(**parsed));
    if (!body.ok()) {
      st.SkipWithError("query failed");
      return;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(*body);
    body = std::string();
    latencies.Stop();
  }
  latencies.Report(st);
  st.counters["body_bytes"] = static_cast<double>(bytes);
  st.counters["rss_before_mb"] = before;
  st.counters["rss_after_mb"] = ResidentMB();
}

void BM_ServicesAllColumns(benchmark::State& st) { Ask(st, "GET services\nOutputFormat: json"); }
BENCHMARK(BM_ServicesAllColumns)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

void BM_ServicesFiltered(benchmark::State& st) {
  Ask(st,
      "GET services\nColumns: host_name description state plugin_output last_check\n"
      "Filter: state >= 1\nFilter: host_name ~ ^host-[1-4][0-9]*\\.\nOutputFormat: json");
}
BENCHMARK(BM_ServicesFiltered)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

void BM_ServiceStatesPerHost(benchmark::State& st) {
  Ask(st,
      "GET services\nColumns: host_name\nStats: state = 0\nStats: state = 1\nStats: state = 2\n"
      "Stats: state = 3\nOutputFormat: json");
}
BENCHMARK(BM_ServiceStatesPerHost)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace
