/*
 * Hashes bytes with FNV-1a, which mixes each byte in before it multiplies.
 */
#include "base/hash.h"

namespace orvel::base {

uint64_t FNV1a64(std::string_view data) {
  constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = kOffsetBasis;
  for (char c : data) {
    // Without the cast a byte from 0x80 up could sign-extend and change the upper bits.
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  return h;
}

}  // namespace orvel::base
