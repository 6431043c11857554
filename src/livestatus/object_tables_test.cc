// The "hosts" and "services" tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "config/check_spec.h"
#include "config/handler.h"
#include "eventlog/payload.h"
#include "livestatus/line_reader.h"
#include "livestatus/query.h"
#include "livestatus/request.h"
#include "livestatus/table.h"
#include "livestatus/tables_fixture_test.h"
#include "notify/policy.h"
#include "state/enums.h"
#include "state/transition.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace config = orvel::config;
namespace notify = orvel::notify;
namespace state = orvel::state;
using namespace orvel::livestatus;
using namespace orvel::livestatus::testing;
using state::Status;

// Builds a settled state without going through soft attempts. The default change time is an hour
// before the fixture's start; tests that assert last_state_change pass their own.
state::State Hard(Status s, int attempt = 1, orvel::base::Time changed = At(-3600)) {
  state::State st;
  st.status = s;
  st.type = state::StateType::kHard;
  st.attempt = attempt;
  st.last_change = changed;
  return st;
}

// Leaves the previous state empty and stamps the event with the new state's last_change, so the
// event time and the state it carries agree.
eventlog::Payload Changed(const state::ObjectID& id, state::State to) {
  return eventlog::NewStateChanged(id, {}, to, to.last_change);
}

// Gives every result the performance data "time=1s" and a zero duration. The perf_data
// expectations and the perf_data filter further down depend on that fixed text.
eventlog::Payload Checked(const state::ObjectID& id, Status s, std::string output,
                          orvel::base::Time at,
                          eventlog::Origin origin = eventlog::Origin::kActive) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(id, s, std::move(output), "time=1s", at, absl::ZeroDuration()),
      eventlog::WithOrigin(origin));
}

const state::ObjectID kWeb = state::NewHostID("web");

// Adds nothing to TablesTest but a suite name. The tests share one pattern: Use installs a
// configuration, which decides the rows that exist; Fold feeds events to the projection, which
// supplies the live cells; Ask sends a request and returns the answer text. Fold may come before
// Use, as several tests do.
class HostsTableTest : public TablesTest {};

// Folds no event, so the live cells show their defaults: state 0, kNever for both times, empty
// output. The clock starts on a Monday at 12:00, which lies inside WorkHours and outside Nights,
// so one of the two recurring downtimes counts and the depth is 1.
TEST_F(HostsTableTest, NeverCheckedHostCountsOnlyItsOpenRecurringDowntimes) {
  ConfigBuilder b;
  b.Host("web", Tcp());
  b.Edit().downtimes[kWeb] = {state::NewRecurringDowntime("day", "", WorkHours()),
                              state::NewRecurringDowntime("night", "", Nights())};
  Use(b);
  EXPECT_EQ(
      Ask("GET hosts\nColumns: name alias address state has_been_checked plugin_output "
          "long_plugin_output last_check last_state_change acknowledged "
          "scheduled_downtime_depth is_flapping"),
      absl::StrCat(R"([["web","web","10.0.0.1",0,0,"","",)", kNever, ",", kNever, ",0,1,0]]"));
}

// Reachability wins over status: an unreachable host answers 2 whether its status is ok or
// critical. A reachable one answers 0 for pending and ok, and 1 for the other three statuses.
TEST_F(HostsTableTest, StateFollowsReachabilityFirstThenStatus) {
  struct Case {
    std::string host;
    Status status;
    bool reachable;
    int want;
  };
  // The letter prefixes keep the cases in name order, which is the order the table answers in. The
  // expected text is built in case order, so a new case must sort after the one before it.
  const Case cases[] = {
      {"a-pending", Status::kPending, true, 0},
      {"b-ok", Status::kOk, true, 0},
      {"c-warning", Status::kWarning, true, 1},
      {"d-critical", Status::kCritical, true, 1},
      {"e-unknown", Status::kUnknown, true, 1},
      {"f-unreachable-ok", Status::kOk, false, 2},
      {"g-unreachable-critical", Status::kCritical, false, 2},
  };
  ConfigBuilder b;
  std::string want = "[";
  for (const Case& c : cases) {
    b.Host(c.host, Tcp());
    const state::ObjectID id = state::NewHostID(c.host);
    Fold(Changed(id, Hard(c.status)));
    // A host counts as reachable until an event says otherwise, so the reachable cases need no
    // event of their own.
    if (!c.reachable) Fold(eventlog::NewReachabilityChanged(id, false, At(-10)));
    // The text starts as "[", so a size above 1 means that a row is already there and a comma is
    // due.
    absl::StrAppend(&want, want.size() > 1 ? "," : "", "[\"", c.host, "\",", c.want, "]");
  }
  Use(b);
  EXPECT_EQ(Ask("GET hosts\nColumns: name state"), want + "]");
}

