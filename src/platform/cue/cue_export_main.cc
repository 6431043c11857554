// cue-export FILE...: loads the files as one package and prints the JSON of
// its concrete value (exit 0), or the list of problems (exit 1). The
// differential tests compare it with the reference evaluator.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cue/parser.h"
#include "platform/cue/value.h"

namespace {

namespace cue = orvel::cue;

int Fail(const orvel::base::Error& err) {
  std::string text = err.Text();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  std::fputs(text.c_str(), stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: cue-export FILE...\n", stderr);
    return 2;
  }
  std::vector<cue::File> files;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stdout, "%s: cannot read the file\n", argv[i]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto file = cue::ParseFile(argv[i], ss.str());
    if (!file.ok()) return Fail(file.error());
    files.push_back(std::move(*file));
  }
  cue::Context ctx;
  auto pkg = ctx.BuildPackage(std::move(files));
  if (!pkg.ok()) return Fail(pkg.error());
  auto json = pkg->ExportJSON();
  if (!json.ok()) return Fail(json.error());
  std::fputs(json->c_str(), stdout);
  return 0;
}
