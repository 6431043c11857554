// The event log on a local nats-server (skipped when none is installed).
// Append: one event per Append, each a synchronous publish that waits for
// the stream's acknowledgement; items_per_second is appends per second, at
// 1 and at 8 appending threads. Replay: a read of 100 000 stored events
// from the start to the end, decoded into Events; items_per_second is
// events per second. The filtered replay wants only "state_changed" (one
// event in ten) and skips the others by subject.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/nats_transport.h"
#include "eventlog/payload.h"
#include "platform/nats/test_server.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
namespace state = orvel::state;
namespace testutil = orvel::testutil;

constexpr int kReplayEvents = 100000;
const eventlog::Stamp kStamp{7, "engine-a"};

eventlog::Payload Sample(int64_t i) {
  const base::Time at = base::Time::FromUnixNanos(1772366400000000000 + i * 1000);
  const state::ObjectID id = state::NewServiceID("web-01.example.com", "HTTP");
  if (i % 10 == 9) return eventlog::NewStateChanged(id, {}, {}, at);
  return eventlog::NewCheckExecuted(state::NewCheckResult(
      id, state::Status::kOk, "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
      "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0", at, absl::Microseconds(850)));
}

// A server of its own with the log opened on it.
struct Rig {
  std::unique_ptr<nats::TestServer> server;
  std::unique_ptr<eventlog::Log> log;

  // Empty on success, else why the rig cannot run.
  std::string Start() {
    const std::optional<std::string> program = testutil::FindProgram("nats-server");
    if (!program) return "nats-server is not installed";
    auto s = nats::TestServer::Start(*program);
    if (!s.ok()) return s.error().Text();
    server = std::move(s).value();
    auto t = eventlog::NewNATSTransport(server->url(), eventlog::NewCodec("json").value(), {}, {});
    if (!t.ok()) return t.error().Text();
    log = eventlog::NewLog(std::move(t).value());
    return "";
  }
  ~Rig() {
    if (log) log->Close().IgnoreError();
  }
};

// One rig for every run of the append benchmark, made by the first thread
// that gets here.
Rig& AppendRig(std::string& why) {
  static Rig rig;
  static const std::string start = rig.Start();
  why = start;
  return rig;
}

void BM_NATSAppend(benchmark::State& state) {
  std::string why;
  Rig& rig = AppendRig(why);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const base::Context ctx;
  int64_t i = state.thread_index();
  for (auto _ : state) {
    base::Status st = rig.log->Append(ctx, kStamp, {Sample(i)});
    i += state.threads();
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NATSAppend)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NATSReplay(benchmark::State& state, std::vector<std::string> types) {
  Rig rig;
  if (std::string why = rig.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const base::Context ctx;
  // Filled by 8 writers: a synchronous publish is one round trip each.
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kReplayEvents; i += 8)
        rig.log->Append(ctx, kStamp, {Sample(i)}).IgnoreError();
    });
  }
  for (std::thread& t : writers) t.join();
  if (rig.log->LastSeq(ctx).value_or(0) != kReplayEvents) {
    state.SkipWithError("the log was not filled");
    return;
  }
  int64_t read = 0;
  for (auto _ : state) {
    std::unique_ptr<eventlog::ReadStream> s = rig.log->Read(ctx, {.types = types});
    int64_t n = 0;
    while (s->Next(ctx)) {
      benchmark::DoNotOptimize(s->Data().payload.get());
      ++n;
    }
    if (!s->Err().ok()) {
      state.SkipWithError(s->Err().ToString().c_str());
      break;
    }
    s->Close().IgnoreError();
    read += n;
  }
  state.SetItemsProcessed(state.iterations() * kReplayEvents);
  state.counters["yielded"] =
      benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_NATSReplay, all, std::vector<std::string>{})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_NATSReplay, state_changed_only, std::vector<std::string>{"state_changed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