// Three times are kept apart. The change lies a day back, the active result 30 seconds and the
// stale one 5. last_check answers the 30 seconds, yet plugin_output already shows "stale", and
// neither result moves last_state_change although the second carries another status.
TEST_F(HostsTableTest, LastCheckIsTheLastResultAndLastStateChangeTheChange) {
  ConfigBuilder b;
  b.Host("web", Tcp());
  Use(b);
  Fold(Changed(kWeb, Hard(Status::kOk, 0, At(-86400))));
  Fold(Checked(kWeb, Status::kOk, "PING OK", At(-30)));
  // A stale verdict is no check of the host.
  Fold(Checked(kWeb, Status::kUnknown, "stale", At(-5), eventlog::Origin::kStale));
  EXPECT_EQ(Ask("GET hosts\nColumns: last_check last_state_change has_been_checked plugin_output "
                "perf_data"),
            absl::StrCat("[[", kNowUnix - 30, ",", kNowUnix - 86400, R"(,1,"stale","time=1s"]])"));
}

// Each flag is the configured setting combined with the operator's toggle, and either one can turn
// it off. "noflap" loses flap detection through its configuration, "active" loses it through a
// toggle.
TEST_F(HostsTableTest, SwitchFlagsOfConfigurationAndToggles) {
  using state::ObjectToggle;
  config::Handler handler;
  handler.name = "restart";
  ConfigBuilder b;
  b.Host("active", Tcp()).Host("passive", Passive()).Host("unspecified", Tcp());
  b.Host("noflap", Tcp()).Host("handled", Tcp()).Host("handled-off", Tcp());
  config::Config& c = b.Edit();
  // Erasing the check spec leaves the host itself configured. Its row still answers 1 for active
  // checks, while "passive", which does have a spec, answers 0.
  c.specs.erase(state::NewHostID("unspecified"));
  for (state::Host& h : c.hosts) {
    if (h.name == "noflap") h.check.flap.enabled = false;
  }
  c.handlers[state::NewHostID("handled")] = {handler};
  // Same handler as "handled", but its toggle is switched off below, so the two rows differ in
  // event_handler_enabled alone.
  c.handlers[state::NewHostID("handled-off")] = {handler};
  c.handlers[state::NewHostID("active")] = {};  // an empty list is no handler
  Use(b);
  Fold(eventlog::NewObjectToggleSet(state::NewHostID("active"), ObjectToggle::kFlapDetection, false,
                                    "ops", At(-1)));
  Fold(eventlog::NewObjectToggleSet(state::NewHostID("handled-off"), ObjectToggle::kEventHandler,
                                    false, "ops", At(-1)));
  // Two more switches go off on the host whose flap detection is already off, which shows that
  // they act independently: its row ends as 0,1,0,0,0, with passive checks still accepted.
  Fold(eventlog::NewObjectToggleSet(state::NewHostID("noflap"), ObjectToggle::kActiveChecks, false,
                                    "ops", At(-1)));
  Fold(eventlog::NewObjectNotificationsSet(state::NewHostID("noflap"), false, "ops", At(-1)));

  // name, active_checks_enabled, accept_passive_checks, flap_detection_enabled,
  // event_handler_enabled, notifications_enabled
  EXPECT_EQ(Ask("GET hosts\nColumns: name active_checks_enabled accept_passive_checks "
                "flap_detection_enabled event_handler_enabled notifications_enabled"),
            R"([["active",1,1,0,0,1],)"
            R"(["handled",1,1,1,1,1],)"
            R"(["handled-off",1,1,1,0,1],)"
            R"(["noflap",0,1,0,0,0],)"
            R"(["passive",0,1,1,0,1],)"
            R"(["unspecified",1,1,1,0,1]])");
}

