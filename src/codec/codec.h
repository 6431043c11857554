#pragma once
// Codec<T>: turns one record type into bytes and back, and names the wire
// form it writes. Components that store or send records hold their codec
// through this interface; NewJSON gives the JSON one.
//
//   std::unique_ptr<codec::Codec<Request>> c = codec::NewJSON<Request>("json");
//   ORVEL_ASSIGN_OR_RETURN(std::string bytes, c->Encode(request));
//
// Implementations are immutable and safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orvel::codec {

template <class T>
class Codec {
 public:
  virtual ~Codec() = default;

  // A fresh record filled from bytes. On failure the record is not usable.
  virtual base::Result<T> Decode(std::string_view bytes) const = 0;
  // The bytes of record; on failure no bytes.
  virtual base::Result<std::string> Encode(const T& record) const = 0;
  // The short name of the wire form ("json").
  virtual std::string_view Name() const = 0;
};

namespace detail {
// "codec: <name>: encode: <cause>" and "... decode: ...", wrapping cause.
base::Error EncodeError(std::string_view name, const base::Error& cause);
base::Error DecodeError(std::string_view name, const base::Error& cause);

template <class T>
class JSONCodec final : public Codec<T> {
 public:
  explicit JSONCodec(std::string name) : name_(std::move(name)) {}

  base::Result<T> Decode(std::string_view bytes) const override {
    base::JSONReader r(bytes);
    T record{};
    base::Status st = ReadJSON(r, record);
    if (st.ok()) st = r.End();
    if (!st.ok()) return DecodeError(name_, st.error());
    return record;
  }

  base::Result<std::string> Encode(const T& record) const override {
    std::string out;
    base::JSONWriter w(out);
    base::Status st = WriteJSON(w, record);
    if (st.ok()) st = w.status();
    if (!st.ok()) return EncodeError(name_, st.error());
    return out;
  }

  std::string_view Name() const override { return name_; }

 private:
  const std::string name_;
};
}  // namespace detail

// The JSON codec of T named `name`. T provides, found by argument-dependent
// lookup, the record's hand-written JSON form:
//   base::Status WriteJSON(base::JSONWriter&, const T&);  // members in field order
//   base::Status ReadJSON(base::JSONReader&, T&);         // names without regard to case,
//                                                         // unknown members skipped,
//                                                         // the last of a repeated one kept
// Decode reads one JSON value (null gives the zero record) followed only by
// white space; an empty text fails. Errors read
//   codec: json: decode: <cause>   codec: json: encode: <cause>
// and keep the cause testable (base::Is).
template <class T>
std::unique_ptr<Codec<T>> NewJSON(std::string name) {
  return std::make_unique<detail::JSONCodec<T>>(std::move(name));
}

}  // namespace orvel::codec
