/*
 * Checks the generated embed headers against the files on disk and against literal bytes. One set
 * is given as a list of files, the other as a directory tree; both are read through Files(), and
 * the first also through its named constants.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/embed/testdata_files.h"
#include "platform/embed/testdata_tree.h"
#include "testutil/paths.h"

namespace {

namespace embed = orvel::embed;

// Binary mode keeps the bytes as stored, without line-end translation. For an empty file the
// insertion sets ss's failbit, yet str() still gives the empty string expected.
std::string ReadSource(const std::string& name) {
  std::ifstream in(orvel::testutil::SourcePath("src/platform/embed/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Embed, HoldsEachFileByteForByte) {
  struct Case {
    std::string_view constant;
    const char* name;
  } cases[] = {
      {embed::testdata::kHello, "testdata/hello.txt"},
      {embed::testdata::kEmpty, "testdata/empty.txt"},
      {embed::testdata::kOddBytes, "testdata/odd-bytes.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.constant, ReadSource(c.name));
  }
  EXPECT_EQ(embed::testdata::kHello, "hello, embedded\n");
  // The length is spelled out because the data has a NUL at index 1, where a plain C string would
  // end. Each escape is one byte, which makes 8.
  EXPECT_EQ(embed::testdata::kOddBytes, std::string_view("a\0b\377\r\n\"\\", 8));
}

TEST(Embed, ListsTheFilesInTheOrderGiven) {
  std::vector<std::string> names;
  for (const embed::File& f : embed::testdata::Files()) names.emplace_back(f.name);
  EXPECT_THAT(names, testing::ElementsAre("testdata/hello.txt", "testdata/empty.txt",
                                          "testdata/odd-bytes.bin"));
  // Compares addresses, not contents: the list entry must view the same storage as the constant,
  // not a second copy.
  EXPECT_EQ(embed::testdata::Files()[2].data.data(), embed::testdata::kOddBytes.data());
}

TEST(Embed, DirectoryFormHoldsTheWholeTreeByRelativePath) {
  std::vector<std::pair<std::string, std::string>> files;
  // Names and data are copied into strings so that whole pairs compare by value.
  for (const embed::File& f : embed::tree::Files()) files.emplace_back(f.name, f.data);
  // Sorted byte-wise, so capitals first; subfolders named with their path.
  EXPECT_THAT(files, testing::ElementsAre(testing::Pair("B.txt", "B"),
                                          testing::Pair("sub/deeper/z.txt", "deep"),
                                          testing::Pair("sub/odd.bin", std::string("a\0b\377", 4)),
                                          testing::Pair("top.txt", "top\n")));
}

}  // namespace
