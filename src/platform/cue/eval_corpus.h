#pragma once
// For tests: the evaluation corpus listed in testdata/eval/corpus.txt, and
// a comparison of exported JSON that ignores what JSON does not define.

#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/paths.h"

namespace orvel::cue::test {

struct EvalEntry {
  std::string file;               // relative to testdata/eval
  std::string expect;             // "ok", "err", "ok!" or "err!"
  std::vector<std::string> with;  // files loaded before it, in order

  // Whether this evaluator exports the package.
  bool OursExports() const { return expect == "ok" || expect == "ok!"; }
  // Whether the reference exports it (the entries marked ! are those where
  // the reference is known to differ from the language).
  bool OracleExports() const { return expect == "ok" || expect == "err!"; }
  bool Differs() const { return expect.back() == '!'; }
  // Every file of the package, in load order.
  std::vector<std::string> Files() const {
    std::vector<std::string> out = with;
    out.push_back(file);
    return out;
  }
  // Where the expected JSON of an exporting entry is kept.
  std::string Golden() const { return file.substr(0, file.size() - 4) + ".json"; }
};

inline std::string EvalPath(const std::string& file) {
  return orvel::testutil::TestData("eval/") + file;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<EvalEntry> ReadEvalCorpus() {
  std::vector<EvalEntry> out;
  std::istringstream in(ReadText(EvalPath("corpus.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    EvalEntry e;
    fields >> e.file >> e.expect;
    std::string w;
    while (fields >> w) e.with.push_back(w);
    out.push_back(std::move(e));
  }
  return out;
}

// Equal as JSON values: objects as sets of members, numbers by value.
inline bool SameJSON(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const boost::json::value* other = y.if_contains(m.key());
      if (other == nullptr || !SameJSON(m.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!SameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

// SameJSON of two texts; false when either does not parse.
inline bool SameJSONText(const std::string& a, const std::string& b) {
  boost::system::error_code ea, eb;
  const boost::json::value x = boost::json::parse(a, ea);
  const boost::json::value y = boost::json::parse(b, eb);
  return !ea && !eb && SameJSON(x, y);
}

}  // namespace orvel::cue::test
