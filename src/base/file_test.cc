/*
 * Tests whole-file reads and atomic replacement on a real file system, each case in its own
 * temporary folder. Besides the content, the write tests list the folder through Names, since a
 * temporary file left behind would show up there as an extra entry. Failures are provoked with a
 * folder in the target's place, a missing parent and a missing file.
 */
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The names in dir, so that a leftover temporary file shows.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The directory iterator gives no fixed order, so sorting keeps the comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNothingElse) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("state.json");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path, "first", 0600));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string got, base::ReadFile(path));
  EXPECT_EQ(got, "first");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 1 MiB is larger than ReadFile's 64 KiB buffer, so reading it back takes several rounds of its
  // loop.
  const std::string big(1 << 20, 'z');
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path, big));
  ORVEL_ASSERT_OK_AND_ASSIGN(got, base::ReadFile(path));
  EXPECT_EQ(got, big);
  // Pieces are written one after another, an empty one adding nothing.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path, std::vector<std::string_view>{"ab", "", big, "c"}));
  ORVEL_ASSERT_OK_AND_ASSIGN(got, base::ReadFile(path));
  // A plain boolean check keeps a failure from printing a megabyte of text; the size is shown
  // instead.
  EXPECT_TRUE(got == absl::StrCat("ab", big, "c")) << got.size() << " bytes";
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path, ""));
  ORVEL_ASSERT_OK_AND_ASSIGN(got, base::ReadFile(path));
  EXPECT_EQ(got, "");
  EXPECT_THAT(Names(dir.path()), ElementsAre("state.json"));
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporary) {
  orvel::testutil::TempDir dir;
  // A folder in the way: the rename fails after the data was written.
  const std::string blocked = dir.Join("blocked");
  std::filesystem::create_directories(blocked + "/inner");
  base::Status st = base::WriteFileAtomic(blocked, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), HasSubstr(absl::StrCat("\"", blocked, "\": ")));
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inner"));
  EXPECT_THAT(Names(dir.path()), ElementsAre("blocked"));
}

TEST(WriteFileAtomic, MissingFolderIsNotExist) {
  orvel::testutil::TempDir dir;
  // The parent is missing, so creating the temporary file fails with ENOENT, which PathError turns
  // into a cause.
  base::Status st = base::WriteFileAtomic(dir.Join("no/such/file"), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, base::kErrNotExist));
  EXPECT_THAT(st.error().Text(), HasSubstr("no such file or directory"));
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("cursor");
  constexpr int kThreads = 8, kWrites = 20;
  {
    // The threads join when this vector leaves the block, so all writes are finished before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Length and letter both depend on t, so a mix of two writers' data cannot pass for one
        // version.
        const std::string data(4096 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(base::WriteFileAtomic(path, data).ok());
      });
    }
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string got, base::ReadFile(path));
  // Stops here on a shorter file, as the subtraction below would wrap around.
  ASSERT_GE(got.size(), 4096u);
  // The length tells which writer came last: 4099 bytes means t is 3 and the content must be all
  // 'd'.
  const size_t t = got.size() - 4096;
  EXPECT_EQ(got, std::string(4096 + t, static_cast<char>('a' + t)));
  EXPECT_THAT(Names(dir.path()), ElementsAre("cursor"));
}

TEST(ReadFile, MissingFileIsNotExist) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("absent");
  base::Result<std::string> got = base::ReadFile(path);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::kErrNotExist));
  EXPECT_EQ(got.error().Text(), absl::StrCat("open \"", path, "\": no such file or directory"));
  // Opening a folder for reading works but read fails on it, so this error must not count as a
  // missing file.
  EXPECT_FALSE(base::Is(base::ReadFile(dir.path()).error(), base::kErrNotExist));
}

TEST(ErrnoText, LowerCaseLikeGo) {
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(base::ErrnoText(EPIPE), "broken pipe");
}

}  // namespace
