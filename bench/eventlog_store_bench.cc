// The embedded store transport on the local disk. BM_Flush appends batches
// of a given size, each one synchronous commit: flushes_per_second is what
// a committer gets, items_per_second the events it carries. BM_Replay reads
// a log of one million events from the start, as an engine does at boot:
// items_per_second is events replayed per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_transport.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

// A folder under $TMPDIR (else /tmp), removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/orvel-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

eventlog::Event Sample(int64_t i) {
  return eventlog::NewEvent(
      0, {7, "engine-1"},
      eventlog::NewCheckExecuted(state::NewCheckResult(
          state::NewServiceID(absl::StrCat("web-", i % 500, ".example.com"), "HTTP"),
          state::Status::kOk, "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
          "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0",
          base::Time(absl::FromUnixNanos(1772366400'000000000 + i)), absl::Microseconds(1843))));
}

std::unique_ptr<eventlog::DiskTransport> OpenIn(const std::string& dir, benchmark::State& st) {
  base::Result<std::unique_ptr<eventlog::DiskTransport>> t =
      eventlog::NewDiskTransport(dir, eventlog::NewCodec("json").value(), {});
  if (!t.ok()) {
    st.SkipWithError(t.error().Text().c_str());
    return nullptr;
  }
  return std::move(t).value();
}

// Argument: events per flush.
void BM_Flush(benchmark::State& st) {
  const auto batch = static_cast<size_t>(st.range(0));
  ScratchDir tmp;
  std::unique_ptr<eventlog::DiskTransport> t = OpenIn(tmp.path() + "/events", st);
  if (t == nullptr) return;
  const base::Context ctx;
  std::vector<eventlog::Event> events;
  for (size_t i = 0; i < batch; ++i) events.push_back(Sample(static_cast<int64_t>(i)));
  std::unique_ptr<eventlog::WriteStream> w = t->Writer(ctx).value();
  for (auto _ : st) {
    for (const eventlog::Event& e : events) {
      if (!w->Write(ctx, e).ok()) st.SkipWithError("write");
    }
    if (base::Status s = w->Flush(ctx); !s.ok()) st.SkipWithError(s.ToString().c_str());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * batch));
  st.counters["flushes_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  (void)t->Close();
}
BENCHMARK(BM_Flush)->Arg(1)->Arg(16)->Arg(512)->UseRealTime();

constexpr int64_t kReplayEvents = 1'000'000;

// Argument: 1 to read through the type index (one kind), 0 for the plain order.
void BM_Replay(benchmark::State& st) {
  static ScratchDir* const tmp = new ScratchDir();
  static bool written = false;
  const std::string dir = tmp->path() + "/events";
  std::unique_ptr<eventlog::DiskTransport> t = OpenIn(dir, st);
  if (t == nullptr) return;
  const base::Context ctx;
  if (!written) {
    std::unique_ptr<eventlog::WriteStream> w = t->Writer(ctx).value();
    for (int64_t i = 0; i < kReplayEvents; ++i) {
      if (!w->Write(ctx, Sample(i)).ok()) st.SkipWithError("write");
      if ((i + 1) % 1000 == 0 && !w->Flush(ctx).ok()) st.SkipWithError("flush");
    }
    written = true;
  }
  eventlog::Position from;
  if (st.range(0) == 1) from.types = {"check_executed"};
  for (auto _ : st) {
    std::unique_ptr<eventlog::ReadStream> s = t->Reader(ctx, from).value();
    int64_t n = 0;
    while (s->Next(ctx)) {
      benchmark::DoNotOptimize(s->Data().payload.get());
      ++n;
    }
    if (n != kReplayEvents || !s->Err().ok()) st.SkipWithError("short replay");
    (void)s->Close();
  }
  st.SetItemsProcessed(st.iterations() * kReplayEvents);
  (void)t->Close();
}
BENCHMARK(BM_Replay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
