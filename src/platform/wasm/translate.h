/*
 * Decodes the primitive encodings of a WebAssembly binary: LEB128 integers, fixed-width words,
 * byte runs and names. The decoding methods share one cursor that only moves forward, and each
 * checks the bytes left before it reads. Failures come back as errors that carry an offset, not as
 * exceptions. A failed read may already have consumed bytes, so the cursor is not restored. The
 * type codes give the validator one-byte tags, and the translator's entry point takes a reader
 * over a function body.
 */
#pragma once
// The function translator, and what it shares with the module decoder: the
// byte reader and the validator's value types. Internal to this folder.

#include <absl/strings/str_format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/wasm/module.h"

namespace orvel::wasm::detail {

// Value types of the validator: the module's, plus "unknown" for values popped
// from the polymorphic stack of unreachable code.
using VT = uint8_t;
inline constexpr VT kUnknown = 0;
inline constexpr VT kI32 = 0x7f;
inline constexpr VT kI64 = 0x7e;
inline constexpr VT kF32 = 0x7d;
inline constexpr VT kF64 = 0x7c;
inline constexpr VT kNoType = 1;  // "no second operand" in the operator tables

// Rejects kUnknown and kNoType too, so those internal markers can't pass as types when they appear
// as input bytes.
inline bool IsValType(uint8_t b) { return b == kI32 || b == kI64 || b == kF32 || b == kF64; }

// Doesn't own the bytes: the buffer must outlive the reader and the views it returns.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, size_t offset)
      : p_(begin), end_(end), base_offset_(offset), begin_(begin) {}

  bool eof() const { return p_ >= end_; }
  // Adds the start offset, so a reader over a slice reports positions in the larger input: base
  // 0x40 with 3 bytes read gives 0x43.
  size_t offset() const { return base_offset_ + static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  base::Error Fail(std::string_view msg) const { return FailAt(offset(), msg); }
  base::Error FailAt(size_t off, std::string_view msg) const {
    return base::Error(absl::StrFormat("%s at offset 0x%x", msg, off));
  }

  base::Result<uint8_t> U8() {
    if (eof()) return Fail("unexpected end");
    return *p_++;
  }
  base::Result<uint32_t> U32() {
    auto v = Leb(32, false);
    if (!v.ok()) return v.error();
    return static_cast<uint32_t>(*v);
  }
  base::Result<int32_t> S32() {
    auto v = Leb(32, true);
    if (!v.ok()) return v.error();
    // Leb has already extended the sign to 64 bits, so narrowing keeps the value.
    return static_cast<int32_t>(static_cast<int64_t>(*v));
  }
  base::Result<int64_t> S64() {
    auto v = Leb(64, true);
    if (!v.ok()) return v.error();
    return static_cast<int64_t>(*v);
  }
  // A 33-bit signed value holds every uint32_t as well as negatives, hence the 64-bit result.
  base::Result<int64_t> S33() {
    auto v = Leb(33, true);
    if (!v.ok()) return v.error();
    return static_cast<int64_t>(*v);
  }
  base::Result<uint32_t> Fixed32() {
    if (remaining() < 4) return Fail("unexpected end");
    uint32_t v;
    // memcpy because p_ may be unaligned; the bytes are taken in host order.
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  base::Result<uint64_t> Fixed64() {
    if (remaining() < 8) return Fail("unexpected end");
    uint64_t v;
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return v;
  }
  base::Result<std::string_view> Bytes(uint32_t n) {
    // Compares lengths rather than forming p_ + n, which could point past the buffer.
    if (remaining() < n) return Fail("unexpected end");
    std::string_view v(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return v;
  }
  base::Result<std::string> Name() {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, U32());
    ORVEL_ASSIGN_OR_RETURN(std::string_view v, Bytes(n));
    if (!ValidUtf8(v)) return Fail("malformed UTF-8 name");
    return std::string(v);
  }
  // A vector length, refused when the rest of the input could not hold it.
  base::Result<uint32_t> Count() {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, U32());
    // Assumes at least one byte per element, so a count of 5 with 3 bytes left fails before a
    // caller sizes anything by it.
    if (n > remaining()) return Fail("length out of bounds");
    return n;
  }

 private:
  static bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<uint8_t>(s[i]);
      size_t n;
      uint32_t cp;
      if (c < 0x80) {
        ++i;
        continue;
      } else if ((c & 0xe0) == 0xc0) {
        n = 1, cp = c & 0x1f;
      } else if ((c & 0xf0) == 0xe0) {
        n = 2, cp = c & 0x0f;
      } else if ((c & 0xf8) == 0xf0) {
        n = 3, cp = c & 0x07;
      } else {
        return false;
      }
      // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
      // string fails here.
      if (i + n >= s.size()) return false;
      for (size_t k = 1; k <= n; ++k) {
        auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3f);
      }
      static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      // kMin is indexed by the number of continuation bytes and rejects overlong forms: 0xc0 0x80
      // decodes to 0, below 0x80. Surrogates and values above 0x10ffff fail too.
      if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      i += n + 1;
    }
    return true;
  }

  base::Result<uint64_t> Leb(int bits, bool is_signed) {
    const int max_bytes = (bits + 6) / 7;
    uint64_t result = 0;
    int shift = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (eof()) return Fail("unexpected end");
      uint8_t byte = *p_++;
      if (i == max_bytes - 1) {
        // Value bits left for the last permitted byte: 4 for 32 bits, 5 for 33, 1 for 64.
        const int used = bits - 7 * i;
        if (byte & 0x80) return Fail("integer representation too long");
        uint8_t rest = static_cast<uint8_t>((byte & 0x7f) >> (is_signed ? used - 1 : used));
        uint8_t all = static_cast<uint8_t>(0x7f >> (is_signed ? used - 1 : used));
        // Unused high bits must be zero, or for signed values must all equal the sign bit. For S32
        // the top 4 of the 7 payload bits must be 0 or 0xf.
        if (rest != 0 && !(is_signed && rest == all)) return Fail("integer too large");
      }
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if (!(byte & 0x80)) {
        // Bit 6 of the final byte is the sign: a lone 0x7f becomes -1. After ten bytes shift is
        // 70, and shifting a 64-bit value that far would be undefined.
        if (is_signed && shift < 64 && (byte & 0x40)) result |= ~uint64_t{0} << shift;
        return result;
      }
    }
    return Fail("integer representation too long");
  }

  const uint8_t* p_;
  const uint8_t* end_;
  size_t base_offset_;
  // Stays fixed while p_ advances; offset() measures from it.
  const uint8_t* begin_;
};

// Type-checks the body of function func_index (its locals and code, which
// body holds) and appends its code to m.code; the error names the offset.
base::Status TranslateFunction(ModuleRep& m, uint32_t func_index, bool has_data_count,
                               uint32_t data_count, Reader& body);

}  // namespace orvel::wasm::detail
