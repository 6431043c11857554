/*
 * Computes the Signature Version 4 Authorization value for a request. Sign reduces the request to
 * one canonical text, hashes it, and signs the hash with a key derived from the secret, day,
 * region and service. The encoding and date helpers are also used by the client to build what it
 * sends, because a single byte of difference between the sent and the signed form makes the
 * signature invalid.
 */
#include "platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace orvel::s3 {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Returns the raw digest, not hex, because Sign uses each result as the key of the next step.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool Unreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Header values are signed with runs of blanks folded and the ends trimmed.
std::string TrimFold(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, which drops trailing runs; the empty
    // check drops leading ones. "  a \t b " becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9", and a space becomes "%20", not "+". The hex
// digits are raised to upper case because the signature's canonical form requires it, while kHex
// is lower case for digests.
std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(absl::ascii_toupper(kHex[c >> 4]));
      out.push_back(absl::ascii_toupper(kHex[c & 15]));
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorting must follow encoding, which can change the order: "{" sorts after "a", but its encoded
  // form "%7B" sorts before it.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    absl::StrAppend(&out, k, "=", v);
  }
  return out;
}

std::string AmzDate(absl::Time t) {
  return absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
}

std::string Sign(const Credentials& creds, const SigningRequest& req) {
  // The map keeps the lower-cased names sorted, as signing requires, so callers may pass headers
  // in any order and case.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    std::string& v = headers[absl::AsciiStrToLower(name)];
    // Repeated headers are signed as one, their values joined by commas.
    absl::StrAppend(&v, v.empty() ? "" : ",", TrimFold(value));
  }
  std::string canonical_headers;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    absl::StrAppend(&canonical_headers, name, ":", value, "\n");
    names.push_back(name);
  }
  const std::string signed_headers = absl::StrJoin(names, ";");
  // Each header line already ends in a newline, so the one added after them produces the required
  // blank line before the list of names.
  const std::string canonical = absl::StrCat(
      req.method, "\n", req.path.empty() ? "/" : req.path, "\n", CanonicalQuery(req.query), "\n",
      canonical_headers, "\n", signed_headers, "\n", req.payload_hash);
  const std::string amz_date = AmzDate(req.time);
  // The eight characters before the "T" are the day in UTC; scope and key must use the same one.
  const std::string day = amz_date.substr(0, 8);
  const std::string scope = absl::StrCat(day, "/", req.region, "/", req.service, "/aws4_request");
  const std::string to_sign =
      absl::StrCat("AWS4-HMAC-SHA256\n", amz_date, "\n", scope, "\n", SHA256Hex(canonical));
  // Each step keys the next, tying the final key to one day, region and service. The order has to
  // match the scope's.
  std::string key = HMAC256(absl::StrCat("AWS4", creds.secret_access_key), day);
  key = HMAC256(key, req.region);
  key = HMAC256(key, req.service);
  key = HMAC256(key, "aws4_request");
  const std::string sig = HMAC256(key, to_sign);
  return absl::StrCat("AWS4-HMAC-SHA256 Credential=", creds.access_key_id, "/", scope,
                      ", SignedHeaders=", signed_headers, ", Signature=",
                      Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

}  // namespace orvel::s3
