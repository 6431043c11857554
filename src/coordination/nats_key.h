#pragma once
// How the NATS store names keys in its bucket. A key is a path of segments
// joined by "/" ("membership/web.example.org"); in the bucket each segment
// becomes one subject token, joined by ".". Member ids are usually host
// names, so a segment's own bytes are escaped: letters, digits, "-" and "_"
// stay, every other byte (".", "=", a blank, UTF-8 ...) becomes "=" and two
// upper-case hex digits.
//
//   "membership/web.example.org"  <->  "membership.web=2Eexample=2Eorg"
//   "a/b" -> "a.b"     "a.b" -> "a=2Eb"
//
// The mapping is one to one and keeps byte-wise prefixes: a key begins with
// a prefix exactly when its bucket key begins with the prefix's.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::coordination {

// The bucket key of a key. Fails for the empty key and for a key with an
// empty segment ("a//b", "/a", "a/"), which no subject can carry:
//   coordination: invalid key: empty segment
base::Result<std::string> EncodeNATSKey(std::string_view key);

// The bucket form of a prefix: as EncodeNATSKey, but any text is accepted
// ("membership/" gives "membership.").
std::string EncodeNATSPrefix(std::string_view prefix);

// The key of a bucket key: "." reads as "/", "=XX" as the byte 0xXX. Text
// this store did not write comes back with any other "=" unchanged.
std::string DecodeNATSKey(std::string_view stored);

}  // namespace orvel::coordination
