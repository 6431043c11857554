/*
 * Checks flag parsing from outside: the accepted syntax, the exact error texts, the reasons that
 * can be tested with Is, help requests, and the order and defaults of the registered flags. Most
 * cases build a fresh Flags, which binds one flag of each kind to its own members, then parse a
 * list and compare those members. The error tables compare whole messages, so a change of wording
 * in the parser must be made here too.
 */
#include "base/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "testutil/testutil.h"

namespace {

namespace flag = orvel::base::flag;
namespace base = orvel::base;
using ::testing::ElementsAreArray;

// A set with one flag of every kind, as the process registers them.
struct Flags {
  flag::FlagSet fs{"test"};
  std::string s;
  int n = 0;
  bool b = false;
  absl::Duration d;
  // The body runs after the member initializers, so the registered defaults replace them: n goes
  // from 0 to 7. The flags keep the addresses of these members; as FlagSet cannot be copied,
  // neither can Flags, and the addresses stay right.
  Flags() {
    fs.String(&s, "s", "def", "a text");
    fs.Int(&n, "n", 7, "a number");
    fs.Bool(&b, "b", false, "a switch");
    fs.Duration(&d, "d", absl::Seconds(10), "a span");
  }
};

TEST(FlagSet, ReadsTheCommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int n;
    bool b;
    absl::Duration d;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "def", 7, false, absl::Seconds(10), {}},
      {{"-s", "x", "--n=3", "-b", "--d", "1h30m"}, "x", 3, true, absl::Minutes(90), {}},
      {{"-s=a=b", "-n", "-5"}, "a=b", -5, false, absl::Seconds(10), {}},
      {{"-s="}, "", 7, false, absl::Seconds(10), {}},
      // The last occurrence wins.
      {{"-n", "1", "-n=2", "--n", "3"}, "def", 3, false, absl::Seconds(10), {}},
      // A boolean takes a value only after "=": "false" ends the flags.
      {{"-b", "false", "-n", "1"}, "def", 7, true, absl::Seconds(10), {"false", "-n", "1"}},
      {{"-b=false"}, "def", 7, false, absl::Seconds(10), {}},
      {{"-b=1", "--b=0"}, "def", 7, false, absl::Seconds(10), {}},
      // Decimal only: a leading zero is not octal.
      {{"-n", "010"}, "def", 10, false, absl::Seconds(10), {}},
      {{"-n", "+12"}, "def", 12, false, absl::Seconds(10), {}},
      {{"-d", "0"}, "def", 7, false, absl::ZeroDuration(), {}},
      // Reading stops at the first non-flag, at "-" and after "--".
      {{"-n", "1", "version", "-n", "2"},
       "def",
       1,
       false,
       absl::Seconds(10),
       {"version", "-n", "2"}},
      {{"-", "-n", "2"}, "def", 7, false, absl::Seconds(10), {"-", "-n", "2"}},
      {{"--", "-n", "2"}, "def", 7, false, absl::Seconds(10), {"-n", "2"}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-s", "-n"}, "-n", 7, false, absl::Seconds(10), {}},
  };
  // Every row starts from fresh defaults, so it lists all four values, also those its arguments do
  // not touch.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    ORVEL_ASSERT_OK(f.fs.Parse(c.args));
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.d, c.d);
    EXPECT_THAT(f.fs.Args(), ElementsAreArray(c.rest));
  }
}

// Messages show the flag with one dash however it was typed, so "--nope=1" reports -nope. Only the
// syntax errors repeat the argument as given, as in "---n".
TEST(FlagSet, ParserFailuresHaveTheirFixedTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-s", "x", "--d"}, "flag needs an argument: -d"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "0x10"}, "invalid value \"0x10\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-d", "1x"}, "invalid value \"1x\" for flag -d: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-b=TRUE"}, "invalid boolean value \"TRUE\" for -b: parse error"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    base::Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(FlagSet, ConversionReasonsStayRecognisable) {
  Flags f;
  // The temporary vector lives to the end of this statement, which is long enough because Parse
  // copies the remaining arguments.
  base::Status st = f.fs.Parse(std::vector<std::string>{"-n", "x"});
  EXPECT_TRUE(base::Is(st, flag::kErrParse));
  // 4294967296 is 2 to the 32nd: well-formed as a number but too large for a 32-bit int, so the
  // reason is range. Set returns it bare, while the error from Parse above holds its reason as a
  // cause.
  st = f.fs.Set("n", "4294967296");
  EXPECT_TRUE(base::Is(st, flag::kErrRange));
  st = f.fs.Set("b", "");
  EXPECT_TRUE(base::Is(st, flag::kErrParse));
  EXPECT_EQ(f.n, 7) << "a refused value leaves the flag unchanged";
}

TEST(FlagSet, HelpIsRequestedOnlyWhenNotRegistered) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-h=x"}) {
    SCOPED_TRACE(arg);
    Flags f;
    EXPECT_TRUE(base::Is(f.fs.Parse(std::vector<std::string>{"-n", "2", arg}), flag::kErrHelp));
    // The "-n 2" before the help flag has taken effect although Parse failed.
    EXPECT_EQ(f.n, 2);
  }
  // Once h is registered the lookup finds it first, and "-h" is an ordinary boolean flag.
  flag::FlagSet fs("test");
  bool h = false;
  fs.Bool(&h, "h", false, "registered");
  ORVEL_EXPECT_OK(fs.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSet, SetAndDefaultsAndOrder) {
  Flags f;
  ORVEL_ASSERT_OK(f.fs.Set("s", ""));
  EXPECT_EQ(f.s, "");
  ORVEL_ASSERT_OK(f.fs.Set("d", "2ms"));
  EXPECT_EQ(f.d, absl::Milliseconds(2));
  base::Status st = f.fs.Set("zz", "1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "no such flag -zz");

  std::vector<std::string> names, defaults;
  for (const flag::Flag* fl : f.fs.Sorted()) {
    names.push_back(fl->name);
    defaults.push_back(fl->default_text);
  }
  // The order is that of the names; registration went s, n, b, d.
  EXPECT_THAT(names, ElementsAreArray({"b", "d", "n", "s"}));
  // The default texts date from registration, so d still shows 10s here although it was set to 2ms
  // above; the value read through Lookup shows the change.
  EXPECT_THAT(defaults, ElementsAreArray({"false", "10s", "7", "def"}));
  EXPECT_EQ(f.fs.Lookup("d")->value->String(), "2ms");
  EXPECT_EQ(f.fs.Lookup("x"), nullptr);
}

}  // namespace
