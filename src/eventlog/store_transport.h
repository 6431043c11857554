#pragma once
// The embedded store transport: the durable, single-process event log in a
// local directory (the location file:///var/lib/events). Every flush is one
// atomic, synchronously committed write of its events, their type-index
// entries and the new last sequence number; numbers run from 1 without gaps
// in commit order and are never reused, even once compaction has removed the
// newest events. Readers see events in sequence order, and a following
// reader wakes as soon as a flush commits. Durability: persistent and
// replayable from a sequence number, not shared.
//
//   ORVEL_ASSIGN_OR_RETURN(auto t, eventlog::NewDiskTransport("/var/lib/events", codec, logger));
//   auto log = eventlog::NewLog(std::move(t));
//
// Operations may be called from many threads at once; flushes of all write
// streams are serialised. A stream belongs to one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "eventlog/compaction.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/store_kv.h"
#include "eventlog/store_watch.h"

namespace orvel::eventlog {

// Transport (log.h) over an ordered store:
//   Writer      a write stream; Write stages an event (returning 0) and never
//               touches the store; Flush numbers and commits everything
//               staged. A failed flush (an encode error of the codec,
//               unwrapped, or "eventlog: write batch: <cause>") consumes no
//               number, wakes nobody and leaves the events staged, so a
//               later Flush writes them again; Close drops them.
//   Reader      events numbered above position.seq, in order; with
//               position.types only those kinds, read through the type
//               index (one point read per event, in the reader's own
//               snapshot of the store). A decode failure ends the stream
//               with the codec's error after the events before it.
//               Scanned() is n - 1 while event n is handed out and the
//               log's last number once the stream has reached the end.
//   LastSeq     the last assigned number (0 for an empty log), also after
//               Close.
//   SaveSnapshot keeps the stored snapshot when its seq is at least the new
//               one's and replaces one that does not decode (LoadSnapshot
//               reports that one with its decode error); LoadSnapshot gives
//               a zero Snapshot when none is stored. The snapshot lies
//               under the store's snapshot key or, given a snapshot file,
//               in that file (written whole or not at all), and then one
//               found under the key still loads when its seq is at least
//               the file's, until the next save removes it.
// After Close, new streams, writes, flushes, snapshot calls and Compact fail
// with kErrLogClosed; following readers wake and end without error.
// Errors from the store begin "eventlog: ", name the operation and wrap the
// cause.
class DiskTransport : public Transport, public Compactor, public StorageWatch {
 public:
  // StorageWatch: the store's CheckFiles (store_kv.h); ok after Close. Its
  // failure, once found, also fails every flush, compaction and snapshot
  // save (wrapped as above), so nothing more is acknowledged; reads go on.
  // Snapshot saves check the store's files first, as flushes do its folder.
  //
  // Compactor: deletes, in one synchronous commit, the check_executed,
  // state_changed, reachability_changed and handler_executed events whose
  // OccurredAt lies more than their kind's retention before now, with their
  // index entries. Kinds with a retention of zero or less are kept. Reads
  // only index entries, never an event body; the pass runs beside flushes
  // and readers and sees the store as of its start. LastSeq and the next
  // number stay as they were. ctx's end fails the pass with ctx's error.
  // Failures: "eventlog: compact: open iterator|iterate|batch delete|apply:
  // <cause>".
};

// Opens (or creates) the store in directory path (see store::OpenRocksStore)
// and the transport over it, with its snapshot file SnapshotFilePath(path).
base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::string_view path, std::shared_ptr<const EventCodec> codec, base::log::Logger logger);

// The transport over an open store, which it owns from now on; on failure
// the store is closed again and its close error joined to the failure.
// Opening checks the codec name recorded in the store (a store without one
// records codec's; another name fails with
//   eventlog: store codec "json" differs from the configured codec "xml"),
// recovers the next number as one more than the larger of the recorded last
// number and the newest event's, and builds the type index when the store
// holds none, logging "eventlog: building type index" and
// "eventlog: type index built" with "count".
base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::unique_ptr<store::KVStore> kv, std::shared_ptr<const EventCodec> codec,
    base::log::Logger logger);
// The same with snapshots saved to the file snapshot_file (empty: under the
// key), in a folder that exists.
base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::unique_ptr<store::KVStore> kv, std::shared_ptr<const EventCodec> codec,
    base::log::Logger logger, std::string snapshot_file);

// The snapshot file of the store in store_dir: a file in the store's own
// folder, which the store leaves alone.
inline constexpr std::string_view kSnapshotFileName = "snapshot.json";
std::string SnapshotFilePath(std::string_view store_dir);

}  // namespace orvel::eventlog
