#pragma once
// Errors of the NATS client as base::Error values. Outcomes that callers
// branch on are sentinels (base::Is(err, nats::kErrKeyNotFound)); every
// other failure carries a ClientError payload with the client's status and
// the server's JetStream error code, for base::As<nats::ClientError>(err).

#include <string>

#include "base/error.h"

namespace orvel::nats {

inline const base::Error kErrTimeout("nats: timeout");
inline const base::Error kErrConnectionClosed("nats: connection closed");
// The connection is reconnecting: no server takes anything right now.
inline const base::Error kErrNotConnected("nats: not connected");
// The subscription was unsubscribed, drained or stopped (also from another
// thread while a receive waited on it).
inline const base::Error kErrInvalidSubscription("nats: invalid subscription");
inline const base::Error kErrNoResponders("nats: no responders available for request");
inline const base::Error kErrStreamNotFound("nats: stream not found");
inline const base::Error kErrConsumerNotFound("nats: consumer not found");
inline const base::Error kErrKeyNotFound("nats: key not found");
// A create found the key, or an update found another revision than the one given.
inline const base::Error kErrKeyExists("nats: key exists");
inline const base::Error kErrBucketNotFound("nats: bucket not found");

struct ClientError {
  int status = 0;      // the client's natsStatus
  int js_code = 0;     // JetStream's error code ("err_code"), 0 when none
  std::string detail;  // the client's or server's own description
};

// Whether err is one that passes with the loss of a server of a cluster:
// no server reachable (kErrNotConnected, the client disconnected or
// reconnecting), no answer in time (kErrTimeout), nobody serving the
// request yet (kErrNoResponders, a stream or consumer between leaders), or
// JetStream saying it is temporarily unavailable. A caller may try again.
bool IsTransient(const base::Error& err);

}  // namespace orvel::nats
