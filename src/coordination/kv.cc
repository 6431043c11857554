#include "coordination/kv.h"

#include <string>
#include <string_view>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "platform/nats/location.h"

namespace orvel::coordination {
namespace {

// The scheme of a URL, lower-cased, read as URL parsers read it: a letter,
// then letters, digits, "+", "-" or "." up to the first ":"; text that does
// not start that way has none. A ":" at the very start, and control
// characters anywhere, make the text no URL at all.
base::Result<std::string> URLScheme(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error("invalid control character in URL");
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      std::string scheme(text.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(ch | 0x20);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

base::Result<std::unique_ptr<KV>> NewKV(const base::Context& ctx, std::string_view location,
                                        absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                                        base::log::Logger logger) {
  if (location == "memory") return NewMemoryKV(ttl, std::move(clk));
  base::Result<std::string> scheme = URLScheme(location);
  if (!scheme.ok()) {
    return base::Wrap(scheme.error(), absl::StrFormat("coordination: parse url %s",
                                                      base::Quote(nats::MaskLocation(location))));
  }
  // tls:// is the same server asked for TLS.
  if (*scheme == "nats" || *scheme == "tls") {
    return NewNATSKV(ctx, location, ttl, std::move(logger));
  }
  return base::Error(absl::StrFormat("coordination: unsupported scheme %s", base::Quote(*scheme)));
}

}  // namespace orvel::coordination
