/*
 * Exercises the password-hashing and version subcommands through in-memory streams, without a
 * process or real descriptors. A scripted reader feeds input in small pieces and can end in an
 * error, while a text writer captures output or refuses it. Success cases check the hash by
 * verifying the expected password against it; failure cases compare the whole error text, prefixes
 * included.
 */
#include "cmd/orvel/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/password.h"
#include "cmd/orvel/orvel_testing.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;

// Hands out its text in pieces of at most `chunk` bytes, then fails or ends.
class TextReader final : public base::Reader {
 public:
  TextReader(std::string text, size_t chunk, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_at_end_) return base::Error("read: input/output error");
      return size_t{0};
    }
    // The smallest of the caller's buffer, the piece size and what is left: "first\nsecond\n" in
    // pieces of 3 arrives as "fir", "st\n" and so on. A chunk of 0 would return 0 bytes, which the
    // caller takes for the end of input.
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

using orvel::cmd::testing::TextWriter;

TEST(RunHashPassword, HashesTheFirstLineOnly) {
  struct Case {
    std::string name, input, password;
  };
  const Case cases[] = {
      {"no line feed", "s3cret", "s3cret"},
      {"two lines", "first\nsecond\n", "first"},
      {"carriage return stays", "pw\r\n", "pw\r"},
      {"72 bytes", std::string(72, 'a') + "\n", std::string(72, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 3 bytes make every case span several reads, so the line has to be assembled across
    // them.
    TextReader in(c.input, 3);
    TextWriter out;
    ORVEL_ASSERT_OK(cmd::RunHashPassword(in, out));
    ASSERT_EQ(out.text().back(), '\n');
    // The trailing line feed is not part of the hash and must go before verification.
    const std::string hash = out.text().substr(0, out.text().size() - 1);
    EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;
    EXPECT_TRUE(orvel::auth::VerifyPassword(hash, c.password));
  }
}

TEST(RunHashPassword, Failures) {
  struct Case {
    std::string name, input;
    bool read_fails, write_fails;
    std::string want;
  };
  // The read failure needs input without a line feed: "abc\n" would end the loop before the
  // failing read.
  const Case cases[] = {
      {"empty input", "", false, false, "hash-password: no password given on stdin"},
      {"one line feed alone", "\nsecond\n", false, false,
       "hash-password: no password given on stdin"},
      {"73 bytes", std::string(73, 'a'), false, false,
       "hash-password: auth: password longer than 72 bytes"},
      {"read failure", "abc", true, false,
       "hash-password: read password: read: input/output error"},
      {"write failure", "abc\n", false, true, "hash-password: write hash: write: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextReader in(c.input, 16, c.read_fails);
    TextWriter out(c.write_fails);
    base::Status st = cmd::RunHashPassword(in, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(RunHashPassword, StopsReadingAnInputThatCanOnlyBeTooLong) {
  TextReader in(std::string(1 << 20, 'x'), 256);
  TextWriter out;
  base::Status st = cmd::RunHashPassword(in, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "hash-password: auth: password longer than 72 bytes");
  // The first read brings 256 bytes, already past the line limit, so the loop stops there.
  EXPECT_LT(in.consumed(), 1024u);
}

TEST(RunVersion, WritesTheBuildTexts) {
  TextWriter out;
  ORVEL_ASSERT_OK(cmd::RunVersion(out));
  EXPECT_THAT(out.text(),
              testing::MatchesRegex("orvel [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit [0-9a-f]{40}, built "
                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\)\n"));
  TextWriter broken(true);
  base::Status st = cmd::RunVersion(broken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "version: write: broken pipe");
}

}  // namespace
