#pragma once
// A JetStream key-value bucket: put, create, update on a revision, get,
// purge and watch. Revisions are the sequence numbers of the bucket's stream
// ("KV_" + bucket), so they grow with every write to any key. Keys are
// subject tokens joined by "." ("membership.engine-a").
//
// The client bounds each call by its JetStream wait (5 s); a ctx that has
// ended fails at once with ctx.Err(). Thread-safe; one KVWatcher is read by
// one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/nats/error.h"

namespace orvel::nats {

namespace detail {
struct KVState;
struct WatchState;
}  // namespace detail

struct KVConfig {
  std::string bucket;
  // Values kept per key, 1 to 64.
  int history = 1;
  // How long a value lives unless written again; zero keeps it.
  absl::Duration ttl;
  // Servers of the cluster that hold the bucket, 1 to 5; 0 leaves the
  // server's default for a new bucket and an existing one as it is.
  int replicas = 0;
};

enum class KVOp { kPut, kDelete, kPurge };

struct KVEntry {
  std::string key;
  std::string value;  // empty for a delete or purge
  uint64_t revision = 0;
  KVOp op = KVOp::kPut;
};

// The changes of a watch, in the order the bucket took them.
class KVWatcher {
 public:
  ~KVWatcher();
  KVWatcher(const KVWatcher&) = delete;
  KVWatcher& operator=(const KVWatcher&) = delete;

  // The next change. ctx.Err() when ctx ends first (noticed within 100 ms);
  // kErrInvalidSubscription once stopped (a Stop from another thread
  // wakes a waiting Next); kErrConnectionClosed.
  base::Result<KVEntry> Next(const base::Context& ctx);
  // Ends the watch. Idempotent.
  base::Status Stop();

 private:
  friend class KeyValue;
  explicit KVWatcher(std::shared_ptr<detail::WatchState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState> s_;
};

class KeyValue {
 public:
  ~KeyValue();
  KeyValue(const KeyValue&) = delete;
  KeyValue& operator=(const KeyValue&) = delete;

  const std::string& Bucket() const;
  // "KV_" + bucket, and the subject of a key: "$KV." + bucket + "." + key.
  std::string StreamName() const;
  std::string KeySubject(std::string_view key) const;

  // Stores the value and gives its revision.
  base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                             std::string_view value);
  // As Put, only when the key holds no value (never written, deleted or
  // purged); kErrKeyExists otherwise.
  base::Result<uint64_t> Create(const base::Context& ctx, std::string_view key,
                                std::string_view value);
  // As Put, only when the key's revision is last; kErrKeyExists otherwise.
  base::Result<uint64_t> Update(const base::Context& ctx, std::string_view key,
                                std::string_view value, uint64_t last);
  // The key's value. kErrKeyNotFound when it holds none (never written,
  // deleted, purged or aged out).
  base::Result<KVEntry> Get(const base::Context& ctx, std::string_view key);
  // As Get, answered by whichever server of the bucket the request reaches
  // (the bucket's stream must allow direct get, as the client makes
  // buckets): the value itself comes back, not encoded in an API answer,
  // but a server that lags behind the leader may lack the newest write.
  base::Result<KVEntry> GetDirect(const base::Context& ctx, std::string_view key);
  // Removes the key's values, leaving a purge marker. A key without values
  // is no error.
  base::Status Purge(const base::Context& ctx, std::string_view key);

  // Changes made after the watch started to keys matching any of the
  // patterns ("a.b", "a.*", "a.>", ">"); present values are not reported.
  // The watch rides out the loss of its consumer as JetStream's
  // SubscribeOrdered does.
  base::Result<std::unique_ptr<KVWatcher>> Watch(const base::Context& ctx,
                                                 const std::vector<std::string>& patterns);

 private:
  friend class JetStream;
  explicit KeyValue(std::shared_ptr<detail::KVState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::KVState> s_;
};

}  // namespace orvel::nats
