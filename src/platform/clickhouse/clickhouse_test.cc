// Encodings, type names and placeholder binding, without a server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "absl/strings/escaping.h"
#include "platform/clickhouse/bind.h"
#include "platform/clickhouse/column.h"
#include "platform/clickhouse/wire.h"
#include "testutil/testutil.h"

namespace {

namespace ch = orvel::platform::clickhouse;
namespace base = orvel::base;
using ::testing::ElementsAre;

std::string Hex(std::string_view bytes) {
  return absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size()));
}

// Appends all values first, then writes prefix and data in the order the format needs. It uses
// EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
std::string Encode(std::string_view type, std::initializer_list<ch::Value> values) {
  auto t = ch::ParseType(type);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  auto enc = ch::NewEncoder(*t);
  EXPECT_TRUE(enc.ok()) << enc.error().Text();
  for (const ch::Value& v : values) EXPECT_TRUE((*enc)->Append(v).ok());
  ch::Writer w;
  (*enc)->WritePrefix(w);
  (*enc)->WriteData(w);
  return w.bytes();
}

// The reverse of Encode: it reads the prefix, then the given number of rows, from bytes that must
// hold one column and nothing more.
std::vector<ch::Cell> Decode(std::string_view type, std::string_view bytes, size_t rows) {
  auto t = ch::ParseType(type);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  ch::BytesSource src(bytes);
  ch::Reader r(&src);
  std::vector<ch::Cell> out;
  EXPECT_TRUE(ch::ReadPrefix(r, *t).ok());
  base::Status st = ch::ReadColumn(r, *t, rows, out);
  EXPECT_TRUE(st.ok()) << st.ToString();
  // Reading one more byte has to fail, which proves that the decoder consumed the column exactly.
  // In a block, leftover bytes would be taken for the next column's name.
  EXPECT_FALSE(r.U8().ok()) << "bytes left over";
  return out;
}

TEST(Column, LowCardinalityGoldenBytes) {
  // key version 1 | flags (UInt8 keys, additional keys) | 2 keys | 3 rows | indexes
  const std::string golden =
      "0100000000000000"
      "0002000000000000"
      "0200000000000000"
      "026f6b"
      "0463726974"
      "0300000000000000"
      "000100";
  // The repeated "ok" adds no key: the dictionary is 02 "ok", 04 "crit", and the three rows are
  // the indexes 00 01 00.
  EXPECT_EQ(Hex(Encode("LowCardinality(String)", {"ok", "crit", "ok"})), golden);
  EXPECT_THAT(Decode("LowCardinality(String)", absl::HexStringToBytes(golden), 3),
              ElementsAre(ch::Cell("ok"), ch::Cell("crit"), ch::Cell("ok")));
}

TEST(Column, LowCardinalityWidensItsIndexes) {
  std::vector<std::string> keys;
  keys.reserve(300);
  // 300 distinct keys are more than the 255 that the encoder still writes with one-byte indexes.
  for (int i = 0; i < 300; ++i) keys.push_back(absl::StrCat("k", i));
  auto t = ch::ParseType("LowCardinality(String)");
  auto enc = ch::NewEncoder(*t);
  for (const std::string& k : keys) ORVEL_ASSERT_OK((*enc)->Append(k));
  ch::Writer w;
  (*enc)->WritePrefix(w);
  (*enc)->WriteData(w);
  // The first 8 bytes are the key version, so this slice is the flags word. Its low byte is 01 for
  // two-byte indexes.
  EXPECT_EQ(Hex(w.bytes().substr(8, 8)), "0102000000000000");  // UInt16 keys
  std::vector<ch::Cell> back = Decode("LowCardinality(String)", w.bytes(), 300);
  ASSERT_EQ(back.size(), 300u);
  // Index 299 does not fit in one byte; cut to 8 bits it would be 43 and yield "k43".
  EXPECT_EQ(std::get<std::string>(back[299]), "k299");
}

