// An engine's start from the embedded-store event log. The log holds one
// million events over 50 000 objects (5 000 hosts with 9 services each):
// per object, rounds of check_executed (three in five), state_changed (hard
// changes between OK and CRITICAL) and notification_requested.
//   BM_FullReplay         Replay from the first event; items_per_second is
//                         events folded per second.
//   BM_SaveSnapshot       encoding the 50 000-row seed and storing it as the
//                         log's snapshot, as the snapshotter does (the log
//                         takes the encoder's document without checking it
//                         again); bytes is the state document's size,
//                         encode_ms and store_ms the two parts of one save
//                         (with _cpu_ms the calling thread's CPU time),
//                         encode_pct the encoding's share (the time the
//                         snapshotter's follower waits). With
//                         ORVEL_BENCH_SNAPSHOT_OUT=<file> the last document
//                         is written there, to compare two builds' bytes.
//   BM_SnapshotStages     one save taken apart: encoding (into a fresh and
//                         into a kept buffer), the transport's record with
//                         its check of the whole document (as for a snapshot
//                         from elsewhere), a synchronous put into an embedded
//                         store of its own (where snapshots were kept
//                         before), the same bytes written to a plain file
//                         with one fsync (as the file log now keeps them),
//                         and one fresh buffer of that size.
//   BM_StartFromSnapshot  Replay from a snapshot taken at the millionth event
//                         plus the 50 000 events after it; full_over_this is
//                         the full replay's time over this one.
//
// Measured (release, a shared 8-core virtual machine, load 18 to 34): a save
// of the 44.1 MB document takes 1.9 to 2.9 s (encoding 0.9 to 1.3 s, 43 to 49 %;
// storing 0.95 to 1.7 s, of it 0.08 to 0.1 s for the record and the rest the
// store's put), against 4.1 s (storing 3.1 s) before the store stopped
// reading and decoding the stored snapshot to compare its seq. Here most of
// it is page faults: a fresh 44 MB buffer costs 0.28 to 0.37 s of CPU, and
// encoding fills one while the store's put fills two (its batch and its
// memtable); the plain file with fsync takes 0.23 to 0.41 s. With glibc
// keeping large blocks (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=
// 134217728:glibc.malloc.trim_threshold=268435456) the fresh buffer costs
// 14 ms, and a save 1.16 s (encoding 0.47 s, 0.35 s of CPU). BM_FullReplay
// 91 000 to 181 000 events/s (200 000 with that setting);
// BM_StartFromSnapshot 5.5 to 7.8 times faster than the full replay.
// With the document written straight into a buffer kept from save to save
// and the record passed to the store in pieces (release, load 33 to 70,
// against the build before at load 18 to 30 in the run just before): the
// encoding's CPU time 0.50 s against 0.94 s (stage: 0.40 s kept buffer,
// 0.98 s fresh one), storing 1.17 s of CPU against 0.98 s, the record
// 76 ms as before; wall times at that load say little.
// With the snapshot saved to a file of its own beside the store (written
// whole and renamed into place) instead of under the store's key (release,
// load 20 to 44, builds run alternately): a save 0.53 to 1.13 s against
// 1.65 to 1.71 s, storing 0.23 to 0.57 s against 1.14 to 1.25 s (its CPU
// 0.16 to 0.44 s against 0.48 to 0.64 s); with the document then written
// through a cursor into room sized ahead, a save 0.57 s at load 44
// (encoding 0.30 s, 53 %; storing 0.27 s), and the encoding alone, on a
// seed folded in memory, 168 and 182 ms against 217 and 192 ms.
// BM_FullReplay 135 000 to 251 000 events/s, BM_StartFromSnapshot 2.1 to
// 3.7 times faster than the full replay.
// With the encoder's document stored without the record's check of the
// whole text, every list sorted from one pass over its own map (a lookup
// per row in the other maps had been half of the encoding, all cache
// misses), object texts copied once, rows fetched ahead and times written
// in place, and the file written with early write-back and no folder sync
// (release, five pairs of the old and the new build run alternately at
// load 21 to 66; the same 44 077 494 bytes): a save 422 to 1896 ms against
// 693 to 2991 ms (below the old in four pairs of five), the encoding's CPU
// time 176 to 298 ms against 298 to 470 ms, storing's 62 to 229 ms against
// 205 to 353 ms. The same write, sync and rename of 44 MB alone in a small
// program take 70 to 80 ms (14 ms of CPU) at load 24.
// Figures from an idle machine are still to be taken.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/time.h"
#include "engine/replay.h"
#include "engine/replay_seed.h"
#include "engine/snapshot_format.h"
#include "engine/snapshotter.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/snapshot_json.h"
#include "eventlog/store_format.h"
#include "eventlog/store_kv.h"
#include "graph/graph.h"
#include "state/check_result.h"
#include "state/objects.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace engine = orvel::engine;
namespace eventlog = orvel::eventlog;
namespace graph = orvel::graph;
namespace state = orvel::state;

