/*
 * Pins the results of the lexical path functions as tables of inputs and wanted texts. The paths
 * in those tables are plain strings that the tests never create on disk. Only the AbsPath test
 * depends on process state, the working directory, so it moves into a temporary folder and back.
 * Table rows run under SCOPED_TRACE, so a failure names its input.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;

TEST(CleanPath, ReducesLexically) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/etc//nagios/./objects/../x.cfg", "/etc/nagios/x.cfg"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::CleanPath(c.in), c.want);
  }
}

// The result is cleaned as well as joined: "/etc/nagios" with "../x" gives "/etc/x". A leading
// slash in a later element does not restart the path, and two empty elements give "", not the "."
// that CleanPath gives for "".
TEST(JoinPath, LeavesOutEmptyElements) {
  EXPECT_EQ(base::JoinPath("/etc/nagios", "objects/hosts.cfg"), "/etc/nagios/objects/hosts.cfg");
  EXPECT_EQ(base::JoinPath("/etc/nagios", "../x"), "/etc/x");
  EXPECT_EQ(base::JoinPath("/etc/nagios", "/abs"), "/etc/nagios/abs");
  EXPECT_EQ(base::JoinPath("", "a/./b"), "a/b");
  EXPECT_EQ(base::JoinPath("/etc/", ""), "/etc");
  EXPECT_EQ(base::JoinPath("", ""), "");
}

TEST(DirPath, DropsTheLastElement) {
  EXPECT_EQ(base::DirPath("/a/b"), "/a");
  EXPECT_EQ(base::DirPath("/a/b/"), "/a/b");
  EXPECT_EQ(base::DirPath("/a"), "/");
  EXPECT_EQ(base::DirPath("/"), "/");
  EXPECT_EQ(base::DirPath("b"), ".");
  EXPECT_EQ(base::DirPath("a/../b/c"), "b");
}

// Some pairs have no lexical answer: going from "../a" to "b" needs the name of the folder that
// ".." left, which the text does not tell. The same holds when one path is absolute and the other
// is not.
TEST(RelPath, FindsALexicalPathOrNone) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/etc/nagios", "/etc/nagios/objects/hosts.cfg", "objects/hosts.cfg"},
      {"/etc/nagios", "/etc/nagios", "."},
      {"/etc/nagios/", "/etc/nagios/./x", "x"},
      {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},
      {"/a/b/c", "/x/y", "../../../x/y"},
      {"/", "/a/b", "a/b"},
      {"a", "a/b", "b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"ab/cd", "ab/cde", "../cde"},
      {"a/b/../c", "a/b", "../b"},
      {"../a", "../b", "../b"},
      {"/etc/nagios", "objects/hosts.cfg", std::nullopt},
      {"etc", "/etc/x", std::nullopt},
      {"../a", "b", std::nullopt},
      {"..", "a", std::nullopt},
      {"..", ".", std::nullopt},
      {"../..", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.target);
    EXPECT_EQ(base::RelPath(c.base, c.target), c.want);
  }
}

TEST(AbsPath, JoinsToTheWorkingDirectory) {
  EXPECT_EQ(*base::AbsPath("/x/../y//z"), "/y/z");
  orvel::testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const base::Result<std::string> abs = base::AbsPath("sub/../a.cfg");
  // The working directory belongs to the whole process. It is restored before abs is checked,
  // because a failed ASSERT returns from the test at once and would leave later tests in dir.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(abs.ok()) << abs.error().Text();
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  // getcwd gives the resolved folder, which may differ from $TMPDIR's spelling.
  EXPECT_EQ(*abs, std::string(real) + "/a.cfg");
}

}  // namespace
