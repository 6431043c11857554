/*
 * Splits a URL into the parts the configuration compares and decides from the host text alone,
 * without a name lookup, whether it means this machine.
 */
#include "config/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"

namespace orvel::config::detail {
namespace {

bool IsLoopback(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      const boost::urls::ipv6_address a = u.host_ipv6_address();
      return a.is_loopback() || (a.is_v4_mapped() && a.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name:
      // Host names ignore case, so "LOCALHOST" counts too.
      return absl::AsciiStrToLower(std::string(u.encoded_host())) == "localhost";
    default:
      return false;
  }
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  // Boost 1.81 reads "http://h:port/" as host "h:" and the path "port/"; a
  // path after an authority must begin with "/".
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() &&
                  !parsed->encoded_path().starts_with('/'))) {
    return base::Error(absl::StrFormat("parse %s: invalid URL syntax", base::Quote(text)));
  }
  const boost::urls::url_view& u = *parsed;
  // The host stays percent-encoded while path() decodes, so "/a%20b" is stored as "/a b".
  return URL{.scheme = std::string(u.scheme()),
             .host = std::string(u.encoded_host()),
             .host_port = std::string(u.encoded_host_and_port()),
             .path = u.path(),
             .loopback = IsLoopback(u)};
}

}  // namespace orvel::config::detail
