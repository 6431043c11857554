/*
 * Checks how Diff sorts hosts and services into added, removed, changed and unchanged. The first
 * tests build two JSON documents with Web and Docs, turn them into configurations with Build and
 * compare the whole Delta, so an object in a wrong list fails as surely as a missing one. The
 * DiffByHand tests skip the documents and fill in a Config directly, which lets them choose which
 * period objects are shared and leave out a spec or zone. There a single host "web" goes through
 * WebWithPeriod, and Changed reduces the Delta to a yes or no.
 */
#include "config/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "config/build_testing.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "config/test_documents.h"
#include "state/check.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace {

namespace base = orvel::base;
namespace calendar = orvel::calendar;
namespace config = orvel::config;
namespace state = orvel::state;
using config::testing::Build;
using config::testing::Check;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Short forms of the identities that Diff returns, to keep the expected lists readable.
state::ObjectID H(std::string name) { return state::NewHostID(std::move(name)); }
state::ObjectID S(std::string host, std::string name) {
  return state::NewServiceID(std::move(host), std::move(name));
}

// Shared parts of the documents below. Constants in one source file are initialized in the order
// they are written, so kHTTPCheck must stay above kHTTP, which is built from it.
const std::string kWebCheck = Check(R"("type":"tcp","address":"web:80")");
const std::string kHTTPCheck = Check(R"("type":"http","url":"http://web/")");
const std::string kHTTP = Service(kHTTPCheck);

// Host "web" with `check`, further host members (which may repeat a
// default to override it) and its services ("name":{...} members).
std::string Web(const std::string& check = kWebCheck, std::string_view fields = "",
                std::string_view services = "") {
  // Giving `services` replaces the default "http" service instead of adding to it. A caller who
  // wants to keep it must write it again, as the "service added" case does; otherwise it would
  // count as removed.
  const std::string list =
      services.empty() ? absl::StrCat(R"("http":)", kHTTP) : std::string(services);
  return Host(check, absl::StrCat(base::ToAbsl(fields), fields.empty() ? "" : ",",
                                  R"("services":{)", base::ToAbsl(list), "}"));
}

// Hosts "db" and `web`, and further top-level members.
std::string Docs(const std::string& web, std::string_view top = "") {
  // "db" is the same in each document, so it should come out as unchanged whatever happens to
  // "web". `top` goes before the hosts and gets its comma only when it is not empty.
  return Doc(absl::StrCat(base::ToAbsl(top), top.empty() ? "" : ",", R"("hosts":{"db":)",
                          Host(Check(R"("type":"tcp","address":"db:5432")")), R"(,"web":)", web,
                          "}"));
}

// Most cases change one thing against the base document. Lists not named in `want` are empty, and
// comparing the whole Delta checks them too.
TEST(Diff, SortsEachObjectIntoOneList) {
  const std::string base = Docs(Web());
  // $HOSTADDRESS$ is filled in when the configuration is built, so with this command a new host
  // address alters the spec and marks "web" as changed. With the plain tcp check, which has its
  // own "web:80", the same edit leaves the host unchanged.
  const std::string command_top =
      R"("commands":{"ping":{"line":"/bin/ping $HOSTADDRESS$","shell":false}})";
  // Both documents of the command case use this same check, so the host address is the only edit
  // between them. In the "spec kind" case, likewise, the icmp host repeats the text "web:80" so
  // that only the kind differs.
  const std::string ping = Check(R"("type":"command","command":"ping","args":[])");
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    config::Delta want;
  } cases[] = {
      {"same document", base, base, {.unchanged = {H("db"), H("web"), S("web", "http")}}},
      {"check interval of a service",
       base,
       Docs(Web(kWebCheck, "",
                absl::StrCat(R"("http":)", Service(Check(R"("type":"http","url":"http://web/",)"
                                                         R"("check_interval":"5m")"))))),
       {.changed = {S("web", "http")}, .unchanged = {H("db"), H("web")}}},
      {"retry interval",
       base,
       Docs(Web(Check(R"("type":"tcp","address":"web:80","retry_interval":"1m")"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"time-out",
       base,
       Docs(Web(Check(R"("type":"tcp","address":"web:80","timeout":"3s")"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"attempts",
       base,
       Docs(Web(Check(R"("type":"tcp","address":"web:80","max_attempts":5)"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"flap thresholds",
       base,
       Docs(
           Web(Check(R"("type":"tcp","address":"web:80","flap":{"enabled":true,"alpha":0.1,)"
                     R"("high_threshold":0.5,"low_threshold":0.15,"notify_on_flap_stop":false})"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"spec field",
       base,
       Docs(Web(Check(R"("type":"tcp","address":"web:8080")"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"spec kind",
       base,
       Docs(Web(Check(R"("type":"icmp","host":"web:80")"))),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"zone of a host, which its service inherits",
       base,
       Docs(Web(kWebCheck, R"("zone":"eu")")),
       {.changed = {H("web"), S("web", "http")}, .unchanged = {H("db")}}},
      {"zone of a service alone",
       base,
       Docs(Web(kWebCheck, "", absl::StrCat(R"("http":)", Service(kHTTPCheck, R"("zone":"eu")")))),
       {.changed = {S("web", "http")}, .unchanged = {H("db"), H("web")}}},
      {"address, parents, labels and vars alone",
       base,
       Docs(Web(kWebCheck, R"("address":"10.9.9.9","parents":["db"],"labels":{"team":"ops"},)"
                           R"("vars":{"OWNER":"ops"})")),
       {.unchanged = {H("db"), H("web"), S("web", "http")}}},
      {"address expanded into a command line",
       Docs(Web(ping), command_top),
       Docs(Web(ping, R"("address":"10.9.9.9")"), command_top),
       {.changed = {H("web")}, .unchanged = {H("db"), S("web", "http")}}},
      {"service added",
       base,
       Docs(Web(kWebCheck, "",
                absl::StrCat(R"("http":)", kHTTP, R"(,"ssh":)",
                             Service(Check(R"("type":"tcp","address":"web:22")"))))),
       {.added = {S("web", "ssh")}, .unchanged = {H("db"), H("web"), S("web", "http")}}},
      {"host and its service removed",
       base,
       Doc(absl::StrCat(R"("hosts":{"db":)", Host(Check(R"("type":"tcp","address":"db:5432")")),
                        "}")),
       {.removed = {H("web"), S("web", "http")}, .unchanged = {H("db")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Build(c.before);
    auto after = Build(c.after);
    // Both results are dereferenced inside Diff's merge, and a null one would count as an empty
    // configuration and give a misleading Delta. The assertion ends the test at the first document
    // that does not build.
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(config::Diff(before.get(), after.get()), c.want);
  }
}

// The document names "a-b" before "a", and the hosts are kept apart from the services, so the
// expected order has to come from sorting. Comparing joined names as text would not do either: "-"
// sorts before "/", which would put a-b ahead of a/x.
TEST(Diff, MissingSideCountsAsEmpty) {
  // ObjectID order puts a/x between the hosts "a" and "a-b".
  auto c = Build(Doc(absl::StrCat(
      R"("hosts":{"a-b":)", Host(Check(R"("type":"icmp","host":"b")")), R"(,"a":)",
      Host(Check(R"("type":"icmp","host":"a")"),
           absl::StrCat(R"("services":{"x":)", Service(Check(R"("type":"icmp","host":"x")")), "}")),
      "}")));
  ASSERT_NE(c, nullptr);

  // With a null side the merge only ever takes from the other list. The code that looks up specs
  // and zones runs only for an object found on both sides, so it never touches the null pointer.
  const config::Delta added = config::Diff(nullptr, c.get());
  EXPECT_THAT(added.added, ElementsAre(H("a"), S("a", "x"), H("a-b")));
  EXPECT_THAT(added.removed, IsEmpty());
  EXPECT_THAT(added.changed, IsEmpty());
  EXPECT_THAT(added.unchanged, IsEmpty());

  const config::Delta removed = config::Diff(c.get(), nullptr);
  EXPECT_THAT(removed.removed, ElementsAre(H("a"), S("a", "x"), H("a-b")));
  EXPECT_THAT(removed.added, IsEmpty());

  // Two null sides are valid input and give four empty lists.
  EXPECT_EQ(config::Diff(nullptr, nullptr), config::Delta{});
}

// Configurations of one host "web" built by hand, for what documents cannot
// express yet or at all.
class DiffByHand : public ::testing::Test {
 protected:
  // Builds a period with one rule and at most one exclusion. Calling it twice with equal arguments
  // gives equal content without sharing the object, which the "rebuilt" cases rely on.
  static calendar::PeriodPtr Period(std::string name, absl::TimeZone zone, std::string_view expr,
                                    std::string_view ranges,
                                    calendar::PeriodPtr exclude = nullptr) {
    auto rule = calendar::ParseRule(expr, ranges);
    // EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(rule.ok()) << rule.error().Text();
    auto p = calendar::NewPeriod(std::move(name), zone, {*rule});
    if (exclude != nullptr) p->AddExclude(std::move(exclude));
    return p;
  }

  // The base period of the comparisons. It is a function and not a constant so that each call
  // builds the period again.
  static calendar::PeriodPtr Workhours() {
    return Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00");
  }

  // A configuration with one host and no services. The intervals, time-out and attempts are fixed,
  // so two results can differ only in their period until a test edits them.
  static config::Config WebWithPeriod(calendar::PeriodPtr period) {
    config::Config c;
    c.hosts.push_back(
        state::NewHost("web", "", {},
                       state::NewCheck(absl::Seconds(60), absl::Seconds(15), absl::Seconds(10), 3,
                                       state::WithCheckPeriod(std::move(period)))));
    // Specs and zones are found by the host's identity, so the keys must match the one that the
    // host "web" reports. An entry under another key would be ignored by Diff, which walks only
    // hosts and services.
    c.specs[H("web")] = config::ICMPSpec{.host = "web"};
    c.zones[H("web")] = "default";
    return c;
  }

  // Tells whether "web" was found to differ. The sum must be 1, because the host is on both sides
  // and belongs in exactly one of these two lists; without that check, a host wrongly listed as
  // added and removed would pass as unchanged.
  static bool Changed(const config::Config& before, const config::Config& after) {
    const config::Delta d = config::Diff(&before, &after);
    EXPECT_EQ(d.changed.size() + d.unchanged.size(), 1u);
    return !d.changed.empty();
  }
};

TEST_F(DiffByHand, ComparesCheckPeriodsByContent) {
  // Used on both sides of one case, where the pointers are equal and the content need not be
  // looked at.
  const calendar::PeriodPtr shared = Workhours();
  // Excluded by several periods below. Pairing it with a rebuilt copy shows that exclusions are
  // compared by content as well, one level down.
  const calendar::PeriodPtr holidays =
      Period("holidays", absl::UTCTimeZone(), "december 25", "00:00-24:00");
  struct Case {
    const char* name;
    calendar::PeriodPtr before;
    calendar::PeriodPtr after;
    bool changed;
  } cases[] = {
      {"none on either side", nullptr, nullptr, false},
      {"one period object", shared, shared, false},
      {"rebuilt with the same content", Workhours(), Workhours(), false},
      {"period added", nullptr, Workhours(), true},
      {"period removed", Workhours(), nullptr, true},
      {"other hours", Workhours(),
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-18:00"), true},
      {"other name", Workhours(), Period("office", absl::UTCTimeZone(), "monday", "09:00-17:00"),
       true},
      {"other zone", Workhours(),
       Period("workhours", absl::FixedTimeZone(3600), "monday", "09:00-17:00"), true},
      {"exclusion added", Workhours(),
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00", holidays), true},
      {"exclusion rebuilt with the same content",
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00", holidays),
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00",
              Period("holidays", absl::UTCTimeZone(), "december 25", "00:00-24:00")),
       false},
      {"exclusion with other days",
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00", holidays),
       Period("workhours", absl::UTCTimeZone(), "monday", "09:00-17:00",
              Period("holidays", absl::UTCTimeZone(), "december 26", "00:00-24:00")),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Changed(WebWithPeriod(c.before), WebWithPeriod(c.after)), c.changed);
  }
}

// The SNMP record is boxed: a reload must see a change in any field, and
// none between records built apart with the same fields or between copies.
TEST_F(DiffByHand, ComparesSNMPSpecsByContent) {
  // The record the other cases start from. It names a user and no community, which the "community
  // instead of user" case turns round.
  const config::SNMPSpec v3{.address = "sw:161",
                            .user = "mon",
                            .auth_proto = "SHA",
                            .auth_pass = "secret1",
                            .oid = ".1.3.6.1.2.1.1.3.0",
                            .warn = "10",
                            .uom = "s"};
  // Returns an altered copy and leaves v3 as it is, so each case differs from v3 only by its own
  // edit.
  auto with = [&](auto change) {
    config::SNMPSpec s = v3;
    change(s);
    return s;
  };
  // Already a CheckSpec, so both sides of the first case are copies of one value. In the second
  // case each side is made from an SNMPSpec on its own.
  const config::CheckSpec shared = v3;
  struct Case {
    const char* name;
    config::CheckSpec before;
    config::CheckSpec after;
    bool changed;
  } cases[] = {
      {"a copy of one record", shared, shared, false},
      {"built apart with the same fields", v3, config::SNMPSpec(v3), false},
      {"another pass phrase", v3, with([](config::SNMPSpec& s) { s.auth_pass = "secret2"; }), true},
      {"another unit", v3, with([](config::SNMPSpec& s) { s.uom = "ms"; }), true},
      {"community instead of user", v3, with([](config::SNMPSpec& s) {
         // The pass phrase and protocol stay set, so only the user and the community differ
         // between the two records.
         s.user.clear();
         s.community = "public";
       }),
       true},
      {"another kind with the same address", v3, config::TCPSpec{.address = "sw:161"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config before = WebWithPeriod(nullptr);
    // `after` starts as a copy of `before`, so once both specs are replaced nothing but the spec
    // can make the host differ.
    config::Config after = before;
    before.specs[H("web")] = c.before;
    after.specs[H("web")] = c.after;
    EXPECT_EQ(Changed(before, after), c.changed);
    // Copying a configuration leaves its records as they were.
    const config::Config copy = after;
    // Compared with `after`, not `before`, so no change is expected even in the cases where the
    // two sides differ.
    EXPECT_FALSE(Changed(after, copy));
  }
}

// Starts from a complete configuration and takes parts away, so that each comparison isolates a
// missing spec or a missing zone.
TEST_F(DiffByHand, MissingSpecAndZoneCountAsEmpty) {
  const config::Config full = WebWithPeriod(nullptr);
  config::Config bare = full;
  bare.specs.clear();
  bare.zones.clear();
  config::Config empty_zone = bare;
  empty_zone.zones[H("web")] = "";

  // With no spec on either side both lookups find nothing, which counts as equal.
  EXPECT_FALSE(Changed(bare, bare));
  // A zone that is absent and a zone stored as an empty string are the same to Diff.
  EXPECT_FALSE(Changed(bare, empty_zone));
  config::Config with_spec = empty_zone;
  with_spec.specs[H("web")] = config::ICMPSpec{.host = "web"};
  // A spec on one side only is a change, and it is tested in both directions because either side
  // may be the one without it.
  EXPECT_TRUE(Changed(empty_zone, with_spec));
  EXPECT_TRUE(Changed(with_spec, empty_zone));
  EXPECT_TRUE(Changed(with_spec, full));  // zone "" to "default"
}

}  // namespace
