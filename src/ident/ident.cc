/*
 * Turns a stack buffer of OpenSSL random bytes into a printable identifier.
 */
#include "ident/ident.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"

namespace orvel::ident {

std::string Random::NewID() {
  unsigned char bytes[16];
  // Success is exactly 1; OpenSSL can also return -1, which a plain truth test would accept.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("ident: cryptographic random source failed\n", stderr);
    std::abort();
  }
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace orvel::ident
