#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "eventlog/log.h"
#include "eventlog/nats_transport.h"
#include "eventlog/store_transport.h"

namespace orvel::eventlog {
namespace {

// The parts of a location URL that choose and place a transport.
struct Location {
  std::string scheme;  // lower case; empty when the text has none
  std::string path;    // unescaped
};

bool IsHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// s with its %XX escapes decoded.
base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return base::Error(absl::StrFormat("invalid URL escape %s", base::Quote(bad)));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// The authority after "//": [userinfo@]host[:port], host possibly in brackets.
base::Status CheckAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    if (base::Result<std::string> user = Unescape(authority.substr(0, at)); !user.ok()) {
      return user.error();
    }
  }
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    bool digits = port[0] == ':';
    for (char c : port.substr(1))
      digits = digits && absl::ascii_isdigit(static_cast<unsigned char>(c));
    if (!digits) {
      return base::Error(absl::StrFormat("invalid port %s after host", base::Quote(port)));
    }
  }
  if (base::Result<std::string> h = Unescape(host); !h.ok()) return h.error();
  return base::OkStatus();
}

// Splits a URL the way Go's net/url reads one: an optional scheme (a letter,
// then letters, digits, "+", "-", "."; a text without one is a path), an
// optional "//" authority, the path, "?" query and "#" fragment.
base::Result<Location> ParseLocation(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error("invalid control character in URL");
    }
  }
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (base::Result<std::string> f = Unescape(rest.substr(hash + 1)); !f.ok()) return f.error();
    rest = rest.substr(0, hash);
  }
  Location loc;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (absl::ascii_isalpha(c)) continue;
    if (absl::ascii_isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      loc.scheme = absl::AsciiStrToLower(base::ToAbsl(rest.substr(0, i)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!loc.scheme.empty()) return loc;  // opaque: "nats:host"
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!loc.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (base::Status st = CheckAuthority(rest.substr(0, slash)); !st.ok()) return st.error();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  base::Result<std::string> path = Unescape(rest);
  if (!path.ok()) return path.error();
  loc.path = std::move(path).value();
  return loc;
}

}  // namespace

base::Result<std::unique_ptr<Transport>> NewTransport(std::string_view location,
                                                      std::shared_ptr<const EventCodec> codec,
                                                      Retention retention,
                                                      base::log::Logger logger) {
  if (location == "memory") {
    logger.Warn("event log in memory: not persistent, grows with every event");
    return NewMemoryTransport();
  }
  base::Result<Location> loc = ParseLocation(location);
  if (!loc.ok()) {
    return base::Error::Wrapping(absl::StrFormat("eventlog: parse transport url %s: %s",
                                                 base::Quote(location), loc.error().Text()),
                                 {loc.error()});
  }
  if (loc->scheme == "file") {
    base::Result<std::unique_ptr<DiskTransport>> disk =
        NewDiskTransport(loc->path, std::move(codec), std::move(logger));
    if (!disk.ok()) return disk.error();
    return std::unique_ptr<Transport>(std::move(disk).value());
  }
  if (loc->scheme == "nats") {
    return NewNATSTransport(location, std::move(codec), retention, std::move(logger));
  }
  return base::Error(
      absl::StrFormat("eventlog: unknown transport scheme %s", base::Quote(loc->scheme)));
}

}  // namespace orvel::eventlog
