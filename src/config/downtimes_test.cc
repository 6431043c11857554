/*
 * Builds small JSON documents around one fixed set of hosts and services, and checks which objects
 * receive which downtimes, in what order, and how a bad downtime is reported. Two helpers write
 * the document text, so a test states only the downtimes it is about. Expectations on selectors
 * depend on the fixed labels, so changing those labels changes what the cases prove.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "config/build_testing.h"
#include "config/config.h"
#include "config/test_documents.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace state = orvel::state;
using config::testing::Build;
using config::testing::BuildError;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using config::testing::TCPCheck;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Hosts web (env=prod, with services http (env=prod) and disk) and db
// (env=dev), the periods "nights" and "sundays", and the given downtimes.
std::string Downtimes(std::string_view members) {
  return Doc(
      absl::StrCat(R"("timeperiods":{"nights":{"ranges":{"monday":"00:00-06:00"}},)",
                   R"("sundays":{"ranges":{"sunday":"00:00-24:00"}}},)", R"("hosts":{"web":)",
                   Host(TCPCheck(), absl::StrCat(R"("labels":{"env":"prod"},"services":{"http":)",
                                                 Service(TCPCheck(), R"("labels":{"env":"prod"})"),
                                                 R"(,"disk":)", Service(TCPCheck()), "}")),
                   R"(,"db":)", Host(TCPCheck(), R"("labels":{"env":"dev"})"), R"(},"downtimes":{)",
                   base::ToAbsl(members), "}"));
}

// All four members are written whatever the arguments, so an empty period reaches the builder as
// "" and is looked up like any other name.
std::string Downtime(std::string_view selector, std::string_view scope,
                     std::string_view period = "nights", std::string_view comment = "") {
  return absl::StrCat(R"({"selector":)", base::Quote(selector), R"(,"scope":)", base::Quote(scope),
                      R"(,"period":)", base::Quote(period), R"(,"comment":)", base::Quote(comment),
                      "}");
}

std::vector<std::string> Names(const std::vector<state::RecurringDowntime>& list) {
  std::vector<std::string> names;
  for (const state::RecurringDowntime& d : list) names.push_back(d.name);
  return names;
}

// Both downtimes can select web by its labels, so the scope alone decides that "patching" lands on
// the host and "backup" on the service.
TEST(Downtimes, ScopeKeepsHostsOrServices) {
  auto c = Build(Downtimes(absl::StrCat(R"("patching":)",
                                        Downtime("env=prod", "host", "sundays", "monthly patches"),
                                        R"(,"backup":)", Downtime("env", "service"))));
  // The two entries are web and web/http. The count also shows that disk, which has no labels of
  // its own, does not take env from its host: otherwise "env" would select it as a third. It is an
  // ASSERT because the lookups below need the entries.
  ASSERT_EQ(c->downtimes.size(), 2u);
  const std::vector<state::RecurringDowntime>& web = c->downtimes.at(state::NewHostID("web"));
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].name, "patching");
  EXPECT_EQ(web[0].comment, "monthly patches");
  EXPECT_EQ(web[0].period, c->time_periods.at("sundays"));
  const std::vector<state::RecurringDowntime>& http =
      c->downtimes.at(state::NewServiceID("web", "http"));
  EXPECT_THAT(Names(http), ElementsAre("backup"));
  EXPECT_EQ(http[0].period, c->time_periods.at("nights"));
}

TEST(Downtimes, SeveralOnOneObjectAreListedByName) {
  // The document lists b, a, C, and all three select web. Byte order puts upper-case C before a
  // and b. Only the plain "env" selector reaches db, whose env is dev.
  auto c = Build(Downtimes(absl::StrCat(R"("b":)", Downtime("env=prod", "host"), R"(,"a":)",
                                        Downtime("env", "host"), R"(,"C":)",
                                        Downtime("env in (prod)", "host"))));
  EXPECT_THAT(Names(c->downtimes.at(state::NewHostID("web"))), ElementsAre("C", "a", "b"));
  EXPECT_THAT(Names(c->downtimes.at(state::NewHostID("db"))), ElementsAre("a"));
  EXPECT_THAT(Build(Downtimes(""))->downtimes, IsEmpty());
}

// The texts are compared whole, so these cases fix the wording as well as the order in which
// problems are found.
TEST(Downtimes, FirstProblemIsReported) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // With "env=dev" the selector does pick db, but db has no services, so the scope leaves nothing
  // and the downtime is refused. In the last case b is written first and a is the one reported, as
  // the walk goes by name and not by place in the document.
  const Case cases[] = {
      {"unknown period", Downtimes(absl::StrCat(R"("d":)", Downtime("env", "host", "weekends"))),
       R"(config: downtime "d": unknown timeperiod "weekends")"},
      {"empty period", Downtimes(absl::StrCat(R"("d":)", Downtime("env", "host", ""))),
       R"(config: downtime "d": unknown timeperiod "")"},
      {"selector", Downtimes(absl::StrCat(R"("d":)", Downtime("Env=prod", "host"))),
       R"(config: downtime "d": selector: labels: invalid key "Env" at offset 0)"},
      {"service scope matching only hosts",
       Downtimes(absl::StrCat(R"("d":)", Downtime("env=dev", "service"))),
       R"(config: downtime "d": selector "env=dev" matches no service)"},
      {"host scope matching nothing",
       Downtimes(absl::StrCat(R"("d":)", Downtime("env=test", "host"))),
       R"(config: downtime "d": selector "env=test" matches no host)"},
      {"period before selector", Downtimes(absl::StrCat(R"("d":)", Downtime("", "host", "x"))),
       R"(config: downtime "d": unknown timeperiod "x")"},
      {"downtimes by name",
       Downtimes(absl::StrCat(R"("b":)", Downtime("", "host"), R"(,"a":)",
                              Downtime("env=none", "service"))),
       R"(config: downtime "a": selector "env=none" matches no service)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(BuildError(k.doc), k.want);
  }
}

}  // namespace
