#pragma once
// The envelopes of a unary call: what an implementation and its
// interceptors see of the request, and what they answer. AnyRequest and
// AnyResponse hold any message; Request<T> and Response<T> are their typed
// forms for the service bindings. Envelopes are values: copies share the
// message, which is never changed once it is in an envelope. A large answer
// may be built on a protobuf arena that its envelope keeps alive, or given
// as its encoding alone, whole or written piece by piece when it is sent.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "base/mutex.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/message.h"
#include "platform/http/http.h"

namespace google::protobuf {
class MethodDescriptor;
}  // namespace google::protobuf

namespace orvel::platform::connect {

enum class Protocol { kConnect, kGRPC, kGRPCWeb };

// "connect", "grpc", "grpcweb".
std::string_view ProtocolName(Protocol p);

// The procedure a handler serves.
struct Spec {
  // The HTTP path: "/orvel.v1.QueryService/ListStatus".
  std::string procedure;
  // The schema's method; its input and output types are the messages.
  const google::protobuf::MethodDescriptor* method = nullptr;
};

struct Peer {
  // The client's address as host and port: "127.0.0.1:5000", "[::1]:5000".
  std::string addr;
  Protocol protocol = Protocol::kConnect;
};

class AnyRequest {
 public:
  struct Init {
    std::shared_ptr<const google::protobuf::Message> message;
    http::Header header;
    connect::Peer peer;
    std::shared_ptr<const connect::Spec> spec;
    bool tls = false;
  };
  explicit AnyRequest(Init init) : init_(std::move(init)) {}

  // The request message (of the method's input type when the handler built
  // the envelope). Precondition: the envelope was given a message.
  const google::protobuf::Message& Any() const { return *init_.message; }
  // Every request header field as it arrived, names in any case.
  const http::Header& Header() const { return init_.header; }
  // The headers a client sends; a client interceptor changes them on its
  // copy of the envelope.
  http::Header& Header() { return init_.header; }
  const connect::Peer& Peer() const { return init_.peer; }
  // Precondition: the envelope was given its procedure description (the handler always does).
  const connect::Spec& Spec() const { return *init_.spec; }
  // True when the request arrived over TLS.
  bool TLS() const { return init_.tls; }

 private:
  Init init_;
};

template <class T>
class Request : public AnyRequest {
 public:
  // A request of msg with no headers (for clients and tests).
  explicit Request(T msg)
      : AnyRequest(Init{.message = std::make_shared<const T>(std::move(msg))}) {}
  // The typed view of any, whose message must be a T; the handler
  // guarantees that for the method's input type.
  static Request FromAny(const AnyRequest& any) { return Request(any); }

  const T& Msg() const { return static_cast<const T&>(Any()); }

 private:
  explicit Request(const AnyRequest& any) : AnyRequest(any) {}
};

// Takes the pieces of an answer's encoding in order; false asks for no
// more (the client is gone).
using EncodingSink = absl::FunctionRef<bool(std::string_view piece)>;
// Hands an answer's whole encoding to its sink, piece by piece. It may hold
// a lock while it writes, so a sink must never wait on anything outside
// the process.
using EncodingWriter = std::function<void(EncodingSink out)>;

class AnyResponse {
 public:
  // Precondition: msg is not null.
  explicit AnyResponse(std::shared_ptr<const google::protobuf::Message> msg)
      : message_(std::move(msg)) {}
  // The answer of prototype's type whose deterministic binary encoding is
  // encoding: the handler sends those bytes (or its JSON form made from
  // them) without building the message, which Any() parses only when first
  // asked for it. Preconditions: encoding is a valid encoding of that type;
  // prototype outlives the envelope (a generated type's default instance).
  AnyResponse(const google::protobuf::Message& prototype, std::string encoding)
      : encoded_(std::make_shared<Encoded>(prototype, std::move(encoding))) {}
  // The answer of prototype's type whose encoding write hands out when it
  // is called: the handler sends each piece as it comes. Encoding() and
  // Any() call it once and keep what it wrote; WriteEncoding calls it
  // anew unless they did. Preconditions as for an encoding; write may be
  // called from any thread.
  AnyResponse(const google::protobuf::Message& prototype, EncodingWriter write)
      : encoded_(std::make_shared<Encoded>(prototype, std::move(write))) {}

