/*
 * Locates the build and source folders of the running test binary by walking up from
 * /proc/self/exe to a CMakeCache.txt and reading the source folder from it. The search runs once
 * per process, and the path helpers append to its result. A failed search aborts the process.
 */
#include "testutil/paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvel::testutil {
namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string binary;
  std::string source;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "testutil: %s\n", why.c_str());
  std::abort();
}

Tree Find() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot read /proc/self/exe: " + ec.message());
  // For /w/build/bin/x_test this tries /w/build/bin, then /w/build. The root is its own parent, so
  // without the break below the walk would never end.
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path cache = dir / "CMakeCache.txt";
    if (fs::is_regular_file(cache, ec)) {
      std::ifstream in(cache);
      constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kKey)) return {dir.string(), line.substr(kKey.size())};
      }
      Die(cache.string() + " names no source folder");
    }
    if (dir == dir.root_path()) break;
  }
  Die(exe.string() + " is not inside a build folder (no CMakeCache.txt above it)");
}

const Tree& TheTree() {
  // A function-local static is initialized once even when threads race to it, and the returned
  // references stay valid until static destruction.
  static const Tree tree = Find();
  return tree;
}

// Plain concatenation, not base::JoinPath: callers pass a trailing "/" and
// append names to what they get back, which cleaning would drop.
std::string Join(const std::string& dir, std::string_view rel) {
  if (rel.empty()) return dir;
  return dir + "/" + std::string(rel);
}

}  // namespace

const std::string& BinaryDir() { return TheTree().binary; }
const std::string& SourceDir() { return TheTree().source; }

std::string BinaryPath(std::string_view rel) { return Join(BinaryDir(), rel); }
std::string SourcePath(std::string_view rel) { return Join(SourceDir(), rel); }

std::string Nagios4Dir() {
  const char* dir = std::getenv("ORVEL_NAGIOS4_DIR");
  // A variable set to nothing counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return SourcePath("build/nagios4");
}

}  // namespace orvel::testutil
