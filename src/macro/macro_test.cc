/*
 * Runs a command line's macros through splitting, expansion, value stripping and template filling,
 * and compares exact results and error texts. Three builders layer their input: a host context, a
 * service context on top of it, and runtime values on top of that, so a case picks the least
 * context in which its macros resolve or fail. Most tests walk a table and put the case's text or
 * name in the trace, because the assertions in the loop body are shared. Calls that can fail
 * return a result, which is asserted ok or failed before its value or error is read.
 */
#include "macro/macro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace {

namespace base = orvel::base;
namespace macro = orvel::macro;
using ::testing::ElementsAreArray;

// The gaps matter as much as the values: no alias is set, so `$HOSTALIAS$` has to fall back to the
// host name, and with two arguments `$ARG3$` is empty. The blank in "web 1" shows whether a value
// is split, and the owner/OWNER pair shows that var names are matched by case.
macro::Context HostContext() {
  macro::Context ctx;
  ctx.host_name = "web 1";
  ctx.host_address = "10.0.0.1";
  ctx.args = {"first", "second"};
  ctx.resources = {{"USER1", "/usr/lib/plugins"}};
  ctx.host_vars = {{"owner", "ops"}, {"OWNER", "OPS"}};
  return ctx;
}

// Keeps all the host values, so host macros still resolve in a service check. Only the upper-case
// OWNER is defined, which makes `$_SERVICEowner$` an error.
macro::Context ServiceContext() {
  macro::Context ctx = HostContext();
  ctx.is_service = true;
  ctx.service_desc = "disk /";
  ctx.service_vars = {{"OWNER", "storage"}};
  return ctx;
}

// HOSTNAME and ARG1 collide on purpose with values the config part already supplies, to pin which
// source wins. The dollars in CUSTOM would turn into a macro reference if values were expanded a
// second time.
macro::Context RuntimeContext() {
  macro::Context ctx = ServiceContext();
  ctx.runtime_vars = {{"HOSTSTATE", "DOWN"},
                      {"HOSTNAME", "from runtime"},
                      {"ARG1", "runtime arg"},
                      {"CUSTOM", "c$x$"}};
  return ctx;
}

