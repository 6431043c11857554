#pragma once
// The load cases under testdata/load, shared by the golden test and the
// oracle test. Each case is one .cue file whose first comment lines say
// what each profile must make of it:
//   // full: valid
//   // demo: invalid
//   // skip: why the case cannot pass yet (optional)
//   // oracle: why the reference evaluator cannot judge it (optional)

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/paths.h"

namespace orvel::config::test {

struct LoadCase {
  std::string name;  // file stem
  std::string path;
  std::string text;
  bool valid_full = false;
  bool valid_demo = false;
  std::string skip;
  std::string oracle_gap;

  bool Valid(const std::string& profile) const {
    return profile == "demo" ? valid_demo : valid_full;
  }
};

inline std::string LoadCaseDir() { return orvel::testutil::TestData("load"); }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<LoadCase> LoadCases() {
  std::vector<LoadCase> out;
  for (const auto& entry : std::filesystem::directory_iterator(LoadCaseDir())) {
    if (entry.path().extension() != ".cue") continue;
    LoadCase c;
    c.name = entry.path().stem().string();
    c.path = entry.path().string();
    c.text = ReadText(c.path);
    std::istringstream lines(c.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("// full: ")) c.valid_full = line.substr(9) == "valid";
      if (line.starts_with("// demo: ")) c.valid_demo = line.substr(9) == "valid";
      if (line.starts_with("// skip: ")) c.skip = line.substr(9);
      if (line.starts_with("// oracle: ")) c.oracle_gap = line.substr(11);
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const LoadCase& a, const LoadCase& b) { return a.name < b.name; });
  return out;
}

}  // namespace orvel::config::test
