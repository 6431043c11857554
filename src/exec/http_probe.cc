#include "exec/http_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "platform/httpclient/client.h"

namespace orvel::exec {
namespace {

// The body read of every run; the rest is never fetched.
constexpr size_t kMaxBody = 64 << 10;
// A context has no descriptor for the transfer loop to wait on; its
// cancellation is checked at this interval (its deadline is exact: the
// transfer gets it as its own time-out).
constexpr absl::Duration kCancelPollInterval = absl::Milliseconds(50);
constexpr long kMaxRedirects = 10;

struct Body {
  size_t limit = 0;
  size_t read = 0;
  bool cut = false;  // the limit was reached and the transfer stopped on purpose
};

size_t OnBody(char* /*data*/, size_t size, size_t nmemb, void* arg) {
  auto* body = static_cast<Body*>(arg);
  const size_t n = size * nmemb;
  if (n > body->limit - body->read) {
    body->read = body->limit;
    body->cut = true;
    return 0;  // stops the transfer, which closes the connection
  }
  body->read += n;
  return n;
}

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A transfer handle and its multi handle, kept by each thread for its next
// request: making and freeing them cost about a third of a request to a
// local server. Between requests the easy handle is reset, and the multi
// handle keeps no connection (FORBID_REUSE) nor, as a fresh one would not,
// any name (no DNS cache).
struct Handles {
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<CURLM, MultiFree> multi;
};

Handles& ThreadHandles() {
  thread_local Handles h;
  if (h.easy == nullptr || h.multi == nullptr) {
    h.easy.reset(curl_easy_init());
    h.multi.reset(curl_multi_init());
  } else {
    curl_easy_reset(h.easy.get());
  }
  return h;
}

}  // namespace

base::Result<int> HTTPClient::Get(const base::Context& ctx, std::string_view url,
                                  size_t max_body) const {
  std::unique_ptr<CURLU, URLFree> parsed(curl_url());
  if (parsed == nullptr) return base::Error("http: out of memory");
  const std::string url_text(url);
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0);
      rc != CURLUE_OK) {
    return base::Error(absl::StrCat("parse ", base::Quote(url), ": ", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    scheme_text = absl::AsciiStrToLower(scheme);
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return base::Error("unsupported protocol scheme " + base::Quote(scheme_text));
  }

  Handles& handles = ThreadHandles();
  if (handles.easy == nullptr || handles.multi == nullptr) {
    return base::Error("http: out of memory");
  }
  CURLM* const multi = handles.multi.get();
  Body body{.limit = max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = handles.easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Each request resolves its name and shakes hands afresh, as on a new handle.
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (std::optional<absl::Time> deadline = ctx.Deadline()) {
    // At least 1 ms: 0 would mean no time-out at all.
    const int64_t ms = std::max<int64_t>(
        1, absl::ToInt64Milliseconds(absl::Ceil(*deadline - absl::Now(), absl::Milliseconds(1))));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  curl_multi_add_handle(multi, e);

  std::optional<base::Error> failure;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = base::Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      failure = ctx.Err().error();
      break;
    }
    absl::Duration wait = kCancelPollInterval;
    if (std::optional<absl::Time> deadline = ctx.Deadline()) {
      wait = std::min(wait, *deadline - absl::Now());
    }
    const int ms = static_cast<int>(
        std::max<int64_t>(1, absl::ToInt64Milliseconds(absl::Ceil(wait, absl::Milliseconds(1)))));
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
  }
  long code = 0;
  if (!failure && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && body.cut))) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  } else if (!failure) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    // curl's limit is the context's deadline in whole milliseconds on its
    // own clock, so it may end the transfer just before ctx sees the
    // deadline pass: the run still ran out of time.
    failure = result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline().has_value()
                  ? base::Error::Wrapping(std::move(text), {base::kErrDeadlineExceeded})
                  : base::Error(std::move(text));
  }
  curl_multi_remove_handle(multi, e);
  // The handle must not keep pointers into this frame or to parsed.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
  if (failure) return *failure;
  return static_cast<int>(code);
}

std::shared_ptr<const HTTPClient> NewHTTPClient() {
  static std::once_flag once;
  // Global set-up is not thread-safe in every build of the library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<const HTTPClient>(new HTTPClient());
}

std::string_view StatusText(int code) { return httpclient::StatusText(code); }

state::CheckResult HTTPRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  base::Result<int> code = client_->Get(run_ctx, url_, kMaxBody);
  state::CheckResult r;
  if (!code.ok()) {
    r = probe_.Result(run_ctx, start, id, state::Status::kCritical,
                      "HTTP CRITICAL - " + code.error().Text(), "");
    if (base::Is(code.error(), base::kErrDeadlineExceeded)) r.timed_out = true;
  } else {
    const absl::Duration elapsed = probe_.clk->Now() - start;
    const state::Status status = *code >= 500   ? state::Status::kCritical
                                 : *code >= 400 ? state::Status::kWarning
                                                : state::Status::kOk;
    std::string output = absl::StrCat("HTTP ", base::ToAbsl(state::String(status)), " - ", *code,
                                      " ", base::ToAbsl(StatusText(*code)), " in ");
    AppendSeconds(output, elapsed, 3);
    output.push_back('s');
    r = probe_.Result(run_ctx, start, id, status, std::move(output), PerfSeconds("time", elapsed));
  }
  cancel();
  return r;
}

std::unique_ptr<HTTPRunner> NewHTTPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout,
                                          std::shared_ptr<const HTTPClient> client,
                                          std::string url) {
  return std::unique_ptr<HTTPRunner>(
      new HTTPRunner(Probe{std::move(clk), timeout}, std::move(client), std::move(url)));
}

}  // namespace orvel::exec