constexpr int kHosts = 5000;
constexpr int kServicesPerHost = 9;
constexpr int kObjects = kHosts * (1 + kServicesPerHost);
constexpr int64_t kEvents = 1'000'000;
constexpr int64_t kRest = 50'000;

class NoObserver final : public engine::SnapshotObserver {
 public:
  void ObserveSnapshotRefused(std::string_view) override {}
  void ObserveSnapshotRestored(uint64_t) override {}
  void ObserveSnapshotSaveError(absl::Duration) override {}
  void ObserveSnapshotSaved(uint64_t, size_t, absl::Duration) override {}
};

// Wall and this thread's CPU time (user and system, so page faults count)
// of the stages run between Start and Stop.
class StageClock {
 public:
  void Start() {
    wall_start_ = absl::Now();
    cpu_start_ = ThreadCPU();
  }
  void Stop() {
    wall_ += absl::Now() - wall_start_;
    cpu_ += ThreadCPU() - cpu_start_;
  }
  void Report(benchmark::State& st, const std::string& name) const {
    const auto n = static_cast<double>(st.iterations());
    st.counters[name + "_ms"] = absl::ToDoubleMilliseconds(wall_) / n;
    st.counters[name + "_cpu_ms"] = absl::ToDoubleMilliseconds(cpu_) / n;
  }
  absl::Duration wall() const { return wall_; }

 private:
  static absl::Duration ThreadCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return absl::DurationFromTimespec(ts);
  }
  absl::Time wall_start_;
  absl::Duration cpu_start_;
  absl::Duration wall_;
  absl::Duration cpu_;
};

std::vector<state::ObjectID> Objects() {
  std::vector<state::ObjectID> ids;
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = absl::StrCat("host-", h, ".example.com");
    ids.push_back(state::NewHostID(host));
    for (int s = 0; s < kServicesPerHost; ++s) {
      ids.push_back(state::NewServiceID(host, absl::StrCat("service-", s)));
    }
  }
  return ids;
}

std::shared_ptr<const graph::Graph> Topology() {
  std::vector<state::Host> hosts;
  std::vector<state::Service> services;
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = absl::StrCat("host-", h, ".example.com");
    // Every tenth host hangs below the one before, so that some go unreachable.
    std::vector<std::string> parents;
    if (h % 10 != 0) parents.push_back(absl::StrCat("host-", h - 1, ".example.com"));
    hosts.push_back(state::NewHost(host, "", parents, {}));
    for (int s = 0; s < kServicesPerHost; ++s) {
      services.push_back(state::NewService(host, absl::StrCat("service-", s), {}));
    }
  }
  return std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value());
}

// Event i of the log (numbering from 0).
eventlog::Payload EventAt(const std::vector<state::ObjectID>& ids, int64_t i) {
  const state::ObjectID& id = ids[static_cast<size_t>(i % kObjects)];
  const int64_t round = i / kObjects;
  const base::Time at(absl::FromUnixSeconds(1772366400 + round * 60) +
                      absl::Microseconds(i % 1000));
  const bool critical = (round / 5) % 2 == 0;
  const state::State ok{state::Status::kOk, state::StateType::kHard, 1, at, 0, false};
  const state::State crit{state::Status::kCritical, state::StateType::kHard, 3, at, 0.05, false};
  switch (round % 5) {
    case 1:
      return eventlog::NewStateChanged(id, critical ? ok : crit, critical ? crit : ok, at);
    case 3:
      return eventlog::NewNotificationRequested(
          id, absl::StrCat(id.String(), "|PROBLEM|0|", round, "|2026-03-01T12:00:00Z"),
          state::NotifyKind::kProblem, 0, std::nullopt, at, state::Status::kCritical,
          "CRITICAL - connection refused", "", at, "", "");
    default:
      return eventlog::NewCheckExecuted(state::NewCheckResult(
          id, critical ? state::Status::kCritical : state::Status::kOk,
          "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
          "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0", at,
          absl::Microseconds(1843)));
  }
}

std::unique_ptr<eventlog::Log> Open(const std::string& dir) {
  auto transport =
      eventlog::NewTransport("file://" + dir, eventlog::NewCodec("json").value(), {}, {});
  if (!transport.ok()) return nullptr;
  return eventlog::NewLog(std::move(transport).value());
}

