/*
 * Digests a token with one SHA-256 call, and checks one by digesting it again and comparing the
 * hex texts.
 */
#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"

namespace orvel::auth {

std::string HashToken(std::string_view token) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), sum, &len, EVP_sha256(), nullptr);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(sum), len));
}

bool VerifyToken(std::string_view digest, std::string_view token) {
  const std::string want = HashToken(token);
  // The size check comes first because want.size() bytes are read from digest too.
  return digest.size() == want.size() &&
         CRYPTO_memcmp(digest.data(), want.data(), want.size()) == 0;
}

}  // namespace orvel::auth
