/*
 * Turns batches into protobuf bodies written field by field and posts them over HTTP. The encoders
 * nest messages by pairing BeginMessage, whose result must be kept, with EndMessage, closing the
 * innermost message first. Write and WriteEvents encode a batch, take its number from BatchSeq and
 * hand both to Send, which adds the headers and leaves the verdict on the response to the poster.
 * The poster also works with the sink's cursor and answers LastSeq.
 */
#include "sink/otlp/otlp_sink.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "sink/batch.h"
#include "sink/internal/pbwire/pbwire.h"
#include "state/object_id.h"

namespace orvel::sink::otlp {
namespace {

namespace pb = pbwire;

constexpr char kComponent[] = "sink: otlp";

// Field numbers of the OpenTelemetry protocol's messages.
namespace field {
constexpr uint32_t kRequestResource = 1;  // resource_metrics, resource_logs
constexpr uint32_t kResource = 1;
constexpr uint32_t kScope = 2;  // scope_metrics, scope_logs
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kKeyValueKey = 1;
constexpr uint32_t kKeyValueValue = 2;
constexpr uint32_t kAnyValueString = 1;
constexpr uint32_t kScopeMetrics = 2;
constexpr uint32_t kMetricName = 1;
constexpr uint32_t kMetricUnit = 3;
constexpr uint32_t kMetricGauge = 5;
constexpr uint32_t kMetricSum = 7;
constexpr uint32_t kDataPoints = 1;
constexpr uint32_t kSumTemporality = 2;
constexpr uint32_t kSumMonotonic = 3;
constexpr uint32_t kPointAttributes = 7;
constexpr uint32_t kPointTime = 3;
constexpr uint32_t kPointDouble = 4;
constexpr uint32_t kScopeLogRecords = 2;
constexpr uint32_t kLogTime = 1;
constexpr uint32_t kLogBody = 5;
}  // namespace field

constexpr uint64_t kCumulative = 2;

// Appends a KeyValue whose value is an AnyValue holding a string, as field `at` of whatever
// message the caller has open. The resource's attributes (1) and a data point's (7) both go
// through here.
void StringKeyValue(std::string& out, uint32_t at, std::string_view key, std::string_view value) {
  const size_t kv = pb::BeginMessage(out, at);
  pb::AppendString(out, field::kKeyValueKey, key);
  const size_t any = pb::BeginMessage(out, field::kKeyValueValue);
  pb::AppendString(out, field::kAnyValueString, value);
  pb::EndMessage(out, any);
  pb::EndMessage(out, kv);
}

void Resource(std::string& out) {
  const size_t r = pb::BeginMessage(out, field::kResource);
  StringKeyValue(out, field::kResourceAttributes, "service.name", "orvel");
  pb::EndMessage(out, r);
}

// Must run while a Gauge or a Sum is open: both keep their points in field 1, so one function
// serves the two.
void DataPoint(std::string& out, const Row& row) {
  const size_t p = pb::BeginMessage(out, field::kDataPoints);
  // A text that does not read as an object has an empty host and no service.
  base::Result<state::ObjectID> id = state::ParseObjectID(row.object_id);
  // "web1/http" gives host=web1 and service=http; "/broken" does not parse and gives an empty host
  // alone.
  StringKeyValue(out, field::kPointAttributes, "host", id.ok() ? id->host : "");
  if (id.ok() && !id->service.empty()) {
    StringKeyValue(out, field::kPointAttributes, "service", id->service);
  }
  StringKeyValue(out, field::kPointAttributes, "origin", row.origin);
  // Fields 3 and 4 follow field 7 on the wire. Protobuf readers accept any field order, but the
  // protoc test compares a dump that shows this one.
  pb::AppendFixed64(out, field::kPointTime, static_cast<uint64_t>(row.at.UnixNanos()));
  pb::AppendDouble(out, field::kPointDouble, row.value);
  pb::EndMessage(out, p);
}

}  // namespace

std::string EncodeMetricsRequest(std::span<const Row> rows) {
  // Rows of one metric stay in batch order: a stable sort of their indexes.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The sort and the search for a group's end share this key, so rows of one metric are adjacent
  // and end up in a single group. It holds references into rows, not copies.
  auto key = [&](size_t i) { return std::tie(rows[i].label, rows[i].unit, rows[i].kind); };
  // Rows (a,s), (a,By), (b,s), (a,s) are visited as 1, 0, 3, 2: "By" sorts before "s" by byte
  // value, and rows 0 and 3 keep their order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });

  std::string out;
  out.reserve(64 + rows.size() * 128);
  const size_t rm = pb::BeginMessage(out, field::kRequestResource);
  Resource(out);
  const size_t sm = pb::BeginMessage(out, field::kScope);
  // i jumps from group to group. The inner loop takes at least the row at i, whose key equals
  // itself, so j ends above i and the loop terminates.
  for (size_t i = 0; i < order.size();) {
    const Row& first = rows[order[i]];
    const size_t metric = pb::BeginMessage(out, field::kScopeMetrics);
    pb::AppendString(out, field::kMetricName, absl::StrCat("orvel.perfdata.", first.label));
    pb::AppendString(out, field::kMetricUnit, first.unit);
    const bool counter = first.kind == "counter";
    const size_t data = pb::BeginMessage(out, counter ? field::kMetricSum : field::kMetricGauge);
    size_t j = i;
    for (; j < order.size() && key(order[j]) == key(order[i]); ++j) DataPoint(out, rows[order[j]]);
    // Only a Sum has these two fields; a Gauge carries just its points.
    if (counter) {
      pb::AppendVarintField(out, field::kSumTemporality, kCumulative);
      pb::AppendBool(out, field::kSumMonotonic, true);
    }
    pb::EndMessage(out, data);
    pb::EndMessage(out, metric);
    i = j;
  }
  pb::EndMessage(out, sm);
  pb::EndMessage(out, rm);
  return out;
}

base::Result<std::string> EncodeLogsRequest(const eventlog::EventCodec& codec,
                                            std::span<const eventlog::Event> events) {
  std::string out;
  out.reserve(64 + events.size() * 256);
  const size_t rl = pb::BeginMessage(out, field::kRequestResource);
  Resource(out);
  const size_t sl = pb::BeginMessage(out, field::kScope);
  for (const eventlog::Event& e : events) {
    base::Result<std::string> body = codec.Encode(eventlog::NewEnvelope(e));
    // One event that cannot be encoded fails the whole batch, and the partly built body is
    // dropped.
    if (!body.ok()) return base::Wrap(body.error(), "sink: otlp: encode event");
    const size_t rec = pb::BeginMessage(out, field::kScopeLogRecords);
    pb::AppendFixed64(out, field::kLogTime, static_cast<uint64_t>(e.at.UnixNanos()));
    const size_t any = pb::BeginMessage(out, field::kLogBody);
    pb::AppendString(out, field::kAnyValueString, *body);
    pb::EndMessage(out, any);
    pb::EndMessage(out, rec);
  }
  pb::EndMessage(out, sl);
  pb::EndMessage(out, rl);
  return out;
}

// cursor_ is declared before poster_, so it is set by the time its raw pointer is passed on, and
// it is destroyed after the poster. The pointer is null without a cursor. o.post gets there with
// its headers already moved out; Send supplies them from headers_.
Sink::Sink(Options o)
    : metrics_url_(httpsend::NormalizeURL(o.post.endpoint + "/v1/metrics")),
      logs_url_(httpsend::NormalizeURL(o.post.endpoint + "/v1/logs")),
      headers_(std::move(o.post.headers)),
      cursor_(std::move(o.output.cursor)),
      codec_(std::move(o.output.codec)),
      poster_(
          httpsend::ForEndpoint(kComponent, o.post, cursor_.get(), std::move(o.output.logger))) {}

base::Status Sink::Write(const base::Context& ctx, std::span<const Row> rows) {
  return Send(ctx, metrics_url_, EncodeMetricsRequest(rows), BatchSeq(rows));
}

base::Status Sink::WriteEvents(const base::Context& ctx, std::span<const eventlog::Event> events) {
  // Comes first because the codec is dereferenced below. A sink meant for rows alone can be built
  // without one.
  if (codec_ == nullptr) return base::Error("sink: otlp: events write with no codec configured");
  base::Result<std::string> body = EncodeLogsRequest(*codec_, events);
  if (!body.ok()) return base::Wrap(body.error(), kComponent);
  return Send(ctx, logs_url_, *body, BatchSeq(events));
}

// seq travels with the body so that the poster can settle the cursor: a 400 moves it to seq, a 429
// leaves it where it was.
base::Status Sink::Send(const base::Context& ctx, const std::string& url, const std::string& body,
                        uint64_t seq) {
  return poster_.Post(
      ctx, url, httpsend::MergeHeaders({{"Content-Type", "application/x-protobuf"}}, headers_),
      body, seq);
}

base::Result<uint64_t> Sink::LastSeq(const base::Context&) { return poster_.LastSeq(); }

base::Status Sink::Close() {
  poster_.CloseIdle();
  return base::OkStatus();
}

}  // namespace orvel::sink::otlp
