#include "platform/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace orvel::httpclient {
namespace {

// Response bytes read so that the connection can be reused; a longer body
// is cut and its connection closed, which costs less than draining it.
constexpr size_t kMaxDrainedBody = 64 << 10;
// Only a backstop: the context wakes the wait the moment it ends.
constexpr int kPollMillis = 1000;
// The library's receive buffer for a whole answer (its default is 16 KiB).
constexpr long kWholeReadBytes = 256 << 10;

bool IsTokenChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Status CheckHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (!IsToken(h.name)) return base::Error("invalid header field name " + base::Quote(h.name));
    if (!IsHeaderValue(h.value)) {
      return base::Error("invalid header field value for " + base::Quote(h.name));
    }
  }
  return base::OkStatus();
}

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A part of a parsed URL, or "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

struct BodySink {
  size_t read = 0;
  size_t keep = 0;
  std::string kept;
  // Send: every byte up to limit, and the header fields.
  bool whole = false;
  size_t limit = 0;
  bool overflow = false;
  std::vector<Header> headers;
  // With whole set: takes the pieces instead of kept.
  BodyReader* reader = nullptr;
  CURL* easy = nullptr;
  std::optional<base::Error> failure;  // the reader's
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* arg) {
  auto* body = static_cast<BodySink*>(arg);
  const size_t n = size * nmemb;
  if (body->whole) {
    // Returning short stops the transfer and closes the connection.
    if (n > body->limit - body->read) {
      body->overflow = true;
      return 0;
    }
    body->read += n;
    if (body->reader == nullptr) {
      body->kept.append(data, n);
      return n;
    }
    long code = 0;
    curl_easy_getinfo(body->easy, CURLINFO_RESPONSE_CODE, &code);
    if (base::Status st =
            body->reader->Read(static_cast<int>(code), body->headers, std::string_view(data, n));
        !st.ok()) {
      body->failure = std::move(st).error();
      return 0;
    }
    return n;
  }
  if (body->kept.size() < body->keep) {
    body->kept.append(data, std::min(n, body->keep - body->kept.size()));
  }
  if (n > kMaxDrainedBody - body->read) return 0;  // stops the transfer and closes the connection
  body->read += n;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* arg) {
  auto* body = static_cast<BodySink*>(arg);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the fields of the next response (after a 1xx or
  // the Upgrade's 101).
  if (line.starts_with("HTTP/")) {
    body->headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    // A body of megabytes grown by doubling is copied over and over; its
    // declared length (the encoded one, for a compressed body) lets it be
    // received in place. Never more than the limit, whatever the peer says.
    if (size_t length = 0; body->whole && body->reader == nullptr &&
                           absl::EqualsIgnoreCase(base::ToAbsl(name), "Content-Length") &&
                           absl::SimpleAtoi(base::ToAbsl(value), &length)) {
      body->kept.reserve(std::min(length, body->limit));
    }
    body->headers.push_back({std::string(name), std::string(value)});
  }
  return n;
}

// The multi handle as the context's wake-up sees it. The wake-up runs on
// the context's timer thread and may come after the call that asked for it
// has returned, even after its handle was closed: it must find out under
// the lock whether there is still something to wake.
struct Waker {
  base::Mutex mu;
  CURLM* multi ABSL_GUARDED_BY(mu) = nullptr;

  void Wake() {
    base::MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

// One transfer handle with the multi handle that drives it. The multi
// handle keeps the connection cache, so connections live as long as the
// pair does and serve whichever call takes it next.
struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink body;
  // The previous call's URL, parsed: the library would parse the text
  // again for every transfer. Empty text when there is none.
  CURLU* url = curl_url();
  std::string url_text;
  std::thread::id last_thread;

  ~Handle() {
    {
      base::MutexLock lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
  }
};

base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::vector<Header> headers, std::string_view body) {
  if (!IsToken(method)) return base::Error("invalid method " + base::Quote(method));
  std::unique_ptr<CURLU, URLFree> parsed(curl_url());
  if (parsed == nullptr) return base::Error("httpclient: out of memory");
  const std::string url_text(url);
  // Any scheme parses, so that the check below can name the one given.
  if (const CURLUcode rc =
          curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Error(absl::StrCat("parse URL: ", curl_url_strerror(rc)));
  }
  const std::string scheme = absl::AsciiStrToLower(URLPart(parsed.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return base::Error("unsupported protocol scheme " + base::Quote(scheme));
  }
  ORVEL_RETURN_IF_ERROR(CheckHeaders(headers));
  auto target = std::make_shared<Request::Target>();
  target->method = std::string(method);
  target->url = URLPart(parsed.get(), CURLUPART_URL);
  target->origin = absl::StrCat(scheme, "://", URLPart(parsed.get(), CURLUPART_HOST));
  if (std::string port = URLPart(parsed.get(), CURLUPART_PORT); !port.empty()) {
    absl::StrAppend(&target->origin, ":", port);
  }
  Request r;
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.body_ = body;
  return r;
}

base::Result<Request> Request::With(std::vector<Header> headers, std::string_view body) const {
  ORVEL_RETURN_IF_ERROR(CheckHeaders(headers));
  Request r;
  r.target_ = target_;
  r.headers_ = std::move(headers);
  r.body_ = body;
  return r;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}
Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::Take() const {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      // The handle this thread used last, whose state is still in this
      // core's cache; else the one given back last.
      const std::thread::id self = std::this_thread::get_id();
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const std::unique_ptr<Handle>& h) {
        return h->last_thread == self;
      });
      if (it == idle_.rend()) it = idle_.rbegin();
      std::unique_ptr<Handle> h = std::move(*it);
      idle_.erase(std::next(it).base());
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  // What every call of this client sets alike is set once here; Run sets
  // the rest for each call (a reset would cost more than the call's own
  // options).
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Beside the default path of the system's roots, which stays set.
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  // The library's own connect limit (300 s) would cut calls whose context
  // allows longer; this is the largest it takes.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h->body);
  if (!options_.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy.c_str());
  if (options_.h2c) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_0);
  if (options_.timeout > absl::ZeroDuration()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, absl::ToInt64Milliseconds(options_.timeout))));
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  base::MutexLock lock(h->waker->mu);
  h->waker->multi = h->multi;
  return h;
}

