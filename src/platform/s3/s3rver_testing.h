#pragma once
// For tests only: an s3rver (npm, installed by scripts/install-deps into
// build/npm) on 127.0.0.1 with the bucket "bkt", credentials S3RVER/S3RVER.
// It does not check signatures; its continuation tokens need Node's legacy
// OpenSSL provider.

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/result.h"
#include "platform/s3/client.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

extern char** environ;

namespace orvel::s3::testing {

inline const std::string kModules = orvel::testutil::SourcePath("build/npm/node_modules");

#define ORVEL_SKIP_WITHOUT_S3RVER()                                                        \
  if (const std::optional<std::string> why_ =                                              \
          ::orvel::testutil::NodePackageMissing(::orvel::s3::testing::kModules, "s3rver"); \
      why_)                                                                                \
  GTEST_SKIP() << *why_

// Starts s3rver keeping its objects in dir, on port (a free one when 0).
inline base::Result<std::unique_ptr<testutil::ServerProcess>> StartS3rver(const std::string& dir,
                                                                          int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NODE_OPTIONS=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
  return testutil::ServerProcess::Start(
      {.path = "/usr/bin/node",
       .args = {absl::StrCat(kModules, "/s3rver/bin/s3rver.js"), "-d", dir, "-a", "127.0.0.1", "-p",
                absl::StrCat(port), "--configure-bucket", "bkt"},
       .env = env,
       .port = port});
}

// Client options for an s3rver on port.
inline ClientOptions S3rverOptions(int port) {
  return {.endpoint = absl::StrCat("127.0.0.1:", port),
          .insecure = true,
          .credentials = {"S3RVER", "S3RVER", ""}};
}

}  // namespace orvel::s3::testing
