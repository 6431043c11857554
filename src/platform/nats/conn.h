#pragma once
// A connection to a NATS server: plain publish, request, synchronous
// subscriptions, flush, drain and close. Messages and subscriptions keep the
// connection's memory alive, so each may outlive the Connection object; once
// the connection is closed they fail with kErrConnectionClosed.
//
//   ORVEL_ASSIGN_OR_RETURN(auto conn, nats::Connect("nats://127.0.0.1:4222"));
//   ORVEL_ASSIGN_OR_RETURN(auto sub, conn->Subscribe("orvel.results.e1"));
//   ORVEL_RETURN_IF_ERROR(conn->Publish("orvel.results.e1", "hello"));
//   ORVEL_ASSIGN_OR_RETURN(nats::Msg msg, sub->Next(ctx));
//   ...
//   ORVEL_RETURN_IF_ERROR(conn->Drain(absl::Seconds(5)));
//
// Every object here is safe for concurrent use, except that one Subscription
// is read (Next) by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/nats/error.h"
#include "platform/nats/location.h"

namespace orvel::nats {

namespace detail {
struct ConnState;
struct SubState;
struct MsgRep;
}  // namespace detail

// Where a JetStream message stands in its stream and consumer.
struct MsgMetadata {
  std::string stream;
  std::string consumer;
  uint64_t stream_seq = 0;
  uint64_t consumer_seq = 0;
  // How often the server has delivered this message, 1 the first time.
  uint64_t num_delivered = 0;
  // Messages of the consumer after this one still to deliver.
  uint64_t num_pending = 0;
  base::Time timestamp;
};

// One received message. A cheap handle: copies share the message.
class Msg {
 public:
  // An empty message (no subject, no data).
  Msg() = default;

  std::string_view Subject() const;
  std::string_view Reply() const;
  std::string_view Data() const;
  // The value of a header, empty when the message has none of that name.
  std::string_view Header(std::string_view key) const;

  // Of a JetStream message; fails on any other.
  base::Result<MsgMetadata> Metadata() const;
  // Acknowledges or refuses a JetStream message. Both are sent without
  // waiting for the server; a refused message is delivered again once the
  // server has read the refusal (Flush the connection to be sure of that).
  base::Status Ack() const;
  base::Status Nak() const;
  // Nak, then waits within ctx until the server has read the refusal
  // (kErrTimeout); the refusal stands either way.
  base::Status NakAndFlush(const base::Context& ctx) const;

 private:
  friend struct detail::MsgRep;
  explicit Msg(std::shared_ptr<detail::MsgRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<detail::MsgRep> rep_;
};

struct ConsumerInfo {
  std::string stream;
  std::string name;
  // Messages of the stream the consumer has not delivered yet.
  uint64_t num_pending = 0;
  // Delivered and neither acknowledged nor refused.
  int64_t num_ack_pending = 0;
  int64_t num_redelivered = 0;
  uint64_t delivered_stream_seq = 0;
  // Messages the consumer has delivered so far (0 for a fresh one).
  uint64_t delivered_consumer_seq = 0;
  // The settings the server holds for it.
  std::string filter_subject;
  absl::Duration ack_wait;
  int64_t max_deliver = 0;
};

// A synchronous subscription: messages wait in the client until Next takes
// them.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message. ctx.Err() when ctx ends first (noticed within 100
  // ms); kErrInvalidSubscription once unsubscribed or drained (an
  // Unsubscribe from another thread wakes a waiting Next at once);
  // kErrConnectionClosed when the connection has closed.
  base::Result<Msg> Next(const base::Context& ctx);

  // Ends the subscription on the server. Idempotent. Messages already taken
  // stay usable.
  base::Status Unsubscribe();

  // For a JetStream (ordered) subscription: its consumer as the server sees it.
  base::Result<ConsumerInfo> Info(const base::Context& ctx);

 private:
  friend class Connection;
  friend class JetStream;
  explicit Subscription(std::shared_ptr<detail::SubState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::SubState> s_;
};

// A lost connection is retried for as long as the Connection is open: the
// other servers of the location (and those the cluster announces) at once,
// then each again after reconnect_wait plus up to a tenth more of jitter.
// Published bytes wait in a buffer of reconnect_buffer meanwhile; beyond it
// a publish fails at once. A server that stops answering pings is left
// after ping_interval times two.
struct ConnectOptions {
  // The name the server shows for this client.
  std::string name;
  // How long to try one server when connecting.
  absl::Duration connect_timeout = absl::Seconds(2);
  // Short, so that the survivors of a cluster are back in use within a
  // fraction of a second and a restarted server soon after it listens.
  absl::Duration reconnect_wait = absl::Milliseconds(250);
  // Small: what the event log writes while disconnected is held by its
  // committer, which retries it; the buffer only covers the moments
  // before the loss is noticed.
  int reconnect_buffer = 1 << 20;
  // The client's default is two minutes, too long to notice a server that
  // hangs without closing its socket.
  absl::Duration ping_interval = absl::Seconds(2);
  // Where disconnects, reconnects and asynchronous errors are reported
  // (with the masked location). The default discards them.
  base::log::Logger logger;
};

class JetStream;

class Connection {
 public:
  // Closes the connection (without draining) if it is still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Publishes without acknowledgement; the message is sent soon after (Flush
  // waits until the server has it). kErrConnectionClosed when closed.
  base::Status Publish(std::string_view subject, std::string_view data);
  // Waits until the server has read everything published so far, within
  // ctx's deadline (else 5 s): kErrTimeout.
  base::Status Flush(const base::Context& ctx);
  // Sends a request and waits for its first reply, within ctx's deadline
  // (else 5 s): kErrTimeout, kErrNoResponders.
  base::Result<Msg> Request(const base::Context& ctx, std::string_view subject,
                            std::string_view data);

  // A synchronous subscription on the subject (wildcards allowed).
  base::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject);

  // A JetStream context over this connection, with the default API prefix.
  base::Result<std::unique_ptr<JetStream>> NewJetStream();

  // Stops the subscriptions, sends what is buffered, then closes, waiting
  // at most timeout for all of it (kErrTimeout; the connection is closed
  // anyway). A subscription whose messages nobody takes holds the drain up
  // to the time-out. After Close, or a second time, gives no error.
  base::Status Drain(absl::Duration timeout);
  // Closes at once. Idempotent.
  void Close();
  bool IsClosed() const;
  // Whether the connection is on a server right now (not reconnecting,
  // draining or closed).
  bool IsConnected() const;

  // The location with its secret masked.
  const std::string& MaskedLocation() const;

  // Whether the server the connection is on reported, in its greeting, a
  // version of at least major.minor.patch. Follows reconnects to another
  // server; false once the connection is closed.
  bool ServerVersionAtLeast(int major, int minor, int patch) const;

  // The largest message, headers and data together, that the server takes
  // (its greeting's max_payload; a publish above it fails in the client).
  // Follows reconnects; 0 once the connection is closed.
  int64_t MaxPayload() const;

 private:
  friend base::Result<std::unique_ptr<Connection>> Connect(std::string_view location,
                                                           ConnectOptions options);
  explicit Connection(std::shared_ptr<detail::ConnState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ConnState> s_;
};

// Connects to the first server of the location that answers (ParseLocation:
// user and password or token, tls:// for TLS). The client reconnects on its
// own after a lost connection. Errors never show the location's secret:
//   nats: location "nats://u:xxxxx@h:x": port "x" is not a number from 1 to 65535
//   nats: no server available for connection
base::Result<std::unique_ptr<Connection>> Connect(std::string_view location,
                                                  ConnectOptions options = {});

}  // namespace orvel::nats
