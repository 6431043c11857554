/*
 * Round-trips inputs through Compress and Decompress, then checks that damaged members are
 * refused.
 */
#include "platform/gzip/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/testutil.h"

namespace {

namespace gzip = orvel::gzip;

TEST(Gzip, RoundTripsAndWritesAGzipHeader) {
  std::string big;
  // This makes 108,890 bytes, so Decompress has to refill its 16 KiB buffer several times.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + "\n";
  for (const std::string& in : {std::string(), std::string("a"), big}) {
    SCOPED_TRACE(in.size());
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string z, gzip::Compress(in));
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(z.substr(0, 3), "\x1f\x8b\x08");  // magic and deflate
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string back, gzip::Decompress(z));
    EXPECT_EQ(back, in);
  }
}

TEST(Gzip, DecompressRefusesDamagedInput) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string z, gzip::Compress("hello hello hello"));
  std::string flipped = z;
  // The trailer is a 4-byte CRC followed by a 4-byte length, so the sixth byte from the end is in
  // the CRC.
  flipped[flipped.size() - 6] ^= 0x55;  // the CRC
  for (const std::string& bad : {z.substr(0, z.size() - 1), z.substr(0, 5), flipped,
                                 z + "x", std::string("not gzip")}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(gzip::Decompress(bad).ok());
  }
}

}  // namespace