void Client::Give(std::unique_ptr<Handle> handle) const {
  handle->last_thread = std::this_thread::get_id();
  base::MutexLock lock(mu_);
  idle_.push_back(std::move(handle));
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

void Client::CloseIdle() const {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    base::MutexLock lock(mu_);
    idle.swap(idle_);
  }
}

base::Result<int> Client::Do(const base::Context& ctx, const Request& request) const {
  ORVEL_ASSIGN_OR_RETURN(Response r, Exchange(ctx, request, 0));
  if (!r.body_error.empty()) return base::Error(std::move(r.body_error));
  return r.code;
}

base::Result<Response> Client::Exchange(const base::Context& ctx, const Request& request,
                                        size_t keep_body) const {
  return Run(ctx, request, keep_body, std::nullopt);
}

base::Result<Response> Client::Send(const base::Context& ctx, const Request& request,
                                    size_t max_body) const {
  ORVEL_ASSIGN_OR_RETURN(Response r, Run(ctx, request, 0, max_body));
  if (!r.body_error.empty()) return base::Error(std::move(r.body_error));
  return r;
}

base::Result<Response> Client::Send(const base::Context& ctx, const Request& request,
                                    size_t max_body, BodyReader& reader) const {
  ORVEL_ASSIGN_OR_RETURN(Response r, Run(ctx, request, 0, max_body, &reader));
  if (!r.body_error.empty()) return base::Error(std::move(r.body_error));
  return r;
}

