#pragma once
// Value: one value handed to the client, a cell of an appended row or a
// `?` argument. It views the caller's strings and lists, which must stay
// alive during the call that takes it. Cell: one value read back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/time.h"

namespace orvel::platform::clickhouse {

class Value {
 public:
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view,
                           base::Time, std::span<const std::string>>;

  // NULL.
  Value() = default;
  Value(std::nullopt_t) {}    // NOLINT
  Value(bool b) : rep_(b) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T v)
      : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T v)
      : rep_(static_cast<uint64_t>(v)) {}                     // NOLINT
  Value(double v) : rep_(v) {}                                // NOLINT
  Value(const char* s) : rep_(std::string_view(s)) {}         // NOLINT
  Value(std::string_view s) : rep_(s) {}                      // NOLINT
  Value(const std::string& s) : rep_(std::string_view(s)) {}  // NOLINT
  Value(const base::Time& t) : rep_(t) {}                     // NOLINT
  Value(std::span<const std::string> list) : rep_(list) {}    // NOLINT
  Value(const std::vector<std::string>& list)
      : rep_(std::span<const std::string>(list)) {}  // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  const Rep& rep() const { return rep_; }
  bool is_null() const { return rep_.index() == 0; }

 private:
  Rep rep_;
};

// A value read from a result: NULL, a signed integer (also Int8 to Int64
// and enums), an unsigned one (UInt8 to UInt64), a float, a string, a time
// (Date, DateTime, DateTime64) or a list of strings (Array(String)).
using Cell = std::variant<std::monostate, int64_t, uint64_t, double, std::string, base::Time,
                          std::vector<std::string>>;

}  // namespace orvel::platform::clickhouse
