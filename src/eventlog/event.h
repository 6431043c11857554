#pragma once
// Event, one entry of the log; Stamp, who appended it; Envelope, the form in
// which an event is handed to an event codec.
//
// An Event shares its payload (std::shared_ptr<const Payload>): copies are
// cheap and every reader of a log sees the one immutable payload.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/time.h"
#include "eventlog/payload.h"

namespace orvel::eventlog {

// Who appends: the engine's ownership epoch and id; the zero stamp for
// writers without ownership.
struct Stamp {
  uint64_t epoch = 0;
  std::string writer;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Event {
  // Set by the transport when it stores the event: positive, increasing in
  // log order; 0 while the event is being appended.
  uint64_t seq = 0;
  base::Time at;  // the payload's OccurredAt()
  uint64_t epoch = 0;
  std::string writer;
  // Null only in a default-made Event (an empty read stream's Data()).
  std::shared_ptr<const Payload> payload;

  // Equal fields and equal payload values (or both null).
  friend bool operator==(const Event& a, const Event& b);
};

// An event of seq, the stamp's fields and payload, `at` taken from the payload.
Event NewEvent(uint64_t seq, const Stamp& stamp, std::shared_ptr<const Payload> payload);
inline Event NewEvent(uint64_t seq, const Stamp& stamp, Payload payload) {
  return NewEvent(seq, stamp, std::make_shared<const Payload>(std::move(payload)));
}

// The version every writer gives its envelopes.
inline constexpr int64_t kEnvelopeVersion = 2;

struct Envelope {
  int64_t version = 0;  // kEnvelopeVersion when written; any value when read
  uint64_t seq = 0;
  uint64_t epoch = 0;
  std::string writer;
  std::shared_ptr<const Payload> payload;

  // Equal fields and equal payload values (or both null).
  friend bool operator==(const Envelope& a, const Envelope& b);
};

// Version 2 with the event's seq, stamp and payload; the payload's own time
// stands for the event's `at`.
Envelope NewEnvelope(const Event& event);

// The event of a decoded envelope, numbered seq (the number the transport
// knows, which may differ from envelope.seq).
inline Event NewEvent(uint64_t seq, const Envelope& envelope) {
  return NewEvent(seq, Stamp{envelope.epoch, envelope.writer}, envelope.payload);
}

}  // namespace orvel::eventlog
