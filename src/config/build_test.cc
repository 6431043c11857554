/*
 * Tests the whole build from JSON to Config through NewConfigFromJSON, the one entry point used
 * here. Build is for documents that must succeed and BuildError for those that must fail, while
 * Hosts and the fixtures from test_documents.h assemble the JSON. The first tests pin what a good
 * document turns into: order, zones, macro contexts, labels and views. The last two are tables of
 * error texts, covering references that do not resolve and which problem is reported when a
 * document has several.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/test_documents.h"
#include "labels/selector.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace labels = orvel::labels;
namespace state = orvel::state;
using config::testing::Check;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using config::testing::TCPCheck;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed build is recorded as a test failure and yields an empty Config, so callers can
// dereference the result without checking for null.
std::shared_ptr<const config::Config> Build(const std::string& doc) {
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfigFromJSON(doc);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : std::make_shared<const config::Config>();
}

// The error text of a build that must fail.
std::string BuildError(const std::string& doc) {
  // Success is reported as the text "<built>", which matches no expected error, so a document that
  // wrongly builds fails the comparison and the remaining rows still run.
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfigFromJSON(doc);
  if (c.ok()) return "<built>";
  return c.error().Text();
}

// Takes the inside of the hosts object, without its braces: "web":{...} becomes
// "hosts":{"web":{...}} within a full document.
std::string Hosts(std::string_view members) {
  return Doc(absl::StrCat(R"("hosts":{)", base::ToAbsl(members), "}"));
}

// Runs once with a bare object and once with the fixture's document. The graph and the label index
// must exist even with no hosts, so code that reads a Config need not test those pointers for
// null.
TEST(NewConfig, EmptyDocumentBuildsEmptyConfig) {
  for (std::string doc : {std::string("{}"), Doc()}) {
    SCOPED_TRACE(doc);
    auto c = Build(doc);
    EXPECT_THAT(c->hosts, IsEmpty());
    EXPECT_THAT(c->services, IsEmpty());
    EXPECT_THAT(c->specs, IsEmpty());
    EXPECT_THAT(c->macros, IsEmpty());
    EXPECT_THAT(c->zones, IsEmpty());
    EXPECT_THAT(c->policies, IsEmpty());
    EXPECT_THAT(c->views, IsEmpty());
    EXPECT_THAT(c->time_periods, IsEmpty());
    ASSERT_NE(c->graph, nullptr);
    ASSERT_NE(c->labels, nullptr);
    EXPECT_EQ(c->labels->Len(), 0);
    EXPECT_EQ(c->processes.Len(), 0);
    EXPECT_EQ(c->ui.availability, nullptr);
  }
  // The time zone is expected of the fixture's document only, not of "{}": the build copies the
  // member as it stands and supplies no default of its own.
  EXPECT_EQ(Build(Doc())->timezone, "Local");
  EXPECT_EQ(Build(Doc(R"("timezone":"Europe/Berlin")"))->timezone, "Europe/Berlin");
}

// These documents fail before any build step runs. Offsets count bytes from 0, so in
// {"timezone":1} the number sits at 12. Member paths list field names and skip map keys, which is
// why the host's name "web" is absent from hosts.check.max_attempts. The number 4294967296 is
// 2^32, which is well-formed JSON but too large for a 32-bit int.
TEST(NewConfig, DecodeFailuresNameTheMember) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"", "config: decode: json: unexpected end of input at offset 0"},
      {"null", "config: decode: json: expected object, found null at offset 0"},
      {"[]", "config: decode: json: expected object, found array at offset 0"},
      {"{} x", "config: decode: json: invalid character 'x' after top-level value at offset 3"},
      {R"({"hosts":{"web":{"check":{"max_attempts":"3"}}}})",
       "config: decode: json: member \"hosts.check.max_attempts\": expected number, found string "
       "at offset 41"},
      {R"({"hosts":{"web":{"check":{"max_attempts":4294967296}}}})",
       "config: decode: json: member \"hosts.check.max_attempts\": cannot read number 4294967296 "
       "as int at offset 41"},
      {R"({"hosts":{"web":{"parents":"a"}}})",
       "config: decode: json: member \"hosts.parents\": expected array, found string at offset 27"},
      {R"({"timezone":1})",
       "config: decode: json: member \"timezone\": expected string, found number at offset 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(BuildError(c.doc), c.want);
  }
}

// The document lists b, B, a and, under b, the services z, a. Hosts must come out as B, a, b,
// because upper-case letters sort before lower-case ones in byte order, and services as b/a, b/z.
// The order in which the JSON was written has no effect.
TEST(NewConfig, HostsAndServicesInByteOrder) {
  auto c = Build(Hosts(absl::StrCat(
      R"("b":)",
      Host(TCPCheck(), absl::StrCat(R"("services":{"z":)", Service(TCPCheck()), R"(,"a":)",
                                    Service(TCPCheck()), "}")),
      R"(,"B":)", Host(TCPCheck()), R"(,"a":)", Host(TCPCheck(), R"("parents":["B"])"))));
  std::vector<std::string> hosts;
  for (const state::Host& h : c->hosts) hosts.push_back(h.name);
  EXPECT_THAT(hosts, ElementsAre("B", "a", "b"));
  std::vector<std::string> services;
  for (const state::Service& s : c->services) services.push_back(s.ID().String());
  EXPECT_THAT(services, ElementsAre("b/a", "b/z"));
  // Index 1 is host a after sorting, the only one here with a parent.
  EXPECT_THAT(c->hosts[1].parents, ElementsAre("B"));
  EXPECT_EQ(c->hosts[1].address, "10.0.0.1");
  EXPECT_THAT(c->graph->Services("b"), ElementsAre("a", "z"));
  // Three hosts and two services make five objects, and each of these tables holds one entry for
  // every object, hosts and services alike.
  EXPECT_EQ(c->specs.size(), 5u);
  EXPECT_EQ(c->macros.size(), 5u);
  EXPECT_EQ(c->zones.size(), 5u);
  EXPECT_EQ(c->labels->Len(), 5);
}

// An object ID is written as host/service, as in b/a above, so a slash in a host name would make
// the text ambiguous. The prefix "bp:" is reserved and is refused as well.
TEST(NewConfig, HostNamesAnObjectIDCannotHoldAreRefused) {
  EXPECT_EQ(BuildError(Hosts(absl::StrCat(R"("bp:shop":)", Host(TCPCheck())))),
            R"(config: host "bp:shop": reserved prefix "bp:")");
  // "bp/x" would read back as the service x of host bp.
  EXPECT_EQ(BuildError(Hosts(absl::StrCat(R"("bp/x":)", Host(TCPCheck())))),
            R"(config: host "bp/x": a host name cannot hold a '/', which starts a service's name)");
  // Near misses that must stay valid: the letters without the colon, another separator, upper case
  // and a space. They show that the reserved prefix is matched exactly, colon and letter case
  // included.
  for (std::string name : {"bp", "bpx", "bp-shop", "BP:shop", "b p"}) {
    SCOPED_TRACE(name);
    auto c = Build(Hosts(absl::StrCat(base::Quote(name), ":", Host(TCPCheck()))));
    ASSERT_EQ(c->hosts.size(), 1u);
    EXPECT_EQ(c->hosts[0].name, name);
  }
}

// A service's own zone wins over its host's, so "own" is in lab while the others take dmz. The
// service "absent" is written by hand with nothing but a check, so it covers a zone member that is
// missing altogether, whatever the Service fixture writes.
TEST(NewConfig, ServiceZoneFallsBackToTheHostZone) {
  auto c = Build(Hosts(absl::StrCat(
      R"("web":)", Host(TCPCheck(), absl::StrCat(R"("zone":"dmz","services":{"own":)",
                                                 Service(TCPCheck(), R"("zone":"lab")"),
                                                 R"(,"inherit":)", Service(TCPCheck()),
                                                 R"(,"absent":{"check":)", TCPCheck(), "}}")))));
  EXPECT_EQ(c->zones.at(state::NewHostID("web")), "dmz");
  EXPECT_EQ(c->zones.at(state::NewServiceID("web", "own")), "lab");
  EXPECT_EQ(c->zones.at(state::NewServiceID("web", "inherit")), "dmz");
  EXPECT_EQ(c->zones.at(state::NewServiceID("web", "absent")), "dmz");
}

// A host's context leaves the service fields empty. A service's context repeats the host's name,
// address and variables and adds its own, keeping host_vars and service_vars apart. The service
// name "disk /" also shows that a slash is allowed there, though not in a host name.
TEST(NewConfig, MacroContextsOfHostsAndServices) {
  // Both objects use a command check with arguments, and the document defines the resource USER1,
  // so the expansion has values that could be left behind in the stored contexts. The loop at the
  // end of the test checks that none are.
  const std::string web =
      Host(Check(R"("type":"command","command":"ping","args":["-c 1"])"),
           absl::StrCat(R"("address":"192.0.2.7","vars":{"OWNER":"ops"},"services":{"disk /":)",
                        Service(Check(R"("type":"command","command":"ping","args":["x"])"),
                                R"("vars":{"PATH":"/"})"),
                        "}"));
  auto c = Build(
      Doc(absl::StrCat(R"("resources":{"USER1":"/usr/lib/plugins"},)",
                       R"("commands":{"ping":{"line":"$USER1$/check_ping $ARG1$","shell":false}},)",
                       R"("hosts":{"web":)", web, "}")));

  const orvel::macro::Context& host = c->macros.at(state::NewHostID("web"));
  EXPECT_EQ(host.host_name, "web");
  EXPECT_EQ(host.host_address, "192.0.2.7");
  EXPECT_THAT(host.host_vars, ElementsAre(::testing::Pair("OWNER", "ops")));
  EXPECT_FALSE(host.is_service);
  EXPECT_EQ(host.service_desc, "");
  EXPECT_THAT(host.service_vars, IsEmpty());

  const orvel::macro::Context& disk = c->macros.at(state::NewServiceID("web", "disk /"));
  EXPECT_EQ(disk.host_name, "web");
  EXPECT_EQ(disk.host_address, "192.0.2.7");
  EXPECT_THAT(disk.host_vars, ElementsAre(::testing::Pair("OWNER", "ops")));
  EXPECT_TRUE(disk.is_service);
  EXPECT_EQ(disk.service_desc, "disk /");
  EXPECT_THAT(disk.service_vars, ElementsAre(::testing::Pair("PATH", "/")));

  // The expansion's arguments and resources are not kept.
  for (const auto& [id, ctx] : c->macros) {
    SCOPED_TRACE(id.String());
    EXPECT_THAT(ctx.args, IsEmpty());
    EXPECT_THAT(ctx.resources, IsEmpty());
    EXPECT_THAT(ctx.runtime_vars, IsEmpty());
  }
}

// The index covers objects without labels too: db has none, yet it is counted among the three and
// gives an empty set.
TEST(NewConfig, LabelsAreIndexedForEveryObject) {
  auto c = Build(Hosts(absl::StrCat(
      R"("web":)",
      Host(TCPCheck(), absl::StrCat(R"("labels":{"env":"prod","tier":"web"},"services":{"http":)",
                                    Service(TCPCheck(), R"("labels":{"env":"prod"})"), "}")),
      R"(,"db":)", Host(TCPCheck()))));
  EXPECT_EQ(c->labels->Len(), 3);
  EXPECT_EQ(c->labels->Of(state::NewHostID("db")).Len(), 0);
  EXPECT_EQ(c->labels->Of(state::NewHostID("web")).Get("tier"), "web");
  base::Result<labels::Selector> prod = labels::NewSelector("env=prod");
  // Must hold before the selector is dereferenced below, so it ends the test if parsing failed.
  ASSERT_TRUE(prod.ok());
  // Labels are matched on each object separately, and both the host and its service carry
  // env=prod. The expected order is part of the check: the host comes before its service.
  EXPECT_THAT(c->labels->Select(*prod),
              ElementsAre(state::NewHostID("web"), state::NewServiceID("web", "http")));
}

// The raw strings use the delimiter j because the selector ends in a parenthesis followed by a
// quote, which would close a plain raw string early. A parsed selector must print as it was
// written, including the space after the comma.
TEST(NewConfig, ViewsParseTheirSelectors) {
  auto c = Build(Doc(
      R"j("views":{"Prod web":{"selector":"env=prod, tier in (web)","description":"Front ends"},)j"
      R"j("all":{"selector":"env","description":""}})j"));
  ASSERT_EQ(c->views.size(), 2u);
  const labels::View& view = c->views.at("Prod web");
  EXPECT_EQ(view.name, "Prod web");
  EXPECT_EQ(view.selector.String(), "env=prod, tier in (web)");
  EXPECT_EQ(view.description, "Front ends");
  EXPECT_EQ(c->views.at("all").selector.String(), "env");
}

// Each row is a document and the one error it must give.
struct Failure {
  // Shown in the trace when the row fails, since the documents are too long to tell apart quickly.
  std::string name;
  std::string doc;
  // The whole error text, compared for equality and not as a substring.
  std::string want;
};

// Uses EXPECT, so one wrong row does not hide the results of those after it.
void ExpectFailures(const std::vector<Failure>& cases) {
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildError(c.doc), c.want);
  }
}

// Each error leads from the outside in: a service's problem names the host first and then the
// service. A parent cycle belongs to no single host, so it has no host prefix and lists the hosts
// involved instead. The label and selector rows are not references but malformed keys and values,
// reported with the same prefixes.
TEST(NewConfig, ReferencesThatResolveToNothing) {
  ExpectFailures({
      {"host policy", Hosts(absl::StrCat(R"("web":)", Host(TCPCheck(), R"("notification":"ops")"))),
       R"(config: host "web": unknown notification policy "ops")"},
      {"service policy",
       Hosts(absl::StrCat(
           R"("web":)",
           Host(TCPCheck(), absl::StrCat(R"("services":{"http":)",
                                         Service(TCPCheck(), R"("notification":"ops")"), "}")))),
       R"(config: host "web": service "http": unknown notification policy "ops")"},
      {"parent", Hosts(absl::StrCat(R"("web":)", Host(TCPCheck(), R"("parents":["core"])"))),
       R"(config: host "web": unknown parent "core")"},
      {"parent cycle",
       Hosts(absl::StrCat(R"("a":)", Host(TCPCheck(), R"("parents":["b"])"), R"(,"b":)",
                          Host(TCPCheck(), R"("parents":["a"])"))),
       "config: parent cycle involving hosts: a, b"},
      {"check period",
       Hosts(absl::StrCat(
           R"("web":)",
           Host(Check(R"("type":"tcp","address":"a:1","check_period":"work hours")")))),
       R"(config: host "web": check_period: unknown timeperiod "work hours")"},
      {"ui datasource", Doc(R"("ui":{"datasource":"ch","panels":{}})"),
       R"(config: ui: unknown datasource "ch")"},
      {"view selector", Doc(R"("views":{"Bad one":{"selector":"Env=prod","description":""}})"),
       R"(config: view "Bad one": labels: invalid key "Env" at offset 0)"},
      {"host label", Hosts(absl::StrCat(R"("web":)", Host(TCPCheck(), R"("labels":{"Env":"x"})"))),
       R"(config: host "web": labels: invalid key "Env")"},
      {"service label",
       Hosts(absl::StrCat(
           R"("web":)",
           Host(TCPCheck(), absl::StrCat(R"("services":{"http":)",
                                         Service(TCPCheck(), R"("labels":{"env":"-x"})"), "}")))),
       R"(config: host "web": service "http": labels: invalid value "-x" for key "env")"},
  });
}

// Each row holds at least two problems and expects the one the build reaches first. Across steps
// the order is ui, views, hosts, graph. Within a host it is timings, check type, labels,
// notification policy and then its services. Hosts and services are taken by name, so a is
// reported before b even where b is written first. Moving a step or a check changes which error
// users see, and a row here will fail.
TEST(NewConfig, FirstProblemInBuildOrderWins) {
  // A timeout of "0s" decodes without trouble and breaks only the rule that spans must be
  // positive, so the failure arises in the host step and not in decoding, which would come before
  // every other problem.
  const std::string bad_host = Host(Check(R"("type":"tcp","address":"a:1","timeout":"0s")"));
  // The last row needs a closer look: host a has an unknown parent and host b a zero timeout.
  // Although a sorts first, b's error is expected, because parents are resolved only after all the
  // hosts have been built.
  ExpectFailures({
      {"hosts by name",
       Hosts(absl::StrCat(R"("b":)", bad_host, R"(,"a":)",
                          Host(TCPCheck(), R"("notification":"x")"))),
       R"(config: host "a": unknown notification policy "x")"},
      {"services by name",
       Hosts(absl::StrCat(
           R"("web":)",
           Host(TCPCheck(),
                absl::StrCat(R"("services":{"b":)", Service(TCPCheck(), R"("labels":{"K":"v"})"),
                             R"(,"a":)", Service(Check(R"("type":"nope")")), "}")))),
       R"(config: host "web": service "a": unknown check type "nope")"},
      {"host before its services",
       Hosts(absl::StrCat(
           R"("web":)",
           Host(Check(R"("type":"tcp","address":"a:1","check_period":"p")"),
                absl::StrCat(R"("services":{"a":)", Service(Check(R"("type":"nope")")), "}")))),
       R"(config: host "web": check_period: unknown timeperiod "p")"},
      {"host policy before its services",
       Hosts(absl::StrCat(R"("web":)",
                          Host(TCPCheck(), absl::StrCat(R"("notification":"p","services":{"a":)",
                                                        Service(Check(R"("type":"nope")")), "}")))),
       R"(config: host "web": unknown notification policy "p")"},
      {"timings before kind before labels",
       Hosts(absl::StrCat(R"("web":)",
                          Host(Check(R"("type":"nope","timeout":"0s")"), R"("labels":{"K":"v"})"))),
       R"(config: host "web": timeout: must be positive, got 0s)"},
      {"labels before the policy",
       Hosts(
           absl::StrCat(R"("web":)", Host(TCPCheck(), R"("labels":{"K":"v"},"notification":"p")"))),
       R"(config: host "web": labels: invalid key "K")"},
      {"kind before labels",
       Hosts(absl::StrCat(R"("web":)", Host(Check(R"("type":"nope")"), R"("labels":{"K":"v"})"))),
       R"(config: host "web": unknown check type "nope")"},
      {"views before hosts",
       Doc(absl::StrCat(R"("views":{"v":{"selector":"","description":""}},"hosts":{"a":)", bad_host,
                        "}")),
       R"(config: view "v": labels: empty selector)"},
      {"ui before views",
       Doc(R"("ui":{"datasource":"x"},"views":{"v":{"selector":"","description":""}})"),
       R"(config: ui: unknown datasource "x")"},
      {"hosts before the graph",
       Hosts(
           absl::StrCat(R"("a":)", Host(TCPCheck(), R"("parents":["zz"])"), R"(,"b":)", bad_host)),
       R"(config: host "b": timeout: must be positive, got 0s)"},
  });
}

}  // namespace
