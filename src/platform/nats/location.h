#pragma once
// The location text of a NATS server and how it is shown: one server URL or
// several joined by ",", each "nats://" (or "tls://" for TLS) with an
// optional "user:password@" or "token@" and a host with an optional port.
// Every error or log line that shows a location shows MaskLocation of it,
// never the text itself.
//
//   nats://127.0.0.1:4222   tls://alice:s3cret@nats.example:4222
//   nats://a:4222,nats://b:4222   nats://T0KEN@10.0.0.5

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel::nats {

struct Location {
  // "nats://host:port" or "tls://host:port" (the port filled in as 4222 when
  // absent), without user information, in the order given.
  std::vector<std::string> servers;
  // From "user:password@" (percent-escapes decoded).
  std::string user;
  std::string password;
  // From "token@" (no ":" in the user information).
  std::string token;
  // Some server asked for "tls://".
  bool secure = false;
};

// Reads a location. Fails on an empty text, a scheme other than nats or
// tls, a missing host, a port that is not a number from 1 to 65535, a path,
// query or fragment, a bad percent-escape, or servers that carry different
// user information (one server may carry it for all). Error texts show the
// masked location only:
//   nats: location "nats://u:xxxxx@h:x": port "x" is not a number from 1 to 65535
base::Result<Location> ParseLocation(std::string_view text);

// The text with the secret of every server's user information replaced by
// "xxxxx": "nats://user:xxxxx@host:4222", and "nats://xxxxx@host:4222" for
// a token. Works on any text, also one ParseLocation refuses: whatever lies
// between a server's "//" and the last "@" before its host is treated as
// user information.
std::string MaskLocation(std::string_view text);

}  // namespace orvel::nats
