#pragma once
// The event codec: every event that leaves process memory travels as the
// bytes this codec writes, one compact JSON object per envelope:
//   {"v":2,"type":"check_executed","seq":7,"epoch":3,"writer":"e1",
//    "object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z",
//    "data":{"status":"OK","output":"...","perfdata":"","latency_ns":1200}}
// "epoch" and "writer" are left out when zero or empty. The codec has no
// state and may be used from any number of threads.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "codec/codec.h"
#include "eventlog/event.h"

namespace orvel::eventlog {

// Wrapped when an envelope holds no kind the codec knows (or no payload).
inline const base::Error kErrUnknownPayload("eventlog: unknown payload type");

using EventCodec = codec::Codec<Envelope>;

// The codec named name; only "json" exists. Another name fails with
// eventlog: unknown codec "xml".
//
// The JSON codec's Encode fails with the unwrapped text error of an enumeration value outside
// its table (state: unknown enum value: status 9, or ...: origin 3), with
// "eventlog: json encode envelope: <cause>" when the JSON writer refuses a
// value (a flap value that is not finite), and with
// "eventlog: unknown payload type: <nil>" for an envelope without payload.
//
// Its Decode reads one object and nothing after it but white space. Member names
// match exactly, unknown members and null values are skipped, the last of a
// repeated member wins and a repeated "data", "from" or "to" object adds to
// the members read before. Failures: "eventlog: json decode envelope: <cause>"
// for malformed JSON and values of the wrong JSON type; the unwrapped error of
// an object id, status, state type, notify kind or handler trigger text;
// `eventlog: unknown payload type: "foo"` wrapping kErrUnknownPayload;
// `state: unknown enum value: object toggle "x"` (program toggle, kind,
// origin) wrapping state::kErrUnknownEnum; "eventlog: parse problem_since:
// <cause>". No version is refused: "v" comes back as read.
base::Result<std::shared_ptr<const EventCodec>> NewCodec(std::string_view name);

}  // namespace orvel::eventlog
