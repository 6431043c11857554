#pragma once
// The event log: an append-only sequence of events, numbered by the log from
// 1, over a Transport that stores them (in memory, in an embedded store, on
// NATS). Readers start at a Position and may follow the log's end.
//
//   ORVEL_ASSIGN_OR_RETURN(auto transport, eventlog::NewTransport("memory", codec, {}, logger));
//   std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
//   ORVEL_RETURN_IF_ERROR(log->Append(ctx, stamp, {eventlog::NewObjectRetired(id, now)}));
//   std::unique_ptr<eventlog::ReadStream> s = log->Read(ctx, {.seq = 0, .follow = true});
//   while (s->Next(ctx)) Use(s->Data());
//
// Log and Transport operations may be called from many threads at once; a
// read or write stream belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/payload.h"

namespace orvel::eventlog {

// The failure of every operation on a closed memory log.
inline const base::Error kErrLogClosed("eventlog: log closed");
// A stored snapshot whose bytes are not those that were saved (a piece of it
// is missing or changed). Its loader refuses it as one it cannot decode.
inline const base::Error kErrSnapshotCorrupt("eventlog: stored snapshot is corrupt");
// Ends a memory log's read stream that wants check_executed events when
// the log's limit dropped one it had not read yet.
inline const base::Error kErrFellBehind("eventlog: reader fell behind the memory limit");

// Where a read starts and what it yields.
struct Position {
  uint64_t seq = 0;     // yield events numbered above seq; 0 reads from the first
  bool follow = false;  // at the end of the log, wait for more instead of ending
  // Type names to yield (byte for byte); empty yields every kind. Skipped
  // events still count as scanned.
  std::vector<std::string> types;

  bool Wants(std::string_view type_name) const;
};

// What a transport promises about its events.
struct Durability {
  bool persistent = false;       // they survive a restart of the process
  bool replay_from_seq = false;  // their numbers stay valid across restarts
  bool shared = false;           // several processes see and append to the log
};

// How long events of four kinds are kept; zero or less keeps them for ever.
struct Retention {
  absl::Duration check_executed;
  absl::Duration state_changed;
  absl::Duration reachability_changed;
  absl::Duration handler_executed;

  // The duration of the payload's kind; zero for the other 20 kinds.
  absl::Duration ForPayload(const Payload& p) const;
};

// The one state snapshot kept beside the log.
struct Snapshot {
  int64_t version = 0;  // format of state, set and checked by its writer
  uint64_t seq = 0;     // the last sequence number folded into state
  std::string state;    // JSON text, opaque to the log

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Events in log order. Next(ctx) advances and is false at the end, on an
// error or when ctx ends; Data() is the current event (an empty Event before
// the first Next); Err() the error that ended the stream (ok at a plain end).
// Close releases the stream.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual bool Next(const base::Context& ctx) = 0;
  virtual const Event& Data() const = 0;
  virtual base::Status Err() const = 0;
  virtual base::Status Close() = 0;
};

// Offered by the transports' read streams: the highest sequence number the
// stream consumed without handing it out (up to the log's end, or past
// events its filter skipped). Callable from any thread.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual uint64_t Scanned() const = 0;
};

// Events to store. Write stages an event (its Seq is assigned at the flush;
// the count returned means nothing to callers); Flush makes everything
// written since the last flush durable and visible as one batch; Close drops
// what was not flushed.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  virtual base::Result<size_t> Write(const base::Context& ctx, Event event) = 0;
  virtual base::Status Flush(const base::Context& ctx) = 0;
  virtual base::Status Err() const = 0;
  virtual base::Status Close() = 0;
};

// A write stream that stores each id once: a write whose id it stored
// already (within its window) stores nothing more and succeeds, so that a
// writer may write again what it is not sure was stored. The NATS
// transport's streams are ones, with the server's duplicate window (two
// minutes by default).
class IdempotentWriter {
 public:
  virtual ~IdempotentWriter() = default;
  virtual base::Result<size_t> WriteOnce(const base::Context& ctx, Event event,
                                         std::string_view id) = 0;
};

// Stores and numbers events.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status Close() = 0;
  virtual eventlog::Durability Durability() const = 0;
  // The number of the last stored event; 0 for an empty log.
  virtual base::Result<uint64_t> LastSeq(const base::Context& ctx) = 0;
  // The stored snapshot; a zero Snapshot when none is stored. An error
  // testable as kErrSnapshotCorrupt when what is stored is damaged.
  virtual base::Result<Snapshot> LoadSnapshot(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<ReadStream>> Reader(const base::Context& ctx,
                                                           const Position& position) = 0;
  virtual base::Status SaveSnapshot(const base::Context& ctx, Snapshot snapshot) = 0;
  // As SaveSnapshot, with snapshot left to the caller, who may write the
  // next one into the same buffer. The default saves a copy.
  virtual base::Status SaveSnapshotFrom(const base::Context& ctx, const Snapshot& snapshot) {
    return SaveSnapshot(ctx, snapshot);
  }
  virtual base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context& ctx) = 0;
};

