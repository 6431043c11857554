/*
 * Posts one prepared batch and turns the answer into a cursor move, an error, or both. A 2xx
 * stores the seq; a status that blames the batch stores it too but returns an error, so the batch
 * is passed over; other answers leave the cursor alone, so the batch can be sent again. The
 * helpers prepare what Post needs: a cleaned URL, merged headers, and a form of the URL fit for
 * error texts.
 */
#include "sink/internal/httpsend/httpsend.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::sink::httpsend {
namespace {

// A destination that refuses every batch would otherwise log once a batch.
constexpr absl::Duration kWarnEvery = absl::Minutes(1);

// Created once and never deleted, so the pointer stays valid even for posters used during process
// exit.
const clock::Clock* SystemClock() {
  static const clock::System* c = new clock::System();
  return c;
}

// What an operator should check when the destination answers code.
std::string_view Advice(int code) {
  if (code >= 300 && code <= 399) return "the url redirects elsewhere: write the receiver's own";
  if (code == 401 || code == 403) return "the receiver refuses the credentials";
  if (code == 404 || code == 405) return "nothing takes batches at this path: check the url";
  return "the url or the credentials are wrong, not the batch";
}

}  // namespace

std::string NormalizeURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = std::min(url.find('/', authority), url.size());
  const size_t end = std::min(url.find_first_of("?#", path), url.size());
  std::string out(url.substr(0, path));
  for (size_t i = path; i < end; ++i) {
    if (url[i] == '/' && i > path && url[i - 1] == '/') continue;
    out.push_back(url[i]);
  }
  out.append(url.substr(end));
  return out;
}

std::string ShownURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const size_t authority = scheme + 3;
  const size_t path = std::min(url.find_first_of("/?#", authority), url.size());
  std::string_view host = url.substr(authority, path - authority);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  const size_t end = std::min(url.find_first_of("?#", path), url.size());
  return absl::StrCat(base::ToAbsl(url.substr(0, authority)), base::ToAbsl(host),
                      base::ToAbsl(url.substr(path, end - path)));
}

// Moves name and client out of post, so the caller must not read them afterwards; endpoint and
// headers are left alone. The cursor is borrowed and must outlive the poster.
PosterOptions ForEndpoint(std::string component, EndpointOptions& post, Cursor* cursor,
                          base::log::Logger logger) {
  return {.component = std::move(component),
          .name = std::move(post.name),
          .client = std::move(post.client),
          .cursor = cursor,
          .logger = std::move(logger),
          .clock = post.clock};
}

Poster::Poster(PosterOptions options) : o_(std::move(options)) {
  if (o_.client == nullptr) o_.client = httpclient::NewClient({.timeout = kRequestTimeout});
  if (o_.clock == nullptr) o_.clock = SystemClock();
}

std::vector<httpclient::Header> MergeHeaders(std::vector<httpclient::Header> fixed,
                                             const std::map<std::string, std::string>& configured) {
  // The map is in byte order, so a later name of the same canonical form
  // overwrites the earlier one.
  for (const auto& [name, value] : configured) {
    std::string key = httpclient::CanonicalHeaderKey(name);
    // The comparison is exact, so names in fixed must already be in canonical form, or both
    // headers would be sent.
    auto it = std::find_if(fixed.begin(), fixed.end(),
                           [&](const httpclient::Header& h) { return h.name == key; });
    if (it != fixed.end()) {
      it->value = value;
    } else {
      fixed.push_back({std::move(key), value});
    }
  }
  return fixed;
}

base::Status Poster::PersistCursor(uint64_t seq) {
  if (o_.cursor == nullptr) return base::OkStatus();
  return base::Wrap(o_.cursor->Store(seq), o_.component);
}

base::Result<uint64_t> Poster::LastSeq() {
  if (o_.cursor == nullptr) return uint64_t{0};
  return o_.cursor->Load();
}

base::Status Poster::Post(const base::Context& ctx, std::string_view url,
                          std::vector<httpclient::Header> headers, std::string_view body,
                          uint64_t seq) {
  const std::string post = absl::StrCat(o_.component, ": post");
  base::Result<httpclient::Request> req =
      httpclient::NewRequest("POST", url, std::move(headers), body);
  if (!req.ok()) return base::Wrap(req.error(), post);
  base::Result<httpclient::Response> resp = o_.client->Exchange(ctx, *req, kExcerptBytes);
  if (!resp.ok()) return base::Wrap(resp.error(), post);
  const int code = resp->code;
  // A failed read of the answer's body only changes the excerpt; the status code still decides, so
  // a 2xx remains a delivery.
  const std::string excerpt =
      resp->body_error.empty()
          ? std::move(resp->body)
          : absl::StrCat("(error reading response body: ", resp->body_error, ")");
  if (code >= 200 && code <= 299) return PersistCursor(seq);
  const std::string status = absl::StrFormat("%s: status %d: %s", o_.component, code, excerpt);
  if (code == 408 || code == 429 || code >= 500) return base::Error(status);
  if (code == 400 || code == 413 || code == 422) {
    // Stored before the warning: if the store fails, that error is returned instead, and the batch
    // is neither logged nor reported as rejected.
    ORVEL_RETURN_IF_ERROR(PersistCursor(seq));
    WarnGivenUp(code, excerpt);
    return base::Wrap(kErrBatchRejected, status);
  }
  // Reached by redirects, 401, 403, 404 and other leftover codes. The cursor stays, so the batch
  // is still due once the settings are corrected.
  return base::Error::Wrapping(absl::StrFormat("%s: status %d from %s: %s: %s", o_.component, code,
                                               ShownURL(url), Advice(code), excerpt),
                               {kErrMisconfigured});
}

void Poster::WarnGivenUp(int code, const std::string& excerpt) {
  const absl::Time now = o_.clock->Now().instant();
  if (now - last_warn_ < kWarnEvery) {
    // Counted here and reported by the next warning, which resets the count.
    ++unlogged_;
    return;
  }
  o_.logger.Warn(absl::StrCat(o_.component, ": batch given up"),
                 {{"sink", o_.name},
                  {"status", code},
                  {"excerpt", excerpt},
                  {"dropped_since_last_warning", unlogged_}});
  last_warn_ = now;
  unlogged_ = 0;
}

}  // namespace orvel::sink::httpsend
