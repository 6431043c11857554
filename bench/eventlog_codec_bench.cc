// The event codec on its most frequent record: one check_executed event of
// a service check, encoded to its JSON envelope and decoded back.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

// Builds the one envelope both benchmarks work on. The host and service names, output and perfdata
// are fixed, so runs stay comparable. The service name holds angle brackets, and the time has a
// nanosecond fraction and a fixed zone two hours (7200 s) ahead of UTC, so the codec also meets
// values that are not the plainest case.
eventlog::Envelope Sample() {
  state::CheckResult r = state::NewCheckResult(
      state::NewServiceID("web-01.example.com", "HTTP <frontend>"), state::Status::kOk,
      "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
      "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0",
      base::Time(absl::FromUnixNanos(1772366400'123456789), absl::FixedTimeZone(7200)),
      absl::Nanoseconds(1'843'211));
  eventlog::Event e = eventlog::NewEvent(
      1'234'567, eventlog::Stamp{42, "engine-7f3a9c2e"},
      eventlog::NewCheckExecuted(std::move(r), eventlog::WithOrigin(eventlog::Origin::kPassive)));
  return eventlog::NewEnvelope(e);
}

// The codec and the envelope are made before the loop, so only Encode and the release of its
// result are timed.
void BM_EncodeCheckExecuted(benchmark::State& state) {
  const auto codec = eventlog::NewCodec("json").value();
  const eventlog::Envelope env = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> out = codec->Encode(env);
    if (!out.ok()) state.SkipWithError("encode failed");
    // Each pass encodes the same envelope, so the size from the last one can stand for all of them
    // in the byte rate below.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeCheckExecuted);

void BM_DecodeCheckExecuted(benchmark::State& state) {
  const auto codec = eventlog::NewCodec("json").value();
  // Encoded once ahead of the loop, so the decode timing has no encoding in it.
  const std::string text = codec->Encode(Sample()).value();
  for (auto _ : state) {
    base::Result<eventlog::Envelope> env = codec->Decode(text);
    if (!env.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the JSON read, as the encode benchmark counts the JSON written: 1 000 passes over a
  // 500-byte text would give 500 000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeCheckExecuted);

}  // namespace
