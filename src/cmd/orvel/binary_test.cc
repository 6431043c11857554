// The built executable, run as a user runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth/password.h"
#include "base/file.h"
#include "base/filepath.h"
#include "cmd/orvel/orvel_testing.h"
#include "config/config.h"
#include "testutil/nagios.h"
#include "testutil/testutil.h"

namespace {

using orvel::cmd::testing::Ran;
using orvel::cmd::testing::RunOrvel;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The banner draws with this pair of full blocks in its Unicode form and with "##" in its plain
// form, so a test can tell the forms apart by looking for one and ruling out the other.
const std::string kBlock = "\u2588\u2588";

// The exact match on standard error also shows that the missing flag is found before the banner or
// any log line is written.
TEST(Binary, WithoutArgumentsAConfigIsRequired) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({}, {}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "appconfig: -config is required\n");
  EXPECT_EQ(r.out, "");
}

TEST(Binary, HelpPrintsUsageAndNothingElse) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"-h"}, {"LANG=C.UTF-8", "TERM=xterm"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Usage:\n  orvel [flags] "));
  EXPECT_THAT(r.out, HasSubstr("\nUsage of orvel:\n  -api-token  (env ORVEL_API_TOKEN)"));
  EXPECT_THAT(r.out, HasSubstr("  -zones  (env ORVEL_ZONES)  (default \"default\")\n"));
  EXPECT_EQ(r.err, "") << "no banner, no log";

  // The environment is parsed even when help is asked for, so a bad value there wins over -h: exit
  // 1 and no usage. The message names both the flag and the variable the value came from.
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran bad, RunOrvel({"-h"}, {"ORVEL_GLOBAL_CONCURRENCY=many"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "appconfig: -global-concurrency \"many\" (from ORVEL_GLOBAL_CONCURRENCY): parse "
            "error\n");
  EXPECT_EQ(bad.out, "");
}

TEST(Binary, VersionOnlyAsTheFirstArgument) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"version"}, {}));
  EXPECT_EQ(r.code, 0);
  // The commit must be a full 40-digit lower-case hash and the time must end in Z, so a build
  // without real values for them fails here.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("orvel [0-9.]+ \\(commit [0-9a-f]{40}, built "
                                             "[0-9T:-]+Z\\)\n"));
  EXPECT_EQ(r.err, "");

  // Here -listen takes "x" as its value and "version" is left over as a plain argument. The
  // process goes on as an ordinary start and stops at the missing -config.
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran after, RunOrvel({"-listen", "x", "version"}, {}));
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.err, "appconfig: -config is required\n");
  EXPECT_EQ(after.out, "");
}

TEST(Binary, ImportPrintsItsErrorOnOneLine) {
  // A bare "nagios" does not stand in for -from; the source has to be given by the flag.
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"import", "nagios"}, {}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "import: -from is required (valid: nagios, nautobot)\n");
  EXPECT_EQ(r.out, "");

  ORVEL_ASSERT_OK_AND_ASSIGN(
      Ran no_token, RunOrvel({"import", "-from", "nautobot", "-url", "https://nb.example"}, {}));
  EXPECT_EQ(no_token.code, 1);
  EXPECT_EQ(no_token.err, "import: NAUTOBOT_TOKEN is not set\n");
  // With a token set, the plain http address is what gets refused. The message may name the
  // variable but must not show its value.
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran plain,
                             RunOrvel({"import", "-from", "nautobot", "-url", "http://nb.example"},
                                      {"NAUTOBOT_TOKEN=tok3n-value"}));
  EXPECT_EQ(plain.code, 1);
  EXPECT_THAT(plain.err, HasSubstr("refusing to send NAUTOBOT_TOKEN over plain http"));
  EXPECT_THAT(plain.err, Not(HasSubstr("tok3n-value")));
}

