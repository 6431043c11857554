#include "base/hash.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using orvel::base::FNV1a64;

TEST(FNV1a64, KnownVectors) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  // The first three are the published FNV-1a test vectors; the last one has
  // bytes above 0x7f and a NUL, which a signed-char or C-string bug gets wrong.
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {std::string_view("\xff\x00", 2), 0x0a99a607b6f60beaULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(FNV1a64(c.in), c.want);
  }
}

}  // namespace
