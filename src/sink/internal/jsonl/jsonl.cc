/*
 * Turns batches into newline-terminated JSON text. Rows are written key by key through a
 * JSONWriter straight into the output string, while events go through the codec, which gives one
 * line at a time or an error. Both paths reserve the buffer by a rough guess first, and neither
 * keeps state between calls.
 */
#include "sink/internal/jsonl/jsonl.h"

#include <cmath>
#include <optional>

#include "base/error.h"
#include "base/json.h"

namespace orvel::sink::jsonl {
namespace {

// Room for a typical line, so that a batch grows its buffer only a few times.
constexpr size_t kReservePerItem = 128;

void Number(base::JSONWriter& w, double v) {
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}

void Bound(base::JSONWriter& w, const std::optional<double>& v) {
  if (v) {
    Number(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace

std::string EncodeRows(std::span<const Row> rows) {
  std::string out;
  out.reserve(rows.size() * kReservePerItem);
  for (const Row& r : rows) {
    // Each row gets a fresh writer on the same string, so the top-level objects follow one another
    // with only the line feed between them.
    base::JSONWriter w(out);
    w.BeginObject();
    w.Key("seq").Uint(r.seq);
    w.Key("object_id").String(r.object_id);
    w.Key("at").Instant(r.at);
    w.Key("origin").String(r.origin);
    w.Key("label").String(r.label);
    w.Key("value");
    Number(w, r.value);
    w.Key("uom").String(r.uom);
    w.Key("unit").String(r.unit);
    w.Key("kind").String(r.kind);
    w.Key("raw_value");
    Number(w, r.raw_value);
    w.Key("warn").String(r.warn);
    w.Key("crit").String(r.crit);
    w.Key("min");
    Bound(w, r.min);
    w.Key("max");
    Bound(w, r.max);
    w.EndObject();
    out.push_back('\n');
  }
  return out;
}

base::Result<std::string> EncodeEvents(const eventlog::EventCodec& codec,
                                       std::span<const eventlog::Event> events) {
  std::string out;
  out.reserve(events.size() * kReservePerItem);
  for (const eventlog::Event& e : events) {
    base::Result<std::string> line = codec.Encode(eventlog::NewEnvelope(e));
    // Returning here drops the lines already in out, so the caller gets the whole batch or none of
    // it.
    if (!line.ok()) return base::Wrap(line.error(), "sink: encode event");
    out.append(*line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace orvel::sink::jsonl
