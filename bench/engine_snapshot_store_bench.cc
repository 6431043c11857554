// engine_snapshot_store: the engine's snapshot of 50 000 objects (5 000
// hosts with 9 services each, as engine::testing::LargeSeed folds them)
// saved and restored on a local nats-server against the same on the
// embedded store, in the same run, the two interleaved (the order swapped
// every round).
//   save     the snapshotter's save (engine::LogSnapshotStore)
//   load     the log's LoadSnapshot: the stored bytes back as a Snapshot
//   restore  engine::LoadSnapshot: load plus decoding into a seed
// Prints the state document's size, the median and the fastest of each per
// store, and each median of NATS over that of the embedded store, with the
// load average before and after.
//
//   bench_engine_snapshot_store [ROUNDS]   default 7
//
// Pin it (and the nats-server it starts, which inherits the mask) to cores
// no build uses: taskset -c 6,7 build/release/bench/bench_engine_snapshot_store
//
// Measured (release, two cores of a shared 8-core machine, load 4.8 to 6.0,
// two runs of 7 rounds): a state document of 32 691 929 bytes, 32 pieces on
// NATS. NATS over the embedded store: save 1.04 and 0.85 (133 to 157 ms),
// load 1.81 and 1.77 (306 to 317 ms against 173 to 175 ms), restore 1.28
// and 1.19 (595 to 652 ms). Before the pieces were read by direct get (the
// API answer's base64 decoded in the client), load was 3.7 times the
// embedded store's, at load 11.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "engine/large_seed_testing.h"
#include "engine/replay.h"
#include "engine/snapshot_format.h"
#include "engine/snapshotter.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "platform/nats/test_server.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace engine = orvel::engine;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
namespace state = orvel::state;

class NoObserver final : public engine::SnapshotObserver {
 public:
  void ObserveSnapshotRefused(std::string_view) override { refused = true; }
  void ObserveSnapshotRestored(uint64_t) override {}
  void ObserveSnapshotSaveError(absl::Duration) override {}
  void ObserveSnapshotSaved(uint64_t, size_t, absl::Duration) override {}
  bool refused = false;
};

std::string LoadAverage() {
  base::Result<std::string> text = base::ReadFile("/proc/loadavg");
  if (!text.ok()) return "?";
  std::string s = *text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_engine_snapshot_store: %s\n", what.c_str());
  std::exit(1);
}

void Check(const base::Status& st, const std::string& what) {
  if (!st.ok()) Fail(what + ": " + st.ToString());
}

eventlog::Payload Event(int i) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(state::NewHostID("bench"), state::Status::kOk, "up", "",
                            base::Time(absl::FromUnixSeconds(1772366400 + i), absl::UTCTimeZone()),
                            absl::Milliseconds(1)));
}

struct Store {
  std::string name;
  std::unique_ptr<eventlog::Log> log;
  std::vector<double> save_ms, load_ms, restore_ms;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Millis(const std::function<void()>& f) {
  const absl::Time start = absl::Now();
  f();
  return absl::ToDoubleMilliseconds(absl::Now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::optional<std::string> program = orvel::testutil::FindProgram("nats-server");
  if (!program) Fail("nats-server is not installed");
  std::printf("load average before: %s\n", LoadAverage().c_str());

  const base::Context ctx;
  auto server = nats::TestServer::Start(*program);
  if (!server.ok()) Fail(server.error().Text());
  orvel::testutil::TempDir dir;
  std::shared_ptr<const eventlog::EventCodec> codec = eventlog::NewCodec("json").value();
  std::vector<Store> stores(2);
  stores[0].name = "file";
  stores[1].name = "nats";
  const std::string locations[] = {"file://" + dir.Join("events"), (*server)->url()};
  for (size_t i = 0; i < stores.size(); ++i) {
    auto transport = eventlog::NewTransport(locations[i], codec, {}, {});
    if (!transport.ok()) Fail(transport.error().Text());
    stores[i].log = eventlog::NewLog(std::move(transport).value());
  }

  const engine::ReplaySeed seed = engine::testing::LargeSeed(5000, 9);
  eventlog::Snapshot snap = engine::EncodeSnapshot(seed).value();
  std::printf("objects: %zu, state document: %zu bytes\n", seed.StateCount(), snap.state.size());

  int events = 0;
  for (int r = 0; r < rounds; ++r) {
    // One more event in each log, so that each save goes in and each load
    // is accepted.
    snap.seq = static_cast<uint64_t>(++events);
    for (Store& s : stores) {
      Check(s.log->Append(ctx, {1, "engine-1"}, {Event(events)}), s.name + " append");
    }
    for (size_t k = 0; k < stores.size(); ++k) {
      Store& s = stores[(k + static_cast<size_t>(r)) % stores.size()];
      engine::LogSnapshotStore store(*s.log);
      s.save_ms.push_back(Millis([&] { Check(store.SaveSnapshot(ctx, snap), s.name + " save"); }));
      s.load_ms.push_back(Millis([&] {
        base::Result<eventlog::Snapshot> loaded = s.log->LoadSnapshot(ctx);
        if (!loaded.ok() || loaded->state.size() != snap.state.size()) Fail(s.name + " load");
      }));
      NoObserver observer;
      s.restore_ms.push_back(Millis([&] {
        base::Result<engine::ReplaySeed> restored = engine::LoadSnapshot(ctx, *s.log, {}, observer);
        if (!restored.ok() || observer.refused || restored->StateCount() != seed.StateCount()) {
          Fail(s.name + " restore");
        }
      }));
    }
  }

  std::printf("%d rounds, milliseconds (median, fastest):\n", rounds);
  for (const Store& s : stores) {
    std::printf("  %-4s  save %7.1f %7.1f   load %7.1f %7.1f   restore %7.1f %7.1f\n",
                s.name.c_str(), Median(s.save_ms), Min(s.save_ms), Median(s.load_ms),
                Min(s.load_ms), Median(s.restore_ms), Min(s.restore_ms));
  }
  std::printf("nats over file (medians): save %.2f  load %.2f  restore %.2f\n",
              Median(stores[1].save_ms) / Median(stores[0].save_ms),
              Median(stores[1].load_ms) / Median(stores[0].load_ms),
              Median(stores[1].restore_ms) / Median(stores[0].restore_ms));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  for (Store& s : stores) Check(s.log->Close(), s.name + " close");
  return 0;
}
