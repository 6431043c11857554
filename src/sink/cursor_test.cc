#include "sink/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace sink = orvel::sink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename());
  }
  return out;
}

TEST(CursorFile, Loads) {
  orvel::testutil::TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<uint64_t> want;     // none: an error
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0},     {"digits and line end", "42\n", 42},
      {"blanks around", " 7 \t", 7},    {"largest", "18446744073709551615", UINT64_MAX},
      {"empty", "", std::nullopt},      {"letters", "abc", std::nullopt},
      {"negative", "-1", std::nullopt}, {"too large", "18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name);
    if (c.text) WriteText(path, *c.text);
    base::Result<uint64_t> got = sink::CursorFile(path).Load();
    if (c.want) {
      ORVEL_ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), StartsWith("sink: cursor: parse " + base::Quote(path)));
    }
  }
}

TEST(CursorFile, ReadFailureNamesTheStep) {
  orvel::testutil::TempDir tmp;
  // A folder cannot be read as a file.
  base::Result<uint64_t> got = sink::CursorFile(tmp.path()).Load();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), StartsWith("sink: cursor: read: "));
  EXPECT_THAT(got.error().Text(), HasSubstr(base::Quote(tmp.path())));
}

TEST(CursorFile, StoreReplacesTheFileWithDigitsOnly) {
  orvel::testutil::TempDir tmp;
  const std::string path = tmp.Join("cursor");
  sink::CursorFile cursor(path);
  ORVEL_ASSERT_OK(cursor.Store(123456));
  ORVEL_ASSERT_OK(cursor.Store(7));
  EXPECT_EQ(base::ReadFile(path).value(), "7");
  EXPECT_THAT(Names(tmp.path()), ElementsAre("cursor")) << "no temporary file is left";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask(umask(0)));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t seq, cursor.Load());
  EXPECT_EQ(seq, 7u);
}

TEST(CursorFile, StoreFailsWithoutTheFolder) {
  orvel::testutil::TempDir tmp;
  base::Status st = sink::CursorFile(tmp.Join("no/such/cursor")).Store(1);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), StartsWith("sink: cursor: store: "));
  EXPECT_THAT(st.ToString(), HasSubstr("no such file or directory"));
}

}  // namespace