// What a Follower needs of a log.
class Reader {
 public:
  virtual ~Reader() = default;
  // A stream from position. It never fails itself: a stream that cannot be
  // opened comes back as one whose first Next is false and whose Err is the
  // failure.
  virtual std::unique_ptr<ReadStream> Read(const base::Context& ctx, const Position& position) = 0;
};

class Log : public Reader {
 public:
  // Writes the payloads in the order given as one batch, each as an Event
  // with seq 0, `at` = its OccurredAt() and the stamp's fields, and returns
  // once the batch is flushed. A failed write is joined with the failure of
  // closing the stream; none of the batch is flushed then. No payloads:
  // nothing is added, and the call succeeds on an open log.
  virtual base::Status Append(const base::Context& ctx, const Stamp& stamp,
                              std::vector<Payload> payloads) = 0;
  // Closes the transport.
  virtual base::Status Close() = 0;
  virtual eventlog::Durability Durability() const = 0;
  virtual base::Result<uint64_t> LastSeq(const base::Context& ctx) = 0;
  virtual base::Result<Snapshot> LoadSnapshot(const base::Context& ctx) = 0;
  virtual base::Status SaveSnapshot(const base::Context& ctx, Snapshot snapshot) = 0;
  // As SaveSnapshot, with snapshot left to the caller (see Transport). The
  // default saves a copy.
  virtual base::Status SaveSnapshotFrom(const base::Context& ctx, const Snapshot& snapshot) {
    return SaveSnapshot(ctx, snapshot);
  }
  // The transport's write stream, for a caller that batches payloads itself:
  // it writes Events with seq 0, `at` = the payload's OccurredAt() and its
  // stamp, then flushes, and closes the stream after a failed write.
  virtual base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context& ctx) = 0;
};

// The log over transport, which it owns and closes on Close.
std::unique_ptr<Log> NewLog(std::unique_ptr<Transport> transport);

// The transport a location names:
//   "memory" (exactly)        a new memory transport of memory_limit bytes (0:
//                             none); logs a warning on logger that it is not
//                             persistent, with its limit
//   file:///var/lib/events    the embedded store in that directory
//   nats://host:4222          the NATS JetStream transport
// Schemes compare in lower case. Failures:
//   eventlog: parse transport url "file://%zz": <cause>
//   eventlog: unknown transport scheme "redis"   (a text without scheme: "")
// and those of NewDiskTransport and NewNATSTransport unchanged.
base::Result<std::unique_ptr<Transport>> NewTransport(std::string_view location,
                                                      std::shared_ptr<const EventCodec> codec,
                                                      Retention retention, base::log::Logger logger,
                                                      size_t memory_limit = 0,
                                                      int nats_replicas = 1);

// What a memory transport keeps: the estimated heap bytes of its events
// (their slots, payloads and texts, as malloc counts them), their count, and
// the number of the newest check_executed event its limit dropped (0 when
// none was).
struct MemoryUse {
  size_t bytes = 0;
  size_t events = 0;
  uint64_t dropped_through = 0;
};

// A transport that keeps events in memory, for the life of the process,
// sharing each payload with its readers. It ignores retention.
// Durability: all false.
//
// With a limit, a flush or a snapshot save that leaves more than limit bytes
// drops the oldest check_executed events, those numbered at or below the
// stored snapshot's seq only, until the rest fits; other kinds and events
// newer than the snapshot are never dropped, so the log may stay above its
// limit until the next snapshot. Numbers are never reused: LastSeq stays
// the last number given. Dropping works in runs of about a thousand events,
// never in the newest run, so a small limit is exceeded by up to that.
// A stream that wants check_executed and has not read past a dropped one
// ends with kErrFellBehind (Err) instead of skipping it; one opened after
// the drop starts with the events kept, as after a compaction.
//
// After Close, new streams, writes, flushes and snapshot calls fail with
// kErrLogClosed; LastSeq still answers; open read streams hand out what is
// stored and then end without error, also when they follow.
// SaveSnapshot keeps the stored snapshot unless the new one's seq is higher.
class MemoryTransport : public Transport {
 public:
  virtual MemoryUse Use() const = 0;
};

// A memory transport that keeps at most limit bytes as described above; 0
// keeps every event.
std::unique_ptr<MemoryTransport> NewMemoryTransport(size_t limit = 0);

}  // namespace orvel::eventlog
