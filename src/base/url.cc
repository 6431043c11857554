#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/strings.h"

namespace orvel::base {
namespace {

bool IsHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

std::string_view Hostname(const URL& u) {
  std::string_view host = u.host;
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.rfind(':'));
}

bool IsLoopbackHost(std::string_view hostname) {
  const std::string name(hostname);
  if (absl::AsciiStrToLower(name) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return Error(absl::StrFormat("invalid URL escape %s", Quote(bad)));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

namespace {

// Whether c may stand unescaped in a host name: letters, digits and the
// sub-delimiters, ":" and the brackets of an IPv6 literal.
bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || absl::ascii_isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The host of an authority with its escapes decoded. Only "%25" (a zone's
// "%") and escapes of non-ASCII bytes may stand in a host.
Result<std::string> UnescapeHost(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 < s.size() && IsHex(s[i + 1]) && HexValue(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        return Error(absl::StrFormat("invalid URL escape %s", Quote(s.substr(i, 3))));
      }
      i += 2;
      continue;
    }
    if (!IsHostChar(c)) {
      return Error(
          absl::StrFormat("invalid character %s in host name", Quote(std::string_view(&s[i], 1))));
    }
  }
  return PathUnescape(s);
}

// The authority after "//": [userinfo@]host[:port], host possibly in
// brackets. Gives the host and port, unescaped, and fills loc's user
// information.
Result<std::string> ReadAuthority(std::string_view authority, URL& loc) {
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    Result<std::string> user = PathUnescape(info.substr(0, colon));
    if (!user.ok()) return user.error();
    loc.user = std::move(user).value();
    if (colon != std::string_view::npos) {
      Result<std::string> password = PathUnescape(info.substr(colon + 1));
      if (!password.ok()) return password.error();
      loc.password = std::move(password).value();
      loc.has_password = true;
    }
  }
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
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
      return Error(absl::StrFormat("invalid port %s after host", Quote(port)));
    }
  }
  Result<std::string> h = UnescapeHost(host);
  if (!h.ok()) return h.error();
  return absl::StrCat(*h, ToAbsl(port));
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (Result<std::string> f = PathUnescape(rest.substr(hash + 1)); !f.ok()) return f.error();
    rest = rest.substr(0, hash);
  }
  URL loc;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (absl::ascii_isalpha(c)) continue;
    if (absl::ascii_isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      loc.scheme = absl::AsciiStrToLower(ToAbsl(rest.substr(0, i)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    loc.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!loc.scheme.empty()) return loc;  // opaque: "nats:host"
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!loc.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    Result<std::string> host = ReadAuthority(rest.substr(0, slash), loc);
    if (!host.ok()) return host.error();
    loc.host = std::move(host).value();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Result<std::string> path = PathUnescape(rest);
  if (!path.ok()) return path.error();
  loc.path = std::move(path).value();
  return loc;
}

Result<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  for (absl::string_view piece : absl::StrSplit(ToAbsl(raw_query), '&')) {
    const std::string_view pair = FromAbsl(piece);
    const size_t eq = pair.find('=');
    std::string k(pair.substr(0, eq));
    std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    Result<std::string> name = PathUnescape(k);
    if (!name.ok()) return name.error();
    if (*name != key) continue;
    return PathUnescape(v);
  }
  return std::string();
}

std::string RedactURL(std::string_view text) {
  size_t begin = 0;
  size_t i = 0;
  while (i < text.size() && (absl::ascii_isalpha(static_cast<unsigned char>(text[i])) ||
                             (i > 0 && (absl::ascii_isdigit(static_cast<unsigned char>(text[i])) ||
                                        text[i] == '+' || text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  if (i > 0 && text.substr(i).starts_with("://")) begin = i + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(text);
  const size_t colon = text.substr(begin, at - begin).find(':');
  const size_t kept = colon == std::string_view::npos ? begin : begin + colon + 1;
  return absl::StrCat(ToAbsl(text.substr(0, kept)), "xxxxx", ToAbsl(text.substr(at)));
}

Result<std::string> URLScheme(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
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
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(text.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(ch | 0x20);
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace orvel::base
