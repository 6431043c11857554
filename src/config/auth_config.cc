/*
 * Turns an identity document into an AuthConfig in two stages. NewAuthConfig loads the file at a
 * path into JSON, and NewAuthConfigFromJSON decodes that text, builds one IdentitySpec for each
 * entry and then checks the result as a whole. The first problem found ends the build, so a caller
 * gets either a complete AuthConfig or one error.
 */
#include "config/auth_config.h"

#include <span>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/raw.h"
#include "config/schema_texts.h"

namespace orvel::config {
namespace {

base::Result<IdentitySpec> NewIdentitySpec(std::string_view role, std::string password_hash,
                                           std::string token_hash) {
  // The role is parsed before the hashes are moved into the spec; an unknown role returns its bare
  // error, and the caller adds the identity's name.
  base::Result<auth::Role> r = auth::NewRole(role);
  if (!r.ok()) return r.error();
  return IdentitySpec{.role = std::move(r).value(),
                      .password_hash = std::move(password_hash),
                      .token_hash = std::move(token_hash)};
}

}  // namespace

base::Result<AuthConfig> NewAuthConfigFromJSON(std::string_view value_json,
                                               std::string_view session_secret) {
  base::Result<detail::RawAuthDocument> raw = detail::DecodeRawAuthDocument(value_json);
  if (!raw.ok()) return base::Wrap(raw.error(), "config: decode");
  AuthConfig config;
  // The raw document is local to this call and not read again, so the hashes can be moved out of
  // it.
  for (auto& [name, identity] : raw->auth) {
    base::Result<IdentitySpec> spec = NewIdentitySpec(
        identity.role, std::move(identity.password_hash), std::move(identity.token_hash));
    if (!spec.ok()) {
      return base::Wrap(spec.error(), absl::StrFormat("config: auth %s", base::Quote(name)));
    }
    config.identities.emplace(name, std::move(spec).value());
  }
  if (config.identities.empty()) return base::Error("config: auth config declares no identities");
  // The secret is measured after the identities are built, so a document's own problem is reported
  // first. The message gives the length alone, which keeps the secret out of logs.
  if (session_secret.size() < kMinSessionSecretBytes) {
    return base::Error(absl::StrFormat("config: -session-secret must be at least %d bytes, got %d",
                                       kMinSessionSecretBytes, session_secret.size()));
  }
  return config;
}

base::Result<AuthConfig> NewAuthConfig(const std::string& path, std::string_view session_secret) {
  const std::string_view texts[] = {texts::kAuth};
  ORVEL_ASSIGN_OR_RETURN(std::string json, LoadJSON(texts, std::span(&path, 1)));
  return NewAuthConfigFromJSON(json, session_secret);
}

}  // namespace orvel::config
