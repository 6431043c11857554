/*
 * Tests the building of schedules and check specs, mostly from the outside: a case supplies a few
 * JSON fields, the helpers wrap them in a whole document, and NewConfigFromJSON builds it.
 * Successful builds are inspected through the objects and the specs map; failed ones are compared
 * by their full error text, prefix included, so the tests also fix which of several errors is
 * reported. NewPositiveDuration and ParseStaleStatus are called directly as well. Most tests walk
 * a table of cases, with SCOPED_TRACE naming the case that failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "config/build.h"
#include "config/config.h"
#include "config/test_documents.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace detail = orvel::config::detail;
namespace state = orvel::state;
using config::testing::Check;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using config::testing::TCPCheck;
using ::testing::ElementsAre;

// A document of host "web" with `check` and, when `service_check` is not
// empty, its service "http" with that check; `top` adds top-level members.
std::string WebDoc(const std::string& check, const std::string& service_check = "",
                   std::string_view top = "") {
  // Left empty when no service is wanted; Host then gets no further members, and the document has
  // host "web" alone.
  std::string services;
  if (!service_check.empty()) {
    services = absl::StrCat(R"("services":{"http":)", Service(service_check), "}");
  }
  // JSON allows no stray comma, so one is written only when there is something in front of
  // "hosts". The top text must therefore come without a trailing comma of its own.
  return Doc(absl::StrCat(base::ToAbsl(top), top.empty() ? "" : ",", R"("hosts":{"web":)",
                          Host(check, services), "}"));
}

base::Result<std::shared_ptr<const config::Config>> Build(const std::string& doc) {
  return config::NewConfigFromJSON(doc);
}

// Returning "<built>" for success lets one string comparison serve both outcomes: accepted cases
// expect that marker, and a document that builds by mistake shows it in the failure message.
std::string ErrorOf(const std::string& doc) {
  auto c = Build(doc);
  return c.ok() ? "<built>" : c.error().Text();
}

// The CheckSpec of host "web" (or of service web/http).
config::CheckSpec SpecOf(const std::string& doc, bool service = false) {
  auto c = Build(doc);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  // The empty value is the variant's first member, a TCPSpec without an address. Callers that look
  // for another kind then get null from std::get_if and stop at their own assertion.
  if (!c.ok()) return {};
  // Returned by value, because the configuration that owns the map may be gone once c leaves
  // scope. A missing ID makes at() throw rather than add an entry.
  return (*c)->specs.at(service ? state::NewServiceID("web", "http") : state::NewHostID("web"));
}

// Each field gets its own value, so two fields swapped on the way would show. The spans also cover
// a compound text, "1m30s" as 90 seconds, and a fraction, "2.5s" as 2500 milliseconds.
TEST(NewCheck, TakesTheScheduleAsWritten) {
  auto c = Build(
      WebDoc(Check(R"("type":"tcp","address":"a:1","check_interval":"5m","retry_interval":"1m30s",)"
                   R"("timeout":"2.5s","max_attempts":7,)"
                   R"("flap":{"enabled":false,"alpha":1,"high_threshold":0.5,"low_threshold":0,)"
                   R"("notify_on_flap_stop":true})")));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const state::Check& check = (*c)->hosts.at(0).check;
  EXPECT_EQ(check.check_interval, absl::Minutes(5));
  EXPECT_EQ(check.retry_interval, absl::Seconds(90));
  EXPECT_EQ(check.timeout, absl::Milliseconds(2500));
  EXPECT_EQ(check.max_attempts, 7);
  // The whole record is compared at once. notify_on_flap_stop in the document arrives as
  // notify_on_stop, and alpha 1 and low_threshold 0 have to come through unchanged.
  EXPECT_EQ(check.flap, (state::FlapSettings{.enabled = false,
                                             .alpha = 1,
                                             .high_threshold = 0.5,
                                             .low_threshold = 0,
                                             .notify_on_stop = true}));
  // The fields above name no period, and the pointer stays null.
  EXPECT_EQ(check.check_period, nullptr);
}

// Covers both ways a timing can fail: text that is no duration, and a duration that is not above
// zero.
TEST(NewCheck, TimingsMustBePositiveDurations) {
  struct Case {
    std::string fields;
    std::string want;  // after the object's prefix
  };
  // A bare "0" parses without a unit and fails only for not being positive, while "15" fails in
  // the parser for the missing unit. "-1ns" is the nearest refused value below zero.
  const Case cases[] = {
      {R"("check_interval":"0s")", "check_interval: must be positive, got 0s"},
      {R"("check_interval":"0")", "check_interval: must be positive, got 0s"},
      {R"("check_interval":"-90s")", "check_interval: must be positive, got -1m30s"},
      {R"("check_interval":"1 minute")",
       R"(check_interval: "1 minute" is not a duration such as "90s" or "1h30m" (time: unknown unit " minute" in duration "1 minute"))"},
      {R"("check_interval":"")",
       R"(check_interval: "" is not a duration such as "90s" or "1h30m")"},
      {R"("retry_interval":"-1ns")", "retry_interval: must be positive, got -1ns"},
      {R"("retry_interval":"15")",
       R"(retry_interval: "15" is not a duration such as "90s" or "1h30m" (time: missing unit in duration "15"))"},
      {R"("timeout":"0ms")", "timeout: must be positive, got 0s"},
      // The spans are read in order: interval, retry, time-out.
      {R"("timeout":"0s","check_interval":"x")",
       R"(check_interval: "x" is not a duration such as "90s" or "1h30m")"},
      {R"("timeout":"x","retry_interval":"0s")", "retry_interval: must be positive, got 0s"},
      // A passive check's time-out is checked too, though it has no use.
      {R"("type":"passive","freshness_threshold":"5m","stale_status":"UNKNOWN","timeout":"0s")",
       "timeout: must be positive, got 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string check =
        Check(absl::StrCat(R"("type":"tcp","address":"a:1",)", base::ToAbsl(c.fields)));
    // Each case is built twice, as the host's check and as the service's. The second time the host
    // has a good TCP check, so the error can only come from the service, whose name joins the
    // prefix.
    EXPECT_EQ(ErrorOf(WebDoc(check)), absl::StrCat(R"(config: host "web": )", c.want));
    EXPECT_EQ(ErrorOf(WebDoc(TCPCheck(), check)),
              absl::StrCat(R"(config: host "web": service "http": )", c.want));
  }
}

// Called directly, as only the parsed value matters here. The compound case adds up as 3600 + 120
// + 3 = 3723 seconds, and microseconds are accepted in both spellings, "us" and "µs".
TEST(NewPositiveDuration, AcceptsEveryUnitAndSign) {
  struct Case {
    std::string text;
    absl::Duration want;
  };
  const Case cases[] = {
      {"1ns", absl::Nanoseconds(1)},    {"1.5us", absl::Nanoseconds(1500)},
      {"2µs", absl::Microseconds(2)},   {"3ms", absl::Milliseconds(3)},
      {"+1h2m3s", absl::Seconds(3723)}, {"0.5m", absl::Seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The field name "f" appears only in error texts, so it would be seen just when a case fails.
    base::Result<absl::Duration> d = detail::NewPositiveDuration("f", c.text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, c.want);
  }
}

// Three spellings, upper, lower and mixed case, show that case is ignored.
TEST(ParseStaleStatus, AcceptsProblemStatusesInAnyCase) {
  struct Case {
    std::string text;
    state::Status want;
  };
  for (const Case& c : std::vector<Case>{{"WARNING", state::Status::kWarning},
                                         {"critical", state::Status::kCritical},
                                         {"Unknown", state::Status::kUnknown}}) {
    SCOPED_TRACE(c.text);
    base::Result<state::Status> s = detail::ParseStaleStatus(c.text);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, c.want);
  }
  // The refused texts are of two sorts: OK and PENDING, which are no problem statuses, and texts
  // that are not the exact word, such as the shortened "WARN" or "CRITICAL " with its trailing
  // space. Nothing is trimmed or completed.
  for (std::string text : {"OK", "ok", "PENDING", "", "WARN", "CRITICAL "}) {
    SCOPED_TRACE(text);
    base::Result<state::Status> s = detail::ParseStaleStatus(text);
    ASSERT_FALSE(s.ok());
    // The quotes around the value make an empty text or a trailing space visible in the message.
    EXPECT_EQ(s.error().Text(), absl::StrCat("stale_status: unknown value ", base::Quote(text)));
  }
}

// First the fields of a good passive check, then the refusals. The lower-case "critical" goes
// through the whole build here, not only through ParseStaleStatus.
TEST(NewCheckSpec, PassiveChecks) {
  config::CheckSpec built = SpecOf(
      WebDoc(Check(R"("type":"passive","freshness_threshold":"15m","stale_status":"critical")")));
  const auto* passive = std::get_if<config::PassiveSpec>(&built);
  ASSERT_NE(passive, nullptr);
  EXPECT_EQ(passive->freshness.threshold, absl::Minutes(15));
  EXPECT_EQ(passive->freshness.stale_status, state::Status::kCritical);

  struct Case {
    std::string fields;
    std::string want;
  };
  // In the last case both fields are bad; the threshold error is expected because the threshold is
  // read before the status.
  const Case cases[] = {
      // A threshold of zero or below would make every result stale at once.
      {R"("freshness_threshold":"0s","stale_status":"UNKNOWN")",
       "freshness_threshold: must be positive, got 0s"},
      {R"("freshness_threshold":"-5m","stale_status":"UNKNOWN")",
       "freshness_threshold: must be positive, got -5m0s"},
      {R"("freshness_threshold":"soon","stale_status":"UNKNOWN")",
       R"(freshness_threshold: "soon" is not a duration such as "90s" or "1h30m")"},
      {R"("freshness_threshold":"5m","stale_status":"OK")", R"(stale_status: unknown value "OK")"},
      {R"("freshness_threshold":"0s","stale_status":"OK")",
       "freshness_threshold: must be positive, got 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string check = Check(absl::StrCat(R"("type":"passive",)", base::ToAbsl(c.fields)));
    EXPECT_EQ(ErrorOf(WebDoc(check)), absl::StrCat(R"(config: host "web": )", c.want));
    // The same check on the service must give the same text behind the longer prefix.
    EXPECT_EQ(ErrorOf(WebDoc(TCPCheck(), check)),
              absl::StrCat(R"(config: host "web": service "http": )", c.want));
  }
}

// A passive check without a threshold never goes stale; one with a stale
// check runs it (any active kind) instead of taking the stale status.
TEST(NewCheckSpec, PassiveFreshnessAndStaleCheck) {
  // The stale status is in each document, as it is parsed even when a stale check is to run
  // instead. The comma is written only when further fields follow.
  const auto passive = [](std::string_view fields) {
    return Check(absl::StrCat(R"("type":"passive","stale_status":"UNKNOWN")",
                              fields.empty() ? "" : ",", base::ToAbsl(fields)));
  };
  config::CheckSpec never = SpecOf(WebDoc(passive("")));
  ASSERT_TRUE(std::holds_alternative<config::PassiveSpec>(never));
  // With no freshness_threshold the span stays at zero, which Stales() has to read as never going
  // stale.
  EXPECT_FALSE(std::get<config::PassiveSpec>(never).freshness.Stales());
  EXPECT_EQ(std::get<config::PassiveSpec>(never).stale_check, nullptr);

  config::CheckSpec runs = SpecOf(WebDoc(passive(
      R"("freshness_threshold":"90s","stale_check":{"type":"legacy","path":"/bin/true"})")));
  // A reference into runs, which therefore has to stay a named variable until the last use of p.
  const auto& p = std::get<config::PassiveSpec>(runs);
  EXPECT_TRUE(p.freshness.Stales());
  // run_check and stale_check belong together, so both are checked along with the kind and path of
  // the nested record.
  EXPECT_TRUE(p.freshness.run_check);
  ASSERT_NE(p.stale_check, nullptr);
  EXPECT_EQ(std::get<config::LegacySpec>(p.stale_check->spec).path, "/bin/true");

  // The nested check is refused for its type alone, before its other fields are read, so it needs
  // none here.
  EXPECT_EQ(
      ErrorOf(WebDoc(passive(R"("freshness_threshold":"90s","stale_check":{"type":"passive"})"))),
      R"(config: host "web": stale_check: a passive check cannot run when results go stale)");
  // Only a host's check may count a warning as down.
  EXPECT_EQ(
      ErrorOf(WebDoc(TCPCheck(), Check(R"("type":"tcp","address":"a:1","warning_is_down":true)"))),
      R"(config: host "web": service "http": check: warning_is_down: only a host's check )"
      R"(counts a warning as down)");
  // On a host the flag is allowed. accept_passive is given explicitly, because a TCP check, unlike
  // a passive one, does not get it by its type.
  auto c = Build(WebDoc(Check(R"("type":"tcp","address":"a:1","warning_is_down":true,)"
                              R"("accept_passive":true)")));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE((*c)->hosts.at(0).check.warning_is_down);
  EXPECT_TRUE((*c)->hosts.at(0).check.accept_passive);
}

// Zero and negative spans have to survive here, in contrast to the timings, which must be
// positive.
TEST(NewCheckSpec, TLSThresholdsAreAnyDuration) {
  config::CheckSpec built = SpecOf(
      WebDoc(Check(R"("type":"tls","address":"a:443","warn_within":"0s","crit_within":"-1h")")));
  const auto* tls = std::get_if<config::TLSSpec>(&built);
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->address, "a:443");
  EXPECT_EQ(tls->warn_within, absl::ZeroDuration());
  EXPECT_EQ(tls->crit_within, absl::Hours(-1));

  // Both spans are bad, and only warn_within is reported, as it is read first. The parser knows no
  // week unit, so "2w" also brings its reason in brackets.
  EXPECT_EQ(ErrorOf(WebDoc(
                Check(R"("type":"tls","address":"a:443","warn_within":"2w","crit_within":"x")"))),
            R"(config: host "web": warn_within: "2w" is not a duration such as "90s" or "1h30m" )"
            R"((time: unknown unit "w" in duration "2w"))");
  // Two weeks written as 336h (14 × 24) is valid, so the build gets past warn_within and reaches
  // the bad crit_within.
  EXPECT_EQ(ErrorOf(WebDoc(
                Check(R"("type":"tls","address":"a:443","warn_within":"336h","crit_within":"x")"))),
            R"(config: host "web": crit_within: "x" is not a duration such as "90s" or "1h30m")");
}

// The rules for warn, crit and expect, tried on a v2c target whose address and community are good,
// so that only the threshold fields can fail.
TEST(NewCheckSpec, SNMPThresholdsAndExpect) {
  const std::string base_fields =
      R"("type":"snmp","address":"a:161","oid":"1.3.6","community":"c")";
  struct Case {
    std::string fields;
    std::string want;  // empty: accepted
  };
  // Empty texts count as left out, so three of them do not conflict. The "x" beside an expect
  // shows that the conflict is reported before parsing. In the last case warn is good, which lets
  // the error name crit, whose lower bound 10 lies above its upper bound 5.
  const Case cases[] = {
      {R"("expect":"up")", ""},
      {R"("warn":"10","crit":"@5:20")", ""},
      {R"("warn":"","crit":"","expect":"")", ""},
      {R"("crit":"90","expect":"up")", "snmp: warn/crit and expect are mutually exclusive"},
      {R"("warn":"90","expect":"up")", "snmp: warn/crit and expect are mutually exclusive"},
      {R"("warn":"x","expect":"up")", "snmp: warn/crit and expect are mutually exclusive"},
      {R"("warn":"x")", R"(snmp: warn: threshold spec "x": strconv: parsing "x": invalid syntax)"},
      {R"("warn":"10","crit":"10:5")",
       R"(snmp: crit: threshold spec "10:5": lower bound 10 exceeds upper bound 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string doc =
        WebDoc(Check(absl::StrCat(base::ToAbsl(base_fields), ",", base::ToAbsl(c.fields))));
    if (c.want.empty()) {
      EXPECT_EQ(ErrorOf(doc), "<built>");
    } else {
      EXPECT_EQ(ErrorOf(doc), absl::StrCat(R"(config: host "web": )", c.want));
    }
  }
  // The texts are kept, not the parsed ranges.
  config::CheckSpec built =
      SpecOf(WebDoc(Check(absl::StrCat(base::ToAbsl(base_fields), R"(,"warn":"@010:20")"))));
  // The variant holds the box, so the type asked for is Boxed<SNMPSpec>, not SNMPSpec; the arrow
  // then reaches through to the record.
  ASSERT_TRUE(std::holds_alternative<config::Boxed<config::SNMPSpec>>(built));
  // The leading zero is the point: a text written anew from the parsed numbers would read 10, not
  // 010.
  EXPECT_EQ(std::get<config::Boxed<config::SNMPSpec>>(built)->warn, "@010:20");
}

// Of the v3 combinations, user alone, user with authentication, and user with both protocols are
// accepted; privacy without authentication is the one refused, when the document is built rather
// than at the first run.
TEST(NewCheckSpec, SNMPPrivacyNeedsAuthentication) {
  const std::string v3 = R"("type":"snmp","address":"a:161","oid":"1.3.6","user":"mon")";
  struct Case {
    std::string fields;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {R"("auth_proto":"SHA","auth_pass":"secret12","priv_proto":"AES","priv_pass":"secret34")",
       ""},
      {R"("auth_proto":"SHA","auth_pass":"secret12")", ""},
      {"", ""},
      {R"("priv_proto":"AES","priv_pass":"secret34")",
       R"(snmp: user "mon" has privacy protocol "AES" but no authentication protocol)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string fields = v3;
    // The comma is added only for a case with fields; the case without any builds a user that has
    // neither protocol.
    if (!c.fields.empty()) fields = absl::StrCat(base::ToAbsl(v3), ",", base::ToAbsl(c.fields));
    const std::string got = ErrorOf(WebDoc(Check(fields)));
    if (c.want.empty()) {
      EXPECT_EQ(got, "<built>");
    } else {
      EXPECT_EQ(got, absl::StrCat(R"(config: host "web": )", c.want));
    }
    // The passwords of the cases both contain "secret", so this catches either of them leaking
    // into an error text. The refused case is where it counts; for "<built>" it holds trivially.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

// The macros a Nagios plugin reads come only when the check asks for them;
// the check's own env always comes, and wins over a macro of its name.
TEST(NewCheckSpec, PluginEnvironmentOfLegacyAndCommandChecks) {
  // service says which object carries the check, and want is the complete environment in sorted
  // order.
  struct Case {
    std::string name;
    std::string check;
    bool service;
    std::vector<std::string> want;
  };
  // USER2 gives the resources a password-like value. As the whole environment is compared, a
  // resource that slipped into it would fail the test.
  const std::string top =
      R"("resources":{"USER1":"/usr/lib/nagios/plugins","USER2":"pw"},)"
      R"("commands":{"ping":{"line":"$USER1$/check_ping -H $ARG1$","shell":false}})";
  // The own variables are written B before A and expected as A before B, which shows the sorting.
  // In the host case the own NAGIOS_HOSTALIAS replaces the macro's value and appears once.
  // NAGIOS_SERVICEDESC is expected only for the service.
  const Case cases[] = {
      {"nothing asked", Check(R"("type":"legacy","path":"/bin/true","args":[])"), false, {}},
      {"own env only",
       Check(R"("type":"legacy","path":"/bin/true","args":[],"env":{"B":"2","A":"1"},)"
             R"("environment_macros":false)"),
       false,
       {"A=1", "B=2"}},
      {"host macros",
       Check(R"("type":"legacy","path":"/bin/true","args":[],"env":{"NAGIOS_HOSTALIAS":"own"},)"
             R"("environment_macros":true)"),
       false,
       {"NAGIOS_HOSTADDRESS=10.0.0.1", "NAGIOS_HOSTALIAS=own", "NAGIOS_HOSTNAME=web"}},
      {"service command with args, no resources",
       Check(R"("type":"command","command":"ping","args":["db1"],"environment_macros":true)"),
       true,
       {"NAGIOS_ARG1=db1", "NAGIOS_HOSTADDRESS=10.0.0.1", "NAGIOS_HOSTALIAS=web",
        "NAGIOS_HOSTNAME=web", "NAGIOS_SERVICEDESC=http"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = c.service ? WebDoc(TCPCheck(), c.check, top) : WebDoc(c.check, "", top);
    // Kept in a variable because std::get_if returns a pointer into it.
    const config::CheckSpec spec = SpecOf(doc, c.service);
    const auto* legacy = std::get_if<config::LegacySpec>(&spec);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->env, c.want);
  }
}

// Near misses only: a letter too many, nothing at all, and the right word in the wrong case. The
// type is not normalized before it is compared.
TEST(NewCheckSpec, UnknownTypeIsRefused) {
  for (std::string type : {"tcpp", "", "TCP", "process"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ErrorOf(WebDoc(Check(absl::StrCat(R"("type":)", base::Quote(type))))),
              absl::StrCat(R"(config: host "web": unknown check type )", base::Quote(type)));
  }
}

// Top-level members with the commands and resources of the command tests.
constexpr std::string_view kCommands =
    R"("resources":{"USER1":"/usr/lib/nagios/plugins","USER2":"s3cret"},)"
    R"("commands":{)"
    R"("ping":{"line":"$USER1$/check_ping -H $HOSTADDRESS$ -w '$ARG1$' $ARG2$","shell":false},)"
    R"("sh":{"line":"$USER1$/check_http -H $HOSTADDRESS$ | grep '$ARG1$' # $_HOSTOWNER$","shell":true},)"
    R"("svc":{"line":"check_svc --name $SERVICEDESC$ --owner $_SERVICEOWNER$","shell":false},)"
    R"("empty":{"line":"$ARG1$ $ARG2$","shell":false},)"
    R"("blank":{"line":" \t ","shell":false},)"
    R"("shblank":{"line":"","shell":true},)"
    R"("runtime":{"line":"notify $HOSTSTATE$","shell":false},)"
    R"("user9":{"line":"x $USER9$","shell":false},)"
    R"("var":{"line":"x $_HOSTMISSING$","shell":false},)"
    R"("quote":{"line":"x 'open","shell":false}})";

// args_json is pasted in as it stands, so it has to be a valid JSON array; the default is a
// command without arguments.
std::string CommandCheck(std::string_view command, std::string_view args_json = "[]") {
  return Check(absl::StrCat(R"("type":"command","command":)", base::Quote(command), R"(,"args":)",
                            base::ToAbsl(args_json)));
}

// Follows command templates to the program and arguments that would run, for host and service
// checks, with and without a shell.
TEST(NewCommandSpec, ExpandsIntoALegacyCheck) {
  struct Case {
    std::string name;
    std::string check;
    bool service;
    config::LegacySpec want;
  };
  // "-p 5" stays one argument although it holds a space: an expanded value is not split into words
  // again. With a shell the whole line becomes the single argument after -c, comment sign
  // included. Arguments that are not given expand to nothing but keep their word, so "$ARG1$
  // $ARG2$" gives an empty path and one empty argument. With $TIMET$ the text stays a template and
  // timed is set, while the host's variable is already filled in.
  const std::vector<Case> cases = {
      {"words",
       CommandCheck("ping", R"(["100,20%", "-p 5"])"),
       false,
       {"/usr/lib/nagios/plugins/check_ping", {"-H", "192.0.2.1", "-w", "100,20%", "-p 5"}}},
      {"shell",
       CommandCheck("sh", R"(["ok"])"),
       false,
       {"/bin/sh", {"-c", "/usr/lib/nagios/plugins/check_http -H 192.0.2.1 | grep 'ok' # ops"}}},
      {"service macros",
       CommandCheck("svc"),
       true,
       {"check_svc", {"--name", "http", "--owner", "web team"}}},
      {"empty words stay", CommandCheck("empty"), false, {"", {""}}},
      // Macros inside arguments reach the plugin expanded, a value with a
      // dollar stays that dollar, and a time macro is filled at each run.
      {"macros in arguments",
       CommandCheck("ping", R"(["$_HOSTOWNER$ via $HOSTADDRESS$", "$USER1$/x $$5"])"),
       false,
       {"/usr/lib/nagios/plugins/check_ping",
        {"-H", "192.0.2.1", "-w", "ops via 192.0.2.1", "/usr/lib/nagios/plugins/x $5"}}},
      {"time macro in an argument",
       CommandCheck("empty", R"(["/bin/echo", "at $TIMET$ by $_HOSTOWNER$"])"),
       false,
       {.path = "/bin/echo", .args = {"at $TIMET$ by ops"}, .timed = true}},
      {"empty shell line", CommandCheck("shblank"), false, {"/bin/sh", {"-c", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string service_check = c.service ? c.check : "";
    std::string host_check = c.service ? TCPCheck() : c.check;
    // Host and service both define OWNER, with different values, so a lookup in the wrong one of
    // the two would show. The service is there in host cases too, with a plain TCP check.
    std::string host =
        Host(host_check,
             absl::StrCat(R"("address":"192.0.2.1","vars":{"OWNER":"ops"},"services":{"http":)",
                          Service(service_check.empty() ? TCPCheck() : service_check,
                                  R"("vars":{"OWNER":"web team"})"),
                          "}"));
    auto cfg = Build(Doc(absl::StrCat(base::ToAbsl(kCommands), R"(,"hosts":{"web":)", host, "}")));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // A reference into the configuration, which cfg keeps alive to the end of the loop body.
    const config::CheckSpec& built =
        (*cfg)->specs.at(c.service ? state::NewServiceID("web", "http") : state::NewHostID("web"));
    ASSERT_TRUE(std::holds_alternative<config::LegacySpec>(built));
    const auto& got = std::get<config::LegacySpec>(built);
    // The members are compared one by one, which names the one that differs; env is not compared
    // here.
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.args, c.want.args);
    EXPECT_EQ(got.timed, c.want.timed);
  }
}

// Every text starts with the command's name, or, when there is no such command, consists of saying
// so. Each template has a single fault, so one error is possible per case.
TEST(NewCommandSpec, FailuresNameTheCommand) {
  struct Case {
    std::string check;
    bool service;
    std::string want;  // after the object's prefix
  };
  // A line of blanks is refused when it is split into words, whereas an empty shell line is
  // accepted in the test above. The index in args[1] counts from zero, so it means the text that
  // fills $ARG2$. The "svc" template is good in itself and fails here only because a host check
  // has no service description.
  const Case cases[] = {
      {CommandCheck("nope"), false, R"(unknown command "nope")"},
      {CommandCheck("blank"), false, R"(command "blank" expands to an empty command line)"},
      {CommandCheck("svc"), false,
       R"(command "svc": macro `$SERVICEDESC$` is not available in a host check)"},
      {CommandCheck("runtime"), true,
       R"(command "runtime": macro `$HOSTSTATE$` is a runtime macro, not supported in this )"
       R"(version (only macros derivable from config are expanded at load))"},
      {CommandCheck("user9"), false,
       R"(command "user9": macro `$USER9$`: no resource USER9 defined)"},
      {CommandCheck("var"), true,
       R"(command "var": macro `$_HOSTMISSING$`: host defines no var MISSING)"},
      {CommandCheck("quote"), false, R"(command "quote": unterminated quote in command line)"},
      // An unknown macro in an argument is a load error naming the argument.
      {CommandCheck("ping", R"(["ok", "$_HOSTNOPE$"])"), false,
       R"(command "ping": args[1]: macro `$_HOSTNOPE$`: host defines no var NOPE)"},
      {CommandCheck("ping", R"(["$SERVICEDESC$"])"), false,
       R"(command "ping": args[0]: macro `$SERVICEDESC$` is not available in a host check)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string doc =
        c.service ? WebDoc(TCPCheck(), c.check, kCommands) : WebDoc(c.check, "", kCommands);
    // The prefix depends on which object carries the check; the rest of the text is the same for
    // both.
    const std::string prefix =
        c.service ? R"(config: host "web": service "http": )" : R"(config: host "web": )";
    EXPECT_EQ(ErrorOf(doc), prefix + c.want);
  }
}

}  // namespace
