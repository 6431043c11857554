#include "platform/connect/client.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace orvel::platform::connect {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kTypeURLPrefix = "type.googleapis.com/";

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(std::shared_ptr<const httpclient::Client> client)
      : client_(std::move(client)) {}

  // connect::HTTPClient
  base::Result<httpclient::Response> Do(const base::Context& ctx,
                                        const httpclient::Request& request,
                                        size_t max_body) const override {
    return client_->Send(ctx, request, max_body);
  }
  base::Result<httpclient::Response> DoReading(const base::Context& ctx,
                                               const httpclient::Request& request, size_t max_body,
                                               httpclient::BodyReader& reader) const override {
    return client_->Send(ctx, request, max_body, reader);
  }

 private:
  std::shared_ptr<const httpclient::Client> client_;
};

// What of a URL may appear in an error: its user information masked, no
// query or fragment (either may carry a key).
std::string Redact(std::string_view url) {
  return base::RedactURL(url.substr(0, url.find_first_of("?#")));
}

// "scheme:" as RFC 3986 spells it.
bool HasScheme(std::string_view url) {
  if (url.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (char c : url) {
    if (c == ':') return true;
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// An error answer without a Connect error body takes its code from the
// HTTP status.
Code CodeOfHTTPStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

base::Result<std::string> Base64Value(std::string_view text) {
  std::string out;
  // Servers send standard or URL-safe base64, padded or not.
  if (absl::Base64Unescape(base::ToAbsl(text), &out) ||
      absl::WebSafeBase64Unescape(base::ToAbsl(text), &out)) {
    return out;
  }
  return base::Error("invalid base64");
}

base::Result<pb::Any> ReadDetail(base::JSONReader& r) {
  pb::Any any;
  ORVEL_RETURN_IF_ERROR(r.BeginObject());
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(bool more, r.NextMember());
    if (!more) break;
    if (r.member() == "type") {
      ORVEL_ASSIGN_OR_RETURN(std::string_view type, r.String());
      any.set_type_url(std::string(kTypeURLPrefix).append(type));
    } else if (r.member() == "value") {
      ORVEL_ASSIGN_OR_RETURN(std::string_view text, r.String());
      ORVEL_ASSIGN_OR_RETURN(std::string value, Base64Value(text));
      any.set_value(std::move(value));
    } else {
      ORVEL_RETURN_IF_ERROR(r.Skip());
    }
  }
  return any;
}

// The Connect error body: {"code", "message", "details": [{"type", "value",
// "debug"}]}; none when the body is not one or names no known code.
std::optional<Error> ReadErrorBody(std::string_view body) {
  base::JSONReader r(body);
  Error e;
  bool has_code = false;
  const auto read = [&]() -> base::Status {
    ORVEL_RETURN_IF_ERROR(r.BeginObject());
    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(bool more, r.NextMember());
      if (!more) break;
      if (r.member() == "code") {
        ORVEL_ASSIGN_OR_RETURN(std::string_view name, r.String());
        if (std::optional<Code> c = CodeFromName(name)) {
          e.code = *c;
          has_code = true;
        }
      } else if (r.member() == "message") {
        ORVEL_ASSIGN_OR_RETURN(std::string_view m, r.String());
        e.message = std::string(m);
      } else if (r.member() == "details" && !r.Null()) {
        ORVEL_RETURN_IF_ERROR(r.BeginArray());
        for (;;) {
          ORVEL_ASSIGN_OR_RETURN(bool next, r.NextElement());
          if (!next) break;
          ORVEL_ASSIGN_OR_RETURN(pb::Any d, ReadDetail(r));
          e.details.push_back(std::move(d));
        }
      } else {
        ORVEL_RETURN_IF_ERROR(r.Skip());
      }
    }
    return base::OkStatus();
  };
  if (!read().ok() || !has_code) return std::nullopt;
  return e;
}

base::Error FromContext(const base::Error& err) {
  return NewError(
      base::Is(err, base::kErrDeadlineExceeded) ? Code::kDeadlineExceeded : Code::kCanceled, err);
}

// A parsed message takes a few times its encoding's size; blocks of that
// order keep a large answer to a few dozen of the arena's allocations
// instead of thousands of small ones.
pb::ArenaOptions ArenaFor(size_t encoded) {
  constexpr size_t kMinBlock = 256, kMaxBlock = size_t{8} << 20;
  pb::ArenaOptions o;
  o.start_block_size = std::clamp(encoded, kMinBlock, kMaxBlock);
  o.max_block_size = std::max(o.start_block_size, kMaxBlock);
  return o;
}

// The end of the last whole top-level field of an encoding in data, from
// from on (from itself when none is whole yet); none at bytes that are not
// a field's start, or at a group, which only a parse of everything reads.
std::optional<size_t> WholeFields(std::string_view data, size_t from) {
  enum class Got { kValue, kMore, kBad };
  // A varint at `at`, moving past it; kMore when the bytes end inside it.
  auto varint = [&](size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at == data.size()) return Got::kMore;
      const auto b = static_cast<uint8_t>(data[at++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return Got::kValue;
    }
    return Got::kBad;
  };
  size_t end = from;
  for (;;) {
    size_t at = end;
    uint64_t tag = 0, size = 0, value = 0;
    if (Got g = varint(at, tag); g != Got::kValue) {
      return g == Got::kMore ? std::optional(end) : std::nullopt;
    }
    if ((tag >> 3) == 0 || tag > UINT32_MAX) return std::nullopt;
    switch (tag & 7) {
      case 0:
        if (Got g = varint(at, value); g != Got::kValue) {
          return g == Got::kMore ? std::optional(end) : std::nullopt;
        }
        break;
      case 1:
        size = 8;
        break;
      case 5:
        size = 4;
        break;
      case 2:
        if (Got g = varint(at, size); g != Got::kValue) {
          return g == Got::kMore ? std::optional(end) : std::nullopt;
        }
        if (size > INT32_MAX) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    if (size > data.size() - at) return end;
    end = at + size;
  }
}

// Parses an answer while it arrives: each run of whole top-level fields is
// merged into the message once enough of them are in (parsing a
// concatenation of encodings is merging their parses), so little is left
// to parse when the last byte comes. Any other answer than a 200 in
// application/proto is kept as it came.
class AnswerReader final : public httpclient::BodyReader {
 public:
  explicit AnswerReader(std::function<std::shared_ptr<pb::Message>(size_t)> make)
      : make_(std::move(make)) {}

  // httpclient::BodyReader
  base::Status Read(int code, const std::vector<httpclient::Header>& headers,
                    std::string_view piece) override {
    if (!begun_) Begin(code, headers);
    if (msg_ == nullptr) {
      kept_.append(piece);
      return base::OkStatus();
    }
    pending_.append(piece);
    if (whole_) {
      if (std::optional<size_t> end = WholeFields(pending_, *whole_)) {
        whole_ = *end;
      } else {
        whole_.reset();  // the rest waits for the end
      }
    }
    if (whole_ && *whole_ >= kMergeBytes) {
      Merge(std::string_view(pending_).substr(0, *whole_));
      pending_.erase(0, *whole_);
      whole_ = 0;
    }
    return base::OkStatus();
  }

  // Parses what is left; false when the bytes are not the message's
  // encoding.
  bool Finish() {
    if (msg_ == nullptr) return true;
    Merge(pending_);
    pending_.clear();
    return ok_ && msg_->IsInitialized();
  }
  // The parsed answer; null when the answer was kept instead, or when no
  // byte came.
  std::shared_ptr<pb::Message> Message() const { return msg_; }
  // The body of an answer that was not parsed.
  std::string TakeKept() { return std::move(kept_); }

 private:
  static constexpr size_t kMergeBytes = 64 << 10;

  void Begin(int code, const std::vector<httpclient::Header>& headers) {
    begun_ = true;
    std::string_view content_type;
    size_t length = 0;
    for (const httpclient::Header& h : headers) {
      if (absl::EqualsIgnoreCase(h.name, "Content-Type")) content_type = h.value;
      if (absl::EqualsIgnoreCase(h.name, "Content-Length")) {
        (void)absl::SimpleAtoi(base::ToAbsl(h.value), &length);
      }
    }
    if (code != 200 || !absl::EqualsIgnoreCase(base::ToAbsl(content_type), "application/proto")) {
      return;
    }
    msg_ = make_(length);
  }

  void Merge(std::string_view bytes) {
    if (!ok_ || bytes.empty()) return;
    pb::io::ArrayInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    ok_ = msg_->MergePartialFromBoundedZeroCopyStream(&in, static_cast<int>(bytes.size()));
  }

  std::function<std::shared_ptr<pb::Message>(size_t)> make_;
  bool begun_ = false;
  std::shared_ptr<pb::Message> msg_;
  bool ok_ = true;
  std::string kept_;
  std::string pending_;
  // Where the whole fields of pending_ end; none once a byte was not read
  // as a field.
  std::optional<size_t> whole_ = 0;
};

class Exchange {
 public:
  Exchange(std::shared_ptr<const HTTPClient> http, std::string_view url,
           const pb::MethodDescriptor* method, size_t read_max_bytes)
      : http_(std::move(http)),
        target_(httpclient::NewRequest("POST", url, {}, {})),
        read_max_bytes_(read_max_bytes) {
    if (method == nullptr) return;
    output_ = pb::MessageFactory::generated_factory()->GetPrototype(method->output_type());
    if (output_ == nullptr) {
      dynamic_factory_ = std::make_shared<pb::DynamicMessageFactory>();
      output_ = dynamic_factory_->GetPrototype(method->output_type());
    }
  }

  base::Result<AnyResponse> operator()(const base::Context& ctx, const AnyRequest& req) const {
    if (output_ == nullptr) return NewError(Code::kInternal, "no schema for the procedure");
    std::string body;
    if (!req.Any().SerializeToString(&body)) {
      return NewError(Code::kInternal,
                      absl::StrCat("marshal ", req.Any().GetTypeName(), " failed"));
    }
    std::vector<httpclient::Header> headers;
    headers.reserve(req.Header().Fields().size() + 3);
    for (const auto& [name, value] : req.Header().Fields()) headers.push_back({name, value});
    headers.push_back({"Content-Type", "application/proto"});
    headers.push_back({"Connect-Protocol-Version", "1"});
    if (std::optional<absl::Time> deadline = ctx.Deadline()) {
      const int64_t ms = absl::ToInt64Milliseconds(*deadline - absl::Now());
      if (ms <= 0) return FromContext(base::kErrDeadlineExceeded);
      headers.push_back({"Connect-Timeout-Ms", absl::StrCat(ms)});
    }
    if (!target_.ok()) return NewError(Code::kUnavailable, target_.error());
    base::Result<httpclient::Request> request = target_->With(std::move(headers), body);
    if (!request.ok()) return NewError(Code::kUnavailable, request.error());
    // A generated message is parsed onto an arena that the answer keeps: an
    // answer of many small messages is then built and freed without an
    // allocation for each.
    AnswerReader reader([this](size_t length) -> std::shared_ptr<pb::Message> {
      if (dynamic_factory_ != nullptr) return std::shared_ptr<pb::Message>(output_->New());
      auto arena = std::make_shared<pb::Arena>(ArenaFor(length));
      pb::Message* on_arena = output_->New(arena.get());
      return std::shared_ptr<pb::Message>(std::move(arena), on_arena);
    });
    base::Result<httpclient::Response> resp =
        http_->DoReading(ctx, *request, read_max_bytes_, reader);
    if (!resp.ok()) {
      if (ctx.Done()) return FromContext(ctx.Err().error());
      if (base::Is(resp.error(), httpclient::kErrBodyTooLarge)) {
        return NewError(Code::kResourceExhausted,
                        absl::StrCat("message size exceeds limit of ", read_max_bytes_, " bytes"));
      }
      return NewError(Code::kUnavailable, resp.error());
    }
    const bool parsed = reader.Finish();
    resp->body = reader.TakeKept();
    if (resp->code != 200) {
      if (std::optional<Error> e = ReadErrorBody(resp->body)) {
        return NewError(e->code, e->message, std::move(e->details));
      }
      return NewError(CodeOfHTTPStatus(resp->code), absl::StrCat("HTTP status ", resp->code));
    }
    std::string_view content_type;
    http::Header header, trailer;
    for (const httpclient::Header& h : resp->headers) {
      if (absl::StartsWithIgnoreCase(h.name, "Trailer-")) {
        trailer.Add(std::string_view(h.name).substr(8), h.value);
        continue;
      }
      if (absl::EqualsIgnoreCase(h.name, "Content-Type")) content_type = h.value;
      header.Add(h.name, h.value);
    }
    if (!absl::EqualsIgnoreCase(base::ToAbsl(content_type), "application/proto")) {
      return NewError(Code::kInternal,
                      absl::StrCat("invalid content-type ", base::Quote(content_type),
                                   "; expecting \"application/proto\""));
    }
    // An empty body never reached the reader: it is the empty message.
    std::shared_ptr<pb::Message> msg = reader.Message();
    if (msg == nullptr) msg = std::shared_ptr<pb::Message>(output_->New());
    if (!parsed) {
      return NewError(Code::kInternal,
                      absl::StrCat("unmarshal into ", msg->GetTypeName(), ": invalid protobuf"));
    }
    AnyResponse out(std::move(msg));
    out.Header() = std::move(header);
    out.Trailer() = std::move(trailer);
    return out;
  }

 private:
  std::shared_ptr<const HTTPClient> http_;
  // The URL parsed once; each call adds its headers and body.
  base::Result<httpclient::Request> target_;
  size_t read_max_bytes_;
  // Shared by copies of the exchange; the prototype lives as long as it.
  std::shared_ptr<pb::DynamicMessageFactory> dynamic_factory_;
  const pb::Message* output_ = nullptr;
};

}  // namespace

base::Result<httpclient::Response> HTTPClient::DoReading(const base::Context& ctx,
                                                         const httpclient::Request& request,
                                                         size_t max_body,
                                                         httpclient::BodyReader& reader) const {
  ORVEL_ASSIGN_OR_RETURN(httpclient::Response r, Do(ctx, request, max_body));
  if (!r.body.empty()) ORVEL_RETURN_IF_ERROR(reader.Read(r.code, r.headers, r.body));
  r.body.clear();
  return r;
}

std::shared_ptr<const HTTPClient> NewHTTPClient(std::shared_ptr<const httpclient::Client> client) {
  return std::make_shared<CurlHTTPClient>(std::move(client));
}

ClientOption WithClientInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors) {
  return ClientOption([is = std::move(interceptors)](detail::ClientConfig& c) {
    c.interceptors.insert(c.interceptors.end(), is.begin(), is.end());
  });
}

