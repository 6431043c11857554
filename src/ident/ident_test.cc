/*
 * Checks the identifier format and that repeated draws from one source differ.
 */
#include "ident/ident.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

namespace ident = orvel::ident;

TEST(Random, IdsAre32LowerHexDigitsAndDiffer) {
  ident::Random src;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = src.NewID();
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{32}"));
    seen.insert(id);
  }
  // A repeated id would leave fewer than 100 elements.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
