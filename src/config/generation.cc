/*
 * Reduces the hosts and services of a configuration to a fixed-length text by feeding their sorted
 * identities to one OpenSSL SHA-256 digest. A failed digest call ends the process, so the caller
 * has no error to handle.
 */
#include "config/generation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"

namespace orvel::config {
namespace {

constexpr size_t kGenerationDigits = 16;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 from the default provider cannot fail short of running out of
// memory; a made-up generation would silently unfence scheduling, so stop.
[[noreturn]] void DigestFailed() {
  std::fputs("config: generation: sha-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

std::string Generation(const Config* config) {
  std::vector<std::string> texts;
  if (config != nullptr) {
    texts.reserve(config->hosts.size() + config->services.size());
    for (const state::Host& h : config->hosts) texts.push_back(h.ID().String());
    for (const state::Service& s : config->services) texts.push_back(s.ID().String());
  }
  // Sorting makes the result independent of the order in which the hosts and services are listed.
  std::sort(texts.begin(), texts.end());

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) DigestFailed();
  for (const std::string& text : texts) {
    // The line feed keeps neighbours apart: without it "ab", "c" and "a", "bc" would feed the same
    // bytes.
    if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), "\n", 1) != 1) {
      DigestFailed();
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1) DigestFailed();
  std::string hex =
      absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(sum), len));
  // The 32-byte digest gives 64 digits, of which the first 16, or 64 bits, stay.
  hex.resize(kGenerationDigits);
  return hex;
}

}  // namespace orvel::config
