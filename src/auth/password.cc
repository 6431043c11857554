/*
 * Makes and checks bcrypt hashes through crypt_r. HashPassword draws a salt and returns one text
 * holding scheme, cost, salt and digest. VerifyPassword passes that whole text back as the
 * setting, so crypt_r repeats the same work on the given password, and then compares the two
 * texts. Neither keeps state between calls.
 */
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/str_format.h"

namespace orvel::auth {
namespace {

bool IsBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return base::Error(absl::StrFormat("auth: password longer than %d bytes", kMaxPasswordBytes));
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::Error("auth: password holds a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the kernel itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return base::Error(absl::StrFormat("auth: make salt: %s", std::strerror(errno)));
  }
  // crypt_data is 32 KiB: too much for the stack of a pool thread.
  auto data = std::make_unique<crypt_data>();
  // crypt_r reads up to a NUL, which a string_view need not have, hence the copy. The NUL check
  // above ensures that the whole password is read.
  const std::string key(password);
  const char* hash = crypt_r(key.c_str(), salt, data.get());
  // libxcrypt can report failure as null or as a text starting with "*", so both are tested.
  if (hash == nullptr || hash[0] == '*') {
    return base::Error(absl::StrFormat("auth: hash password: %s", std::strerror(errno)));
  }
  return std::string(hash);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!IsBcrypt(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string key(password);
  const std::string setting(hash);
  const char* got = crypt_r(key.c_str(), setting.c_str(), data.get());
  if (got == nullptr || got[0] == '*') return false;
  const size_t n = std::strlen(got);
  // Lengths first, so that the comparison never reads past the end of hash.
  return n == hash.size() && CRYPTO_memcmp(got, hash.data(), n) == 0;
}

}  // namespace orvel::auth
