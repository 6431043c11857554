#pragma once
// The parts of a URL that the configuration compares and checks, read with
// RFC 3986 syntax. Only the builders of this package use it.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::config::detail {

struct URL {
  std::string scheme;     // as written; empty for a relative reference
  std::string host;       // without the port; "[::1]" for an IPv6 literal
  std::string host_port;  // host and port as written: "ch:8123"
  std::string path;       // percent-decoded
  bool loopback = false;  // "localhost", 127.0.0.0/8 or ::1
};

// Reads an absolute URL or a relative reference; the empty text is an empty
// relative reference. Text outside the syntax fails with
//   parse "http://a b/": invalid URL syntax
base::Result<URL> ParseURL(std::string_view text);

}  // namespace orvel::config::detail
