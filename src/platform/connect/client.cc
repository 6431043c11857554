#include "platform/connect/client.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/strings.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"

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

 private:
  std::shared_ptr<const httpclient::Client> client_;
};

// What of a URL may appear in an error: no user information, query or
// fragment.
std::string Redact(std::string_view url) {
  if (size_t q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  const size_t start = url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3;
  const size_t end = std::min(url.size(), url.find('/', start));
  if (size_t at = url.substr(0, end).rfind('@'); at != std::string_view::npos && at >= start) {
    return std::string(url.substr(0, start)).append(url.substr(at + 1));
  }
  return std::string(url);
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
    case 400: return Code::kInternal;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::kUnavailable;
    default: return Code::kUnknown;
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
  return NewError(base::Is(err, base::kErrDeadlineExceeded) ? Code::kDeadlineExceeded
                                                            : Code::kCanceled,
                  err);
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
      return NewError(Code::kInternal, absl::StrCat("marshal ", req.Any().GetTypeName(), " failed"));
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
    base::Result<httpclient::Response> resp = http_->Do(ctx, *request, read_max_bytes_);
    if (!resp.ok()) {
      if (ctx.Done()) return FromContext(ctx.Err().error());
      if (base::Is(resp.error(), httpclient::kErrBodyTooLarge)) {
        return NewError(Code::kResourceExhausted,
                        absl::StrCat("message size exceeds limit of ", read_max_bytes_, " bytes"));
      }
      return NewError(Code::kUnavailable, resp.error());
    }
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
    // A generated message is parsed onto an arena that the answer keeps: an
    // answer of many small messages is then built and freed without an
    // allocation for each.
    std::shared_ptr<pb::Message> msg;
    if (dynamic_factory_ == nullptr) {
      auto arena = std::make_shared<pb::Arena>(ArenaFor(resp->body.size()));
      pb::Message* on_arena = output_->New(arena.get());
      msg = std::shared_ptr<pb::Message>(std::move(arena), on_arena);
    } else {
      msg.reset(output_->New());
    }
    if (!msg->ParseFromString(resp->body)) {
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
    base::Error err = NewError(
        Code::kUnavailable, absl::StrCat("missing scheme in URL ", base::Quote(Redact(url))));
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
