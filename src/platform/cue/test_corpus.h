#pragma once
// For tests: the parse corpus listed in testdata/parse/corpus.txt.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/paths.h"

namespace orvel::cue::test {

struct CorpusEntry {
  std::string file;               // relative to testdata/parse
  std::string expect;             // "ok", "fmt", "newer" or "line:column"
  std::vector<std::string> with;  // files the reference evaluates it with

  bool Accepted() const { return expect == "ok" || expect == "fmt" || expect == "newer"; }
};

inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string CorpusPath(const std::string& file) {
  return orvel::testutil::TestData("parse/") + file;
}

inline std::vector<CorpusEntry> ReadCorpus() {
  std::vector<CorpusEntry> out;
  std::istringstream in(ReadTestFile(CorpusPath("corpus.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    CorpusEntry e;
    fields >> e.file >> e.expect;
    std::string w;
    while (fields >> w) e.with.push_back(w);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvel::cue::test
