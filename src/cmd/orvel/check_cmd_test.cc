// `orvel check`: what it reports of good and bad files, and how it exits.

#include "cmd/orvel/check_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/file.h"
#include "cmd/orvel/orvel_testing.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
using orvel::cmd::RunCheck;
using orvel::cmd::testing::Ran;
using orvel::cmd::testing::RunOrvel;
using orvel::cmd::testing::TextWriter;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One host with its own check and two services with one each: three checks in all, two legacy and
// one tcp. The summaries expected below are counted from this text.
constexpr char kGood[] = R"(package orvel

hosts: web: {
	address: "127.0.0.1"
	check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0"]}
	services: {
		http: check: {type: "tcp", address: "127.0.0.1:80"}
		load: check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0"],
			env: {MY_SETTING: "1"}, environment_macros: true}
	}
}
)";

// RunCheck gives its verdict as a status and its report through the writer; the tests need both.
struct Checked {
  base::Status status;
  std::string out;
};

// Runs the command inside the test process; args are what would follow "check" on the command
// line.
Checked Check(std::vector<std::string> args) {
  TextWriter out;
  base::Status st = RunCheck(args, out);
  return {std::move(st), out.text()};
}

class CheckTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the file, which lets a table of cases reuse one path. A
  // failed write is recorded but does not stop the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, text).ok());
    return path;
  }
  // gtest makes a new fixture for each test, so no files carry over from one test to another.
  orvel::testutil::TempDir dir_;
};

TEST_F(CheckTest, AGoodConfigurationIsSummed) {
  const std::string path = Write("orvel.cue", kGood);
  const Checked c = Check({"-config", path});
  ORVEL_EXPECT_OK(c.status);
  // The host's own check is counted with those of its services, 1 + 2 = 3, and the types are
  // listed in alphabetical order.
  EXPECT_EQ(c.out,
            "hosts 1, services 2, checks 3 (legacy 2, tcp 1), contacts 0, periods 0, sinks 0\n"
            "configuration OK\n");
}

// Each kind of problem on its own line: at its file, line and column when
// the file has one for it, else headed by the file.
TEST_F(CheckTest, EachProblemIsOneLineWithItsPosition) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // a regular expression for the problem line; PATH is the file
  };
  const Case cases[] = {
      {"syntax", "package orvel\n\nhosts: web: {\n\taddress: \"x\"\n", "PATH:[0-9]+:[0-9]+: .+"},
      {"wrong type",
       "package orvel\n\nhosts: web: {\n\taddress: 7\n\tcheck: {type: \"tcp\", "
       "address: \"a:1\"}\n}\n",
       "PATH:4:[0-9]+: hosts\\.web\\.address: .+"},
      {"unknown field",
       "package orvel\n\nhosts: web: {\n\taddress: \"a\"\n\tadress: \"a\"\n"
       "\tcheck: {type: \"tcp\", address: \"a:1\"}\n}\n",
       "PATH:5:[0-9]+: hosts\\.web\\.adress: field not allowed"},
      {"bad env name",
       "package orvel\n\nhosts: web: {\n\taddress: \"a\"\n\tcheck: {type: "
       "\"legacy\", path: \"/bin/true\",\n\t\tenv: {\"1X\": \"a\"}}\n}\n",
       "PATH:6:[0-9]+: .+"},
      {"unknown policy",
       "package orvel\n\nhosts: web: {\n\taddress: \"a\"\n\tcheck: {type: "
       "\"tcp\", address: \"a:1\"}\n\tnotification: \"ops\"\n}\n",
       "PATH: config: host \"web\": unknown notification policy \"ops\""},
      {"runner",
       "package orvel\n\nhosts: web: {\n\taddress: \"a\"\n\tcheck: {type: \"wasm\", "
       "module: \"/nonexistent.wasm\"}\n}\n",
       "PATH: .*/nonexistent.wasm.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("orvel.cue", c.text);
    const Checked got = Check({"-config", path});
    ASSERT_FALSE(got.status.ok());
    EXPECT_THAT(got.status.error().Text(),
                MatchesRegex("check: configuration has [0-9]+ problem\\(s\\)"));
    std::vector<std::string> lines = absl::StrSplit(got.out, '\n', absl::SkipEmpty());
    // At least a problem line and the verdict. The summary can stand between them when the file
    // loads but its runners cannot be built, so the checks below look only at the first and last
    // lines.
    ASSERT_GE(lines.size(), 2u) << got.out;
    std::string want = c.want;
    // Each pattern starts with PATH, which is filled in here because the temporary directory is
    // known only at run time.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_THAT(lines.front(), MatchesRegex(want)) << got.out;
    EXPECT_THAT(lines.back(), MatchesRegex("configuration has [0-9]+ problem\\(s\\)"));
  }
}

TEST_F(CheckTest, IdentityAndRealmsDocumentsAreCheckedToo) {
  const std::string config = Write("orvel.cue", kGood);
  const std::string auth = Write("auth.cue",
                                 "package orvel\n\nauth: alice: {role: \"root\", "
                                 "password_hash: \"x\"}\n");
  const Checked c = Check({"-config", config, "-auth-config", auth});
  ASSERT_FALSE(c.status.ok());
  EXPECT_THAT(c.out, ContainsRegex(auth + ":3:[0-9]+: "));
  // A bad identity document does not hide the result for the configuration: each document is
  // loaded on its own and its summary is still printed.
  EXPECT_THAT(c.out, HasSubstr("hosts 1, services 2"));

  // The error's text is the message alone; the usage text travels apart from it, and the
  // executable prints it after the message.
  const Checked none = Check({});
  EXPECT_EQ(none.status.error().Text(), "check: -config or -realms-config is required");
}

// The executable: the report on standard output, nothing on standard error
// but the one-line verdict, the exit status 0 or 1, and no log or store.
TEST_F(CheckTest, TheExecutableExitsZeroOrOne) {
  const std::string good = Write("good.cue", kGood);
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran ok, RunOrvel({"check", "-config", good}, {}));
  EXPECT_EQ(ok.code, 0);
  EXPECT_THAT(ok.out, EndsWith("configuration OK\n"));
  EXPECT_EQ(ok.err, "");

  // Both braces are left open, yet this counts as one problem, as the exact verdict below
  // requires.
  const std::string bad = Write("bad.cue", "package orvel\nhosts: web: {\n");
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran failed, RunOrvel({"check", "-config", bad}, {}));
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.out, ContainsRegex(bad + ":[0-9]+:[0-9]+: "));
  // Standard error gets the returned error, which is the report's last line with "check: " in
  // front.
  EXPECT_EQ(failed.err, "check: configuration has 1 problem(s)\n");

  ORVEL_ASSERT_OK_AND_ASSIGN(Ran usage, RunOrvel({"check", "-nope"}, {}));
  EXPECT_EQ(usage.code, 1);
  // Flags are parsed before anything is loaded, so a bad flag leaves no report at all.
  EXPECT_EQ(usage.out, "");
  EXPECT_THAT(usage.err, StartsWith("check: flag provided but not defined: -nope\n\nUsage:\n"
                                    "  orvel check -config PATH"));
}

}  // namespace
