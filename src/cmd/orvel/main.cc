// The orvel executable: subcommands, or a long-running process whose role the
// flags choose.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/brand/brand.h"

namespace {

constexpr const char* kVersion = ORVEL_VERSION;
constexpr const char* kRevision = ORVEL_REVISION;
constexpr const char* kBuildTime = ORVEL_BUILD_TIME;

int RunVersion() {
  if (std::printf("orvel %s (commit %s, built %s)\n", kVersion, kRevision, kBuildTime) < 0 ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "version: write failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") return RunVersion();
  std::string banner = orvel::brand::BannerAuto();
  std::fprintf(stderr, "%s\norvel %s -- watching\n", banner.c_str(), kVersion);
  return 0;
}
