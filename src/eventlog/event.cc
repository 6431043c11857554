/*
 * Builds events and envelopes and compares them by value; payloads are compared by content, so two
 * records holding separate but equal payloads are equal.
 */
#include "eventlog/event.h"

namespace orvel::eventlog {
namespace {

bool SamePayload(const std::shared_ptr<const Payload>& a, const std::shared_ptr<const Payload>& b) {
  if (a == b) return true;
  return a != nullptr && b != nullptr && *a == *b;
}

}  // namespace

bool operator==(const Event& a, const Event& b) {
  return a.seq == b.seq && a.at == b.at && a.epoch == b.epoch && a.writer == b.writer &&
         SamePayload(a.payload, b.payload);
}

bool operator==(const Envelope& a, const Envelope& b) {
  return a.version == b.version && a.seq == b.seq && a.epoch == b.epoch && a.writer == b.writer &&
         SamePayload(a.payload, b.payload);
}

Event NewEvent(uint64_t seq, const Stamp& stamp, std::shared_ptr<const Payload> payload) {
  Event e;
  e.seq = seq;
  // With a null payload `at` keeps its default, as there is nothing to read a time from. This must
  // run before the move below empties payload.
  if (payload != nullptr) e.at = OccurredAt(*payload);
  e.epoch = stamp.epoch;
  e.writer = stamp.writer;
  e.payload = std::move(payload);
  return e;
}

Envelope NewEnvelope(const Event& event) {
  return {kEnvelopeVersion, event.seq, event.epoch, event.writer, event.payload};
}

}  // namespace orvel::eventlog