// The command is the program or module followed by its arguments, joined with single spaces and
// without quoting. The one argument "a b" therefore reads like two in the answer. HTTP and passive
// specs, and a host without a spec, answer an empty string.
TEST_F(HostsTableTest, CheckCommandOfEachCheckKind) {
  ConfigBuilder b;
  b.Host("a-legacy", config::LegacySpec{"/usr/lib/check_ping", {"-H", "a b"}});
  b.Host("b-bare", config::LegacySpec{"/usr/lib/check_true", {}});
  b.Host("c-shell", config::LegacySpec{"/bin/sh", {"-c", "check_http -H web | tee x"}});
  b.Host("d-wasm", config::WASMSpec{"checks/disk.wasm", {"--path", "/"}});
  b.Host("e-http", config::HTTPSpec{});
  b.Host("f-passive", Passive());
  b.Host("g-none", Tcp());
  b.Edit().specs.erase(state::NewHostID("g-none"));
  Use(b);
  EXPECT_EQ(Ask("GET hosts\nColumns: check_command"),
            R"([["/usr/lib/check_ping -H a b"],["/usr/lib/check_true"],)"
            R"(["/bin/sh -c check_http -H web | tee x"],["checks/disk.wasm --path /"],)"
            R"([""],[""],[""]])");
}

// A view shows in a host's groups if it selects the host and its selector has the hostgroup
// prefix, even with further requirements. The hostgroups table is narrower and lists "b-web" but
// not "a-prod-web", whose selector has two requirements.
TEST_F(HostsTableTest, GroupsTestOnlyThePrefixWhileHostgroupsWantOneRequirement) {
  ConfigBuilder b;
  // Neither "core" nor "edge" is configured as a host here; the parents column repeats the
  // configured names regardless.
  b.Host("web", Tcp(), {{"hostgroup.web", "y"}, {"env", "prod"}}, {"core", "edge"});
  b.Host("db", Tcp(), {{"hostgroup.web", "y"}});
  b.View("b-web", "hostgroup.web");
  b.View("a-prod-web", "hostgroup.web, env=prod");
  // Selects "web" through its env label but has no hostgroup requirement, so it appears neither in
  // groups nor in hostgroups. The servicegroup view below is left out of both as well.
  b.View("c-other", "env=prod");
  b.View("d-svc", "servicegroup.web");
  Use(b);
  EXPECT_EQ(Ask("GET hosts\nColumns: name groups parents"),
            R"([["db",["b-web"],[]],["web",["a-prod-web","b-web"],["core","edge"]]])");
  EXPECT_EQ(Ask("GET hostgroups\nColumns: name alias members\nColumnHeaders: on"),
            R"([["name","alias","members"],["b-web","b-web",["db","web"]]])");
  // On a list column, >= tests whether the list contains the value.
  EXPECT_EQ(Ask("GET hosts\nColumns: name\nFilter: groups >= a-prod-web"), R"([["web"]])");
}

