#include "config/realms_config.h"

#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "config/raw.h"
#include "config/url.h"

namespace orvel::config {
namespace {

base::Result<detail::URL> ValidateRealmURL(std::string_view text) {
  base::Result<detail::URL> url = detail::ParseURL(text);
  if (!url.ok()) return url.error();
  const std::string scheme = absl::AsciiStrToLower(url->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Error(absl::StrFormat("%s: scheme must be http or https", base::Quote(text)));
  }
  // "http://:8080" names a port but no host.
  if (url->host.empty()) return base::Error(absl::StrFormat("%s: missing host", base::Quote(text)));
  return url;
}

base::Result<realm::Realm> NewRealmSpec(std::string name, detail::RawRealm raw) {
  base::Result<detail::URL> url = ValidateRealmURL(raw.url);
  if (!url.ok()) return base::Wrap(url.error(), "url");
  // The bearer token goes with every call to the realm: only a loopback
  // connection may carry it in clear text.
  if (absl::AsciiStrToLower(url->scheme) == "http" && !url->loopback) {
    return base::Error(
        absl::StrFormat("url: %s: plain http is accepted only for a loopback host; use https",
                        base::Quote(raw.url)));
  }
  if (!raw.proxy.empty()) {
    if (base::Result<detail::URL> proxy = ValidateRealmURL(raw.proxy); !proxy.ok()) {
      return base::Wrap(proxy.error(), "proxy");
    }
  }
  return realm::Realm{.name = std::move(name),
                      .url = std::move(raw.url),
                      .token = std::move(raw.token),
                      .proxy = std::move(raw.proxy)};
}

}  // namespace

base::Result<RealmsConfig> NewRealmsConfigFromJSON(std::string_view value_json) {
  base::Result<detail::RawRealmsDocument> raw = detail::DecodeRawRealmsDocument(value_json);
  if (!raw.ok()) return base::Wrap(raw.error(), "config: decode");
  RealmsConfig config;
  for (auto& [name, entry] : raw->realms) {
    base::Result<realm::Realm> realm = NewRealmSpec(name, std::move(entry));
    if (!realm.ok()) {
      return base::Wrap(realm.error(), absl::StrFormat("config: realm %s", base::Quote(name)));
    }
    config.realms.push_back(std::move(realm).value());
  }
  if (config.realms.empty()) return base::Error("config: realms config declares no realms");
  return config;
}

}  // namespace orvel::config
