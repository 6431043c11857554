#include "platform/nats/location.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace orvel::nats {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The length of "scheme://" at the start of s, or 0.
size_t SchemePrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  if (i == 0 || !s.substr(i).starts_with("://")) return 0;
  return i + 3;
}

// One server's text within a location.
struct Element {
  size_t begin;  // offset in the whole text
  std::string_view text;
};

// Splits at every "," that is followed (after blanks) by "scheme://", so a
// "," inside a password stays with its server.
std::vector<Element> SplitServers(std::string_view text) {
  std::vector<Element> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') continue;
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (SchemePrefix(text.substr(j)) == 0) continue;
    out.push_back({start, text.substr(start, i - start)});
    start = i + 1;
  }
  out.push_back({start, text.substr(start)});
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

base::Error LocationError(std::string_view text, std::string_view what) {
  return base::Error(
      absl::StrFormat("nats: location %s: %s", base::Quote(MaskLocation(text)), what));
}

struct Credentials {
  std::string user, password, token;
  bool operator==(const Credentials&) const = default;
};

}  // namespace

std::string MaskLocation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Element& e : SplitServers(text)) {
    if (e.begin > 0) out.push_back(',');
    size_t lead = 0;
    while (lead < e.text.size() && (e.text[lead] == ' ' || e.text[lead] == '\t')) ++lead;
    out.append(e.text.substr(0, lead));
    out.append(base::RedactURL(e.text.substr(lead)));
  }
  return out;
}

base::Result<Location> ParseLocation(std::string_view text) {
  Location loc;
  std::optional<Credentials> creds;
  for (const Element& e : SplitServers(text)) {
    std::string_view s = e.text;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) return LocationError(text, "empty server");
    const size_t scheme_len = SchemePrefix(s);
    if (scheme_len == 0) return LocationError(text, "missing scheme nats:// or tls://");
    // Schemes compare in lower case, as every other location flag does.
    std::string scheme(s.substr(0, scheme_len - 3));
    for (char& ch : scheme)
      ch = static_cast<char>(absl::ascii_tolower(static_cast<unsigned char>(ch)));
    if (scheme != "nats" && scheme != "tls") {
      return LocationError(text, absl::StrFormat("unsupported scheme %s", base::Quote(scheme)));
    }
    s.remove_prefix(scheme_len);

    const size_t at = s.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = s.substr(0, at);
      s.remove_prefix(at + 1);
      Credentials c;
      const size_t colon = info.find(':');
      base::Result<std::string> first =
          base::PathUnescape(colon == std::string_view::npos ? info : info.substr(0, colon));
      base::Result<std::string> second =
          base::PathUnescape(colon == std::string_view::npos ? "" : info.substr(colon + 1));
      if (!first.ok() || !second.ok()) {
        return LocationError(text, "invalid escape in user information");
      }
      if (colon == std::string_view::npos) {
        c.token = std::move(*first);
      } else {
        c.user = std::move(*first);
        c.password = std::move(*second);
      }
      if (creds && !(*creds == c)) {
        return LocationError(text, "servers carry different user information");
      }
      creds = std::move(c);
    }

    const size_t end = s.find_first_of("/?#");
    std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
    s = s.substr(0, end == std::string_view::npos ? s.size() : end);
    if (!rest.empty() && rest != "/") {
      return LocationError(text,
                           absl::StrFormat("unexpected %s after the host", base::Quote(rest)));
    }

    std::string_view host = s;
    std::string_view port;
    if (host.starts_with('[')) {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return LocationError(text, "unclosed \"[\" in host");
      for (char c : host.substr(1, close - 1)) {
        if (HexValue(c) < 0 && c != ':' && c != '.') {
          return LocationError(text, absl::StrFormat("invalid host %s", base::Quote(host)));
        }
      }
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return LocationError(text, absl::StrFormat("invalid host %s", base::Quote(s)));
        }
        port = after.substr(1);
      }
    } else {
      const size_t colon = host.rfind(':');
      if (colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
      }
      for (char c : host) {
        if (!IsHostChar(c)) {
          return LocationError(text, absl::StrFormat("invalid host %s", base::Quote(host)));
        }
      }
    }
    if (host.empty() || host == "[]") return LocationError(text, "missing host");
    int port_number = 4222;
    if (!port.empty() || s.ends_with(':')) {
      base::Result<int64_t> p = base::ParseInt64(port);
      if (!p.ok() || *p < 1 || *p > 65535 || port.front() == '+' || port.front() == '-') {
        return LocationError(
            text, absl::StrFormat("port %s is not a number from 1 to 65535", base::Quote(port)));
      }
      port_number = static_cast<int>(*p);
    }
    if (scheme == "tls") loc.secure = true;
    loc.servers.push_back(
        absl::StrCat(base::ToAbsl(scheme), "://", base::ToAbsl(host), ":", port_number));
  }
  if (creds) {
    loc.user = std::move(creds->user);
    loc.password = std::move(creds->password);
    loc.token = std::move(creds->token);
  }
  return loc;
}

}  // namespace orvel::nats