// The in_ columns are worked out from the clock at query time: no event is folded and no
// configuration reloaded between the three requests. An object without a period answers an empty
// name and counts as inside it.
TEST_F(HostsTableTest, PeriodColumnsFollowTheClock) {
  notify::Policy policy;
  policy.period = Nights();
  ConfigBuilder b;
  b.Host("gated", Tcp()).Host("open", Tcp());
  for (state::Host& h : b.Edit().hosts) {
    if (h.name == "gated") h.check.check_period = WorkHours();
  }
  // The notification period comes from the policy stored under the host's ID, the check period
  // from the host's own check settings, so the two are set in different places.
  b.Edit().policies[state::NewHostID("gated")] = policy;
  Use(b);
  const std::string request =
      "GET hosts\nColumns: name check_period notification_period in_check_period "
      "in_notification_period";
  EXPECT_EQ(Ask(request), R"([["gated","workhours","nights",1,0],["open","","",1,1]])");
  clock_->Advance(absl::Hours(6));  // Monday 18:00
  EXPECT_EQ(Ask(request), R"([["gated","workhours","nights",0,0],["open","","",1,1]])");
  // Six hours from 18:00 lead to Tuesday 00:00, and six more days to Monday 00:00. At that hour
  // Nights holds and WorkHours does not, the reverse of the first request.
  clock_->Advance(absl::Hours(6) + absl::Hours(6 * 24));  // the next Monday, 00:00
  EXPECT_EQ(Ask(request), R"([["gated","workhours","nights",0,1],["open","","",1,1]])");
}

// The depth adds the active downtimes folded from events to the configured recurring ones that
// cover the current time.
TEST_F(HostsTableTest, DowntimeDepthCountsActiveDowntimesOfBothSources) {
  ConfigBuilder b;
  b.Host("web", Tcp());
  b.Edit().downtimes[kWeb] = {state::NewRecurringDowntime("day", "", WorkHours())};
  Use(b);
  Fold(eventlog::NewDowntimeScheduled(kWeb, "now", "ops", "", At(-60), At(3600), At(-60)));
  Fold(eventlog::NewDowntimeScheduled(kWeb, "later", "ops", "", At(7200), At(9000), At(-60)));
  // A flexible downtime does not count merely because its window is open. At first "now" and the
  // recurring "day" make 2; the started event below brings "flex" in and makes 3.
  Fold(eventlog::NewFlexibleDowntimeScheduled(kWeb, "flex", "ops", "", At(-60), At(3600),
                                              absl::Minutes(30), At(-60)));
  EXPECT_EQ(Ask("GET hosts\nColumns: scheduled_downtime_depth"), "[[2]]");
  Fold(eventlog::NewDowntimeStarted(kWeb, "flex", At(-10), At(1790)));
  EXPECT_EQ(Ask("GET hosts\nColumns: scheduled_downtime_depth"), "[[3]]");
  // The clock moves on 7800 seconds. "now" ended at 3600 and "flex" at 1790, while "later" runs
  // from 7200 to 9000. No event announces these changes; the depth follows from the times alone.
  clock_->Advance(absl::Hours(2) + absl::Minutes(10));  // 14:10: "later" only, and the day
  EXPECT_EQ(Ask("GET hosts\nColumns: scheduled_downtime_depth acknowledged"), "[[2,0]]");
}

// Rows come from the current configuration and not from the projection. "app" appears at once with
// state 0 although no event mentions it, and "db" disappears although its critical state is still
// held.
TEST_F(HostsTableTest, ReloadShowsInTheNextQueryAndHidesRowsOfRemovedHosts) {
  ConfigBuilder before;
  before.Host("db", Tcp()).Host("web", Tcp());
  Use(before);
  Fold(Changed(state::NewHostID("db"), Hard(Status::kCritical, 3)));
  Fold(Changed(kWeb, Hard(Status::kOk)));
  EXPECT_EQ(Ask("GET hosts\nColumns: name state"), R"([["db",1],["web",0]])");

  ConfigBuilder after;
  after.Host("app", Tcp()).Host("web", Tcp());
  Use(after);
  EXPECT_EQ(Ask("GET hosts\nColumns: name state"), R"([["app",0],["web",0]])");
  // Proves that the missing row is the table's doing: the projection keeps the removed host's
  // state across the reload.
  EXPECT_TRUE(projection_->Row(state::NewHostID("db")).has_value());
}