ClientOption WithClientReadMaxBytes(size_t n) {
  return ClientOption([n](detail::ClientConfig& c) { c.read_max_bytes = n; });
}

ClientOption WithClientOptions(std::vector<ClientOption> options) {
  return ClientOption([os = std::move(options)](detail::ClientConfig& c) {
    for (const ClientOption& o : os) o.Apply(c);
  });
}

base::Result<AnyResponse> UnaryClient::CallUnary(const base::Context& ctx,
                                                 const AnyRequest& req) const {
  return fn_(ctx, req);
}

base::Error UnaryClient::NotA(const AnyResponse& any, const pb::Descriptor* want) {
  return NewError(Code::kInternal, absl::StrCat("answer is a ", any.Descriptor()->full_name(),
                                                ", not a ", want->full_name()));
}

UnaryClient NewUnaryClient(std::shared_ptr<const HTTPClient> http_client, std::string_view url,
                           const pb::MethodDescriptor* method, std::vector<ClientOption> options) {
  detail::ClientConfig config;
  for (const ClientOption& o : options) o.Apply(config);
  UnaryClient c;
  if (!HasScheme(url)) {
    // Kept and returned by every call: a client constructor never fails.
    base::Error err = NewError(Code::kUnavailable,
                               absl::StrCat("missing scheme in URL ", base::Quote(Redact(url))));
    c.fn_ = [err](const base::Context&, const AnyRequest&) -> base::Result<AnyResponse> {
      return err;
    };
    return c;
  }
  UnaryFunc fn = Exchange(std::move(http_client), url, method, config.read_max_bytes);
  for (auto it = config.interceptors.rbegin(); it != config.interceptors.rend(); ++it) {
    fn = (*it)->WrapUnary(std::move(fn));
  }
  c.fn_ = std::move(fn);
  return c;
}

}  // namespace orvel::platform::connect
