#pragma once
// A protocol-buffers wire writer for the hand-encoded bodies of the OTLP and
// remote-write sinks: fields appended to one string, nested messages with
// their length filled in when they end. No reader; any thread (no state).
//
//   std::string out;
//   size_t m = pbwire::BeginMessage(out, 1);
//   pbwire::AppendString(out, 1, "service.name");
//   pbwire::EndMessage(out, m);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::sink::pbwire {

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// v in base-128, low groups first: 1 to 10 bytes.
void AppendVarint(std::string& out, uint64_t v);
// The key of a field: its number and wire type as one varint.
void AppendTag(std::string& out, uint32_t field, WireType type);

// A varint field; an int64 goes as its two's complement, so a negative
// value takes 10 bytes.
void AppendVarintField(std::string& out, uint32_t field, uint64_t v);
void AppendBool(std::string& out, uint32_t field, bool v);
// 8 bytes, little-endian.
void AppendFixed64(std::string& out, uint32_t field, uint64_t v);
// The IEEE 754 bits of v as a fixed64.
void AppendDouble(std::string& out, uint32_t field, double v);
// Length-delimited bytes (a string or an encoded message), written even when empty.
void AppendBytes(std::string& out, uint32_t field, std::string_view bytes);
inline void AppendString(std::string& out, uint32_t field, std::string_view s) {
  AppendBytes(out, field, s);
}

// Starts a nested message as field; gives the mark EndMessage needs. The
// message's fields are appended to out in between; nesting is allowed.
size_t BeginMessage(std::string& out, uint32_t field);
// Ends the message begun at mark, writing its length before it.
void EndMessage(std::string& out, size_t mark);

}  // namespace orvel::sink::pbwire
