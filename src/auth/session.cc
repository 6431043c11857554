/*
 * Signs an identity into a text token and reads it back. Sign joins name, role and expiry with
 * line feeds and appends a mac over those bytes; Verify undoes this in reverse and splits the
 * payload only once the mac has matched. No record of issued tokens is kept, so the answer depends
 * on the token, the secret and the clock alone.
 */
#include "auth/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/strconv.h"

namespace orvel::auth {
namespace {

std::string Mac(std::string_view secret, std::string_view payload) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const char kEmpty = 0;
  const void* key = secret.empty() ? &kEmpty : secret.data();
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out, &len);
  // The mac is raw bytes and may contain zeros, so its length is passed along.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Unpadded base64url only: absl's decoder would also take padding and
// white space, which would let one token be spelt several ways.
std::optional<std::string> DecodeRaw(std::string_view text) {
  // Four characters carry three bytes, and 2 or 3 left over carry one or two more. A single one
  // left over holds 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return std::nullopt;
    }
  }
  std::string out;
  if (!absl::WebSafeBase64Unescape(absl::string_view(text.data(), text.size()), &out))
    return std::nullopt;
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must agree first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Session::Session(std::string secret, std::shared_ptr<const clock::Clock> clk)
    : secret_(std::move(secret)), clk_(std::move(clk)) {}

std::string Session::Sign(const Identity& identity) const {
  const int64_t expiry = (clk_->Now() + kSessionLifetime).UnixSeconds();
  const std::string payload =
      absl::StrCat(identity.name, "\n", identity.role.String(), "\n", expiry);
  return absl::StrCat(absl::WebSafeBase64Escape(payload), ".",
                      absl::WebSafeBase64Escape(Mac(secret_, payload)));
}

std::optional<Identity> Session::Verify(std::string_view token) const {
  // Splits at the first dot; a further one stays in the mac text, where DecodeRaw refuses it.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<std::string> payload = DecodeRaw(token.substr(0, dot));
  std::optional<std::string> mac = DecodeRaw(token.substr(dot + 1));
  if (!payload || !mac) return std::nullopt;
  if (!ConstantTimeEqual(Mac(secret_, *payload), *mac)) return std::nullopt;

  // At most two splits, so surplus line feeds stay in the third part and spoil the expiry. The
  // parts are views into payload, which must outlive them; the name is copied out on return.
  std::vector<std::string_view> parts = absl::StrSplit(*payload, absl::MaxSplits('\n', 2));
  if (parts.size() != 3) return std::nullopt;
  base::Result<Role> role = NewRole(parts[1]);
  base::Result<int64_t> expiry = base::ParseInt64(parts[2]);
  if (!role.ok() || !expiry.ok()) return std::nullopt;
  if (clk_->Now().instant() > absl::FromUnixSeconds(*expiry)) return std::nullopt;
  return Identity{std::string(parts[0]), *std::move(role)};
}

}  // namespace orvel::auth