TEST(Column, LowCardinalityNullableReadsIndexZeroAsNull) {
  // The dictionary holds an empty key at 0 and "a" at 1, and the row indexes are 1 and 0. The
  // bytes are written by hand because NewEncoder refuses a nullable dictionary.
  const std::string bytes = absl::HexStringToBytes(
      "0100000000000000"
      "0002000000000000"
      "0200000000000000"
      "00"
      "0161"
      "0200000000000000"
      "0100");
  EXPECT_THAT(Decode("LowCardinality(Nullable(String))", bytes, 2),
              ElementsAre(ch::Cell("a"), ch::Cell(std::monostate{})));
}

TEST(Column, DateTime64GoldenBytes) {
  const base::Time t = base::Time::FromUnixNanos(1700000000123456789);
  // 1700000000123 ms, little-endian Int64.
  EXPECT_EQ(Hex(Encode("DateTime64(3, 'UTC')", {t})), "7b68e5cf8b010000");
  // Precision 3 dropped the last 456789 nanoseconds when encoding, so the decoded time is not
  // equal to t.
  EXPECT_THAT(Decode("DateTime64(3, 'UTC')", absl::HexStringToBytes("7b68e5cf8b010000"), 1),
              ElementsAre(ch::Cell(base::Time::FromUnixNanos(1700000000123000000))));
  // Before 1970 the ticks round down, as the server's do.
  EXPECT_EQ(Hex(Encode("DateTime64(3)", {base::Time::FromUnixNanos(-1)})), "ffffffffffffffff");
  // 1700000000 is 0x6553f100, stored low byte first. The fraction is dropped.
  EXPECT_EQ(Hex(Encode("DateTime('UTC')", {t})), "00f15365");
}

TEST(Column, DateTime64DecodesTicksAtTheEndsOfInt64) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int precision : {0, 3, 7, 9}) {
    int64_t ns_per_tick = 1;
    // For precision 3 the loop runs six times and gives 1,000,000 ns per tick; for precision 9 it
    // does not run.
    for (int i = precision; i < 9; ++i) ns_per_tick *= 10;
    // The ends of int64 catch overflow in the conversion, and -1 catches rounding toward zero in
    // place of rounding down.
    for (int64_t ticks : {kMin, kMin + 1, int64_t{-1}, kMax}) {
      SCOPED_TRACE(absl::StrCat("precision ", precision, ", ticks ", ticks));
      std::string bytes(8, '\0');
      for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(static_cast<uint64_t>(ticks) >> (8 * i));
      std::vector<ch::Cell> cells =
          Decode(absl::StrCat("DateTime64(", precision, ", 'UTC')"), bytes, 1);
      ASSERT_EQ(cells.size(), 1u);
      // The expected time is computed with Duration arithmetic, because ns_per_tick * kMax as a
      // plain int64_t would overflow at each precision below 9.
      EXPECT_EQ(std::get<base::Time>(cells[0]).instant(),
                absl::UnixEpoch() + absl::Nanoseconds(ns_per_tick) * ticks);
    }
  }
}

TEST(Column, NullableGoldenBytes) {
  // The null flags of both rows come first, then both values. The NULL row still takes up its 8
  // bytes, filled with zero.
  EXPECT_EQ(Hex(Encode("Nullable(Float64)", {1.5, ch::Value()})),
            "0001"
            "000000000000f83f"
            "0000000000000000");
  EXPECT_THAT(Decode("Nullable(Float64)",
                     absl::HexStringToBytes("0001000000000000f83f0000000000000000"), 2),
              ElementsAre(ch::Cell(1.5), ch::Cell(std::monostate{})));
}

