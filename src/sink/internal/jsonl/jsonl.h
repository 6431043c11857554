#pragma once
// The JSON lines of the file, exec and HTTP sinks: one compact object per
// row or event, each followed by a line feed, the whole batch in one buffer.
// Pure functions; any thread.

#include <span>
#include <string>

#include "base/result.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "sink/row.h"

namespace orvel::sink::jsonl {

// One line per row, in batch order, with the keys seq, object_id, at,
// origin, label, value, uom, unit, kind, raw_value, warn, crit, min, max.
// An absent min or max is null, and so is any number that is not finite
// (NaN or an infinity has no JSON form), so no row is refused.
std::string EncodeRows(std::span<const Row> rows);

// One line per event: its version-2 envelope as codec writes it. Fails
// with "sink: encode event: <cause>" for the first event codec refuses.
base::Result<std::string> EncodeEvents(const eventlog::EventCodec& codec,
                                       std::span<const eventlog::Event> events);

}  // namespace orvel::sink::jsonl