TEST(Binary, ImportTheNagiosSample) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  orvel::testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(orvel::testutil::NagiosConfig cfg,
                             orvel::testutil::CopyNagiosSample(dir));
  const std::string folder = orvel::base::DirPath(cfg.main);
  const std::string out = dir.Join("out.cue");
  // Flag parsing stops at the first argument that is not a flag, so the folder, "-o" and the
  // output path all count as paths, which gives the 3 in the message.
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"import", "-from", "nagios", folder, "-o", out}, {}));
  EXPECT_EQ(r.code, 1) << "flags after the path are not read";
  EXPECT_EQ(r.err, "import: expected exactly one path argument, got 3\n");

  ORVEL_ASSERT_OK_AND_ASSIGN(Ran ok,
                             RunOrvel({"import", "-from", "nagios", "-o", out, folder}, {}));
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_THAT(ok.err, StartsWith("Nagios import report\n"));
  EXPECT_THAT(ok.err, ::testing::ContainsRegex(
                          "\n  (differently|left out) +objects/[a-z]+\\.cfg:[0-9]+  "));
  // The imported text has to load as a configuration under the full profile, not merely be
  // written.
  const std::string paths[] = {out};
  ORVEL_EXPECT_OK(orvel::config::NewConfig("full", paths));

  // A broken object: the text and the report, then the error.
  std::ofstream(folder + "/objects/localhost.cfg", std::ios::app)
      << "\ndefine host {\n use no-such-template\n host_name broken1\n}\n";
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran broken,
                             RunOrvel({"import", "-from", "nagios", "-o", out, folder}, {}));
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("Nagios import report\n"));
  // The leading line feed in the pattern puts the error on a line of its own after the report, and
  // the message gives the file and line of the bad object.
  EXPECT_THAT(broken.err, ::testing::ContainsRegex(
                              "\nimport: [^\n]*objects/localhost\\.cfg:[0-9]+: use references "
                              "undefined host template \"no-such-template\"\n"));
  // After the failed run the output file still holds the sound host, so one broken object does not
  // cost the operator the rest.
  orvel::base::Result<std::string> text = orvel::base::ReadFile(out);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("\"localhost\": {"));
}

TEST(Binary, MigrateWithoutConfigFails) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"migrate"}, {}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "migrate: -config is required\n");
  EXPECT_EQ(r.out, "");
}

TEST(Binary, HashPassword) {
  struct Case {
    std::string input;
    int code;
    std::string password;  // verified against the hash when code is 0
    std::string err;
  };
  // Only the first line of the input counts, and its line feed is optional and not part of the
  // password. An empty first line is refused, and so are 73 bytes, one over the limit of 72.
  const Case cases[] = {
      {"no-line-feed", 0, "no-line-feed", ""},
      {"\n", 1, "", "hash-password: no password given on stdin\n"},
      {"first\nsecond\n", 0, "first", ""},
      {std::string(73, 'p') + "\n", 1, "", "hash-password: auth: password longer than 72 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The extra argument must change nothing: the password comes from standard input alone.
    ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"hash-password", "ignored"}, {}, c.input));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.code == 0) {
      ASSERT_THAT(r.out, ::testing::EndsWith("\n"));
      // The line feed that ends the output is cut off first, as it is not part of the hash.
      EXPECT_TRUE(orvel::auth::VerifyPassword(r.out.substr(0, r.out.size() - 1), c.password));
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Binary, BannerFormByLocaleAndTerminal) {
  struct Case {
    std::vector<std::string> env;
    bool blocks;
  };
  // Blocks need both a UTF-8 locale and a capable terminal. LC_CTYPE alone is enough for the
  // locale, and "utf8" counts as well as "UTF-8". An unset TERM is treated like "dumb", and the C
  // locale gives the plain form even on xterm.
  const Case cases[] = {
      {{"LANG=C.UTF-8", "TERM=xterm"}, true},
      {{"LC_CTYPE=en_US.utf8", "TERM=xterm-256color"}, true},
      {{"LANG=C.UTF-8"}, false},
      {{"LANG=C.UTF-8", "TERM=dumb"}, false},
      {{"LANG=C", "TERM=xterm"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    // The configuration file is missing, so the process ends right after
    // the start-up lines.
    ORVEL_ASSERT_OK_AND_ASSIGN(Ran r, RunOrvel({"-config", "c.cue"}, c.env));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("msg=\"orvel starting\" version="));
    EXPECT_THAT(r.err, HasSubstr("-- watching\n"));
    if (c.blocks) {
      EXPECT_THAT(r.err, HasSubstr(kBlock));
      EXPECT_THAT(r.err, Not(HasSubstr("##")));
    } else {
      EXPECT_THAT(r.err, HasSubstr("##"));
      EXPECT_THAT(r.err, Not(HasSubstr(kBlock)));
    }
    // The load failure is logged as the exit reason, which shows that the start-up lines above
    // came from a run that got as far as reading the file.
    EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=exit error=\"config: load:"));
  }
}

}  // namespace
