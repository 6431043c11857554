#pragma once
// JetStream over one connection: streams (look up, create, update), publish
// with the stream's acknowledgement, durable pull consumers (create or
// update, bind, fetch) and ordered consumers. Key-value buckets are in
// platform/nats/kv.h.
//
// Calls that talk to the server wait at most until ctx's deadline, or 5 s
// when ctx has none; a ctx that has ended fails at once with ctx.Err(). A
// call that reaches no responder (a stream of a cluster between leaders) is
// sent again within that wait, 25 ms later and then twice as late each time
// up to 500 ms, and fails with kErrNoResponders only when the wait ends.
// Thread-safe; one PullSubscription is fetched by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/nats/conn.h"

namespace orvel::nats {

namespace detail {
struct JSState;
}

enum class Retention { kLimits, kInterest, kWorkQueue };
enum class Storage { kFile, kMemory };
enum class Discard { kOld, kNew };

// The stream settings this system uses; every other setting is left at the
// server's default. Zero values mean "the server's default" or "no limit".
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  Retention retention = Retention::kLimits;
  Storage storage = Storage::kFile;
  Discard discard = Discard::kOld;
  int64_t replicas = 0;
  int64_t max_msgs = 0;
  int64_t max_bytes = 0;
  absl::Duration max_age;
  int64_t max_msgs_per_subject = 0;
  absl::Duration duplicates;
  bool allow_rollup = false;
  bool deny_delete = false;
  bool allow_direct = false;
};

struct StreamState {
  uint64_t msgs = 0;
  uint64_t bytes = 0;
  uint64_t first_seq = 0;
  // 0 for a stream that never held a message.
  uint64_t last_seq = 0;
  int64_t consumers = 0;
  // Per subject message counts, filled only when asked for with a filter.
  std::map<std::string, uint64_t> subjects;
};

struct StreamInfo {
  StreamConfig config;
  StreamState state;
  // The server is part of a JetStream cluster. A server alone takes any
  // replica count and holds one copy.
  bool clustered = false;
};

// Why `want` replicas cannot be had from a server that is no cluster, for
// ReportReplicas.
inline const base::Error kErrNotClustered(
    "nats: the server is not part of a cluster and holds one copy whatever the replicas say");

enum class DeliverPolicy { kAll, kLast, kNew, kByStartSequence, kLastPerSubject };
enum class AckPolicy { kNone, kAll, kExplicit };

// A durable consumer's settings; zero values mean the server's default.
struct ConsumerConfig {
  std::string durable;
  std::string filter_subject;
  DeliverPolicy deliver = DeliverPolicy::kAll;
  uint64_t opt_start_seq = 0;
  AckPolicy ack = AckPolicy::kExplicit;
  absl::Duration ack_wait;
  int64_t max_deliver = 0;
  int64_t max_ack_pending = 0;
};

struct PubAck {
  std::string stream;
  uint64_t seq = 0;
  bool duplicate = false;
};

// A pull subscription bound to a durable consumer.
class PullSubscription {
 public:
  ~PullSubscription();
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;

  // Up to batch messages: waits until at least one is there, but no longer
  // than max_wait nor past the end of ctx; an empty list when none came in
  // time. ctx.Err() when ctx ends first (noticed within a second);
  // kErrInvalidSubscription after Stop (a Stop from another thread wakes
  // a waiting Fetch at once); kErrConnectionClosed.
  base::Result<std::vector<Msg>> Fetch(const base::Context& ctx, int batch,
                                       absl::Duration max_wait);

  // Ends the subscription; the durable consumer stays on the server, and
  // messages fetched but not acknowledged are delivered again after its ack
  // wait. Idempotent.
  base::Status Stop();

