#pragma once
// KV: the small key-value store through which the processes of one
// installation share membership. Keys written with a TTL age out unless
// written again. Two stores: in process memory ("memory", one process owns
// everything) and the NATS JetStream key-value bucket "orvel-coordination"
// shared by the whole cluster.
//
//   ORVEL_ASSIGN_OR_RETURN(auto kv, coordination::NewKV(ctx, "nats://h:4222", ttl, clk, log));
//   ORVEL_ASSIGN_OR_RETURN(uint64_t rev, kv->Put(ctx, "membership/web1", "web1"));
//   ORVEL_ASSIGN_OR_RETURN(coordination::Listing l, kv->List(ctx, "membership/"));
//   ...
//   ORVEL_RETURN_IF_ERROR(kv->Close());
//
// Every operation may be called from any thread. One stream is read (Next,
// Data) by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"

namespace orvel::coordination {

inline const base::Error kErrClosed("coordination: closed");
inline const base::Error kErrWatcherLagged("coordination: watcher lagged, closed");
// Joined to a failure that passes on its own: no server of the store is
// reachable right now, or none takes the call yet (a stream of a cluster
// between leaders). The store's own error stays in the chain and gives the
// text; a caller may try again.
inline const base::Error kErrUnavailable("coordination: store unavailable");

// The bucket of the NATS store and the stream behind it.
inline constexpr std::string_view kBucket = "orvel-coordination";
inline constexpr std::string_view kBucketStream = "KV_orvel-coordination";

// One stored key, or one change of a key as a watch reports it.
struct Entry {
  std::string key;
  // None for a deleted (or purged, or expired) key.
  std::optional<std::string> value;
  uint64_t revision = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Listing {
  // Ascending by key, byte by byte.
  std::vector<Entry> entries;
  // Memory: the highest revision of any change under the listed prefix, the
  // store's starting revision (0 unless given) when there was none. NATS: the last sequence of the
  // bucket's stream, which every write to any key advances.
  uint64_t revision = 0;
};

// A read stream. Next(ctx) advances: false at the end, on an error or when
// ctx ends (then Err() is ctx's error). Data() is the current item; Err()
// the error that ended the stream, ok at a plain end. Close releases it.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Next(const base::Context& ctx) = 0;
  virtual const T& Data() const = 0;
  virtual base::Status Err() const = 0;
  virtual base::Status Close() = 0;
};

class KV {
 public:
  virtual ~KV() = default;

  // Ends the store: afterwards every operation fails with kErrClosed and its
  // open watches end without error. The NATS store then drains its
  // connection and returns the drain's error. A second Close does nothing.
  virtual base::Status Close() = 0;

  // Removes the key. A key that is not stored is no error (and, in memory,
  // changes nothing).
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;

  // The live keys that begin with prefix (byte by byte). The memory store
  // first expires every key whose TTL has run out, each as a delete of its
  // own.
  virtual base::Result<Listing> List(const base::Context& ctx, std::string_view prefix) = 0;

  // Stores value under key, alive for the store's TTL; gives the write's
  // revision.
  virtual base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                                     std::string_view value) = 0;

  // The changes under prefix made after the watch opened. Memory: the
  // stream ends when ctx (the one given here) ends, on Close of the stream
  // or the store, or, with kErrWatcherLagged, when more than 64 changes wait
  // unread. NATS: the prefix matches whole key segments ("membership/"
  // every key below it; "membership" that key and every key below it).
  virtual base::Result<std::unique_ptr<Stream<Entry>>> Watch(const base::Context& ctx,
                                                             std::string_view prefix) = 0;
};

// A new, empty memory store: revisions count from above + 1, keys live for
// ttl after their last put on clk's time. A process that restarts passes the
// highest revision (epoch) its earlier runs wrote, since nothing else keeps
// that number across a restart.
std::unique_ptr<KV> NewMemoryKV(absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                                uint64_t above = 0);

// Connects to the NATS server of location (as platform/nats reads it) and
// creates the bucket, or updates it to history 1 and this ttl, within 10 s,
// held by `replicas` servers of the cluster (as nats::JetStream's
// CreateOrUpdateKeyValue scales it). Leaves no connection open on failure.
// Errors show the location masked:
//   coordination: nats connect "nats://u:xxxxx@h:4222": <cause>
//   coordination: nats: jetstream: <cause>
//   coordination: nats: key value bucket: <cause>
base::Result<std::unique_ptr<KV>> NewNATSKV(const base::Context& ctx, std::string_view location,
                                            absl::Duration ttl, base::log::Logger logger,
                                            int replicas = 1);

// "memory" (exactly) gives NewMemoryKV with revisions above memory_above; a
// nats:// (or tls://) URL gives NewNATSKV, whose bucket keeps its revisions
// itself. Otherwise
//   coordination: parse url "<location>": <cause>
//   coordination: unsupported scheme "http"
base::Result<std::unique_ptr<KV>> NewKV(const base::Context& ctx, std::string_view location,
                                        absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                                        base::log::Logger logger, uint64_t memory_above = 0,
                                        int nats_replicas = 1);

}  // namespace orvel::coordination
