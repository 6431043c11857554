// Encoding and decoding of one check_executed event record, the most
// frequent record of the event log, through the base JSON writer and reader.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace {

namespace base = orvel::base;

// Times how one fixed event record is turned into JSON text and back, and prices parts of that
// work separately. Sample supplies the record, Encode writes it and Decode reads it under either
// name rule. The decode and skip benchmarks encode the sample once before their timed loop, so
// only reading is measured. Two further benchmarks take just the record's timestamp, to show what
// formatting and parsing it cost alone.
struct Record {
  int64_t v = 0;
  std::string type;
  uint64_t seq = 0;
  uint64_t epoch = 0;
  std::string writer;
  std::string object_id;
  base::Time occurred_at;
  // data
  std::string status;
  std::string output;
  std::string perfdata;
  int64_t latency_ns = 0;
  std::string origin;
};

// Sets epoch, writer and origin to non-empty values, so Encode takes each of its optional branches
// and the text holds every member that Decode knows.
Record Sample() {
  Record r;
  r.v = 2;
  r.type = "check_executed";
  r.seq = 1'234'567;
  r.epoch = 42;
  r.writer = "engine-7f3a9c2e";
  r.object_id = "web-01.example.com/HTTP <frontend>";
  // 7200 seconds is an offset of +02:00, and the nanoseconds end in 123456789, so the local time
  // is 14:00:00.123456789 and no fractional digit is zero.
  r.occurred_at = base::Time(absl::FromUnixNanos(1772366400'123456789), absl::FixedTimeZone(7200));
  r.status = "OK";
  r.output = "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time";
  r.perfdata = "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0";
  r.latency_ns = 1'843'211;
  r.origin = "passive";
  return r;
}

// Leaves out epoch when it is 0, and writer and origin when they are empty; the other members are
// written even when empty. The single status returned at the end covers the whole chain of calls.
base::Status Encode(const Record& r, std::string& out) {
  base::JSONWriter w(out);
  w.BeginObject().Key("v").Int(r.v).Key("type").String(r.type).Key("seq").Uint(r.seq);
  if (r.epoch != 0) w.Key("epoch").Uint(r.epoch);
  if (!r.writer.empty()) w.Key("writer").String(r.writer);
  w.Key("object_id")
      .String(r.object_id)
      .Key("occurred_at")
      .Instant(r.occurred_at)
      .Key("data")
      .BeginObject()
      .Key("status")
      .String(r.status)
      .Key("output")
      .String(r.output)
      .Key("perfdata")
      .String(r.perfdata)
      .Key("latency_ns")
      .Int(r.latency_ns);
  if (!r.origin.empty()) w.Key("origin").String(r.origin);
  w.EndObject().EndObject();
  return w.status();
}

// The values are positions in the name lists in Decode: "occurred_at" is the seventh name, so it
// arrives as 6, kOccurredAt. A new member must go to the same place here and in both the exact and
// the fold list.
enum Header { kV, kType, kSeq, kEpoch, kWriter, kObjectID, kOccurredAt, kData };
enum Data { kStatus, kOutput, kPerfdata, kLatency, kOrigin };

// Fills r in place and does not reset it first, so a member that the text lacks keeps its earlier
// value in r. After an error r may be partly filled.
base::Status Decode(std::string_view text, base::JSONNames rule, Record& r) {
  // The four tables are static, so they are built on the first call and reused by later ones.
  static const base::JSONMembers kHeaderExact(
      base::JSONNames::kExact,
      {"v", "type", "seq", "epoch", "writer", "object_id", "occurred_at", "data"});
  static const base::JSONMembers kDataExact(
      base::JSONNames::kExact, {"status", "output", "perfdata", "latency_ns", "origin"});
  static const base::JSONMembers kHeaderFold(
      base::JSONNames::kFoldCase,
      {"v", "type", "seq", "epoch", "writer", "object_id", "occurred_at", "data"});
  static const base::JSONMembers kDataFold(
      base::JSONNames::kFoldCase, {"status", "output", "perfdata", "latency_ns", "origin"});
  const bool exact = rule == base::JSONNames::kExact;
  base::JSONReader reader(text);
  base::Status st = reader.ReadObject(exact ? kHeaderExact : kHeaderFold, [&](int m) {
    switch (m) {
      case kV:
        return reader.Read(r.v);
      case kType:
        return reader.Read(r.type);
      case kSeq:
        return reader.Read(r.seq);
      case kEpoch:
        return reader.Read(r.epoch);
      case kWriter:
        return reader.Read(r.writer);
      case kObjectID:
        return reader.Read(r.object_id);
      case kOccurredAt:
        return reader.Read(r.occurred_at);
      // Stands for kData, whose value is a nested object read by the same reader with its own
      // table. A header name added without its own case would land here too.
      default:
        return reader.ReadObject(exact ? kDataExact : kDataFold, [&](int d) {
          switch (d) {
            case kStatus:
              return reader.Read(r.status);
            case kOutput:
              return reader.Read(r.output);
            case kPerfdata:
              return reader.Read(r.perfdata);
            case kLatency:
              return reader.Read(r.latency_ns);
            default:
              return reader.Read(r.origin);
          }
        });
    }
  });
  if (!st.ok()) return st;
  // The outer object has been read by now; End makes the final check on the text, and its status
  // is the result.
  return reader.End();
}

void BM_EncodeCheckExecuted(benchmark::State& state) {
  const Record r = Sample();
  std::string out;
  for (auto _ : state) {
    // Each iteration encodes into the same string, so it must be emptied first.
    out.clear();
    if (!Encode(r, out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The record never changes, so the size of the last text holds for every iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeCheckExecuted);

void DecodeBench(benchmark::State& state, base::JSONNames rule) {
  std::string text;
  if (!Encode(Sample(), text).ok()) state.SkipWithError("encode failed");
  Record r;
  for (auto _ : state) {
    if (!Decode(text, rule, r).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r.latency_ns);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_DecodeCheckExecuted(benchmark::State& state) {
  DecodeBench(state, base::JSONNames::kExact);
}
BENCHMARK(BM_DecodeCheckExecuted);

// The generic codec's rule: exact names still hit the fast path.
void BM_DecodeCheckExecutedFoldCase(benchmark::State& state) {
  DecodeBench(state, base::JSONNames::kFoldCase);
}
BENCHMARK(BM_DecodeCheckExecutedFoldCase);

// Tokenizer alone: the whole record checked and skipped.
void BM_SkipCheckExecuted(benchmark::State& state) {
  std::string text;
  if (!Encode(Sample(), text).ok()) state.SkipWithError("encode failed");
  for (auto _ : state) {
    // A reader moves through its text, so each pass needs a new one.
    base::JSONReader reader(text);
    if (!reader.Skip().ok()) state.SkipWithError("skip failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SkipCheckExecuted);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  const base::Time t = Sample().occurred_at;
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::AppendRFC3339Nano(out, t);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatRFC3339Nano);

void BM_ParseRFC3339(benchmark::State& state) {
  // The input comes from the formatter, so it carries the sample's nine fractional digits and its
  // offset.
  const std::string text = base::FormatRFC3339Nano(Sample().occurred_at);
  for (auto _ : state) {
    base::Result<base::Time> t = base::ParseRFC3339(text);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRFC3339);

}  // namespace
