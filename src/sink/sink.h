#pragma once
// The contracts every output shares: Sink takes batches of performance-data
// rows, EventSink batches of whole events, Runner is one built sink as the
// Manager supervises it, Cursor remembers how far an output without a
// queryable store has written.
//
// An output may implement both Sink and EventSink; Close and LastSeq are
// then one pair of methods (Output is a virtual base of both).

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "eventlog/event.h"
#include "sink/row.h"

namespace orvel::sink {

// Wrapped by a write error when the destination refused the batch for good:
// the forwarder drops the batch and goes on. Any other write error stops
// the forwarder, and the manager builds the sink again.
inline const base::Error kErrBatchRejected("sink: batch rejected by the destination");

// Wrapped by a write or build error that blames the sink's own settings
// (its address or credentials: a redirect, 401, 403, 404, a ClickHouse
// address that does not reach the native protocol) rather than the batch.
// The batch is kept, as for any failure, and the sink is reported
// unhealthy until a write succeeds.
inline const base::Error kErrMisconfigured("sink: the sink's address or credentials are wrong");

// Wrapped by a forwarder's error when the write at the end of its run
// failed: what it held was not delivered, and the next run reads it from
// the log again.
inline const base::Error kErrFinalFlush("sink: final flush failed");

class Output {
 public:
  virtual ~Output() = default;
  // Releases the destination; called once, after the last write.
  virtual base::Status Close() = 0;
  // The highest event sequence number the destination holds; 0 for none,
  // or for an output that cannot tell.
  virtual base::Result<uint64_t> LastSeq(const base::Context& ctx) = 0;
};

class Sink : public virtual Output {
 public:
  // Writes one batch, keeping its order. The rows are valid only during
  // the call.
  virtual base::Status Write(const base::Context& ctx, std::span<const Row> rows) = 0;
};

class EventSink : public virtual Output {
 public:
  // Writes one batch of events, keeping its order. The span is valid only
  // during the call; the events may be copied (they share their payloads).
  virtual base::Status WriteEvents(const base::Context& ctx,
                                   std::span<const eventlog::Event> events) = 0;
};

// One built sink: a forwarder (or follower) with its output.
class Runner {
 public:
  virtual ~Runner() = default;
  // How far the runner has read the event log. Any thread.
  virtual uint64_t AppliedSeq() const = 0;
  // Releases the output; called once, after RunLoop returned.
  virtual base::Status Close() = 0;
  // Runs until ctx ends or a failure; called once.
  virtual base::Status RunLoop(const base::Context& ctx) = 0;
};

// The highest sequence number an output has written, kept outside it.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual base::Result<uint64_t> Load() = 0;
  virtual base::Status Store(uint64_t seq) = 0;
};

}  // namespace orvel::sink
