/*
 * Turns an archive URL into an Archive. A file URL names one folder that serves as both spool and
 * store; an s3 URL goes through ParseS3URL, which collects bucket, prefix, endpoint, spool and
 * region and leaves the choice between TLS and plain HTTP to ReadEndpoint. Open then adds
 * credentials, from the URL or else from the environment, and builds the client and store.
 * Messages that show the whole URL pass it through Q, so its password is masked.
 */
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "archive/archive.h"
#include "base/strings.h"
#include "base/url.h"

namespace orvel::archive {
namespace {

std::string Q(std::string_view url) { return base::Quote(base::RedactURL(url)); }

base::Result<base::URL> Parse(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed.ok()) return base::Wrap(parsed.error(), absl::StrCat("archive: parse url ", Q(url)));
  return parsed;
}

// The first value of key in u's query.
base::Result<std::string> Query(std::string_view url, const base::URL& u, std::string_view key) {
  // A missing key gives an empty string, the same as "key=", so callers test for empty and not for
  // an error.
  base::Result<std::string> v = base::QueryValue(u.raw_query, key);
  if (!v.ok()) return base::Wrap(v.error(), absl::StrCat("archive: parse url ", Q(url)));
  return v;
}

// The endpoint with or without a scheme into loc. Without one, insecure
// decides; https:// is TLS; http:// is plain HTTP, which would carry the
// signed requests and every segment in clear, so it needs a loopback host
// or insecure=true.
base::Status ReadEndpoint(std::string_view url, std::string_view endpoint, S3Location& loc) {
  // Relies on loc.insecure already holding the value from the query. Without a scheme that value
  // stands and the text is taken as it is.
  const size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) {
    loc.endpoint = std::string(endpoint);
    return base::OkStatus();
  }
  const std::string scheme = absl::AsciiStrToLower(base::ToAbsl(endpoint.substr(0, sep)));
  std::string_view host = endpoint.substr(sep + 3);
  while (host.ends_with('/')) host.remove_suffix(1);
  const std::string shown = base::Quote(endpoint);
  // Trailing slashes are already gone, so a slash found here starts a path; the other characters
  // would bring in a query, a fragment or user information.
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) {
    return base::Error(absl::StrCat("archive: s3: url ", Q(url), ": endpoint ", shown,
                                    " must be host:port, with or without http:// or https://"));
  }
  loc.endpoint = std::string(host);
  if (scheme == "https") {
    // The two settings contradict each other, so the URL is refused rather than one of them
    // silently winning.
    if (loc.insecure) {
      return base::Error(absl::StrCat("archive: s3: url ", Q(url), ": endpoint ", shown,
                                      " is https, but insecure=true asks for plain HTTP"));
    }
    return base::OkStatus();
  }
  if (scheme != "http") {
    return base::Error(absl::StrCat("archive: s3: url ", Q(url), ": endpoint ", shown,
                                    " has the scheme ", base::Quote(scheme),
                                    ": write https://host:port or host:port"));
  }
  base::URL parsed{.host = loc.endpoint};
  if (!loc.insecure && !base::IsLoopbackHost(base::Hostname(parsed))) {
    return base::Error(absl::StrCat(
        "archive: s3: url ", Q(url), ": endpoint ", shown,
        " is plain HTTP, which sends the requests and segments unencrypted: write https://, or "
        "add insecure=true to allow it"));
  }
  // loc.endpoint no longer carries the scheme, so this flag is what tells the client to use plain
  // HTTP, also for a loopback host where the URL did not ask for it.
  loc.insecure = true;
  return base::OkStatus();
}

}  // namespace

// Checks bucket, endpoint and spool in that order and reports the first one missing. The scheme is
// not checked here; Open does that before it calls.
base::Result<S3Location> ParseS3URL(std::string_view url) {
  ORVEL_ASSIGN_OR_RETURN(const base::URL u, Parse(url));
  S3Location loc;
  loc.bucket = std::string(base::Hostname(u));
  if (loc.bucket.empty()) {
    return base::Error(absl::StrCat("archive: s3: url ", Q(url), " has no bucket"));
  }
  std::string path = u.path;
  // The URL path "/a/b" becomes the prefix "a/b/", while "/" and no path at all both become an
  // empty prefix.
  if (path.starts_with("/")) path.erase(0, 1);
  if (!path.empty() && !path.ends_with("/")) path.push_back('/');
  loc.prefix = path;
  ORVEL_ASSIGN_OR_RETURN(const std::string endpoint, Query(url, u, "endpoint"));
  if (endpoint.empty()) {
    return base::Error(absl::StrCat("archive: s3: url ", Q(url), " has no endpoint"));
  }
  ORVEL_ASSIGN_OR_RETURN(loc.spool, Query(url, u, "spool"));
  if (loc.spool.empty()) {
    return base::Error(absl::StrCat("archive: s3: url ", Q(url), " has no spool"));
  }
  ORVEL_ASSIGN_OR_RETURN(loc.region, Query(url, u, "region"));
  if (loc.region.empty()) loc.region = "us-east-1";
  ORVEL_ASSIGN_OR_RETURN(const std::string insecure, Query(url, u, "insecure"));
  // An exact match: "TRUE" or "1" leaves TLS on.
  loc.insecure = insecure == "true";
  // Has to follow the line above, since ReadEndpoint reads loc.insecure and may set it.
  ORVEL_RETURN_IF_ERROR(ReadEndpoint(url, endpoint, loc));
  // has_password catches a URL with a password but an empty user name. A URL has no place for a
  // session token, so that stays empty.
  if (!u.user.empty() || u.has_password) {
    loc.static_credentials = true;
    loc.credentials = {u.user, u.password, ""};
  }
  return loc;
}

base::Result<std::unique_ptr<Archive>> Open(std::string_view url,
                                            std::shared_ptr<const eventlog::EventCodec> codec,
                                            std::shared_ptr<const clock::Clock> clk,
                                            std::initializer_list<ArchiveOption> options) {
  ORVEL_ASSIGN_OR_RETURN(const base::URL u, Parse(url));
  if (u.scheme == "file") {
    // ParseURL leaves the path of opaque text ("file:relative") empty.
    const std::string& path = u.path;
    if (path.empty()) {
      return base::Error(absl::StrCat("archive: file: url ", Q(url), " has no path"));
    }
    return NewArchive(path, std::make_unique<LocalStore>(path), std::move(codec), std::move(clk),
                      options);
  }
  if (u.scheme != "s3") {
    return base::Error(absl::StrCat("archive: unknown scheme ", base::Quote(u.scheme)));
  }
  ORVEL_ASSIGN_OR_RETURN(S3Location loc, ParseS3URL(url));
  s3::ClientOptions o{.endpoint = loc.endpoint, .insecure = loc.insecure, .region = loc.region};
  // Credentials in the URL win, and the environment is then not consulted at all.
  if (loc.static_credentials) {
    o.credentials = loc.credentials;
  } else {
    base::Result<s3::Credentials> env = s3::EnvCredentials();
    if (!env.ok()) return base::Wrap(env.error(), "archive: s3: client");
    o.credentials = *env;
  }
  base::Result<std::unique_ptr<s3::Client>> client = s3::NewClient(std::move(o));
  if (!client.ok()) return base::Wrap(client.error(), "archive: s3: client");
  return NewArchive(loc.spool,
                    std::make_unique<S3Store>(std::move(client).value(), loc.bucket, loc.prefix),
                    std::move(codec), std::move(clk), options);
}

}  // namespace orvel::archive