// Host "a" gets no event and is counted under state 0 as pending. "b" and "c" are critical, which
// is 1 for a host, and "d" is unreachable, hence 1, 2 and 1.
TEST_F(HostsTableTest, StatsCountHostsByState) {
  ConfigBuilder b;
  b.Host("a", Tcp()).Host("b", Tcp()).Host("c", Tcp()).Host("d", Tcp());
  Use(b);
  Fold(Changed(state::NewHostID("b"), Hard(Status::kCritical)));
  Fold(Changed(state::NewHostID("c"), Hard(Status::kCritical)));
  Fold(eventlog::NewReachabilityChanged(state::NewHostID("d"), false, At(-1)));
  EXPECT_EQ(Ask("GET hosts\nStats: state = 0\nStats: state = 1\nStats: state = 2"), "[[1,2,1]]");
}

// Covers the services table with the same fixture. Unlike host states, service states keep
// warning, critical and unknown apart.
class ServicesTableTest : public TablesTest {};

// Ok, warning, critical and unknown answer 0, 1, 2 and 3. Pending answers 0 too, so
// has_been_checked is what tells it from ok. That flag turns 1 on a state change alone, as no
// check result is folded here.
TEST_F(ServicesTableTest, StateIsTheStatusLessOneAndIgnoresReachability) {
  ConfigBuilder b;
  const std::pair<std::string, Status> cases[] = {
      {"a-pending", Status::kPending}, {"b-ok", Status::kOk},
      {"c-warning", Status::kWarning}, {"d-critical", Status::kCritical},
      {"e-unknown", Status::kUnknown},
  };
  b.Host("web", Tcp());
  for (const auto& [name, status] : cases) {
    b.Service("web", name, Tcp());
    // The pending service is left without any event, so its row shows the defaults, attempt 1,
    // where the others show the folded attempt 2.
    if (status != Status::kPending) {
      Fold(Changed(state::NewServiceID("web", name), Hard(status, 2)));
    }
  }
  // The same event would turn a host's state into 2; the service's row must stay at 0.
  Fold(eventlog::NewReachabilityChanged(state::NewServiceID("web", "b-ok"), false, At(-1)));
  Use(b);
  EXPECT_EQ(Ask("GET services\nColumns: description state has_been_checked current_attempt "
                "max_check_attempts"),
            R"([["a-pending",0,0,1,3],["b-ok",0,1,2,3],["c-warning",1,1,2,3],)"
            R"(["d-critical",2,1,2,3],["e-unknown",3,1,2,3]])");
}

TEST_F(ServicesTableTest, RowsOfConfiguredServicesWithServiceGroups) {
  ConfigBuilder b;
  // The label sits on the host as well as on the service. The servicegroups answer therefore has
  // two members, and the host itself is the pair with an empty service name.
  b.Host("web", Tcp(), {{"servicegroup.http", "y"}});
  b.Service("web", "http", config::LegacySpec{"/usr/lib/check_http", {"-H", "web"}},
            {{"servicegroup.http", "y"}});
  // Host "db" is not configured, yet its service still gets a row.
  b.Service("db", "disk /", Passive());
  b.View("http", "servicegroup.http");
  b.View("web", "hostgroup.web");
  Use(b);
  Fold(Checked(state::NewServiceID("web", "http"), Status::kOk, "HTTP OK", At(-20)));
  // This result puts "ftp" into the projection, but no configured service matches it, so it must
  // not show up in the answer.
  Fold(Checked(state::NewServiceID("web", "ftp"), Status::kOk, "not configured", At(-20)));
  EXPECT_EQ(Ask("GET services\nColumns: host_name description groups check_command "
                "active_checks_enabled accept_passive_checks plugin_output last_check"),
            absl::StrCat(R"([["db","disk /",[],"",0,1,"",)", kNever, "],",
                         R"(["web","http",["http"],"/usr/lib/check_http -H web",1,1,"HTTP OK",)",
                         kNowUnix - 20, "]]"));
  EXPECT_EQ(Ask("GET servicegroups\nColumns: name alias members\nColumnHeaders: on"),
            R"([["name","alias","members"],["http","http",[["web",""],["web","http"]]]])");
}

