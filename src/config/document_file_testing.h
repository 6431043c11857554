#pragma once
// For the tests of documents read from a file (identities, realms): a
// folder of the test's own to write them in, and the check of a refusal.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "absl/strings/str_replace.h"
#include "base/error.h"
#include "config/diagnostics.h"
#include "testutil/testutil.h"

namespace orvel::config::testing {

// What a refused document gives.
struct Refusal {
  const char* document;
  std::string text;  // the whole error, the test's folder written as $DIR
  // The first diagnostic and how many there are; none when the error is
  // the builder's.
  Diagnostic first;
  size_t diags = 0;
};

class DocumentFileTest : public ::testing::Test {
 protected:
  // Writes text to `name` in the test's folder; returns the file's path.
  std::string Write(std::string_view name, std::string_view text) {
    const std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  void ExpectRefusal(const base::Error& err, const Refusal& want) {
    EXPECT_EQ(absl::StrReplaceAll(err.Text(), {{dir_.path(), "$DIR"}}), want.text);
    const auto* d = base::As<DiagnosticsError>(err);
    ASSERT_EQ(d == nullptr ? 0 : d->diags.size(), want.diags);
    if (want.diags == 0) return;
    EXPECT_EQ(d->diags[0].message, want.first.message);
    EXPECT_EQ(d->diags[0].file, want.first.file);
    EXPECT_EQ(d->diags[0].line, want.first.line);
    EXPECT_EQ(d->diags[0].column, want.first.column);
  }

 private:
  testutil::TempDir dir_;
};

}  // namespace orvel::config::testing
