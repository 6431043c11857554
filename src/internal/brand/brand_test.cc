/*
 * Checks the banner's shape in both forms and then the choice between them, which is driven
 * through the environment of the test process.
 */
#include "internal/brand/brand.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "absl/strings/str_split.h"

namespace {

namespace brand = orvel::brand;

TEST(Banner, SevenRowsOfFourteenCells) {
  std::string ascii = brand::Banner(true);
  std::vector<std::string> rows = absl::StrSplit(ascii, '\n');
  // ASSERT, because rows[6] below would read past the end with fewer rows.
  ASSERT_EQ(rows.size(), 7u);
  for (const std::string& row : rows) EXPECT_EQ(row.size(), 14u) << row;
  EXPECT_EQ(rows[6], std::string(14, '#'));
  EXPECT_NE(ascii.back(), '\n');
  // The full-block form has the same cells, three bytes per block.
  std::string blocks = brand::Banner(false);
  EXPECT_EQ(blocks.find('#'), std::string::npos);
  EXPECT_NE(blocks.find("\u2588\u2588"), std::string::npos);
}

TEST(BannerAuto, ChoosesBlocksOnlyForUTF8AndARealTerminal) {
  struct Case {
    const char* lang;
    const char* term;
    bool blocks;
  };
  const Case cases[] = {
      {"C.UTF-8", "xterm", true}, {"en_US.utf8", "xterm", true}, {"C.UTF-8", nullptr, false},
      {"C.UTF-8", "dumb", false}, {"C", "xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + (c.term ? c.term : "(unset)"));
    // Any one of the three locale variables can turn blocks on, so the two others are cleared to
    // let LANG alone decide; otherwise the "C" case could fail on a UTF-8 machine.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", c.lang, 1);
    if (c.term)
      setenv("TERM", c.term, 1);
    else
      unsetenv("TERM");
    EXPECT_EQ(brand::BannerAuto(), brand::Banner(!c.blocks));
  }
}

}  // namespace