// A request without a Columns line gets every column, preceded by a row of names. The expected
// prefix stops at in_notification_period, with a trailing comma because the host_ columns follow.
TEST_F(ServicesTableTest, AllColumnsInDeclaredOrder) {
  ConfigBuilder b;
  b.Service("web", "http", Tcp());
  Use(b);
  EXPECT_THAT(Ask("GET services\nLimit: 1"),
              ::testing::StartsWith(absl::StrCat(
                  R"([["host_name","description","state","plugin_output","perf_data","last_check",)"
                  R"("last_state_change","acknowledged","scheduled_downtime_depth","is_flapping",)"
                  R"("groups","has_been_checked","current_attempt","max_check_attempts",)"
                  R"("check_command","notifications_enabled","active_checks_enabled",)"
                  R"("accept_passive_checks","flap_detection_enabled","event_handler_enabled",)"
                  R"("check_period","notification_period","in_check_period",)"
                  R"("in_notification_period",)")));
  // A service whose host is not configured answers its host's columns
  // with zero values.
  EXPECT_EQ(Ask("GET services\nColumns: description host_name host_address host_state "
                "host_last_check host_groups host_latency"),
            absl::StrCat(R"([["http","web","",0,)", kNever, ",[],0]]"));
}

}  // namespace

// The producer builds the cells a filter tests before the others and drops
// the rows it refuses; the answer must be the unfiltered one's passing rows,
// with every cell the later columns take from the projection.
TEST_F(ServicesTableTest, FilteredRowsAreTheUnfilteredRowsThatPass) {
  ConfigBuilder b;
  const std::pair<std::string, Status> services[] = {
      {"disk", Status::kOk}, {"http", Status::kCritical}, {"load", Status::kWarning}};
  // Two hosts with three services each make the six rows expected below. The output text names
  // both service and host, so a cell taken from the wrong row would show.
  for (const char* host : {"db", "web"}) {
    b.Host(host, Tcp());
    for (const auto& [name, status] : services) {
      b.Service(host, name, Tcp());
      const state::ObjectID id = state::NewServiceID(host, name);
      Fold(Changed(id, Hard(status, 2)));
      Fold(Checked(id, status, absl::StrCat(name, " on ", host), At(-30)));
    }
  }
  const state::ObjectID web_http = state::NewServiceID("web", "http");
  Fold(eventlog::NewDowntimeScheduled(web_http, "now", "ops", "", At(-60), At(3600), At(-60)));
  Use(b);

  // Parses the text as a client would send it, compares the written answer with the built one,
  // then executes the query. The cells are copied out through the pointers in r->row(i), so the
  // returned rows do not depend on the result. The query is returned too because its filter is
  // needed again below.
  auto run = [this](const std::string& request) {
    // The first newline ends the last header line and the second makes the empty line that ends
    // the request.
    StringReader source(request + "\n\n");
    LineReader lines(source);
    base::Result<std::optional<Request>> parsed = ParseRequest(lines);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
    Query q = std::get<Query>(**parsed);
    ExpectWrittenAsBuilt(q);
    base::Result<QueryResult> r = Execute(tables_, q);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<Row> rows;
    for (size_t i = 0; i < r->size(); ++i) {
      Row& row = rows.emplace_back();
      for (const Value* v : r->row(i)) row.push_back(*v);
    }
    return std::make_pair(std::move(q), std::move(rows));
  };
  // Without a Columns line the rows hold every column in table order, which lets Evaluate below
  // match them against the table's own column list.
  const std::vector<Row> all = run("GET services\nColumnHeaders: off").second;
  ASSERT_EQ(all.size(), 6u);
  const std::vector<Column>& columns = tables_.at("services").columns;

  // In order these pass 2, 2, 2, 1, 4, 4 and 0 of the six rows. The fifth negates just the state
  // test and so keeps http and load on both hosts; the sixth keeps the three rows of "db" and
  // web's http.
  const std::string filters[] = {
      "Filter: state >= 1\nFilter: host_name ~ ^w",
      "Filter: description = http",
      "Filter: plugin_output ~ load",
      "Filter: scheduled_downtime_depth > 0",
      "Filter: perf_data = time=1s\nFilter: state = 0\nNegate:",
      "Filter: state = 2\nFilter: host_name = db\nOr: 2",
      "Filter: description = nothing",
  };
  for (const std::string& filter : filters) {
    SCOPED_TRACE(filter);
    const auto [query, rows] = run("GET services\nColumnHeaders: off\n" + filter);
    std::vector<Row> want;
    for (const Row& row : all) {
      // Applies the parsed filter to the complete rows, independently of the table's own
      // filtering. Because want keeps the order of the unfiltered answer, the comparison checks
      // row order as well.
      if (Evaluate(*query.filter, columns, row)) want.push_back(row);
    }
    EXPECT_EQ(rows, want);
  }
}

