// Help and exit statuses of every subcommand, through the built executable.

#include "cmd/orvel/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/orvel/orvel_testing.h"
#include "testutil/testutil.h"

namespace {

namespace cmd = orvel::cmd;
using orvel::cmd::testing::Ran;
using orvel::cmd::testing::RunOrvel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Ran Orvel(const std::vector<std::string>& args) {
  orvel::base::Result<Ran> r = RunOrvel(args, {});
  if (!r.ok()) ADD_FAILURE() << r.error().Text();
  return r.ok() ? *r : Ran{};
}

// Asking for help is a success with the usage on standard output; a bad
// flag is a failure with the problem and the usage on standard error.
TEST(Usage, EverySubcommandAnswersHelpAndRefusesABadFlag) {
  for (const cmd::Subcommand& sub : cmd::Subcommands()) {
    const std::string name(sub.name);
    SCOPED_TRACE(name);
    const std::string usage = "Usage:\n  orvel " + std::string(sub.synopsis) + "\n";
    struct Case {
      std::vector<std::string> args;
      int code;
      std::string out;  // the beginning of stdout; "" for none at all
      std::string err;  // the beginning of stderr; "" for none at all
    };
    const Case cases[] = {
        {{name, "-h"}, 0, usage, ""},
        {{name, "--help"}, 0, usage, ""},
        {{"help", name}, 0, usage, ""},
        {{name, "-nope"},
         1,
         "",
         absl::StrCat(name, ": flag provided but not defined: -nope\n\n", usage)},
    };
    std::string help_text;
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrJoin(c.args, " "));
      const Ran r = Orvel(c.args);
      EXPECT_EQ(r.code, c.code);
      if (c.out.empty()) {
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_THAT(r.out, StartsWith(c.out));
        EXPECT_THAT(r.out, HasSubstr(std::string(sub.about)));
        // -h, --help and help NAME print the same text.
        if (help_text.empty()) help_text = r.out;
        EXPECT_EQ(r.out, help_text);
      }
      if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_THAT(r.err, StartsWith(c.err));
      }
    }
  }
}

// A problem with what the flags say, rather than with the flags, is one
// line without the usage text.
TEST(Usage, ArgumentProblemsExitOneOnOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"import"}, "import: -from is required (valid: nagios, nautobot)\n"},
      {{"import", "-from", "nagios", "-report-format", "xml", "x"},
       "import: unknown -report-format \"xml\" (valid: text, json)\n"},
      {{"import", "-from", "nagios"}, "import: expected exactly one path argument, got 0\n"},
      {{"migrate"}, "migrate: -config is required\n"},
      {{"check"}, "check: -config or -realms-config is required\n"},
      {{"help", "nope"}, "help: unknown subcommand \"nope\"; \"orvel help\" lists them\n"},
      {{"help", "import", "check"}, "help: expected at most one subcommand\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    const Ran r = Orvel(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The overview comes first, one line per subcommand, then the flags of the
// monitoring process; `orvel help` prints the same.
TEST(Usage, TheOverviewListsTheSubcommandsBeforeTheRunFlags) {
  const Ran dash_h = Orvel({"-h"});
  EXPECT_EQ(dash_h.code, 0);
  EXPECT_EQ(dash_h.err, "");
  EXPECT_THAT(dash_h.out, StartsWith("Usage:\n  orvel [flags] "));
  const size_t run_flags = dash_h.out.find("\nUsage of orvel:\n  -api-token");
  ASSERT_NE(run_flags, std::string::npos) << dash_h.out;
  for (const cmd::Subcommand& sub : cmd::Subcommands()) {
    const size_t at = dash_h.out.find("\n  " + std::string(sub.name) + " ");
    ASSERT_NE(at, std::string::npos) << sub.name;
    EXPECT_LT(at, run_flags) << sub.name;
    EXPECT_THAT(dash_h.out.substr(at, dash_h.out.find('\n', at + 1) - at),
                HasSubstr(std::string(sub.summary)));
  }
  const Ran help = Orvel({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, dash_h.out);
  EXPECT_EQ(help.err, "");
}

}  // namespace
