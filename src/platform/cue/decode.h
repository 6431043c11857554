#pragma once
// Decoding a concrete value into plain records.
//
//   struct Check { std::string type; int64_t max_attempts = 0; };
//   void CueFields(Check& c, cue::Decoder& d) {
//     d("type", c.type);
//     d("max_attempts", c.max_attempts);
//   }
//   Check c;
//   ORVEL_RETURN_IF_ERROR(cue::Decode(value.LookupPath("hosts.web.check"), c));
//
// A record names its fields in a CueFields overload found by argument-
// dependent lookup. Members may be std::string, bool, int, int64_t, double,
// std::vector, std::map with string keys, std::optional and records. A field
// the value does not have, or one that is null, keeps what the record holds
// (the empty text, zero, an empty collection, nullopt); fields the record
// does not name are ignored. Defaults of the value apply. The first value of
// another kind ends the decoding with an error naming its path.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/result.h"
#include "platform/cue/value.h"

namespace orvel::cue {

class Decoder;

namespace decode_internal {

template <class T>
concept Record = requires(T& t, Decoder& d) {
  CueFields(t, d);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace decode_internal

class Decoder {
 public:
  Decoder(Value v, std::string path) : v_(std::move(v)), path_(std::move(path)) {}

  // Decodes the field `name` of the current value into `out`.
  template <class T>
  void operator()(std::string_view name, T& out) {
    if (!status_.ok()) return;
    Value f = v_.LookupField(name);
    if (!f.Exists()) return;
    status_ = Into(f, path_.empty() ? std::string(name) : path_ + "." + std::string(name), out);
  }

  base::Status status() const { return status_; }

  // Decodes v (found at `path`) into out.
  template <class T>
  static base::Status Into(const Value& v, const std::string& path, T& out);

 private:
  static base::Status Fail(const std::string& path, const base::Error& err) {
    return base::Error(
        absl::StrFormat("decode: %s: %s", path.empty() ? "value" : path, err.Text()));
  }

  Value v_;
  std::string path_;
  base::Status status_;
};

template <class T>
base::Status Decoder::Into(const Value& v, const std::string& path, T& out) {
  using decode_internal::IsMap;
  using decode_internal::IsOptional;
  using decode_internal::IsVector;
  if (v.kind() == Kind::kNull) return base::Status();
  if constexpr (std::is_same_v<T, std::string>) {
    base::Result<std::string> r = v.String();
    if (!r.ok()) return Fail(path, r.error());
    out = std::move(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    base::Result<bool> r = v.Bool();
    if (!r.ok()) return Fail(path, r.error());
    out = *r;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    base::Result<int64_t> r = v.Int64();
    if (!r.ok()) return Fail(path, r.error());
    out = *r;
  } else if constexpr (std::is_same_v<T, int>) {
    base::Result<int64_t> r = v.Int64();
    if (!r.ok()) return Fail(path, r.error());
    if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max()) {
      return Fail(path, base::Error(absl::StrFormat("%d is out of the range of int", *r)));
    }
    out = static_cast<int>(*r);
  } else if constexpr (std::is_same_v<T, double>) {
    base::Result<double> r = v.Float64();
    if (!r.ok()) return Fail(path, r.error());
    out = *r;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (base::Status st = Into(v, path, inner); !st.ok()) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != Kind::kList) return Fail(path, base::Error("not a list"));
    out.clear();
    const std::vector<Value> elems = v.Elements();
    for (size_t i = 0; i < elems.size(); ++i) {
      base::Status st = Into(elems[i], absl::StrFormat("%s[%d]", path, i), out.emplace_back());
      if (!st.ok()) return st;
    }
  } else if constexpr (IsMap<T>::value) {
    if (v.kind() != Kind::kStruct) return Fail(path, base::Error("not a struct"));
    out.clear();
    for (const Value::Field& f : v.Fields()) {
      const std::string at = path.empty() ? f.label : path + "." + f.label;
      if (base::Status st = Into(f.value, at, out[f.label]); !st.ok()) return st;
    }
  } else {
    static_assert(decode_internal::Record<T>, "no CueFields overload for this type");
    if (v.kind() != Kind::kStruct) return Fail(path, base::Error("not a struct"));
    Decoder d(v, path);
    CueFields(out, d);
    return d.status();
  }
  return base::Status();
}

// Decodes a concrete value into out (see above).
template <class T>
base::Status Decode(const Value& v, T& out) {
  if (!v.Exists()) return base::Error("decode: value does not exist");
  return Decoder::Into(v, "", out);
}

}  // namespace orvel::cue
