// Cost of one log record: formatted in each format, and dropped by the
// level filter (the case of a debug record on every check result).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace {

namespace log = orvel::base::log;

// The sink throws the record away, so a run pays for building and handing over the record but not
// for any output. DoNotOptimize keeps the pointer in use.
class NullSink final : public log::Sink {
 public:
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

// The threshold stays at kInfo while the level varies: kInfo records pass, kDebug ones are
// dropped. Logger, error and object name are made before the loop and stay out of the timing.
void Record(benchmark::State& state, log::Format format, log::Level level) {
  log::Logger logger =
      log::NewLogger(std::make_shared<NullSink>(), {.format = format, .level = log::Level::kInfo})
          .With({{"service", "engine"}});
  const orvel::base::Error err("engine: notify: deliver: connection refused");
  const std::string object = "web1.example.com!http";
  for (auto _ : state) {
    // The field list is an argument, built before Log is entered, so the filtered run pays for it
    // too.
    logger.Log(level, "check result",
               {{"object", object},
                {"status", "CRITICAL"},
                {"latency", absl::Milliseconds(12)},
                {"attempt", 3},
                {"error", err}});
  }
}

void BM_LogJSON(benchmark::State& state) { Record(state, log::Format::kJSON, log::Level::kInfo); }
void BM_LogText(benchmark::State& state) { Record(state, log::Format::kText, log::Level::kInfo); }
void BM_LogFiltered(benchmark::State& state) {
  Record(state, log::Format::kJSON, log::Level::kDebug);
}

BENCHMARK(BM_LogJSON);
BENCHMARK(BM_LogText);
BENCHMARK(BM_LogFiltered);

}  // namespace
