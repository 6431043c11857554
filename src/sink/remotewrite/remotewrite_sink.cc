/*
 * Builds a Prometheus write request by appending protobuf wire bytes to one string, compresses it
 * and passes it to the poster for sending. Write calls EncodeWriteRequest, which runs TimeSeries
 * for each row; TimeSeries takes the metric name from MetricName and adds its labels through
 * Label. Messages nest inside the same string, so an inner one must be ended before the one around
 * it. The poster also works with the cursor, which the sink owns.
 */
#include "sink/remotewrite/remotewrite_sink.h"

#include <snappy.h>

#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "base/error.h"
#include "sink/batch.h"
#include "sink/internal/pbwire/pbwire.h"
#include "state/object_id.h"

namespace orvel::sink::remotewrite {
namespace {

namespace pb = pbwire;

constexpr char kComponent[] = "sink: remotewrite";

// Field numbers of prometheus.WriteRequest and the messages in it.
constexpr uint32_t kTimeSeries = 1;
// The numbers repeat because protobuf scopes them to a message: 1 is the series in the request,
// the labels in a series, the name in a label and the value in a sample.
constexpr uint32_t kLabels = 1;
constexpr uint32_t kSamples = 2;
constexpr uint32_t kLabelName = 1;
constexpr uint32_t kLabelValue = 2;
constexpr uint32_t kSampleValue = 1;
constexpr uint32_t kSampleTimestamp = 2;

// Writes the label even when value is empty. The result of BeginMessage has to go back to the
// matching EndMessage.
void Label(std::string& out, std::string_view name, std::string_view value) {
  const size_t l = pb::BeginMessage(out, kLabels);
  pb::AppendString(out, kLabelName, name);
  pb::AppendString(out, kLabelValue, value);
  pb::EndMessage(out, l);
}

// The name, and whether the uom goes with it as a label.
std::pair<std::string_view, bool> MetricName(const Row& row) {
  // The kind is tested before the unit, so a counter in "By" becomes orvel_perfdata_total and not
  // orvel_perfdata_bytes.
  if (row.kind == "counter") return {"orvel_perfdata_total", false};
  if (row.unit == "%") return {"orvel_perfdata_percent", false};
  if (row.unit == "1") return {"orvel_perfdata", false};
  if (row.unit == "s") return {"orvel_perfdata_seconds", false};
  if (row.unit == "By") return {"orvel_perfdata_bytes", false};
  // For a unit such as "dB" the name cannot tell what is measured, so the caller adds uom="dB" to
  // keep such series apart from unitless ones.
  return {"orvel_perfdata", true};
}

void TimeSeries(std::string& out, const Row& row) {
  const size_t ts = pb::BeginMessage(out, kTimeSeries);
  const auto [name, with_uom] = MetricName(row);
  // A text that does not read as an object has an empty host and no service.
  base::Result<state::ObjectID> id = state::ParseObjectID(row.object_id);
  // In byte order of the names.
  Label(out, "__name__", name);
  // The view points into id, which lives until the function returns.
  Label(out, "host", id.ok() ? std::string_view(id->host) : std::string_view());
  Label(out, "label", row.label);
  Label(out, "origin", row.origin);
  // A plain host parses with an empty service, and then the label is left out rather than written
  // empty.
  if (id.ok() && !id->service.empty()) Label(out, "service", id->service);
  if (with_uom && !row.uom.empty()) Label(out, "uom", row.uom);
  const size_t s = pb::BeginMessage(out, kSamples);
  pb::AppendDouble(out, kSampleValue, row.value);
  // Protobuf writes a negative int64 as its 64-bit two's complement, which the cast gives: a time
  // before 1970, such as -1500 ms, takes a ten-byte varint.
  pb::AppendVarintField(out, kSampleTimestamp,
                        static_cast<uint64_t>(absl::ToUnixMillis(row.at.instant())));
  pb::EndMessage(out, s);
  pb::EndMessage(out, ts);
}

}  // namespace

std::string EncodeWriteRequest(std::span<const Row> rows) {
  std::string out;
  // 128 bytes a row is a starting size, not a limit; longer labels make the string grow.
  out.reserve(rows.size() * 128);
  for (const Row& r : rows) TimeSeries(out, r);
  return out;
}

// The poster gets a raw pointer to the cursor, so cursor_ must stay declared before poster_:
// members are built in that order and destroyed in reverse, and the pointer is then valid for the
// poster's whole life.
Sink::Sink(Options o)
    : endpoint_(httpsend::NormalizeURL(o.endpoint)),
      cursor_(std::move(o.cursor)),
      poster_({.component = kComponent,
               .name = std::move(o.name),
               .client = std::move(o.client),
               .cursor = cursor_.get(),
               .logger = std::move(o.logger),
               .clock = o.clock}) {}

base::Status Sink::Write(const base::Context& ctx, std::span<const Row> rows) {
  const std::string request = EncodeWriteRequest(rows);
  std::string body;
  // This gives Snappy's block format, which remote write expects, not the framed stream format.
  snappy::Compress(request.data(), request.size(), &body);
  // The batch's seq travels with the body because the poster, not this class, moves the cursor on.
  return poster_.Post(ctx, endpoint_,
                      {{"Content-Encoding", "snappy"},
                       {"Content-Type", "application/x-protobuf"},
                       {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                       {"User-Agent", "orvel"}},
                      body, BatchSeq(rows));
}

base::Result<uint64_t> Sink::LastSeq(const base::Context&) { return poster_.LastSeq(); }

base::Status Sink::Close() {
  poster_.CloseIdle();
  return base::OkStatus();
}

}  // namespace orvel::sink::remotewrite
