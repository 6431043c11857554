/*
 * Compares the writer's output byte by byte with hand-written encodings, first for bare varints,
 * then for each kind of field, then for nested messages. The nested case builds its expected bytes
 * with AppendVarint, so it relies on the varint table being right.
 */
#include "sink/internal/pbwire/pbwire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace pbwire = orvel::sink::pbwire;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(AppendVarint, WritesSevenBitGroupsLowFirst) {
  struct Case {
    uint64_t v;
    std::string want;
  };
  // The pairs 127 and 128, and 16383 and 16384, sit on either side of the point where one more
  // byte is needed.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xac, 0x02})},
      {16383, Bytes({0xff, 0x7f})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {UINT64_MAX, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      // An int64 of -1500 as its two's complement.
      {static_cast<uint64_t>(int64_t{-1500}),
       Bytes({0xa4, 0xf4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::string out;
    pbwire::AppendVarint(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

// The fields are appended out of number order and some numbers repeat, since the writer neither
// sorts nor merges. The value 1500 is 11 * 128 + 92, so its bytes are 0xdc (92 with the
// continuation bit) and 0x0b.
TEST(Fields, CarryTheirTagAndWireType) {
  std::string out;
  pbwire::AppendVarintField(out, 2, 1500);
  pbwire::AppendDouble(out, 1, 1.5);
  pbwire::AppendFixed64(out, 3, 0x0102030405060708);
  pbwire::AppendString(out, 2, "");
  pbwire::AppendString(out, 16, "ab");
  pbwire::AppendBool(out, 3, true);
  EXPECT_EQ(out, Bytes({0x10, 0xdc, 0x0b,                              // 2: varint 1500
                        0x09, 0,    0,    0,   0,   0, 0, 0xf8, 0x3f,  // 1: double 1.5
                        0x19, 8,    7,    6,   5,   4, 3, 2,    1,     // 3: fixed64
                        0x12, 0x00,                                    // 2: empty string
                        0x82, 0x01, 0x02, 'a', 'b',                    // 16: two-byte tag
                        0x18, 0x01}));                                 // 3: true
}

TEST(Messages, LengthsAreFilledInWhateverTheirSize) {
  // The sizes straddle the limits of both lengths. With 126 the inner length still fits one byte,
  // but the inner message is 1 + 1 + 126 = 128 bytes, so only the outer length grows to two; with
  // 16381 the inner message is 1 + 2 + 16381 = 16384 bytes and the outer length takes three.
  for (size_t size : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{127}, size_t{128},
                      size_t{16381}, size_t{16382}, size_t{16383}, size_t{300000}}) {
    SCOPED_TRACE(size);
    // An outer message holding one inner message of `size` bytes, then a field after it.
    std::string out;
    const size_t outer = pbwire::BeginMessage(out, 1);
    const size_t inner = pbwire::BeginMessage(out, 2);
    out.append(size, 'x');
    pbwire::EndMessage(out, inner);
    pbwire::EndMessage(out, outer);
    // A field after both messages shows that growing a length moved nothing past its place and
    // that later appends still land at the end.
    pbwire::AppendVarintField(out, 3, 9);

    std::string inner_want = Bytes({0x12});
    pbwire::AppendVarint(inner_want, size);
    inner_want.append(size, 'x');
    std::string want = Bytes({0x0a});
    pbwire::AppendVarint(want, inner_want.size());
    want += inner_want;
    want += Bytes({0x18, 0x09});
    EXPECT_EQ(out, want);
  }
}

}  // namespace
