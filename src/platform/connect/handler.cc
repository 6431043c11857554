/*
 * Serves one unary procedure to Connect, gRPC and gRPC-Web clients alike. Serve takes protocol and
 * codec from the content type; Call checks the headers, unpacks and decodes the body and runs the
 * function inside its interceptors; WriteAnswer or WriteError then gives the outcome the
 * protocol's own form. Failures travel as base errors and get their wire code from ErrorOf just
 * before they are written. WriteHeader fixes the status, so every step that may still turn into an
 * error answer comes before it.
 */
#include "platform/connect/handler.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/strings.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/rpc/status.pb.h"
#include "platform/connect/error.h"
#include "platform/connect/wire_format.h"
#include "platform/http/gzip.h"
#include "platform/protojson/json.h"

namespace orvel::platform::connect {
namespace {

namespace pb = google::protobuf;

// How the message is encoded, apart from the protocol that carries it: a gRPC frame may hold JSON.
enum class Codec { kProto, kJSON };

struct ContentType {
  std::string_view text;  // as the answer carries it
  Protocol protocol;
  Codec codec;
};

// Sorted, as "Accept-Post" lists them.
constexpr ContentType kContentTypes[] = {
    {"application/grpc", Protocol::kGRPC, Codec::kProto},
    {"application/grpc+json", Protocol::kGRPC, Codec::kJSON},
    {"application/grpc+proto", Protocol::kGRPC, Codec::kProto},
    {"application/grpc-web", Protocol::kGRPCWeb, Codec::kProto},
    {"application/grpc-web+json", Protocol::kGRPCWeb, Codec::kJSON},
    {"application/grpc-web+proto", Protocol::kGRPCWeb, Codec::kProto},
    {"application/json", Protocol::kConnect, Codec::kJSON},
    {"application/json; charset=utf-8", Protocol::kConnect, Codec::kJSON},
    {"application/proto", Protocol::kConnect, Codec::kProto},
};

// Spells out the names in kContentTypes by hand; a type added there has to be added here too.
constexpr std::string_view kAcceptPost =
    "application/grpc, application/grpc+json, application/grpc+proto, application/grpc-web, "
    "application/grpc-web+json, application/grpc-web+proto, application/json, "
    "application/json; charset=utf-8, application/proto";

// Case and the blanks around ";" and "=" do not matter: "Application/JSON;
// Charset=UTF-8" is the charset form.
std::optional<ContentType> ClassifyContentType(std::string_view raw) {
  // Rebuilds the value in the table's spelling: " Application/JSON ; Charset = UTF-8" gives
  // "application/json", then "charset=utf-8", joined as "application/json; charset=utf-8". Only
  // exact matches count after that, so a trailing ";" or an unlisted parameter leaves the type
  // unknown.
  std::string norm;
  norm.reserve(raw.size() + 1);
  for (absl::string_view part : absl::StrSplit(base::ToAbsl(raw), ';')) {
    if (!norm.empty()) norm += "; ";
    std::string p = absl::AsciiStrToLower(absl::StripAsciiWhitespace(part));
    if (size_t eq = p.find('='); eq != std::string::npos) {
      // v looks into p itself, which is fine because StrCat finishes the new string before p is
      // replaced.
      absl::string_view v(p);
      p = absl::StrCat(absl::StripTrailingAsciiWhitespace(v.substr(0, eq)), "=",
                       absl::StripLeadingAsciiWhitespace(v.substr(eq + 1)));
    }
    norm += p;
  }
  for (const ContentType& ct : kContentTypes) {
    if (ct.text == norm) return ct;
  }
  return std::nullopt;
}

bool AllDigits(std::string_view s) {
  // True for an empty string as well, so callers check the length themselves.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The call's time-out from its header; none when the header is absent.
base::Result<std::optional<absl::Duration>> ParseTimeout(Protocol protocol, const http::Header& h) {
  if (protocol == Protocol::kConnect) {
    if (!h.Has("Connect-Timeout-Ms")) return std::optional<absl::Duration>();
    std::string_view v = h.Get("Connect-Timeout-Ms");
    uint64_t ms = 0;
    // The digit check comes first because SimpleAtoi alone would take "+5" or surrounding blanks.
    // Ten digits at most keep the value below 10^10 ms, about 115 days, well inside int64_t.
    if (v.empty() || v.size() > 10 || !AllDigits(v) || !absl::SimpleAtoi(base::ToAbsl(v), &ms)) {
      return NewError(Code::kInvalidArgument,
                      absl::StrCat("protocol error: invalid Connect-Timeout-Ms ", base::Quote(v)));
    }
    return std::optional<absl::Duration>(absl::Milliseconds(static_cast<int64_t>(ms)));
  }
  if (!h.Has("grpc-timeout")) return std::optional<absl::Duration>();
  std::string_view v = h.Get("grpc-timeout");
  const auto bad = [&] {
    return NewError(Code::kInvalidArgument,
                    absl::StrCat("protocol error: invalid grpc-timeout ", base::Quote(v)));
  };
  // One to eight digits and a unit letter. "250m" splits into 250 and 'm' and gives 250
  // milliseconds; "m" alone is too short.
  if (v.size() < 2 || v.size() > 9) return bad();
  std::string_view digits = v.substr(0, v.size() - 1);
  int64_t n = 0;
  if (!AllDigits(digits) || !absl::SimpleAtoi(base::ToAbsl(digits), &n)) return bad();
  absl::Duration unit;
  // Case matters here: 'M' is minutes and 'm' is milliseconds.
  switch (v.back()) {
    case 'H':
      unit = absl::Hours(1);
      break;
    case 'M':
      unit = absl::Minutes(1);
      break;
    case 'S':
      unit = absl::Seconds(1);
      break;
    case 'm':
      unit = absl::Milliseconds(1);
      break;
    case 'u':
      unit = absl::Microseconds(1);
      break;
    case 'n':
      unit = absl::Nanoseconds(1);
      break;
    default:
      return bad();
  }
  return std::optional<absl::Duration>(n * unit);
}

// grpc-message: bytes outside printable ASCII, and "%" itself, as %XX.
std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Read as unsigned so that bytes from 0x80 up shift to a table index of 0 to 15: 0xC3 becomes
  // "%C3". A signed char would index before the table.
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// "type.googleapis.com/orvel.test.FailDetail" gives "orvel.test.FailDetail"; a name without a
// slash is returned whole.
std::string_view TypeName(std::string_view type_url) {
  const size_t slash = type_url.rfind('/');
  return slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
}

// The detail's message as proto JSON, when its type is linked in.
std::optional<std::string> DebugJSON(const pb::Any& any) {
  // An unknown type, a value that does not parse or a failed conversion gives nothing, and the
  // caller then omits "debug" while still sending type and value.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(TypeName(any.type_url())));
  if (d == nullptr) return std::nullopt;
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  if (prototype == nullptr) return std::nullopt;
  std::unique_ptr<pb::Message> msg(prototype->New());
  if (!msg->ParseFromString(any.value())) return std::nullopt;
  base::Result<std::string> json = protojson::ToJSON(*msg);
  if (!json.ok()) return std::nullopt;
  return std::move(json).value();
}

std::string UnpaddedBase64(std::string_view bytes) {
  // A single byte "a" encodes as "YQ==" and is sent as "YQ".
  std::string s = absl::Base64Escape(base::ToAbsl(bytes));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string ConnectErrorJSON(const Error& e) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("code").String(CodeName(e.code));
  // An empty message or detail list is left out of the object rather than sent empty.
  if (!e.message.empty()) w.Key("message").String(e.message);
  if (!e.details.empty()) {
    w.Key("details").BeginArray();
    for (const pb::Any& d : e.details) {
      w.BeginObject().Key("type").String(TypeName(d.type_url()));
      w.Key("value").String(UnpaddedBase64(d.value()));
      // Raw, because the debug value is JSON already; String would quote it.
      if (std::optional<std::string> debug = DebugJSON(d)) w.Key("debug").Raw(*debug);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// The code and message go in again beside the details, since clients read this field as a complete
// status. Base64 is needed because a header field cannot carry arbitrary bytes.
std::string StatusDetailsBin(const Error& e) {
  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(e.code));
  st.set_message(e.message);
  for (const pb::Any& d : e.details) *st.add_details() = d;
  return UnpaddedBase64(st.SerializeAsString());
}

void AppendFrame(std::string& out, uint8_t flags, std::string_view payload) {
  // The frame starts with one flag byte and the length in four bytes, highest first: 300 bytes
  // give 00 00 01 2C. Each cast keeps the low eight bits of its shift.
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(flags);
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(payload);
}

base::Error TooLarge(size_t limit) {
  return NewError(Code::kResourceExhausted,
                  absl::StrCat("message size exceeds limit of ", limit, " bytes"));
}

enum class Encoding { kIdentity, kGzip };

base::Result<Encoding> RequestEncoding(Protocol protocol, const http::Header& h) {
  // Connect compresses the whole body, so the ordinary HTTP field names the encoding; the framed
  // protocols have a field of their own. Just one name is understood: a list such as "gzip,
  // identity" is refused as unknown.
  std::string_view v = h.Get(protocol == Protocol::kConnect ? "Content-Encoding" : "grpc-encoding");
  if (v.empty() || absl::EqualsIgnoreCase(base::ToAbsl(v), "identity")) return Encoding::kIdentity;
  if (absl::EqualsIgnoreCase(base::ToAbsl(v), "gzip")) return Encoding::kGzip;
  return NewError(Code::kUnimplemented, absl::StrCat("unknown compression ", base::Quote(v),
                                                     ": supported encodings are gzip"));
}

// The limit holds for the message after inflating, and a plain body is held to the same limit.
// Passing it answers resource_exhausted either way, while corrupt data answers invalid_argument.
base::Result<std::string> Decompress(std::string_view bytes, Encoding enc, size_t limit) {
  if (enc == Encoding::kIdentity) {
    if (bytes.size() > limit) return TooLarge(limit);
    return std::string(bytes);
  }
  base::Result<std::string> out = http::Gunzip(bytes, limit);
  if (!out.ok()) {
    if (base::Is(out.error(), http::kErrInflatedTooLarge)) return TooLarge(limit);
    return NewError(Code::kInvalidArgument, absl::StrCat("decompress: ", out.error().Text()));
  }
  return out;
}

// The one message of a framed (gRPC, gRPC-Web) request body.
base::Result<std::string> Unframe(std::string_view body, Encoding enc, size_t limit) {
  if (body.size() < detail::kFrameHeaderSize) {
    return NewError(Code::kInvalidArgument, body.empty()
                                                ? "protocol error: unary request has no message"
                                                : "protocol error: incomplete frame header");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const uint8_t flags = p[0];
  const uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  const std::string_view rest = body.substr(detail::kFrameHeaderSize);
  // No bit but the compressed one may be set in a request's frame.
  if ((flags & ~detail::kFlagCompressed) != 0) {
    return NewError(Code::kInvalidArgument,
                    absl::StrCat("protocol error: invalid frame flags ", flags));
  }
  // The declared length is compared with what follows the header, so a huge value cannot overflow
  // a sum.
  if (n > rest.size()) return NewError(Code::kInvalidArgument, "protocol error: incomplete frame");
  // Anything after the first frame counts as a further message, even if it is not a whole frame.
  if (n < rest.size()) {
    return NewError(Code::kInvalidArgument, "protocol error: unary request has several messages");
  }
  const bool compressed = (flags & detail::kFlagCompressed) != 0;
  // The flag says compressed but no encoding was named, so there is no way to tell how to read it.
  if (compressed && enc == Encoding::kIdentity) {
    return NewError(Code::kInternal, "protocol error: compressed message without grpc-encoding");
  }
  // The flag decides for each message: with "grpc-encoding: gzip" and the flag clear, the payload
  // is taken as it is.
  return Decompress(rest, compressed ? enc : Encoding::kIdentity, limit);
}

// Either codec reports a body it cannot decode as invalid_argument and names the type that was
// expected.
base::Status Unmarshal(std::string_view bytes, Codec codec, pb::Message& msg) {
  if (codec == Codec::kProto) {
    if (msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return base::OkStatus();
    return NewError(Code::kInvalidArgument,
                    absl::StrCat("unmarshal into ", msg.GetTypeName(), ": invalid protobuf"));
  }
  base::Status st = protojson::FromJSON(bytes, msg);
  if (st.ok()) return st;
  return NewError(Code::kInvalidArgument,
                  absl::StrCat("unmarshal into ", msg.GetTypeName(), ": ", st.error().Text()));
}

base::Result<std::string> Marshal(const AnyResponse& resp, Codec codec) {
  if (codec == Codec::kJSON) {
    // An answer given as its encoding is turned into JSON from its bytes and descriptor, without
    // building the message. For one given as a writer, Encoding() runs the writer to its end here.
    base::Result<std::string> json = resp.Encoding() != nullptr
                                         ? protojson::ToJSON(*resp.Descriptor(), *resp.Encoding())
                                         : protojson::ToJSON(resp.Any());
    if (!json.ok()) return NewError(Code::kInternal, json.error());
    return json;
  }
  // WriteAnswer gets here only with an answer given as a message; it sends encoded answers from
  // their bytes.
  const pb::Message& msg = resp.Any();
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return NewError(Code::kInternal, absl::StrCat("marshal ", msg.GetTypeName(), " failed"));
  }
  return out;
}

// The constructor sets every member and Serve only reads them, so one handler keeps no state
// between calls. Call returns the outcome without touching the response; writing is left to
// WriteAnswer and WriteError.
class UnaryHandler final : public http::Handler {
 public:
  UnaryHandler(std::shared_ptr<const Spec> spec, UnaryFunc fn, detail::HandlerConfig config)
      : spec_(std::move(spec)), read_max_bytes_(config.read_max_bytes) {
    // Wrapped from the last to the first, so that the first interceptor ends up outermost: with
    // {a, b} a call passes a, then b, then the function.
    for (auto it = config.interceptors.rbegin(); it != config.interceptors.rend(); ++it) {
      fn = (*it)->WrapUnary(std::move(fn));
    }
    fn_ = std::move(fn);
    if (spec_->method != nullptr) {
      const pb::Message* prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(spec_->method->input_type());
      // A message type that is not linked in gets a prototype built from its descriptor. Without a
      // method input_ stays null, which Call reports.
      if (prototype == nullptr) {
        dynamic_factory_ = std::make_unique<pb::DynamicMessageFactory>();
        prototype = dynamic_factory_->GetPrototype(spec_->method->input_type());
      }
      input_ = prototype;
    }
  }

  void Serve(const http::Request& req, http::ResponseWriter& w) override {
    // Until the content type is known there is no protocol to phrase an error in, so these
    // refusals are bare HTTP statuses.
    if (req.Method() != "POST") {
      w.Header().Set("Allow", "POST");
      w.WriteHeader(405);
      return;
    }
    const std::optional<ContentType> ct = ClassifyContentType(req.Header().Get("Content-Type"));
    if (!ct) {
      w.Header().Set("Accept-Post", kAcceptPost);
      w.WriteHeader(415);
      return;
    }
    // Plain gRPC sends its status in HTTP/2 trailers. gRPC-Web carries it in the body and so is
    // not held to this.
    if (ct->protocol == Protocol::kGRPC && req.Proto() != "HTTP/2.0") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(505);
      w.Write("gRPC requires HTTP/2\n").IgnoreError();
      return;
    }
    base::Result<AnyResponse> out = Call(req, *ct);
    // From here on a failure is told in the client's own protocol.
    if (!out.ok()) return WriteError(w, *ct, ErrorOf(out.error()));
    WriteAnswer(req, w, *ct, *out);
  }

 private:
  base::Result<AnyResponse> Call(const http::Request& req, const ContentType& ct) {
    if (input_ == nullptr) {
      return NewError(Code::kInternal,
                      absl::StrCat("no schema for ", base::Quote(spec_->procedure)));
    }
    const http::Header& h = req.Header();
    if (ct.protocol == Protocol::kConnect) {
      std::string_view version = h.Get("Connect-Protocol-Version");
      // The field is optional, but when present it must be exactly "1"; an empty value is refused
      // too.
      if (h.Has("Connect-Protocol-Version") && version != "1") {
        return NewError(
            Code::kInvalidArgument,
            absl::StrCat("Connect-Protocol-Version must be \"1\": got ", base::Quote(version)));
      }
    }
    ORVEL_ASSIGN_OR_RETURN(std::optional<absl::Duration> timeout, ParseTimeout(ct.protocol, h));
    ORVEL_ASSIGN_OR_RETURN(Encoding enc, RequestEncoding(ct.protocol, h));
    // A time-out of 0 has already passed, so the body is not even decoded. Malformed headers are
    // reported ahead of it, as both were parsed above.
    if (timeout && *timeout <= absl::ZeroDuration()) return base::kErrDeadlineExceeded;

    std::string bytes;
    // A Connect body is the bare message, so an empty protobuf body is a message with nothing set.
    // The framed protocols need a frame even for that.
    if (ct.protocol == Protocol::kConnect) {
      ORVEL_ASSIGN_OR_RETURN(bytes, Decompress(req.Body(), enc, read_max_bytes_));
    } else {
      ORVEL_ASSIGN_OR_RETURN(bytes, Unframe(req.Body(), enc, read_max_bytes_));
    }
    std::shared_ptr<pb::Message> msg(input_->New());
    ORVEL_RETURN_IF_ERROR(Unmarshal(bytes, ct.codec, *msg));

    AnyRequest any({.message = std::move(msg),
                    .header = h,
                    .peer = {req.Peer().String(), ct.protocol},
                    .spec = spec_,
                    .tls = req.TLS()});
    if (!timeout) return Invoke(req.Context(), any);
    auto [ctx, cancel] = base::WithTimeout(req.Context(), *timeout);
    base::Result<AnyResponse> out = Invoke(ctx, any);
    // The context ends once the function has returned. An encoding writer that first runs in
    // WriteAnswer does so after this, so the time-out does not cover it.
    cancel();
    return out;
  }

  base::Result<AnyResponse> Invoke(const base::Context& ctx, const AnyRequest& req) {
    base::Result<AnyResponse> out = fn_(ctx, req);
    // Descriptors are compared by address, so the answer must use the very descriptor the method
    // refers to, not a like-named type from another pool. Call has checked input_, so method is
    // not null here.
    if (out.ok() && out->Descriptor() != spec_->method->output_type()) {
      return NewError(Code::kInternal, absl::StrCat("answer of ", spec_->procedure, " is a ",
                                                    out->Descriptor()->full_name(), ", not a ",
                                                    spec_->method->output_type()->full_name()));
    }
    return out;
  }

  void WriteAnswer(const http::Request& req, http::ResponseWriter& w, const ContentType& ct,
                   const AnyResponse& resp) {
    const bool grpc = ct.protocol != Protocol::kConnect;
    // A written answer leaves as it is written where its encoding is the
    // body; a framed one needs its length first.
    const bool streamed = !grpc && ct.codec == Codec::kProto && resp.Written();
    // An answer given as its encoding is sent from its own bytes.
    const bool encoded = !streamed && ct.codec == Codec::kProto && resp.Encoding() != nullptr;
    // Marshalling comes before any header is set, so that a failure can still be answered as a
    // clean error. Encoded and streamed answers put an empty string here and do not use it.
    base::Result<std::string> marshalled =
        encoded || streamed ? base::Result<std::string>(std::string()) : Marshal(resp, ct.codec);
    if (!marshalled.ok()) return WriteError(w, ct, ErrorOf(marshalled.error()));
    // Only a view: the bytes stay in the shared envelope or in marshalled, and both outlive the
    // writes below.
    std::string_view body = encoded ? std::string_view(*resp.Encoding()) : *marshalled;
    const bool accepts_gzip =
        http::AcceptsGzip(req.Header(), grpc ? "grpc-accept-encoding" : "Accept-Encoding");
    // A streamed answer has an empty body at this point, so WriteStreamed is given accepts_gzip
    // and judges the size itself.
    const bool compress = body.size() >= detail::kCompressMinBytes && accepts_gzip;

    http::Header& out = w.Header();
    for (const auto& [name, value] : resp.Header().Fields()) out.Add(name, value);
    // Set after the implementation's fields are added, so that the content type matches the codec
    // really used.
    out.Set("Content-Type", ct.text);
    if (!grpc) {
      // Connect has no trailers here, so they go out ahead of the body under a prefix: "x-answer"
      // becomes "Trailer-x-answer".
      for (const auto& [name, value] : resp.Trailer().Fields()) {
        out.Add(absl::StrCat("Trailer-", name), value);
      }
      if (streamed) return WriteStreamed(w, resp, accepts_gzip);
      if (compress) {
        // The fastest level, and each compressed piece leaves as it comes
        // out, so the client receives and inflates the answer while the
        // rest is still being compressed.
        bool started = false;
        http::GzipPieces(body, 1, [&](std::string_view piece) {
          if (!started) {
            started = true;
            out.Set("Content-Encoding", "gzip");
            w.WriteHeader(200);
          }
          return w.Write(piece);
        }).IgnoreError();
        // Once a piece is out the answer is gzip, whole or cut short (the
        // client is gone, or its inflate tells that the stream ended
        // early); deflate failing to start leaves it uncompressed.
        if (started) return;
      }
      w.WriteHeader(200);
      w.Write(body).IgnoreError();
      return;
    }
    bool gzip = false;
    std::string zipped;
    if (compress) {
      // A gRPC message is framed with its length: it is compressed whole.
      if (base::Result<std::string> z = http::Gzip(body, 1); z.ok()) {
        zipped = std::move(z).value();
        body = zipped;
        gzip = true;
      }
    }
    out.Set("grpc-accept-encoding", "gzip");
    if (gzip) out.Set("grpc-encoding", "gzip");
    std::string framed;
    // Room for the message, two frame headers and a short trailer block; a longer block merely
    // makes the string grow.
    framed.reserve(body.size() + 2 * detail::kFrameHeaderSize + 64);
    AppendFrame(framed, gzip ? detail::kFlagCompressed : 0, body);
    // The same fields end the call in both forms, as HTTP trailers for gRPC and as a last frame of
    // the body for gRPC-Web.
    if (ct.protocol == Protocol::kGRPC) {
      http::Header& trailer = w.Trailer();
      trailer.Set("grpc-status", "0");
      for (const auto& [name, value] : resp.Trailer().Fields()) trailer.Add(name, value);
    } else {
      // Lines as in an HTTP/1 header: with a trailer "X-Answer" of 42 the block is "grpc-status:
      // 0", "x-answer: 42", each ended by CR LF.
      std::string block = "grpc-status: 0\r\n";
      for (const auto& [name, value] : resp.Trailer().Fields()) {
        absl::StrAppend(&block, absl::AsciiStrToLower(name), ": ", value, "\r\n");
      }
      AppendFrame(framed, detail::kFlagTrailers, block);
    }
    w.WriteHeader(200);
    w.Write(framed).IgnoreError();
  }

  // Sends the pieces of a written answer as they come, compressed as any
  // other answer would be: gzip when the client takes it and the answer
  // reaches the size worth it, which the first bytes, held back, tell.
  // While the answer is being written nothing waits for the client.
  static void WriteStreamed(http::ResponseWriter& w, const AnyResponse& resp, bool accepts_gzip) {
    // Holds the first pieces until it is known whether the answer is worth compressing, since
    // Content-Encoding must be set before the header goes out.
    std::string held;
    std::unique_ptr<http::GzipWriter> gzip;
    bool started = false;
    auto start = [&] {
      started = true;
      if (accepts_gzip) {
        // The fastest level, as for a whole answer. A deflate that cannot
        // start leaves the answer uncompressed.
        if (base::Result<std::unique_ptr<http::GzipWriter>> g = http::NewGzipWriter(1); g.ok()) {
          gzip = std::move(g).value();
          w.Header().Set("Content-Encoding", "gzip");
        }
      }
      w.WriteHeader(200);
    };
    // The envelope calls the sink below with its lock held, and copies of the answer share that
    // lock, so a slow client must not make it wait.
    auto no_wait = [&](std::string_view piece) { return w.WriteNoWait(piece); };
    auto send = [&](std::string_view piece) {
      return gzip != nullptr ? gzip->Write(piece, no_wait) : w.WriteNoWait(piece);
    };
    bool gone = false;
    resp.WriteEncoding([&](std::string_view piece) {
      if (!started) {
        // A client that takes no gzip leaves nothing to decide, so its first piece starts the
        // answer at once.
        if (accepts_gzip && held.size() + piece.size() < detail::kCompressMinBytes) {
          held.append(piece);
          return true;
        }
        start();
        // The held bytes come first in the encoding, so they go out ahead of the current piece.
        if (!held.empty()) {
          gone = !send(held).ok();
          held.clear();
        }
      }
      // Once a write has failed nothing more is sent, even if the writer goes on handing out
      // pieces after being told to stop.
      gone = gone || !send(piece).ok();
      return !gone;
    });
    if (gone) return;
    // The writer has returned: from here on writes may wait.
    if (!started) {
      // The whole answer stayed below the threshold, or no piece came at all. It is sent plain,
      // and the header goes out only now.
      w.WriteHeader(200);
      w.Write(held).IgnoreError();
      return;
    }
    if (gzip != nullptr) {
      // Close writes what deflate still holds and the end of the stream, without which the client
      // would see a truncated answer.
      gzip->Close([&](std::string_view piece) { return w.Write(piece); }).IgnoreError();
    }
  }

  // Both callers come here before anything was written, so the status and headers are still free
  // to set.
  static void WriteError(http::ResponseWriter& w, const ContentType& ct, const Error& e) {
    http::Header& out = w.Header();
    if (ct.protocol == Protocol::kConnect) {
      // A Connect error is JSON even when the request was binary protobuf.
      out.Set("Content-Type", "application/json");
      w.WriteHeader(ConnectHTTPStatus(e.code));
      w.Write(ConnectErrorJSON(e)).IgnoreError();
      return;
    }
    // Trailers-only: the status travels in the header of an empty answer.
    out.Set("Content-Type", ct.text);
    out.Set("grpc-accept-encoding", "gzip");
    // gRPC sends the code as its number, where Connect's JSON carries the name.
    out.Set("grpc-status", absl::StrCat(static_cast<int>(e.code)));
    if (!e.message.empty()) out.Set("grpc-message", PercentEncode(e.message));
    if (!e.details.empty()) out.Set("grpc-status-details-bin", StatusDetailsBin(e));
    // The HTTP status is 200 although the call failed: gRPC clients read the outcome from
    // grpc-status.
    w.WriteHeader(200);
  }

  const std::shared_ptr<const Spec> spec_;
  const size_t read_max_bytes_;
  UnaryFunc fn_;
  // Set only for a type that is not linked in. It owns the prototype input_ then points to, so it
  // has to live as long as the handler.
  std::unique_ptr<pb::DynamicMessageFactory> dynamic_factory_;
  const pb::Message* input_ = nullptr;
};

}  // namespace

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kConnect:
      return "connect";
    case Protocol::kGRPC:
      return "grpc";
    case Protocol::kGRPCWeb:
      return "grpcweb";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a protocol is added.
  return "unknown";
}

HandlerOption WithInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors) {
  return HandlerOption([is = std::move(interceptors)](detail::HandlerConfig& c) {
    // Appends, so using the option twice keeps both lists, with the earlier one further out.
    c.interceptors.insert(c.interceptors.end(), is.begin(), is.end());
  });
}

HandlerOption WithReadMaxBytes(size_t n) {
  // Overwrites, so the last such option wins.
  return HandlerOption([n](detail::HandlerConfig& c) { c.read_max_bytes = n; });
}

HandlerOption WithHandlerOptions(std::vector<HandlerOption> options) {
  // The group is applied in its own order at its place in the outer list, as if its options had
  // been given there one by one.
  return HandlerOption([os = std::move(options)](detail::HandlerConfig& c) {
    for (const HandlerOption& o : os) o.Apply(c);
  });
}

std::shared_ptr<http::Handler> NewUnaryHandler(std::string procedure,
                                               const pb::MethodDescriptor* method, UnaryFunc fn,
                                               std::vector<HandlerOption> options) {
  detail::HandlerConfig config;
  // Options run in the order given over the default configuration, and the handler is built only
  // after the last of them.
  for (const HandlerOption& o : options) o.Apply(config);
  auto spec = std::make_shared<const Spec>(Spec{std::move(procedure), method});
  return std::make_shared<UnaryHandler>(std::move(spec), std::move(fn), std::move(config));
}

}  // namespace orvel::platform::connect
