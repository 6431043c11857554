#include "eventlog/nats_snapshot.h"

#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "eventlog/nats_format.h"
#include "eventlog/snapshot_json.h"
#include "platform/nats/error.h"

namespace orvel::eventlog {
namespace {

class KVSnapshotBucket final : public NATSSnapshotBucket {
 public:
  explicit KVSnapshotBucket(std::unique_ptr<nats::KeyValue> kv) : kv_(std::move(kv)) {}

  base::Result<nats::KVEntry> Get(const base::Context& ctx, std::string_view key) override {
    return kv_->Get(ctx, key);
  }
  base::Result<uint64_t> Create(const base::Context& ctx, std::string_view key,
                                std::string_view value) override {
    return kv_->Create(ctx, key, value);
  }
  base::Result<uint64_t> Update(const base::Context& ctx, std::string_view key,
                                std::string_view value, uint64_t last) override {
    return kv_->Update(ctx, key, value, last);
  }

 private:
  const std::unique_ptr<nats::KeyValue> kv_;
};

std::string StoredName() {
  return absl::StrFormat("bucket %s key %s", base::Quote(kNATSSnapshotBucket),
                         base::Quote(kNATSSnapshotKey));
}

base::Status SaveOnce(const base::Context& ctx, NATSSnapshotBucket& bucket, uint64_t seq,
                      std::string_view encoded, const base::log::Logger& logger) {
  base::Result<nats::KVEntry> stored = bucket.Get(ctx, kNATSSnapshotKey);
  if (!stored.ok()) {
    if (!base::Is(stored.error(), nats::kErrKeyNotFound)) return stored.error();
    return bucket.Create(ctx, kNATSSnapshotKey, encoded).status();
  }
  base::Result<Snapshot> old = SnapshotFromJSON(stored->value);
  if (!old.ok()) {
    // Refusing every later save would keep the log without a snapshot for
    // good; what is stored there is of no use to anyone.
    logger.Warn(
        "event log snapshot: overwriting a stored value that is no snapshot",
        {{"bucket", kNATSSnapshotBucket}, {"key", kNATSSnapshotKey}, {"error", old.error()}});
  } else if (old->seq >= seq) {
    return base::OkStatus();
  }
  return bucket.Update(ctx, kNATSSnapshotKey, encoded, stored->revision).status();
}

}  // namespace

std::unique_ptr<NATSSnapshotBucket> NewNATSSnapshotBucket(std::unique_ptr<nats::KeyValue> kv) {
  return std::make_unique<KVSnapshotBucket>(std::move(kv));
}

base::Status SaveNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                              const Snapshot& snapshot, const base::log::Logger& logger) {
  base::Result<std::string> encoded = ToJSON(snapshot);
  if (!encoded.ok()) return base::Wrap(encoded.error(), "eventlog: nats: save snapshot");
  base::Status st = SaveOnce(ctx, bucket, snapshot.seq, *encoded, logger);
  // A conflict means another writer got in between; its value decides
  // whether this one still goes in.
  if (base::Is(st, nats::kErrKeyExists)) st = SaveOnce(ctx, bucket, snapshot.seq, *encoded, logger);
  return base::Wrap(st, "eventlog: nats: save snapshot");
}

base::Result<Snapshot> LoadNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket) {
  base::Result<nats::KVEntry> stored = bucket.Get(ctx, kNATSSnapshotKey);
  if (!stored.ok()) {
    if (base::Is(stored.error(), nats::kErrKeyNotFound)) return Snapshot{};
    return base::Wrap(stored.error(), "eventlog: nats: load snapshot");
  }
  base::Result<Snapshot> snapshot = SnapshotFromJSON(stored->value);
  if (!snapshot.ok()) {
    return base::Wrap(snapshot.error(), "eventlog: nats: decode snapshot: " + StoredName());
  }
  return snapshot;
}

}  // namespace orvel::eventlog