bool Write(eventlog::Log& log, const std::vector<state::ObjectID>& ids, int64_t from, int64_t to) {
  const base::Context ctx;
  auto w = log.Writer(ctx);
  if (!w.ok()) return false;
  for (int64_t i = from; i < to; ++i) {
    if (!(*w)->Write(ctx, eventlog::NewEvent(0, {1, "engine-1"}, EventAt(ids, i))).ok()) {
      return false;
    }
    if ((i + 1) % 1000 == 0 && !(*w)->Flush(ctx).ok()) return false;
  }
  return (*w)->Flush(ctx).ok() && (*w)->Close().ok();
}

// The two logs, written once for all benchmarks: "full" holds the million
// events; "snap" the same, a snapshot at the millionth and kRest more.
struct Fixture {
  orvel::testutil::TempDir tmp;
  std::vector<state::ObjectID> ids = Objects();
  std::shared_ptr<const graph::Graph> topology = Topology();
  std::unique_ptr<eventlog::Log> full;
  std::unique_ptr<eventlog::Log> snap;
  std::optional<engine::ReplaySeed> seed;  // of the full log, once replayed
  double full_seconds = 0;                 // mean of BM_FullReplay
  std::string error;

  Fixture() {
    const std::string full_dir = tmp.path() + "/full";
    const std::string snap_dir = tmp.path() + "/snap";
    {
      std::unique_ptr<eventlog::Log> log = Open(full_dir);
      if (log == nullptr || !Write(*log, ids, 0, kEvents) || !log->Close().ok()) {
        error = "writing the log failed";
        return;
      }
    }
    std::filesystem::copy(full_dir, snap_dir, std::filesystem::copy_options::recursive);
    full = Open(full_dir);
    snap = Open(snap_dir);
    if (full == nullptr || snap == nullptr) error = "opening the logs failed";
  }
};

Fixture& Logs() {
  static Fixture* const f = new Fixture();
  return *f;
}

engine::ReplaySeed ReplayOrSkip(benchmark::State& st, eventlog::Log& log,
                                const std::shared_ptr<const graph::Graph>& topology) {
  NoObserver observer;
  graph::Reachability reach = graph::NewReachability(topology);
  base::Result<engine::ReplaySeed> seed = engine::Replay(base::Context(), log, reach, {}, observer);
  if (!seed.ok()) {
    st.SkipWithError(seed.error().Text().c_str());
    return engine::NewReplaySeed();
  }
  return std::move(seed).value();
}

