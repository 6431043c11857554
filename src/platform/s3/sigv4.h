#pragma once
// AWS Signature Version 4 for S3 requests, on OpenSSL's HMAC-SHA-256. The
// caller builds the request's parts; Sign gives the Authorization header.
// Query strings are canonicalised here, never taken from a URL as written.
//
//   s3::SigningRequest req{.method = "GET", .path = "/bkt/a%20b", ...};
//   std::string auth = s3::Sign(creds, req);

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace orvel::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // sent as x-amz-security-token when not empty
};

struct SigningRequest {
  std::string method;
  // The request path as sent, each segment already encoded by EncodePath.
  std::string path;
  // Query parameters, not encoded; order does not matter.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign (names in any case), "host" among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // lower-case hex SHA-256 of the body
  absl::Time time;
  std::string region;
  std::string service = "s3";
};

// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);

// s with every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); with
// keep_slash, "/" stays as it is.
std::string URIEncode(std::string_view s, bool keep_slash);

// The canonical query string: names and values URIEncoded, pairs sorted by
// name then value, joined with "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The date and time text of x-amz-date: "20150830T123600Z".
std::string AmzDate(absl::Time t);

// The value of the Authorization header:
//   AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/s3/aws4_request,
//   SignedHeaders=host;x-amz-date, Signature=<64 hex digits>
std::string Sign(const Credentials& creds, const SigningRequest& req);

}  // namespace orvel::s3
