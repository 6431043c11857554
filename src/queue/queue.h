#pragma once
// Queue: opaque byte messages between the processes of a cluster, by
// subject. A subscriber either hears everything published on a subject
// (broadcast, the empty group) or joins a named group whose members compete:
// each message goes to one member of each group, must be acknowledged, and
// is delivered again when refused or when its member leaves, at most five
// times in all. Two backends: in process memory ("memory") and NATS
// JetStream ("nats://host:port"), where group traffic lives in the stream
// "ORVEL_WORK" and may only use subjects under "orvel.work.".
//
//   ORVEL_ASSIGN_OR_RETURN(auto q, queue::NewQueue("memory", logger));
//   ORVEL_ASSIGN_OR_RETURN(auto sub, q->Subscribe(ctx, "orvel.work.eu", "workers"));
//   while (sub->Next(ctx)) { const queue::Message& m = sub->Data(); ...; m.Ack(); }
//   ORVEL_RETURN_IF_ERROR(sub->Err());
//   sub->Close(); q->Close();
//
// Publish, Subscribe and Close may be called from any thread. One
// Subscription is read (Next, Data) by one thread at a time; the Ack and Nak
// of its messages may be called from any thread, also while Next waits.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace orvel::queue {

inline const base::Error kErrQueueClosed("queue: closed");

// The prefix of the subjects that groups of the NATS backend may use.
inline constexpr std::string_view kWorkSubjectPrefix = "orvel.work.";
// The JetStream stream of the NATS backend's group traffic.
inline constexpr std::string_view kWorkStream = "ORVEL_WORK";

// What acknowledging or refusing one delivered message does.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  virtual base::Status Ack() = 0;
  virtual base::Status Nak() = 0;
};

struct Message {
  // The subject published on; for a group message of the NATS backend, the
  // subscribed subject.
  std::string subject;
  std::string data;
  // How often this message has been handed out, 1 the first time.
  int delivered = 1;
  // None for broadcast messages, whose Ack and Nak do nothing.
  std::shared_ptr<Acknowledger> acknowledger;

  // Done with it: the message is not delivered again.
  base::Status Ack() const { return acknowledger ? acknowledger->Ack() : base::OkStatus(); }
  // Refused: the message goes to a member of the group again (possibly this
  // one) until it has been delivered five times.
  base::Status Nak() const { return acknowledger ? acknowledger->Nak() : base::OkStatus(); }
};

// A read stream of messages.
class Subscription {
 public:
  virtual ~Subscription() = default;

  // Waits for the next message: true with it in Data(); false when the
  // stream has ended, with the reason in Err() (ok for an orderly end, the
  // context's error when ctx ended first).
  virtual bool Next(const base::Context& ctx) = 0;
  // The message of the last Next that gave true.
  virtual const Message& Data() const = 0;
  virtual base::Status Err() const = 0;
  // Ends the subscription. A group member's messages that are neither
  // acknowledged nor refused go to the other members (memory) or are
  // delivered again after the consumer's ack wait of 30 s (NATS).
  virtual base::Status Close() = 0;
};

struct SubscribeOptions {
  // For a group: at most this many messages of the subscription are held at
  // once, handed out by Next or waiting for it, and neither acknowledged nor
  // refused; Next waits while that many are held, and the NATS backend
  // fetches no more than the difference. 0: no bound beyond the backend's
  // own (a buffer of 64 in memory, fetches of up to 256 on NATS).
  int max_in_flight = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Ends the queue; a second call does nothing. Afterwards Publish and
  // Subscribe fail with kErrQueueClosed. Memory: open streams end once
  // their buffers are empty. NATS: drains the connection (gives its error).
  virtual base::Status Close() = 0;

  // Hands data to the backend. No error does not mean anyone received it.
  // NATS: a subject under "orvel.work." waits for the stream's
  // acknowledgement; others are sent without one.
  virtual base::Status Publish(const base::Context& ctx, std::string_view subject,
                               std::string_view data) = 0;

  // A broadcast subscription for the empty group, else membership in the
  // group. NATS refuses a group on a subject outside "orvel.work.".
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        std::string_view subject,
                                                        std::string_view group,
                                                        SubscribeOptions options = {}) {
    return OpenSubscription(ctx, subject, group, options);
  }

 protected:
  virtual base::Result<std::unique_ptr<Subscription>> OpenSubscription(
      const base::Context& ctx, std::string_view subject, std::string_view group,
      const SubscribeOptions& options) = 0;
};

// A new, empty queue in memory; it connects only the parts of one process
// that share it. Never fails.
std::unique_ptr<Queue> NewMemoryQueue();

// Connects to the NATS server of url (user and password or token and
// tls:// as in platform/nats) and creates or updates the stream
// "ORVEL_WORK", within 10 s of ctx, held by `replicas` servers of the
// cluster (an existing stream with others is scaled; a refusal keeps it as
// it was and is logged with the command that fixes it). Leaves no
// connection open on failure:
//   queue: nats connect "nats://u:xxxxx@h:4222": <cause>
//   queue: nats: jetstream: <cause>
//   queue: nats: lookup stream: <cause>   (create stream, update stream)
base::Result<std::unique_ptr<Queue>> NewNATSQueue(const base::Context& ctx, std::string_view url,
                                                  base::log::Logger logger, int replicas = 1);

// "memory" (exactly) gives a new memory queue, a nats (or tls) URL a NATS
// queue;
// otherwise "queue: parse url %q: %w" or "queue: unsupported scheme %q".
// The location is shown with its secret masked.
base::Result<std::unique_ptr<Queue>> NewQueue(std::string_view location, base::log::Logger logger,
                                              int nats_replicas = 1);

}  // namespace orvel::queue