 private:
  friend class JetStream;
  explicit PullSubscription(std::shared_ptr<detail::SubState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SubState> s_;
};

class KeyValue;
struct KVConfig;

class JetStream {
 public:
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // kErrStreamNotFound when there is no such stream. A non-empty
  // subjects_filter ("orders.>") fills state.subjects with the matching
  // subjects and their counts.
  base::Result<StreamInfo> GetStreamInfo(const base::Context& ctx, std::string_view name,
                                         std::string_view subjects_filter = {});
  // Creates the stream; fails when one of that name exists with other settings.
  base::Result<StreamInfo> AddStream(const base::Context& ctx, const StreamConfig& config);
  // Replaces the stream's settings by config (settings not in StreamConfig
  // are reset to the server's defaults). kErrStreamNotFound.
  base::Result<StreamInfo> UpdateStream(const base::Context& ctx, const StreamConfig& config);

  // Publishes and waits for the stream's acknowledgement. Headers go with
  // the message as given.
  base::Result<PubAck> Publish(
      const base::Context& ctx, std::string_view subject, std::string_view data,
      const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Creates the durable consumer config.durable on the stream, or updates it
  // to config when it exists with other settings.
  base::Result<ConsumerInfo> AddOrUpdateConsumer(const base::Context& ctx, std::string_view stream,
                                                 const ConsumerConfig& config);
  // kErrConsumerNotFound when there is none of that name.
  base::Result<ConsumerInfo> GetConsumerInfo(const base::Context& ctx, std::string_view stream,
                                             std::string_view durable);
  // A pull subscription on an existing durable consumer (kErrConsumerNotFound).
  base::Result<std::unique_ptr<PullSubscription>> BindPull(const base::Context& ctx,
                                                           std::string_view stream,
                                                           std::string_view durable);

  // An ordered consumer over the whole stream from stream sequence start_seq
  // on (start_seq 0 or 1: from the first message): messages come in stream
  // order, without acknowledgement, and the client restarts the consumer
  // where it stopped after a gap or a reconnect. A consumer the server lost
  // (its server died: about 4 s without a heartbeat), or that the client
  // gave up on, is started again at the next receive from the message after
  // the last one handed out, tried again while the failure passes ("nats:
  // ordered consumer lost, starting it again" on the connection's logger).
  // Its subscription's Info gives the number of messages still pending.
  base::Result<std::unique_ptr<Subscription>> SubscribeOrdered(const base::Context& ctx,
                                                               std::string_view stream,
                                                               uint64_t start_seq);

  // Creates the bucket, or updates its history and TTL when it exists with
  // others (every other setting of an existing bucket is kept). An existing
  // bucket with other replicas than config.replicas (when above 0) is
  // scaled to them; when the server refuses, the bucket is kept as it is
  // and the refusal goes to the connection's logger with the command that
  // fixes it (ReplicasFix).
  base::Result<std::unique_ptr<KeyValue>> CreateOrUpdateKeyValue(const base::Context& ctx,
                                                                 const KVConfig& config);

 private:
  friend class Connection;
  explicit JetStream(std::shared_ptr<detail::JSState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::JSState> s_;
};

// The most servers a stream or bucket may be held by.
inline constexpr int kMaxReplicas = 5;

// The command an operator runs to bring a stream (a bucket's is "KV_" +
// bucket) to `replicas` by hand: "nats stream edit ORVEL_WORK --replicas 3".
std::string ReplicasFix(std::string_view stream, int replicas);

// Logs, at error level, that `stream` stays at `have` replicas although
// `want` were asked for, with the server's refusal and ReplicasFix:
//   nats: stream keeps its replicas stream=ORVEL_WORK replicas=1 want=3 error=... fix="nats ..."
void ReportReplicas(const base::log::Logger& logger, std::string_view stream, int64_t have,
                    int want, const base::Error& refusal);

// A connection and its JetStream context, as the stores on JetStream hold them.
struct JetStreamConnection {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<JetStream> js;
};

// Connect, then NewJetStream on the connection, which is closed again when
// that fails. Errors begin with `component`:
//   queue: nats connect "nats://u:xxxxx@h:4222": nats: no server available for connection
//   queue: nats: jetstream: <cause>
base::Result<JetStreamConnection> ConnectJetStream(std::string_view component,
                                                   std::string_view location,
                                                   ConnectOptions options = {});

}  // namespace orvel::nats
