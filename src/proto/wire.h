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
#include <cstring>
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
    Put(2 * kMaxVarint + s.size(), [&](char* p) {
      p = PutVarint(p, TagOf(field, kLengthDelimited));
      p = PutVarint(p, s.size());
      std::memcpy(p, s.data(), s.size());
      return p + s.size();
    });
  }
  // int64, uint64, int32 and enum fields; nothing for zero. A negative
  // int32 or enum is sign-extended to ten bytes, as the library writes it.
  void Int(uint32_t field, int64_t v) {
    if (v == 0) return;
    Put(2 * kMaxVarint, [&](char* p) {
      return PutVarint(PutVarint(p, TagOf(field, kVarint)), static_cast<uint64_t>(v));
    });
  }
  void Bool(uint32_t field, bool v) {
    if (!v) return;
    Put(kMaxVarint + 1, [&](char* p) {
      p = PutVarint(p, TagOf(field, kVarint));
      *p = 1;
      return p + 1;
    });
  }
  // A google.protobuf.Timestamp or Duration message, written even when
  // both parts are zero (the field is present).
  void Timestamp(uint32_t field, int64_t seconds, int32_t nanos) {
    // Two tags of one byte and two varints: the length always fits in one.
    Put(3 * kMaxVarint + 3, [&](char* p) {
      p = PutVarint(p, TagOf(field, kLengthDelimited));
      char* const length = p++;
      if (seconds != 0) {
        p = PutVarint(PutVarint(p, TagOf(1, kVarint)), static_cast<uint64_t>(seconds));
      }
      if (nanos != 0) {
        p = PutVarint(PutVarint(p, TagOf(2, kVarint)), static_cast<uint64_t>(nanos));
      }
      *length = static_cast<char>(p - length - 1);
      return p;
    });
  }

  // Where an open message field's length goes.
  struct Mark {
    size_t at;
    size_t guessed;
  };

  // Opens a message field, closed by End(mark). length_bytes is the guess
  // of its length's size: a right guess saves moving the body at End.
  Mark Begin(uint32_t field, size_t length_bytes = 1) {
    const uint64_t tag = TagOf(field, kLengthDelimited);
    const Mark mark{out_.size() + VarintSize(tag), length_bytes};
    Put(kMaxVarint + length_bytes, [&](char* p) {
      p = PutVarint(p, tag);
      std::memset(p, 0, length_bytes);
      return p + length_bytes;
    });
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
    PutVarint(out_.data() + at, body);
  }

 private:
  static constexpr uint32_t kVarint = 0;
  static constexpr uint32_t kLengthDelimited = 2;
  static constexpr size_t kMaxVarint = 10;

  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  static uint64_t TagOf(uint32_t field, uint32_t wire_type) {
    return (uint64_t{field} << 3) | wire_type;
  }
  static char* PutVarint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }
  // Appends what write puts at the pointer it is given, at most `most`
  // bytes, returning the end of what it wrote: one check of the room for
  // a whole field instead of one for each of its parts.
  template <class Write>
  void Put(size_t most, Write write) {
    const size_t size = out_.size();
    out_.resize_and_overwrite(size + most, [&](char* buf, size_t) {
      return static_cast<size_t>(write(buf + size) - buf);
    });
  }

  std::string& out_;
};

}  // namespace orvel::proto