TEST(Column, AppendRefusesWhatTheColumnCannotHold) {
  struct Case {
    std::string type;
    ch::Value v;
    std::string error;
  };
  // 256 is one past the UInt8 maximum, and 2^40 is far beyond Int32. The messages carry no column
  // name, since an encoder does not know which column it serves.
  const Case cases[] = {
      {"UInt64", "x", "cannot append string"},
      {"UInt8", int64_t{256}, "value 256 is out of range"},
      {"Int32", uint64_t{1} << 40, "value 1099511627776 is out of range"},
      {"String", int64_t{1}, "cannot append int64"},
      {"String", ch::Value(), "cannot append NULL"},
      {"DateTime", base::Time(), "time is out of the DateTime range"},
      {"Float64", "1", "cannot append string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.error);
    auto enc = ch::NewEncoder(*ch::ParseType(c.type));
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ((*enc)->Append(c.v).ToString(), c.error);
  }
}

TEST(Column, TypeNames) {
  for (std::string_view ok : {"UInt8", "Bool", "Nullable(Int64)", "DateTime('Europe/Berlin')",
                              "DateTime64(9)", "Array(String)", "Enum8('a' = 1, 'b' = 2)",
                              "FixedString(16)", "LowCardinality(Nullable(String))"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(ch::ParseType(ok).ok());
  }
  // These fail for different reasons: an unknown type, a precision above 9, a time zone that does
  // not load, a dictionary of arrays, and a missing closing parenthesis.
  for (std::string_view bad :
       {"Decimal(9, 2)", "DateTime64(12)", "DateTime('Mars/Base')", "LowCardinality(Array(String))",
        "Nullable(", "Map(String, UInt8)"}) {
    SCOPED_TRACE(bad);
    auto t = ch::ParseType(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), "clickhouse: unsupported type \"" + std::string(bad) + "\"");
  }
  // Arrays of strings can be read but have no encoder, so parsing succeeds and NewEncoder is what
  // refuses.
  EXPECT_EQ(ch::NewEncoder(*ch::ParseType("Array(String)")).error().Text(),
            "cannot encode Array(String)");
}

TEST(Column, TruncatedColumnsFailAtEveryLength) {
  const std::string whole = Encode("LowCardinality(String)", {"ok", "crit", "ok"});
  auto t = ch::ParseType("LowCardinality(String)");
  // The whole column is 43 bytes. Cuts at 0 to 7 break the prefix and cuts at 8 to 42 break the
  // data; the full length is left out because it would succeed.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    ch::BytesSource src(std::string_view(whole).substr(0, n));
    ch::Reader r(&src);
    std::vector<ch::Cell> out;
    base::Status st = ch::ReadPrefix(r, *t);
    if (st.ok()) st = ch::ReadColumn(r, *t, 3, out);
    EXPECT_TRUE(base::Is(st, ch::kErrUnexpectedEOF)) << st.ToString();
  }
}

// Counts the peer announces are not trusted before the bytes they count
// arrive: each of these few bytes claims up to 2^28 rows, keys or elements,
// and must fail as a cut stream (the fuzzer's findings, where the client
// first reserved the whole count and a 24-byte block aborted it).
TEST(Column, AnnouncedCountsAreNotTrustedAheadOfTheirBytes) {
  // Counts before the type name are varints: 80808080 01 is four empty 7-bit groups and then a 1
  // at bit 28, so 2^28. Dictionary sizes and array offsets are 8 bytes, low byte first.
  const struct {
    const char* name;
    std::string block;  // hex, from the column count on
  } cases[] = {
      // 1 column, 2^28 rows, "n", "Nullable(String)", one null flag.
      {"nullable rows",
       "01"
       "80808080"
       "01"
       "016e"
       "104e756c6c61626c6528537472696e6729"
       "00"},
      // LowCardinality(String): version 1, flags, 2^28 dictionary keys.
      {"dictionary keys",
       "01"
       "01"
       "016c"
       "164c6f7743617264696e616c69747928537472696e6729"
       "0100000000000000"
       "0002000000000000"
       "0000001000000000"},
      // Array(String): one row whose offset claims 2^28 elements.
      {"array elements",
       "01"
       "01"
       "0161"
       "0d417272617928537472696e6729"
       "0000001000000000"},
      // A column name of 2^30 bytes, three of them sent.
      {"name bytes",
       "01"
       "00"
       "8080808004"
       "616263"},
      // Int8, 2^28 rows, one of them sent.
      {"int rows",
       "01"
       "80808080"
       "01"
       "0169"
       "04496e7438"
       "07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = absl::HexStringToBytes(c.block);
    ch::BytesSource src(bytes);
    auto r = std::make_unique<ch::Reader>(&src);
    ch::Block block;
    base::Status st = ch::ReadBlockColumns(*r, block);
    ASSERT_FALSE(st.ok());
    // The error must be the cut stream and not a size limit, so these counts have to stay within
    // the limits that the reader checks first.
    EXPECT_TRUE(base::Is(st.error(), ch::kErrUnexpectedEOF)) << st.error().Text();
  }
  // A FixedString wider than the server makes is refused by its name.
  EXPECT_FALSE(ch::ParseType("FixedString(1099511627776)").ok());
  // 2^24 is the largest width accepted; the bound is inclusive.
  EXPECT_TRUE(ch::ParseType("FixedString(16777216)").ok());
}

TEST(Wire, VarintBoundaries) {
  // A varint byte carries 7 bits, so 127 and 16383 are the last values that fit in one and two
  // bytes. The maximum takes ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                     ~uint64_t{0}}) {
    SCOPED_TRACE(v);
    ch::Writer w;
    w.Uvarint(v);
    ch::BytesSource src(w.bytes());
    ch::Reader r(&src);
    EXPECT_EQ(*r.Uvarint(), v);
  }
  // Nine bytes of ff fill 63 bits, which leaves room for one more. The final 02 would set bit 64.
  const std::string too_long = absl::HexStringToBytes("ffffffffffffffffff02");
  ch::BytesSource over(too_long);
  ch::Reader r(&over);
  EXPECT_EQ(r.Uvarint().error().Text(), "clickhouse: varint overflows 64 bits");
  // This length decodes to 2^32 - 1 with no bytes after it. The complaint is about length, not
  // about a cut stream, so the limit is checked before the content is read.
  const std::string huge_length = absl::HexStringToBytes("ffffffff0f");
  ch::BytesSource huge(huge_length);
  ch::Reader r2(&huge);
  EXPECT_EQ(r2.String().error().Text(), "clickhouse: string of 4294967295 bytes is too long");
}

