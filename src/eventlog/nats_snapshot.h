#pragma once
// The one Snapshot of a NATS event log, in the key-value bucket
// "orvel-snapshots". The key "engine" says which snapshot is stored and is
// written by compare and set on its revision, so that several processes
// saving at once never move it backwards. A snapshot that fits in one value
// is that value, its JSON form; a larger one is written first in pieces
// under "engine.pieces.<seq>.<id>.<n>" and then named, with each piece's
// size and SHA-256, by a manifest under "engine":
//   {"manifest":{"seq":120,"key":"engine.pieces.120.<id>","size":N,
//                "pieces":[{"size":n,"sha256":"<hex>"},...]}}
// so that a save cut short leaves the snapshot before it whole.
// Thread-safe as far as the bucket is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "eventlog/log.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"

namespace orvel::eventlog {

// What the snapshot needs of a bucket: nats::KeyValue's contract, and the
// bucket's stream for listing and removing keys.
class NATSSnapshotBucket {
 public:
  virtual ~NATSSnapshotBucket() = default;
  // nats::kErrKeyNotFound when the key holds no value.
  virtual base::Result<nats::KVEntry> Get(const base::Context& ctx, std::string_view key) = 0;
  // nats::kErrKeyExists when the key holds a value.
  virtual base::Result<uint64_t> Create(const base::Context& ctx, std::string_view key,
                                        std::string_view value) = 0;
  // nats::kErrKeyExists when the key's revision is not last.
  virtual base::Result<uint64_t> Update(const base::Context& ctx, std::string_view key,
                                        std::string_view value, uint64_t last) = 0;
  // Stores value under key, whatever the key holds.
  virtual base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                                     std::string_view value) = 0;
  // The keys below prefix (prefix + "." + more) that hold any message.
  virtual base::Result<std::vector<std::string>> KeysBelow(const base::Context& ctx,
                                                           std::string_view prefix) = 0;
  // Removes every message of the keys below prefix, leaving no marker;
  // nothing there is no error.
  virtual base::Status RemoveBelow(const base::Context& ctx, std::string_view prefix) = 0;
  // The largest value one write may carry, above 0.
  virtual size_t MaxValueSize() const = 0;
};

// The bucket over a key-value handle of the connection, whose largest value
// is the server's max payload less room for a message's headers. conn and
// js must outlive the bucket.
std::unique_ptr<NATSSnapshotBucket> NewNATSSnapshotBucket(nats::Connection& conn,
                                                          nats::JetStream& js,
                                                          std::unique_ptr<nats::KeyValue> kv);

// Stores snapshot unless the stored one's seq is equal or higher (then
// succeeds without writing); with nothing stored, a seq of 0 is stored too.
// When another writer changed "engine" between the read and the write, the
// save is tried once more, on pieces already written. A stored value that is
// no snapshot is overwritten, and logged on logger as a warning naming
// bucket and key. After a write, the pieces of every snapshot at or below
// this seq but this one's are removed (those of the one replaced, and of
// saves cut short or outrun); a save that stores no manifest removes its own,
// unless its write of "engine" failed otherwise than by a conflict (an
// answer lost on the way may have been a yes). Pieces that cannot be removed are logged as a
// warning and fail nothing: a later save removes them.
// Errors: "eventlog: nats: save snapshot: <cause>" (a second conflict keeps
// nats::kErrKeyExists testable; a state that is not JSON fails before
// anything is read).
base::Status SaveNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                              const Snapshot& snapshot, const base::log::Logger& logger);
// As SaveNATSSnapshot, for a state vouched for as SnapshotRecord::OfCompact
// takes it (the engine's encoder): it is cut into pieces where it lies.
base::Status SaveCompactNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                                     const Snapshot& snapshot, const base::log::Logger& logger);

// The stored snapshot, or a zero Snapshot when "engine" holds none. A
// manifest that a save replaced while its pieces were read is read again
// (at most three times in all). Errors:
//   eventlog: nats: load snapshot: <cause>
//   eventlog: nats: decode snapshot: bucket "orvel-snapshots" key "engine": <cause>
// the latter, for pieces that are missing or do not match their manifest,
// testable as kErrSnapshotCorrupt (the engine refuses such a snapshot and
// replays the log).
base::Result<Snapshot> LoadNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket);

}  // namespace orvel::eventlog
