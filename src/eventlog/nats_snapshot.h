#pragma once
// The one Snapshot of a NATS event log, kept as the JSON value of one key
// in a key-value bucket and saved by compare and set on the key's revision,
// so that several processes saving at once never move it backwards.
// Thread-safe as far as the bucket is.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "eventlog/log.h"
#include "platform/nats/kv.h"

namespace orvel::eventlog {

// What the snapshot needs of a bucket: nats::KeyValue's contract.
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
};

// The bucket over a key-value handle.
std::unique_ptr<NATSSnapshotBucket> NewNATSSnapshotBucket(std::unique_ptr<nats::KeyValue> kv);

// Stores snapshot under "engine" unless the stored one's seq is equal or
// higher (then succeeds without writing); with nothing stored, a seq of 0 is
// stored too. When another writer changed the key between the read and the
// write, the save is tried once more. A stored value that is no snapshot is
// overwritten, and logged on logger as a warning naming bucket and key.
// Errors: "eventlog: nats: save snapshot: <cause>" (a second conflict keeps
// nats::kErrKeyExists testable; a state that is not JSON fails before
// anything is read).
base::Status SaveNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                              const Snapshot& snapshot, const base::log::Logger& logger);

// The stored snapshot, or a zero Snapshot when the key holds none. Errors:
//   eventlog: nats: load snapshot: <cause>
//   eventlog: nats: decode snapshot: bucket "orvel-snapshots" key "engine": <cause>
base::Result<Snapshot> LoadNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket);

}  // namespace orvel::eventlog