TEST(Bind, ArgumentsBecomeLiterals) {
  const std::vector<std::string> list = {"a", "b'c"};
  struct Case {
    std::string query;
    std::vector<ch::Value> args;
    std::string want;
  };
  // Whole seconds bind as toDateTime, while a fraction needs toDateTime64 with 9 digits. Doubles
  // get 17 significant digits so that they survive the round trip. Question marks inside quotes,
  // backticks or comments stay as they are, and an escaped quote does not end its literal.
  const Case cases[] = {
      {"SELECT ?", {"x' OR 1=1 --\\"}, R"(SELECT 'x\' OR 1=1 --\\')"},
      {"SELECT ?, ?, ?",
       {int64_t{-5}, uint64_t{18446744073709551615u}, 0.1},
       "SELECT -5, 18446744073709551615, 0.10000000000000001"},
      {"SELECT ?, ?, ?", {1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0}, "SELECT inf, -inf, nan"},
      {"SELECT ?",
       {base::Time::FromUnixSeconds(1700000000)},
       "SELECT toDateTime('2023-11-14 22:13:20', 'UTC')"},
      {"SELECT ?",
       {base::Time::FromUnixNanos(1700000000000000001)},
       "SELECT toDateTime64('2023-11-14 22:13:20.000000001', 9, 'UTC')"},
      {"SELECT ? IN ?", {"a", list}, R"(SELECT 'a' IN ['a', 'b\'c'])"},
      {"SELECT ?, ?", {ch::Value(), true}, "SELECT NULL, 1"},
      {"SELECT '?', `a?`, \"b?\", ? -- ?\n",
       {"x\n\t\0"},
       "SELECT '?', `a?`, \"b?\", 'x\\n\\t' -- ?\n"},
      {"SELECT 'it\\'s ?', ? /* ? */", {int64_t{1}}, "SELECT 'it\\'s ?', 1 /* ? */"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = ch::Bind(c.query, c.args);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A mismatch is an error in both directions, with too few arguments here and too many below.
  EXPECT_EQ(ch::Bind("SELECT ?, ?", std::vector<ch::Value>{int64_t{1}}).error().Text(),
            "clickhouse: query has 2 placeholders, got 1 arguments");
  EXPECT_EQ(ch::Bind("SELECT 1", std::vector<ch::Value>{int64_t{1}}).error().Text(),
            "clickhouse: query has 0 placeholders, got 1 arguments");
}

}  // namespace
