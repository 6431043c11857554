#pragma once
// WireWriter: appends the protobuf binary encoding of a message to a string
// field by field, for answers too large to build as a message first. The
// caller writes the fields in ascending number order, as the generated
// serializer does; each scalar and string is left out at its zero value
// (proto3 implicit presence), while a message field is always written once
// begun, so the bytes equal SerializeToString of the same message.
//
//   proto::WireWriter w(out);
//   const proto::WireWriter::Mark row = w.Begin(1, 2);
//   w.String(1, host);
//   w.Timestamp(8, seconds, nanos);
//   w.End(row);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::proto {

class WireWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit WireWriter(std::string& out) : out_(out) {}

  // A string or bytes field; nothing for an empty one.
  void String(uint32_t field, std::string_view s) {
    if (s.empty()) return;
    Tag(field, kLengthDelimited);
    Varint(s.size());
    out_.append(s);
  }
  // int64, uint64, int32 and enum fields; nothing for zero. A negative
  // int32 or enum is sign-extended to ten bytes, as the library writes it.
  void Int(uint32_t field, int64_t v) {
    if (v == 0) return;
    Tag(field, kVarint);
    Varint(static_cast<uint64_t>(v));
  }
  void Bool(uint32_t field, bool v) {
    if (!v) return;
    Tag(field, kVarint);
    out_.push_back(1);
  }
  // A google.protobuf.Timestamp or Duration message, written even when
  // both parts are zero (the field is present).
  void Timestamp(uint32_t field, int64_t seconds, int32_t nanos) {
    const Mark mark = Begin(field);
    Int(1, seconds);
    Int(2, nanos);
    End(mark);
  }

  // Where an open message field's length goes.
  struct Mark {
    size_t at;
    size_t guessed;
  };

  // Opens a message field, closed by End(mark). length_bytes is the guess
  // of its length's size: a right guess saves moving the body at End.
  Mark Begin(uint32_t field, size_t length_bytes = 1) {
    Tag(field, kLengthDelimited);
    const Mark mark{out_.size(), length_bytes};
    out_.append(length_bytes, '\0');
    return mark;
  }
  // Closes the message field opened at mark (the innermost open one):
  // writes its length in front of its body.
  void End(Mark mark) {
    const size_t at = mark.at;
    const size_t guessed = mark.guessed;
    const size_t body = out_.size() - at - guessed;
    const size_t need = VarintSize(body);
    if (need > guessed) {
      out_.insert(at + guessed, need - guessed, '\0');
    } else if (need < guessed) {
      out_.erase(at + need, guessed - need);
    }
    uint64_t v = body;
    char* p = out_.data() + at;
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p = static_cast<char>(v);
  }

 private:
  static constexpr uint32_t kVarint = 0;
  static constexpr uint32_t kLengthDelimited = 2;

  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  void Tag(uint32_t field, uint32_t wire_type) { Varint((uint64_t{field} << 3) | wire_type); }
  void Varint(uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.append(buf, n);
  }

  std::string& out_;
};

}  // namespace orvel::proto
