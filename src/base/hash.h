#pragma once
// FNV-1a with 64 bits: a cheap hash of bytes that gives the same value in
// every process and release, for spreading work by a stable key. Not for
// anything an adversary may choose.

#include <cstdint>
#include <string_view>

namespace orvel::base {

// The FNV-1a 64 hash of data; "" hashes to the offset basis 0xcbf29ce484222325.
uint64_t FNV1a64(std::string_view data);

}  // namespace orvel::base