  // The message; for an answer given as its encoding, parsed on the first
  // call (safe from many threads at once).
  const google::protobuf::Message& Any() const {
    if (message_ != nullptr) return *message_;
    return encoded_->Message();
  }
  // The message's type, without parsing an encoded answer.
  const google::protobuf::Descriptor* Descriptor() const {
    return message_ != nullptr ? message_->GetDescriptor() : encoded_->Type();
  }
  // The deterministic binary encoding the answer was given as, written and
  // kept on the first call for an answer given as a writer; null for an
  // answer given as a message.
  const std::string* Encoding() const { return encoded_ != nullptr ? &encoded_->Bytes() : nullptr; }
  // Whether the answer was given as a writer of its encoding.
  bool Written() const { return encoded_ != nullptr && encoded_->write != nullptr; }
  // Hands the encoding to out in pieces: as its writer writes it, or the
  // kept encoding whole. Precondition: the answer was given as its
  // encoding, whole or by a writer.
  void WriteEncoding(EncodingSink out) const { encoded_->WriteTo(out); }
  // Response header fields, each added value sent as its own field (two
  // "Set-Cookie" fields stay two).
  http::Header& Header() { return header_; }
  const http::Header& Header() const { return header_; }
  // Fields sent after the message: HTTP/2 trailers for gRPC, the trailer
  // frame for gRPC-Web, "Trailer-" prefixed headers for Connect.
  http::Header& Trailer() { return trailer_; }
  const http::Header& Trailer() const { return trailer_; }

 private:
  struct Encoded {
    Encoded(const google::protobuf::Message& prototype, std::string encoding)
        : prototype(&prototype), bytes(std::move(encoding)), kept(true) {}
    Encoded(const google::protobuf::Message& prototype, EncodingWriter w)
        : prototype(&prototype), write(std::move(w)) {}
    const google::protobuf::Descriptor* Type() const { return prototype->GetDescriptor(); }
    const std::string& Bytes() const {
      base::MutexLock lock(mu);
      if (!kept) {
        write([this](std::string_view piece) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
          bytes.append(piece);
          return true;
        });
        kept = true;
      }
      return bytes;
    }
    void WriteTo(EncodingSink out) const {
      base::MutexLock lock(mu);
      if (!kept) {
        write(out);  // for this sink alone: nothing is kept
      } else if (!bytes.empty()) {
        out(bytes);
      }
    }
    const google::protobuf::Message& Message() const {
      std::call_once(once, [&] {
        parsed.reset(prototype->New());
        (void)parsed->ParseFromString(Bytes());
      });
      return *parsed;
    }

    const google::protobuf::Message* prototype;
    const EncodingWriter write;
    mutable base::Mutex mu;
    mutable std::string bytes ABSL_GUARDED_BY(mu);
    mutable bool kept ABSL_GUARDED_BY(mu) = false;
    mutable std::once_flag once;
    mutable std::unique_ptr<google::protobuf::Message> parsed;
  };

  std::shared_ptr<const google::protobuf::Message> message_;
  // Shared by copies, as the message is.
  std::shared_ptr<const Encoded> encoded_;
  http::Header header_;
  http::Header trailer_;
};

template <class T>
class Response : public AnyResponse {
 public:
  explicit Response(T msg) : AnyResponse(std::make_shared<const T>(std::move(msg))) {}
  // The message msg, which lives on arena (Arena::CreateMessage<T>): the
  // envelope and its copies keep the arena alive, and the last of them frees
  // it, message and all, at once. An answer of many small messages is then
  // built without an allocation for each. Precondition: msg is not null and
  // msg->GetArena() == arena.get().
  Response(std::shared_ptr<google::protobuf::Arena> arena, T* msg)
      : AnyResponse(std::shared_ptr<const T>(std::move(arena), msg)) {}
  // The answer whose deterministic binary encoding is encoding (see
  // AnyResponse): for an answer too large to build as a message first.
  static Response FromEncoding(std::string encoding) {
    return Response(AnyResponse(T::default_instance(), std::move(encoding)));
  }
  // The answer whose encoding write hands out when it is sent (see
  // AnyResponse): for an answer that can leave while it is being made.
  static Response FromEncodingWriter(EncodingWriter write) {
    return Response(AnyResponse(T::default_instance(), std::move(write)));
  }
  // The typed view of any, whose message must be a T.
  static Response FromAny(AnyResponse any) { return Response(std::move(any)); }

  const T& Msg() const { return static_cast<const T&>(Any()); }

 private:
  explicit Response(AnyResponse any) : AnyResponse(std::move(any)) {}
};

}  // namespace orvel::platform::connect