base::Result<Response> Client::Run(const base::Context& ctx, const Request& request,
                                   size_t keep_body, std::optional<size_t> whole,
                                   BodyReader* reader) const {
  if (ctx.Done()) return ctx.Err().error();
  std::unique_ptr<Handle> h = Take();
  if (h == nullptr) return base::Error("httpclient: out of memory");
  CURL* e = h->easy;

  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&](const char* line) { list.reset(curl_slist_append(list.release(), line)); };
  bool has_content_type = false;
  std::string line;
  for (const Header& hd : request.headers()) {
    // "Name:" would remove the header; "Name;" sends it empty.
    line.assign(hd.name);
    if (hd.value.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(hd.value);
    }
    add(line.c_str());
    has_content_type = has_content_type || absl::EqualsIgnoreCase(hd.name, "Content-Type");
  }
  // The library would wait a round trip for "100 Continue" on larger
  // bodies, and label a bare POST as a form.
  add("Expect:");
  if (!has_content_type) add("Content-Type:");

  // Every option a call may have changed is set again here.
  h->errbuf[0] = '\0';
  h->body = BodySink{.keep = keep_body,
                     .whole = whole.has_value(),
                     .limit = whole.value_or(0),
                     .reader = reader,
                     .easy = e};
  // Room for a usual response's fields at once.
  if (whole) h->body.headers.reserve(16);
  if (h->url_text != request.url()) {
    h->url_text.clear();
    if (h->url != nullptr &&
        curl_url_set(h->url, CURLUPART_URL, request.url().c_str(), 0) == CURLUE_OK) {
      h->url_text = request.url();
    }
  }
  if (!h->url_text.empty()) {
    curl_easy_setopt(e, CURLOPT_CURLU, h->url);
  } else {
    curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(e, CURLOPT_URL, request.url().c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
  // Without a header function but with header data the library would
  // hand the header lines to OnBody.
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, whole ? OnHeader : nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, whole ? &h->body : nullptr);
  // Offers gzip and decodes it before the body reaches the sink, so the
  // limit counts decoded bytes.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, whole ? "gzip" : nullptr);
  // A whole answer of megabytes arrives in a few hundred reads instead of
  // one per 16 KiB; a drained one needs no more than the default.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, whole ? kWholeReadBytes : long{CURL_MAX_WRITE_SIZE});
  const std::string& method = request.method();
  if (method == "GET" || method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    // After the POST fields, which make the method POST.
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    }
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body().size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body().data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method != "POST" ? method.c_str() : nullptr);
  }

  CURLM* multi = h->multi;
  curl_multi_add_handle(multi, e);
  base::Context::AfterFuncHandle wake = ctx.AfterFunc([w = h->waker] { w->Wake(); });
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
      // An abandoned HTTP/2 stream would only be reset when the connection
      // is next used; closing it tells the server now. It carries no other
      // call: a handle runs one transfer at a time.
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }
  wake.Stop();
  long code = 0;
  Response response;
  if (!failure && h->body.overflow) failure = kErrBodyTooLarge;
  if (!failure && h->body.failure) failure = std::move(h->body.failure);
  if (!failure) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    std::string text = h->errbuf[0] != '\0' ? std::string(h->errbuf) : curl_easy_strerror(result);
    if (code == 0) {
      failure = base::Error(std::move(text));
    } else if (result != CURLE_OK && result != CURLE_WRITE_ERROR) {
      // A write error is the cut of a long body; anything else broke the
      // body after the status came.
      response.body_error = std::move(text);
    }
  }
  // Mid-transfer this also closes the connection, which is then unusable.
  curl_multi_remove_handle(multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  response.code = static_cast<int>(code);
  response.body = std::move(h->body.kept);
  response.headers = std::move(h->body.headers);
  Give(std::move(h));
  if (failure) return *failure;
  return response;
}

std::string_view StatusText(int code) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  // Sorted by code.
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const Phrase* it = std::lower_bound(std::begin(kPhrases), std::end(kPhrases), code,
                                      [](const Phrase& p, int c) { return p.code < c; });
  return it != std::end(kPhrases) && it->code == code ? it->text : std::string_view();
}

std::shared_ptr<const Client> NewClient(ClientOptions options) {
  static std::once_flag once;
  // Global set-up is not thread-safe in every build of the library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<const Client>(new Client(std::move(options)));
}

}  // namespace orvel::httpclient
