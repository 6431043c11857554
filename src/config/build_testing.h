#pragma once
// Building a test document: the configuration, or the one error it gives.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "config/config.h"

namespace orvel::config::testing {

// The built configuration; a failed build fails the test and gives an
// empty configuration.
inline std::shared_ptr<const Config> Build(const std::string& doc) {
  base::Result<std::shared_ptr<const Config>> c = NewConfigFromJSON(doc);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : std::make_shared<const Config>();
}

// The error text of a build that must fail; "<built>" when it succeeds.
inline std::string BuildError(const std::string& doc) {
  base::Result<std::shared_ptr<const Config>> c = NewConfigFromJSON(doc);
  return c.ok() ? "<built>" : c.error().Text();
}

}  // namespace orvel::config::testing
