#pragma once
// Reading of the location URLs that flags carry (-eventlog, -audit, queue and
// coordination locations), as Go's net/url reads them.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::base {

// The parts of a location URL that choose and place a store.
struct URL {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // host and port of the authority, unescaped: "h:8123", "[::1]:80"
  std::string path;    // unescaped
  // The user information before "@", unescaped; has_password tells "u:" from "u".
  std::string user;
  std::string password;
  bool has_password = false;
  std::string raw_query;  // after "?", as written
};

// Splits a URL the way Go's net/url reads one: an optional scheme (a letter,
// then letters, digits, "+", "-", "."; a text without one is a path), an
// optional "//" authority (its user information unescaped), the
// path, "?" query and "#" fragment. Errors are the parser's own ("missing
// protocol scheme", "invalid URL escape \"%zz\"", "invalid port \":x\" after
// host", "invalid character \" \" in host name" ...), to be wrapped by the
// caller with the location.
Result<URL> ParseURL(std::string_view text);

// Only the scheme, lower-cased, read as ParseURL reads it, without looking
// at the rest (so nothing of a user or password part reaches an error): ""
// when the text has none. Errors: "invalid control character in URL",
// "missing protocol scheme".
Result<std::string> URLScheme(std::string_view text);

// The first value of key in a raw query ("a=1&b=2"), decoded as a form value
// ("+" is a space); empty when absent. Error: "invalid URL escape \"%zz\"".
Result<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// text as an error or log line may show it: the user information masked,
// "user:xxxxx@" with a password and "xxxxx@" without one (a lone user is
// often a token), the rest as written. The user information runs to the
// last "@" of text, so a password holding an unescaped "/", "?", "#" or "@"
// is masked whole; a text without "scheme://" is read from its start as an
// authority ("u:secret@h" gives "u:xxxxx@h"). Never fails: text need not
// parse.
std::string RedactURL(std::string_view text);

// The host of u without its port and brackets: "::1" for "[::1]:8080".
std::string_view Hostname(const URL& u);

// Whether a host name (without port or brackets) names this machine's
// loopback: "localhost" in any case, 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
// Names are not resolved.
bool IsLoopbackHost(std::string_view hostname);

// s with its %XX escapes decoded ("+" stays "+"), as the path of a URL is
// read. Error: "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view s);

}  // namespace orvel::base