void BM_FullReplay(benchmark::State& st) {
  Fixture& f = Logs();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  const absl::Time begun = absl::Now();
  for (auto _ : st) {
    engine::ReplaySeed seed = ReplayOrSkip(st, *f.full, f.topology);
    if (seed.LastSeq() != static_cast<uint64_t>(kEvents) || seed.StateCount() != kObjects) {
      return st.SkipWithError("short replay");
    }
    f.seed = seed;
  }
  f.full_seconds =
      absl::ToDoubleSeconds(absl::Now() - begun) / static_cast<double>(st.iterations());
  st.SetItemsProcessed(st.iterations() * kEvents);
}
BENCHMARK(BM_FullReplay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SaveSnapshot(benchmark::State& st) {
  Fixture& f = Logs();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  if (!f.seed) return st.SkipWithError("needs BM_FullReplay first");
  // A copy of its own, as the snapshotter keeps; each turn folds one more
  // event so that the store takes every snapshot.
  engine::ReplaySeed seed = engine::NewSeedCopy(*f.seed);
  orvel::testutil::TempDir dir;
  std::unique_ptr<eventlog::Log> log = Open(dir.path() + "/events");
  if (log == nullptr) return st.SkipWithError("open");
  engine::LogSnapshotStore store(*log);  // as the snapshotter saves
  const base::Context ctx;
  StageClock encoding;
  StageClock storing;
  size_t bytes = 0;
  uint64_t seq = kEvents;
  eventlog::Snapshot snap;  // one buffer from save to save, as the snapshotter keeps it
  for (auto _ : st) {
    st.PauseTiming();
    ++seq;
    (void)seed.Fold(
        eventlog::NewEvent(seq, {1, "engine-1"}, EventAt(f.ids, static_cast<int64_t>(seq))));
    st.ResumeTiming();
    encoding.Start();
    base::Status encoded = engine::EncodeSnapshot(seed, snap);
    encoding.Stop();
    if (!encoded.ok()) return st.SkipWithError(encoded.ToString().c_str());
    bytes = snap.state.size();
    storing.Start();
    if (base::Status s = store.SaveSnapshot(ctx, snap); !s.ok()) {
      return st.SkipWithError(s.ToString().c_str());
    }
    storing.Stop();
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  // For comparing the document of one build with another's byte for byte.
  if (const char* out = std::getenv("ORVEL_BENCH_SNAPSHOT_OUT"); out != nullptr) {
    if (!base::WriteFileAtomic(out, snap.state, 0600).ok()) return st.SkipWithError("dump");
  }
  encoding.Report(st, "encode");
  storing.Report(st, "store");
  st.counters["encode_pct"] =
      100 * absl::FDivDuration(encoding.wall(), encoding.wall() + storing.wall());
  (void)log->Close();
  // The snapshot the next benchmark starts from.
  if (base::Status s = f.snap->SaveSnapshot(ctx, engine::EncodeSnapshot(*f.seed).value());
      !s.ok()) {
    return st.SkipWithError(s.ToString().c_str());
  }
}
BENCHMARK(BM_SaveSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Writes the pieces to a new file and syncs it: what the disk alone costs.
bool WriteSynced(const std::string& path, const std::vector<std::string_view>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (const std::string_view bytes : pieces) {
    for (size_t at = 0; ok && at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      ok = n > 0;
      if (ok) at += static_cast<size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// One save taken apart, each stage timed on its own: the engine's encoding
// into a fresh buffer and into the one kept from the turn before, the
// transport's record of the snapshot, a synchronous put of that record into
// an embedded store of its own, and, for scale, the same bytes written to a
// plain file with one fsync and a fresh buffer of that size allocated and
// filled.
void BM_SnapshotStages(benchmark::State& st) {
  namespace store = eventlog::store;
  Fixture& f = Logs();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  if (!f.seed) return st.SkipWithError("needs BM_FullReplay first");
  orvel::testutil::TempDir dir;
  base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(dir.Join("kv"), {});
  if (!kv.ok()) return st.SkipWithError(kv.error().Text().c_str());
  StageClock encode_fresh, encode, record, put, file, buffer;
  eventlog::Snapshot kept;
  for (auto _ : st) {
    encode_fresh.Start();
    base::Result<eventlog::Snapshot> fresh = engine::EncodeSnapshot(*f.seed);
    encode_fresh.Stop();
    if (!fresh.ok()) return st.SkipWithError(fresh.error().Text().c_str());
    encode.Start();
    base::Status encoded = engine::EncodeSnapshot(*f.seed, kept);
    encode.Stop();
    if (!encoded.ok()) return st.SkipWithError(encoded.ToString().c_str());
    record.Start();
    base::Result<eventlog::SnapshotRecord> rec = eventlog::SnapshotRecord::Of(kept);
    record.Stop();
    if (!rec.ok()) return st.SkipWithError(rec.error().Text().c_str());
    file.Start();
    if (!WriteSynced(dir.Join("snapshot"), rec->Pieces())) return st.SkipWithError("file write");
    file.Stop();
    // What one more buffer of the state's size costs here: mostly its page
    // faults, which on a busy virtual machine can outweigh everything else.
    buffer.Start();
    std::string filled(kept.state.size(), 'x');
    benchmark::DoNotOptimize(filled.data());
    buffer.Stop();
    put.Start();
    store::KVBatch b;
    b.PutPieces(store::kSnapshotKey, rec->Pieces());
    if (base::Status s = (*kv)->Commit(b, /*sync=*/true); !s.ok()) {
      return st.SkipWithError(s.ToString().c_str());
    }
    put.Stop();
  }
  encode_fresh.Report(st, "encode_fresh");
  encode.Report(st, "encode");
  record.Report(st, "record");
  put.Report(st, "kv_put");
  file.Report(st, "file_fsync");
  buffer.Report(st, "buffer");
  (void)(*kv)->Close();
}
BENCHMARK(BM_SnapshotStages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StartFromSnapshot(benchmark::State& st) {
  Fixture& f = Logs();
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  base::Result<eventlog::Snapshot> stored = f.snap->LoadSnapshot(base::Context());
  if (!stored.ok() || stored->seq != static_cast<uint64_t>(kEvents)) {
    return st.SkipWithError("needs BM_SaveSnapshot first");
  }
  static bool rest_written = false;
  if (!rest_written && !Write(*f.snap, f.ids, kEvents, kEvents + kRest)) {
    return st.SkipWithError("writing the rest failed");
  }
  rest_written = true;
  const absl::Time begun = absl::Now();
  for (auto _ : st) {
    engine::ReplaySeed seed = ReplayOrSkip(st, *f.snap, f.topology);
    if (seed.LastSeq() != static_cast<uint64_t>(kEvents + kRest)) {
      return st.SkipWithError("the snapshot was not used");
    }
  }
  const double seconds =
      absl::ToDoubleSeconds(absl::Now() - begun) / static_cast<double>(st.iterations());
  if (f.full_seconds > 0) st.counters["full_over_this"] = f.full_seconds / seconds;
  st.SetItemsProcessed(st.iterations() * kRest);
}
BENCHMARK(BM_StartFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
