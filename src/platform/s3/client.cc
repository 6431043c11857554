/*
 * Uploads files and lists keys by sending signed HTTP requests through libcurl. Both client calls
 * build a path and a payload hash and hand them to Perform, which signs the headers, sends the
 * request and returns whatever status the server gave; turning one outside 200-299 into an error
 * is left to the caller. An upload reads its file twice on one descriptor, first to hash it and
 * then to stream it, because the hash travels in a header ahead of the body.
 */
#include "platform/s3/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "platform/s3/xml.h"

namespace orvel::s3 {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 30;
// The payload hash of listing requests, which carry no body.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Response {
  long code = 0;
  std::string body;
};

// State shared with OnRead. The descriptor is borrowed from PutObject, and err carries the errno
// of a failed read past libcurl, which would report just an aborted transfer.
struct Upload {
  int fd = -1;
  int err = 0;
};

// Taking fewer bytes than were offered makes libcurl fail the transfer, so a body that would grow
// past 8388608 bytes ends as an error and is not cut short.
size_t OnBody(char* p, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  // Error answers and listing pages are small; anything past 8 MiB is not
  // one of them.
  if (body->size() + size * n > (8u << 20)) return 0;
  body->append(p, size * n);
  return size * n;
}

// A return of 0 at end of file tells libcurl that the body is complete, so a failed read must
// return the abort code instead.
size_t OnRead(char* p, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  for (;;) {
    const ssize_t got = ::read(up->fd, p, size * n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    up->err = errno;
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return aborts the transfer; Perform then finds the context done and reports its error.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(userdata)->Done() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// The SHA-256 of the file's bytes, read once before the upload streams them.
base::Result<std::string> FileSHA256(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    // The offset now stands at the end of the file; PutObject takes the body size from it.
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) absl::StrAppendFormat(&hex, "%02x", out[i]);
  return hex;
}

// The error code and message are optional: a body in which neither element is found still gives a
// usable text such as "s3: status 502".
base::Error StatusError(const Response& r) {
  const auto code = ElementTexts(r.body, "Code");
  const auto msg = ElementTexts(r.body, "Message");
  std::string text = absl::StrFormat("s3: status %d", r.code);
  if (code.ok() && !code->empty()) absl::StrAppend(&text, " (", code->front(), ")");
  if (msg.ok() && !msg->empty()) absl::StrAppend(&text, ": ", msg->front());
  return base::Error(text);
}

}  // namespace

base::Result<Credentials> EnvCredentials() {
  // An unset variable reads as an empty one, so the check below covers both. An empty session
  // token is allowed, and Perform then sends no token header.
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  Credentials c{get("AWS_ACCESS_KEY_ID"), get("AWS_SECRET_ACCESS_KEY"), get("AWS_SESSION_TOKEN")};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return base::Error("s3: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  }
  return c;
}

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  if (options.endpoint.empty()) return base::Error("s3: no endpoint");
  if (options.credentials.access_key_id.empty() || options.credentials.secret_access_key.empty()) {
    return base::Error("s3: no access key id or secret access key");
  }
  // Options may arrive with the region explicitly cleared; it is part of the signature's scope, so
  // the default is put back.
  if (options.region.empty()) options.region = "us-east-1";
  if (!options.now) options.now = [] { return absl::Now(); };
  // Global setup runs once per process however many clients are made, and before the first of them
  // can create a handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

namespace {

// One signed request. upload, when set, streams its file as the body.
base::Result<Response> Perform(const base::Context& ctx, const ClientOptions& o,
                               const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& query,
                               const std::string& payload_hash, Upload* upload,
                               curl_off_t upload_size) {
  if (ctx.Done()) return ctx.Err().error();
  std::unique_ptr<CURL, EasyFree> e(curl_easy_init());
  if (!e) return base::Error("s3: out of memory");

  // Signed to the second, as x-amz-date carries it.
  const absl::Time now = absl::FromUnixSeconds(absl::ToUnixSeconds(o.now()));
  // This one list is both signed and sent. Host is included so that libcurl sends the signed value
  // and not one it derives from the URL.
  std::vector<std::pair<std::string, std::string>> signed_headers = {
      {"host", o.endpoint},
      {"x-amz-content-sha256", payload_hash},
      {"x-amz-date", AmzDate(now)},
  };
  if (!o.credentials.session_token.empty()) {
    signed_headers.emplace_back("x-amz-security-token", o.credentials.session_token);
  }
  const SigningRequest req{.method = method,
                           .path = path,
                           .query = query,
                           .headers = signed_headers,
                           .payload_hash = payload_hash,
                           .time = now,
                           .region = o.region};
  const std::string authorization = Sign(o.credentials, req);

  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&](const std::string& line) {
    // The list must be released before reset: appending to a non-empty list returns the same head,
    // which reset would otherwise free while storing it.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  for (const auto& [name, value] : signed_headers) add(absl::StrCat(name, ": ", value));
  add(absl::StrCat("Authorization: ", authorization));
  // A name with nothing after the colon stops libcurl from adding that header itself. Without this
  // one, an upload could pause for a 100 Continue answer before sending its body.
  add("Expect:");
  add("Content-Type:");

  std::string url = absl::StrCat(o.insecure ? "http://" : "https://", o.endpoint, path);
  // The URL takes the same encoded query that Sign hashes, and path is already encoded, so the
  // server sees the signed bytes.
  if (!query.empty()) absl::StrAppend(&url, "?", CanonicalQuery(query));

  Response r;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = e.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers host and path, so it would not fit a redirect's target; a 3xx answer goes
  // back to the caller and becomes a status error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters when calls run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Progress callbacks are off by default; without this OnProgress would not run and cancelling
  // the context would not stop a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (upload != nullptr) {
    // This option makes the request a PUT by itself. The method argument is then used just for
    // signing, so it has to be "PUT" whenever upload is set.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, upload_size);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  // An abort by OnRead gives the same code as one by OnProgress, so the context is asked first and
  // the stored read error next; what remains is libcurl's own failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err().error();
  if (upload != nullptr && upload->err != 0) {
    return base::Error(absl::StrCat("s3: read upload: ", base::ErrnoText(upload->err)));
  }
  if (rc != CURLE_OK) {
    return base::Error(absl::StrCat("s3: ", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.code);
  return r;
}

// Slashes separate the parts of a key but not of a bucket name: bucket "bkt" and key "a/k 2" give
// "/bkt/a/k%202".
std::string ObjectPath(const std::string& bucket, const std::string& key) {
  return absl::StrCat("/", URIEncode(bucket, false), "/", URIEncode(key, true));
}

}  // namespace

base::Status Client::PutObject(const base::Context& ctx, const std::string& bucket,
                               const std::string& key, const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ORVEL_ASSIGN_OR_RETURN(const std::string hash, FileSHA256(fd, path));
  // After hashing, the offset equals the number of bytes hashed, which is the length to announce.
  // Rewinding is needed because OnRead continues from the current offset and would otherwise find
  // the end of the file at once.
  const off_t size = ::lseek(fd, 0, SEEK_CUR);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return base::PathError("seek", path, errno);
  Upload up{.fd = fd};
  ORVEL_ASSIGN_OR_RETURN(const Response r, Perform(ctx, options_, "PUT", ObjectPath(bucket, key),
                                                   {}, hash, &up, static_cast<curl_off_t>(size)));
  if (r.code < 200 || r.code > 299) return StatusError(r);
  return base::OkStatus();
}

base::Result<std::vector<std::string>> Client::ListObjects(const base::Context& ctx,
                                                           const std::string& bucket,
                                                           const std::string& prefix) const {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (;;) {
    // Rebuilt for each page, in whatever order, since CanonicalQuery sorts it. Prefix "a/b/" with
    // max_keys 2 starts as "delimiter=%2F&list-type=2&max-keys=2&prefix=a%2Fb%2F"; later pages add
    // the token.
    std::vector<std::pair<std::string, std::string>> query = {
        {"list-type", "2"}, {"delimiter", "/"}, {"prefix", prefix}};
    if (options_.max_keys > 0) query.emplace_back("max-keys", absl::StrCat(options_.max_keys));
    if (token) query.emplace_back("continuation-token", *token);
    ORVEL_ASSIGN_OR_RETURN(
        const Response r, Perform(ctx, options_, "GET", absl::StrCat("/", URIEncode(bucket, false)),
                                  query, kEmptyHash, nullptr, 0));
    if (r.code < 200 || r.code > 299) return StatusError(r);
    // Deeper keys are rolled up by the delimiter into CommonPrefixes, which have no Key element,
    // so they do not show up here.
    ORVEL_ASSIGN_OR_RETURN(std::vector<std::string> page, ElementTexts(r.body, "Key"));
    for (std::string& k : page) keys.push_back(std::move(k));
    ORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> truncated,
                           ElementTexts(r.body, "IsTruncated"));
    if (truncated.empty() || truncated.front() != "true") return keys;
    ORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> next,
                           ElementTexts(r.body, "NextContinuationToken"));
    // Returning the keys gathered so far would pass off a partial listing as a full one.
    if (next.empty() || next.front().empty()) {
      return base::Error("s3: truncated listing without a continuation token");
    }
    token = next.front();
  }
}

}  // namespace orvel::s3
