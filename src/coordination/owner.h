#pragma once
// Owner: which member acts for a key, by rendezvous hashing. Every process
// that sees the same member list computes the same owner for every key, and
// a member that joins or leaves moves only the keys it wins or held. A pure
// function, callable from any thread.

#include <span>
#include <string>
#include <string_view>

namespace orvel::coordination {

// The member whose XXH64 (seed 0) of key, one 0 byte and its id is the
// highest, compared as unsigned 64-bit numbers; on equal hashes the smaller
// id (byte by byte) wins. The result does not depend on the order of
// member_ids. No members: "" (nobody owns the key). For a monitored object
// the key is its ObjectID text; the caller whose id equals the result owns it.
std::string Owner(std::string_view key, std::span<const std::string> member_ids);

}  // namespace orvel::coordination