TEST(Expand, SplitsAndExpands) {
  struct Case {
    std::string line;
    macro::Context ctx;
    std::vector<std::string> want;
  };
  // Backslash escapes work inside single quotes too, unlike in a POSIX shell: `'it\'s'` gives
  // it's. A backslash at the very end of the line stays literal, and an empty quoted pair still
  // makes an argument. In the ARG row, 3 is past the end, 0 is no position, 01 reads as 1 and the
  // twenty-digit number exceeds 64 bits, so the word becomes `||first|second|` with no error.
  const Case cases[] = {
      {"check_ping -H $HOSTADDRESS$ -m '/a b'",
       HostContext(),
       {"check_ping", "-H", "10.0.0.1", "-m", "/a b"}},
      {R"(a"b c"d'e f')", HostContext(), {"ab cde f"}},
      {"  a \t\t b  ", HostContext(), {"a", "b"}},
      {"", HostContext(), {}},
      {" \t ", HostContext(), {}},
      {R"(a '' "")", HostContext(), {"a", "", ""}},
      {R"("it's" 'say "hi"' 'it\'s' "\\")", HostContext(), {"it's", R"(say "hi")", "it's", "\\"}},
      {R"(a\ b c\\d e\)", HostContext(), {"a b", "c\\d", "e\\"}},
      {"'h\xc3\xa9llo w\xc3\xb6rld'", HostContext(), {"h\xc3\xa9llo w\xc3\xb6rld"}},
      // Escaped and doubled dollars survive as one literal dollar.
      {R"(echo \$5 "\$6" '\$7' $$8 x$$$$y)",
       HostContext(),
       {"echo", "$5", "$6", "$7", "$8", "x$$y"}},
      {R"(\\$HOSTADDRESS$)", HostContext(), {"\\10.0.0.1"}},
      // A value with blanks stays inside its argument; values are not re-expanded.
      {"-n $HOSTNAME$ $HOSTALIAS$", HostContext(), {"-n", "web 1", "web 1"}},
      {"$ARG3$|$ARG0$|$ARG01$|$ARG2$|$ARG99999999999999999999$",
       HostContext(),
       {"||first|second|"}},
      {"$USER1$/check_disk -o $_HOSTowner$,$_HOSTOWNER$",
       HostContext(),
       {"/usr/lib/plugins/check_disk", "-o", "ops,OPS"}},
      {"$SERVICEDESC$ $_SERVICEOWNER$", ServiceContext(), {"disk /", "storage"}},
      // Fixed names win over runtime values; runtime values win over the rest.
      {"$HOSTSTATE$ $HOSTNAME$ $ARG1$ $CUSTOM$",
       RuntimeContext(),
       {"DOWN", "web 1", "runtime arg", "c$x$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<std::vector<std::string>> got = macro::Expand(c.line, c.ctx);
    // A failed ASSERT leaves the whole test, so later cases do not run; going on would dereference
    // a result that holds no value.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST(Expand, ReportsTheFirstFailure) {
  const std::string runtime =
      "macro `$HOSTSTATE$` is a runtime macro, not supported in this version (only macros "
      "derivable from config are expanded at load)";
  struct Case {
    std::string line;
    macro::Context ctx;
    std::string message;
  };
  // Quoting is judged for the whole line before macros: `echo $HOSTSTATE$ 'open` reports the quote
  // although the macro comes first. After that the leftmost bad macro is reported. An unterminated
  // reference is quoted with its word after splitting, so `'echo $HOSTNAME'` shows both words
  // without the quotes. A bare `$_HOST$` is an unknown macro, not a missing var, since it names no
  // var.
  const Case cases[] = {
      {"echo 'open", HostContext(), "unterminated quote in command line"},
      {R"(echo "a\")", HostContext(), "unterminated quote in command line"},
      {"echo $HOSTSTATE$ 'open", HostContext(), "unterminated quote in command line"},
      {"echo $HOSTNAME", HostContext(), "unterminated macro reference in `$HOSTNAME`"},
      {"'echo $HOSTNAME'", HostContext(), "unterminated macro reference in `echo $HOSTNAME`"},
      {"$SERVICEDESC$", HostContext(), "macro `$SERVICEDESC$` is not available in a host check"},
      {"$_SERVICEOWNER$", HostContext(),
       "macro `$_SERVICEOWNER$` is not available in a host check"},
      {"$_HOST$", ServiceContext(), "unknown macro `$_HOST$`"},
      {"$_SERVICE$", ServiceContext(), "unknown macro `$_SERVICE$`"},
      {"$HOSTSTATE$", ServiceContext(), runtime},
      {"$SERVICEOUTPUT$", RuntimeContext(),
       "macro `$SERVICEOUTPUT$` is a runtime macro, not supported in this version (only macros "
       "derivable from config are expanded at load)"},
      {"$USER7$", HostContext(), "macro `$USER7$`: no resource USER7 defined"},
      {"$_HOSTOwner$", HostContext(), "macro `$_HOSTOwner$`: host defines no var Owner"},
      {"$_SERVICEowner$", ServiceContext(),
       "macro `$_SERVICEowner$`: service defines no var owner"},
      {"$ARG$ $ARG1x$", HostContext(), "unknown macro `$ARG$`"},
      {"$USER$", HostContext(), "unknown macro `$USER$`"},
      {"$USERx1$", HostContext(), "unknown macro `$USERx1$`"},
      {"$hostname$", HostContext(), "unknown macro `$hostname$`"},
      {R"('$a"b$')", HostContext(), R"(unknown macro `$a"b$`)"},
      {"ok $FIRST$ $SECOND$", HostContext(), "unknown macro `$FIRST$`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<std::vector<std::string>> got = macro::Expand(c.line, c.ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

// Without splitting, quotes and backslashes pass through untouched and only macros and doubled
// dollars change. No quoting is added around a value: "web 1" is quoted here because the text
// itself has the quotes.
TEST(ExpandString, KeepsBlanksAndQuotes) {
  base::Result<std::string> got =
      macro::ExpandString(R"(printf '%s\n' "$HOSTNAME$" $$PATH | mail)", HostContext());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"(printf '%s\n' "web 1" $PATH | mail)");

  // There are no words to narrow the message to, so it cites the whole text, where Expand cites
  // just `$HOSTNAME`.
  got = macro::ExpandString("echo $HOSTNAME", HostContext());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "unterminated macro reference in `echo $HOSTNAME`");
}

TEST(ShellSafe, StripsOnlyValuesFromMonitoredSystems) {
  // Each letter of a to p is followed by one character under test, except that p comes before the
  // ones to keep. Blank, tab and `*` must survive; the rest, including newline and carriage
  // return, must go.
  const std::string dirty = "a`b~c$d&e|f'g\"h<i>j;k\nl\rm\\n(o)p q\t*";
  const std::string clean = "abcdefghijklmnop q\t*";
  const std::vector<std::string> unsafe = {
      "HOSTOUTPUT",   "SERVICEOUTPUT",   "LONGHOSTOUTPUT",     "LONGSERVICEOUTPUT",
      "HOSTPERFDATA", "SERVICEPERFDATA", "NOTIFICATIONAUTHOR", "NOTIFICATIONCOMMENT"};
  // The same dirty text goes into config fields and into HOSTSTATE, so stripping by content
  // instead of by name would show up below.
  macro::Context ctx = ServiceContext();
  ctx.host_name = dirty;
  ctx.args = {dirty};
  ctx.host_vars = {{"v", dirty}};
  for (const std::string& name : unsafe) ctx.runtime_vars[name] = dirty;
  ctx.runtime_vars["CONTACTEMAIL"] = "a|b<ops@example.com>;";
  ctx.runtime_vars["HOSTSTATE"] = dirty;

  macro::Context safe = macro::ShellSafe(ctx);
  for (const std::string& name : unsafe) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe.runtime_vars[name], clean);
    EXPECT_EQ(ctx.runtime_vars[name], dirty);  // the caller's copy is its own
  }
  EXPECT_EQ(safe.runtime_vars["CONTACTEMAIL"], "a|b<ops@example.com>;");
  EXPECT_EQ(safe.runtime_vars["HOSTSTATE"], dirty);
  // The lookups above insert a name that is absent, so a dropped name has already failed its value
  // comparison. The size catches names that were added.
  EXPECT_EQ(safe.runtime_vars.size(), ctx.runtime_vars.size());
  EXPECT_EQ(safe.host_name, dirty);
  EXPECT_THAT(safe.args, ElementsAreArray({dirty}));
  EXPECT_EQ(safe.host_vars, ctx.host_vars);
  EXPECT_EQ(safe.service_desc, "disk /");
  EXPECT_TRUE(safe.is_service);

  // Absent names are not added.
  EXPECT_TRUE(macro::ShellSafe(HostContext()).runtime_vars.empty());
}

TEST(ShellSafe, SubstitutedOutputCannotChainAShellCommand) {
  macro::Context ctx = ServiceContext();
  ctx.runtime_vars["SERVICEOUTPUT"] = "x\"; rm -rf / #\n$(reboot) `id` \\";
  // Stripping has to come before expansion: in the finished line, a quote from the value can no
  // longer be told from the template's own. Here the value loses its `"`, `;`, newline, `$(`, `)`,
  // backticks and backslash, and its remaining words stay between the template's two quotes.
  ctx = macro::ShellSafe(std::move(ctx));
  base::Result<std::string> line = macro::ExpandString(R"(/bin/notify "$SERVICEOUTPUT$" ok)", ctx);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, R"(/bin/notify "x rm -rf / #reboot id " ok)");
}

TEST(TimeVars, WritesTheInstantInItsZone) {
  // The lambda returns a value, and gtest's ASSERT macros work only in functions returning void,
  // hence EXPECT.
  const absl::TimeZone berlin = [] {
    absl::TimeZone z;
    EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &z));
    return z;
  }();
  struct Case {
    std::string name;
    base::Time t;
    macro::Vars want;
  };
  const absl::Time winter =
      absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());
  const absl::Time summer =
      absl::FromCivil(absl::CivilSecond(2026, 7, 4, 22, 5, 9), absl::UTCTimeZone());
  // TIMET does not depend on the zone, while the other fields do: 22:05:09 UTC on 4 July is
  // 00:05:09 on 5 July at +2 hours. Half a second before the epoch must round down to -1;
  // truncating toward zero would give 0 and the wrong day.
  const Case cases[] = {
      {"utc",
       base::Time(winter),
       {{"TIMET", "1772366400"},
        {"DATE", "2026-03-01"},
        {"TIME", "12:00:00"},
        {"SHORTDATETIME", "2026-03-01 12:00:00"},
        {"LONGDATETIME", "Sun, 01 Mar 2026 12:00:00 UTC"}}},
      {"winter zone",
       base::Time(winter, berlin),
       {{"TIMET", "1772366400"},
        {"DATE", "2026-03-01"},
        {"TIME", "13:00:00"},
        {"SHORTDATETIME", "2026-03-01 13:00:00"},
        {"LONGDATETIME", "Sun, 01 Mar 2026 13:00:00 CET"}}},
      {"summer zone, next day",
       base::Time(summer, berlin),
       {{"TIMET", "1783202709"},
        {"DATE", "2026-07-05"},
        {"TIME", "00:05:09"},
        {"SHORTDATETIME", "2026-07-05 00:05:09"},
        {"LONGDATETIME", "Sun, 05 Jul 2026 00:05:09 CEST"}}},
      {"before 1970, fraction dropped toward the past",
       base::Time(absl::UnixEpoch() - absl::Milliseconds(500)),
       {{"TIMET", "-1"},
        {"DATE", "1969-12-31"},
        {"TIME", "23:59:59"},
        {"SHORTDATETIME", "1969-12-31 23:59:59"},
        {"LONGDATETIME", "Wed, 31 Dec 1969 23:59:59 UTC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole map, so an extra or missing name fails as well as a wrong value.
    EXPECT_EQ(macro::TimeVars(c.t), c.want);
  }
}

// A template filled at some instant must give what plain expansion gives at
// that instant, whatever dollars the static values and escapes bring in.
TEST(ExpandTemplate, FilledLaterEqualsExpandedNow) {
  macro::Context ctx = ServiceContext();
  ctx.host_vars["PRICE"] = "$5";
  ctx.args = {"-w $$1", "$TIMET$"};  // arguments are templates already
  const base::Time at = base::Time::FromUnixSeconds(1772366400);
  struct Case {
    std::string text;
    bool timed;
  };
  const Case cases[] = {
      {"plain $HOSTADDRESS$ $$HOME $_HOSTPRICE$", false},
      {"at $TIMET$ on $DATE$", true},
      {"$ARG1$ / $ARG2$", true},
      {"$USER1$/check -t $SHORTDATETIME$", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> tmpl = macro::ExpandTemplate(c.text, ctx);
    ASSERT_TRUE(tmpl.ok()) << tmpl.error().Text();
    // Escaped dollars alone must not count as macros, or a template without time values would look
    // as if it still needed filling.
    EXPECT_EQ(macro::NamesMacros(*tmpl), c.timed) << *tmpl;

    macro::Context now = ctx;
    now.runtime_vars = macro::TimeVars(at);
    // Expansion does not re-expand values, so the arguments are expanded by hand first: `-w $$1`
    // becomes `-w $1` and `$TIMET$` becomes 1772366400.
    now.args.clear();
    for (const std::string& a : ctx.args) {
      now.args.push_back(macro::ExpandString(a, now).value());
    }
    base::Result<std::string> want = macro::ExpandString(c.text, now);
    ASSERT_TRUE(want.ok()) << want.error().Text();
    // The context holds time values and nothing else, so host, argument and resource values must
    // already be in the template.
    base::Result<std::string> filled =
        macro::ExpandString(*tmpl, macro::Context{.runtime_vars = macro::TimeVars(at)});
    ASSERT_TRUE(filled.ok()) << filled.error().Text();
    EXPECT_EQ(*filled, *want);
    if (!c.timed) {
      EXPECT_EQ(macro::Untemplate(*tmpl), *want);
    }
  }
}

// Only time macros may be left open in a template. `$SERVICESTATE$` has no value in this context
// and is refused at once, as are an undefined var, an undefined resource and a reference with no
// closing dollar.
TEST(ExpandTemplate, RefusesWhatNoRunCanFill) {
  const macro::Context ctx = ServiceContext();
  for (const char* text : {"$SERVICESTATE$", "$_HOSTNOPE$", "$USER9$", "$TIMET"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(macro::ExpandTemplate(text, ctx).ok());
  }
}

}  // namespace
