// WriteSnapshots of the status projection: 50 000 objects (5 000 hosts with
// 9 services each), a tenth of them with a downtime and a comment, written
// to a writer that keeps the text. The goal is under 250 ms per snapshot.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/ui/snapshot.h"
#include "notify/downtime.h"
#include "projection/table.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;

// Adds up lengths and drops the text, so the benchmark doesn't pay for storing the output. Write
// has no failing path, so an error from WriteSnapshots can't start here.
class CountingWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    bytes += data.size();
    return base::OkStatus();
  }
  size_t bytes = 0;
};

// Every value derives from h and s, so each call builds the same rows. For each host, s == 0 is
// the host itself and 1 to 9 are its services, giving 5,000 * 10 = 50,000 rows.
void Fill(projection::Table& table) {
  const base::Time t0(absl::FromUnixSeconds(1772366400), absl::UTCTimeZone());
  std::vector<projection::Object> rows;
  rows.reserve(50'000);
  for (int h = 0; h < 5'000; ++h) {
    const std::string host = "host-" + std::to_string(h) + ".example.com";
    for (int s = 0; s < 10; ++s) {
      projection::Object o =
          projection::NewObject(s == 0 ? state::NewHostID(host)
                                       : state::NewServiceID(host, "service-" + std::to_string(s)));
      // Cycles through the enum values 1 to 4 and never yields 0; host 0 gets 1, 2, 3, 4, 1 and so
      // on.
      o.state.status = static_cast<state::Status>(1 + (h + s) % 4);
      o.state.type = state::StateType::kHard;
      o.state.last_change = t0 + absl::Seconds(h + s);
      o.output = "CHECK " + std::to_string(s) + " - response time 0.042s, all fine <ok>";
      // s covers ten consecutive values, so exactly one row per host matches: for h = 3 it is s =
      // 7. That makes 5,000 rows, and keeps the ids built from the host name distinct.
      if ((h + s) % 10 == 0) {
        o.suppression.downtimes.push_back(
            notify::NewFlexibleDowntime(notify::NewDowntimeMeta(host + "|dt", "ops", "maintenance"),
                                        t0, t0 + absl::Hours(2), absl::Minutes(90)));
        o.comments.push_back(projection::NewComment("c-" + host, "ops", "looking", t0));
      }
      rows.push_back(std::move(o));
    }
  }
  table.Restore(std::move(rows));
}

void BM_WriteSnapshots50k(benchmark::State& st) {
  projection::Table table;
  Fill(table);
  size_t bytes = 0;
  for (auto _ : st) {
    // A new writer per pass makes the reported bytes the size of one snapshot, not a running
    // total.
    CountingWriter out;
    if (!orvel::internal::ui::WriteSnapshots(out, table).ok()) st.SkipWithError("write failed");
    bytes = out.bytes;
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSnapshots50k)->Unit(benchmark::kMillisecond);

// The phases apart: the projection's sorted copy, and the encoding alone.
void BM_TableObjects50k(benchmark::State& st) {
  projection::Table table;
  Fill(table);
  for (auto _ : st) benchmark::DoNotOptimize(table.Objects());
}
BENCHMARK(BM_TableObjects50k)->Unit(benchmark::kMillisecond);

// The rows are copied, sorted and turned into snapshots before the loop, which leaves only the
// JSON encoding in the timing.
void BM_EncodeSnapshots50k(benchmark::State& st) {
  projection::Table table;
  Fill(table);
  std::vector<orvel::internal::ui::Snapshot> snaps;
  for (const projection::Object& o : table.Objects())
    snaps.push_back(orvel::internal::ui::NewSnapshot(o));
  for (auto _ : st) {
    // Starts empty each pass because the encoder appends; the string's growth is therefore part of
    // the measured time.
    std::string out;
    if (!orvel::internal::ui::AppendSnapshotsJSON(out, snaps).ok())
      st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeSnapshots50k)->Unit(benchmark::kMillisecond);

}  // namespace