// The services and hosts tables write their answers without building rows;
// whatever a query asks, the bytes must be those of the built rows. Rows of
// objects the projection never saw follow and precede seen ones, since the
// writer reuses one copy of a projection row.
TEST_F(ServicesTableTest, WrittenAnswersAreTheBuiltOnesForEveryColumn) {
  ConfigBuilder b;
  b.Host("db", Tcp(), {{"hostgroup.db", "y"}}, {"core"});
  b.Host("web", Passive());
  b.Service("db", "disk", Tcp(), {{"servicegroup.disk", "y"}});
  b.Service("db", "load", Passive());
  b.Service("web", "http", config::LegacySpec{"/usr/lib/check_http", {"-H", "web"}});
  b.Service("web", "tls", Tcp());
  b.View("db", "hostgroup.db").View("disk", "servicegroup.disk");
  // "tls" gets no event at all, so its depth of 1 comes from the configuration alone. In row order
  // disk and http have been seen, load and tls have not, so the two kinds alternate.
  b.Edit().downtimes[state::NewServiceID("web", "tls")] = {
      state::NewRecurringDowntime("day", "", WorkHours())};
  Use(b);
  const state::ObjectID db = state::NewHostID("db");
  const state::ObjectID disk = state::NewServiceID("db", "disk");
  const state::ObjectID http = state::NewServiceID("web", "http");
  Fold(Changed(db, Hard(Status::kCritical, 3)));
  Fold(Checked(db, Status::kCritical, "PING CRITICAL - \"lost\";\n100%\xff", At(-40)));
  Fold(Changed(disk, Hard(Status::kWarning, 2)));
  Fold(Checked(disk, Status::kWarning, "DISK WARNING - / 91%", At(-30)));
  Fold(eventlog::NewAcknowledgementSet(disk, "ops", "on it", false, At(-20)));
  Fold(Checked(http, Status::kOk, "HTTP OK", At(-10)));
  Fold(eventlog::NewDowntimeScheduled(http, "now", "ops", "", At(-60), At(3600), At(-60)));
  EXPECT_EQ(Ask("GET hosts\nColumns: name state plugin_output"),
            R"([["db",1,"PING CRITICAL - \"lost\";\n100%\ufffd"],["web",0,""]])");
  EXPECT_EQ(Ask("GET services\nColumns: description state plugin_output acknowledged "
                "scheduled_downtime_depth"),
            R"([["disk",1,"DISK WARNING - / 91%",1,0],["load",0,"",0,0],)"
            R"(["http",0,"HTTP OK",0,1],["tls",0,"",0,1]])");

  for (const char* table : {"hosts", "services"}) {
    SCOPED_TRACE(table);
    // The requests are shared by both tables and so use columns that both have. The one with two
    // group filters accepts either "disk" or "db", which gives it a match in each table. Repeated
    // columns and filters on columns not asked for are included on purpose.
    std::vector<std::string> requests = {
        "",
        "\nColumnHeaders: on",
        "\nLimit: 2",
        "\nColumns: state plugin_output state plugin_output",
        "\nColumns: plugin_output state\nFilter: state > 0",
        "\nColumns: state perf_data\nFilter: plugin_output ~ OK\nFilter: state = 1\nOr: 2",
        "\nColumns: last_check\nFilter: groups >= disk\nFilter: groups >= db\nOr: 2\nLimit: 1",
        "\nStats: state = 0\nStats: sum last_check",
    };
    for (const Column& c : tables_.at(table).columns) {
      requests.push_back("\nColumns: " + c.name);
      // In the services table this filter refuses the acknowledged "disk", the first row, so
      // writing starts from a later one.
      requests.push_back("\nColumns: " + c.name + "\nFilter: acknowledged = 0");
    }
    for (const std::string& request : requests) {
      SCOPED_TRACE(request);
      StringReader source(absl::StrCat("GET ", table, request, "\n\n"));
      LineReader lines(source);
      base::Result<std::optional<Request>> parsed = ParseRequest(lines);
      ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
      ExpectWrittenAsBuilt(std::get<Query>(**parsed));
    }
  }
}

