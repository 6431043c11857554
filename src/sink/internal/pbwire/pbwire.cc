/*
 * Appends protocol-buffers fields to a string, everything resting on one varint routine that
 * writes into a raw buffer. A nested message is written in place: its start reserves one length
 * byte, its fields follow, and its end fixes up the length. Nested messages must therefore be
 * ended innermost first, because ending one may move the bytes after its mark.
 */
#include "sink/internal/pbwire/pbwire.h"

#include <bit>
#include <cstring>

namespace orvel::sink::pbwire {
namespace {

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes up to 10 bytes at p and returns the position after the last. For 300 the low seven bits
// are 0x2c, stored as 0xac with the continuation bit, and the rest is 2, so the bytes are ac 02.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace

void AppendVarint(std::string& out, uint64_t v) {
  // 64 bits in groups of seven need at most 10 bytes, so the buffer cannot overflow.
  char buf[10];
  out.append(buf, static_cast<size_t>(PutVarint(buf, v) - buf));
}

void AppendTag(std::string& out, uint32_t field, WireType type) {
  // Field 16 with kLen gives 16 * 8 + 2 = 130, which already takes two bytes; fields 1 to 15 fit
  // in one.
  AppendVarint(out, (uint64_t{field} << 3) | static_cast<uint8_t>(type));
}

void AppendVarintField(std::string& out, uint32_t field, uint64_t v) {
  AppendTag(out, field, WireType::kVarint);
  AppendVarint(out, v);
}

void AppendBool(std::string& out, uint32_t field, bool v) { AppendVarintField(out, field, v); }

void AppendFixed64(std::string& out, uint32_t field, uint64_t v) {
  AppendTag(out, field, WireType::kFixed64);
  char buf[8];
  // Shifting instead of copying memory gives little-endian order on a host of any byte order.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(v >> (8 * i));
  out.append(buf, 8);
}

void AppendDouble(std::string& out, uint32_t field, double v) {
  AppendFixed64(out, field, std::bit_cast<uint64_t>(v));
}

void AppendBytes(std::string& out, uint32_t field, std::string_view bytes) {
  AppendTag(out, field, WireType::kLen);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

size_t BeginMessage(std::string& out, uint32_t field) {
  AppendTag(out, field, WireType::kLen);
  // One byte holds the length of most messages; EndMessage makes room for
  // a longer one.
  out.push_back('\0');
  return out.size();
}

// A body of 300 bytes needs a two-byte length, so one byte is inserted at mark, the body moves up
// by one, and the length is written from the reserved byte at mark - 1. Marks of enclosing
// messages lie earlier and stay valid.
void EndMessage(std::string& out, size_t mark) {
  const uint64_t len = out.size() - mark;
  const size_t n = VarintSize(len);
  if (n > 1) out.insert(mark, n - 1, '\0');
  PutVarint(out.data() + mark - 1, len);
}

}  // namespace orvel::sink::pbwire