// The tables keep which projection row is each object's between queries;
// rows added meanwhile move the projection's storage, and a query must
// then pair them afresh rather than read where they were.
TEST_F(ServicesTableTest, QueriesWhileRowsAreAddedReadOnlyLiveRows) {
  // Makes 50 services per batch.
  constexpr int kServices = 600, kBatches = 12;
  ConfigBuilder b;
  b.Host("web", Tcp());
  // Starting at 1000 gives every name the same width, so name order and number order agree.
  for (int i = 0; i < kServices; ++i) b.Service("web", absl::StrCat("s", 1000 + i), Tcp());
  Use(b);
  Query query;
  query.table = "services";
  query.columns = {"description", "plugin_output"};
  std::atomic<int> queries{0};
  std::atomic<bool> done{false};
  // Queries in a loop until done is set, while the main thread folds. A failed ASSERT returns from
  // this lambda alone: it ends the thread and stops the count, which the waiting loop below then
  // notices.
  std::thread reader([&] {
    while (!done.load()) {
      base::Result<std::string> body = Respond(tables_, query);
      ASSERT_TRUE(body.ok());
      // SkipEmpty drops the empty piece after the last newline. The split on ';' keeps empty
      // pieces, so a service without output still yields two cells.
      const std::vector<std::string> lines = absl::StrSplit(*body, '\n', absl::SkipEmpty());
      ASSERT_EQ(lines.size(), static_cast<size_t>(kServices));
      for (const std::string& line : lines) {
        const std::vector<std::string> cells = absl::StrSplit(line, ';');
        ASSERT_EQ(cells.size(), 2u) << line;
        // A service is either not seen yet or shows its own output.
        EXPECT_THAT(cells[1], ::testing::AnyOf("", "out " + cells[0]));
      }
      queries.fetch_add(1);
    }
  });
  for (int batch = 0; batch < kBatches; ++batch) {
    // Multiplying before dividing makes each batch start where the previous one ended: 0 to 50, 50
    // to 100, and finally 550 to 600.
    for (int i = batch * kServices / kBatches; i < (batch + 1) * kServices / kBatches; ++i) {
      const std::string name = absl::StrCat("s", 1000 + i);
      Fold(Checked(state::NewServiceID("web", name), Status::kOk, "out " + name, At(-1)));
    }
    // Every batch meets at least one query.
    const int seen = queries.load();
    // Measured in real time, not on the fixture's clock, so a reader that has stopped fails the
    // test after 30 seconds instead of hanging it.
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (queries.load() <= seen && absl::Now() < deadline) std::this_thread::yield();
    if (queries.load() <= seen) {
      ADD_FAILURE() << "no query answered after batch " << batch;
      // Leaves the loop rather than the test, because the thread must still be joined: destroying
      // a joinable std::thread terminates the program.
      break;
    }
  }
  // Must come before the join, which would otherwise wait for a loop that does not end.
  done = true;
  reader.join();
  // With every batch folded, no service may be left with an empty output, so the filter for one
  // finds no row.
  EXPECT_EQ(Ask("GET services\nColumns: plugin_output\nFilter: plugin_output = \nLimit: 1"), "[]");
}
