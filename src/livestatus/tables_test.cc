// The group, contact, downtime, comment, time-period, status and columns
// tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "config/contact.h"
#include "eventlog/payload.h"
#include "livestatus/tables_fixture_test.h"
#include "state/enums.h"

namespace {

namespace eventlog = orvel::eventlog;
namespace config = orvel::config;
namespace state = orvel::state;
using namespace orvel::livestatus::testing;
using ::testing::HasSubstr;

const state::ObjectID kWeb = state::NewHostID("web");
const state::ObjectID kHttp = state::NewServiceID("web", "http");
const state::ObjectID kDisk = state::NewServiceID("web", "disk");

class GroupTablesTest : public TablesTest {};

TEST_F(GroupTablesTest, OnlySingleKeySelectorsAreGroups) {
  ConfigBuilder b;
  b.View("a-single", "hostgroup.web", "Web servers");
  b.View("b-second", "hostgroup.web, env=prod");
  b.View("c-negated", "!hostgroup.web");
  b.View("d-compared", "hostgroup.web=y");
  b.View("e-in", "hostgroup.web in (y)");
  b.View("f-other-prefix", "servicegroup.web");
  b.View("g-no-members", "hostgroup.empty");
  Use(b);
  EXPECT_EQ(Ask("GET hostgroups\nColumns: name alias members"),
            R"([["a-single","Web servers",[]],["g-no-members","g-no-members",[]]])");
  EXPECT_EQ(Ask("GET servicegroups\nColumns: name"), R"([["f-other-prefix"]])");
}

TEST_F(GroupTablesTest, EverySelectedObjectIsAMember) {
  const std::map<std::string, std::string> in{{"hostgroup.web", "y"}, {"servicegroup.web", "y"}};
  ConfigBuilder b;
  b.Host("web", Tcp(), in).Service("web", "disk", Tcp(), in).Service("web", "http", Tcp(), in);
  b.Host("db", Tcp());
  b.View("hosts", "hostgroup.web");
  b.View("services", "servicegroup.web");
  Use(b);
  EXPECT_EQ(Ask("GET hostgroups\nColumns: members"), R"([[["web","web","web"]]])");
  EXPECT_EQ(Ask("GET servicegroups\nColumns: members"), R"([[["web,","web,disk","web,http"]]])");
}

TEST_F(TablesTest, ContactsShowAddressesPeriodsAndTheirOwnSwitches) {
  ConfigBuilder b;
  config::Config& c = b.Edit();
  c.contacts["alice"] = config::EmailSpec{.address = "alice@example.org"};
  c.contacts["pager"] = config::CommandContactSpec{.line = "page", .address = "pager@example.org"};
  c.contacts["bob"] = config::EmailSpec{.address = "bob@example.org"};
  c.contact_periods["bob"] = WorkHours();
  Use(b);
  Fold(eventlog::NewContactNotificationsSet("alice", state::Kind::kHost, false, "ops", At(-1)));
  Fold(eventlog::NewContactNotificationsSet("ghost", state::Kind::kService, false, "ops", At(-1)));
  EXPECT_EQ(Ask("GET contacts"), R"([["name","alias","email","host_notifications_enabled",)"
                                 R"("service_notifications_enabled","host_notification_period",)"
                                 R"("service_notification_period"],)"
                                 R"(["alice","alice","alice@example.org",0,1,"",""],)"
                                 R"(["bob","bob","bob@example.org",1,1,"workhours","workhours"],)"
                                 R"(["pager","pager","",1,1,"",""]])");
}

class DowntimesTableTest : public TablesTest {
 protected:
  const std::string kColumns =
      "GET downtimes\nColumns: host_name service_description author comment start_time "
      "end_time id fixed duration triggered_by type is_service";
};

TEST_F(DowntimesTableTest, KindsAndTypeAtTheWindowEdges) {
  Fold(eventlog::NewDowntimeScheduled(kWeb, "fixed", "alice", "patching", At(60), At(120), At(-1)));
  Fold(eventlog::NewFlexibleDowntimeScheduled(kHttp, "flex", "bob", "", At(-60), At(3600),
                                              absl::Minutes(90) + absl::Milliseconds(900), At(-1)));
  Fold(eventlog::NewTriggeredDowntimeScheduled(kHttp, "trig", "fixed", "carol", "", At(60), At(120),
                                               At(-1)));
  const std::string before =
      absl::StrCat(R"([["web","","alice","patching",)", kNowUnix + 60, ",", kNowUnix + 120,
                   R"(,"fixed",1,0,"",1,0],)", R"(["web","http","bob","",)", kNowUnix - 60, ",",
                   kNowUnix + 3600, R"(,"flex",0,5400,"",1,1],)", R"(["web","http","carol","",)",
                   kNowUnix + 60, ",", kNowUnix + 120, R"(,"trig",0,0,"fixed",1,1]])");
  EXPECT_EQ(Ask(kColumns), before);

  struct Case {
    int64_t seconds;  // from now
    std::string types;
  };
  const Case cases[] = {
      {59, "[[1]]"},   // before the window
      {60, "[[0]]"},   // its first second
      {119, "[[0]]"},  // its last
      {120, "[[1]]"},  // the end is outside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    clock_->Advance(At(c.seconds) - clock_->Now());
    EXPECT_EQ(Ask("GET downtimes\nColumns: type\nFilter: id = fixed"), c.types);
  }
}

TEST_F(DowntimesTableTest, RecurringOccurrencesOfObjectsTheProjectionKnows) {
  ConfigBuilder b;
  b.Host("web", Tcp()).Host("db", Tcp());
  b.Edit().downtimes[kWeb] = {state::NewRecurringDowntime("day", "office", WorkHours()),
                              state::NewRecurringDowntime("night", "backup", Nights())};
  b.Edit().downtimes[state::NewHostID("db")] = {
      state::NewRecurringDowntime("day", "never listed", WorkHours())};
  Use(b);
  Fold(eventlog::NewObjectToggleSet(kWeb, state::ObjectToggle::kActiveChecks, true, "", At(-1)));
  Fold(eventlog::NewDowntimeScheduled(kWeb, "fixed", "alice", "", At(60), At(120), At(-1)));

  const int64_t monday = kNowUnix - 12 * 3600;
  const int64_t next_monday = monday + 7 * 86400;
  EXPECT_EQ(
      Ask(kColumns),
      absl::StrCat(R"([["web","","alice","",)", kNowUnix + 60, ",", kNowUnix + 120,
                   R"(,"fixed",1,0,"",1,0],)", R"(["web","","config","office",)", monday + 9 * 3600,
                   ",", monday + 17 * 3600, R"(,"web|recurring|day",1,0,"",0,0],)",
                   R"(["web","","config","backup",)", next_monday, ",", next_monday + 6 * 3600,
                   R"(,"web|recurring|night",1,0,"",1,0]])"));
  // Closed at 17:00: the next Monday's window, pending.
  clock_->Advance(absl::Hours(5));
  EXPECT_EQ(Ask("GET downtimes\nColumns: start_time end_time type\nFilter: comment = office"),
            absl::StrCat("[[", next_monday + 9 * 3600, ",", next_monday + 17 * 3600, ",1]]"));
}

TEST_F(TablesTest, AcknowledgedServiceGivesFourCommentRows) {
  state::State critical;
  critical.status = state::Status::kCritical;
  critical.type = state::StateType::kHard;
  critical.last_change = At(-600);
  Fold(eventlog::NewStateChanged(kHttp, {}, critical, At(-600)));
  Fold(eventlog::NewAcknowledgementSet(kHttp, "alice", "on it", false, At(-300)));
  Fold(eventlog::NewCommentAdded(kHttp, "c1", "bob", "first", At(-200)));
  Fold(eventlog::NewCommentAdded(kHttp, "c2", "carol", "second", At(-100)));
  Fold(eventlog::NewDowntimeScheduled(kHttp, "d1", "dave", "window", At(60), At(120), At(-1)));
  Fold(eventlog::NewCommentAdded(kDisk, "c3", "erin", "disk note", At(-50)));
  EXPECT_EQ(Ask("GET comments"),
            absl::StrCat(R"([["host_name","service_description","author","comment","entry_time",)"
                         R"("entry_type"],)",
                         R"(["web","disk","erin","disk note",)", kNowUnix - 50, ",1],",
                         R"(["web","http","alice","on it",)", kNowUnix - 600, ",4],",
                         R"(["web","http","bob","first",)", kNowUnix - 200, ",1],",
                         R"(["web","http","carol","second",)", kNowUnix - 100, ",1],",
                         R"(["web","http","dave","window",)", kNowUnix + 60, ",2]]"));
}

TEST_F(TablesTest, TimePeriodsAreOpenByTheClock) {
  ConfigBuilder b;
  b.Edit().time_periods = {{"workhours", WorkHours()}, {"nights", Nights()}};
  Use(b);
  EXPECT_EQ(Ask("GET timeperiods"),
            R"([["name","alias","in"],["nights","nights",0],["workhours","workhours",1]])");
  clock_->Advance(absl::Hours(12) + absl::Hours(6 * 24) +
                  absl::Hours(1));  // the next Monday, 01:00
  EXPECT_EQ(Ask("GET timeperiods\nColumns: in"), "[[1],[0]]");
}

TEST_F(TablesTest, StatusIsOneRowOfProgramFacts) {
  EXPECT_EQ(
      Ask("GET status"),
      absl::StrCat(R"([["program_start","num_hosts","num_services","livestatus_version",)"
                   R"("program_version","accept_passive_host_checks",)"
                   R"("accept_passive_service_checks","check_external_commands",)"
                   R"("check_host_freshness","check_service_freshness","enable_event_handlers",)"
                   R"("enable_flap_detection","enable_notifications","execute_host_checks",)"
                   R"("execute_service_checks","last_command_check","last_log_rotation",)"
                   R"("nagios_pid","obsess_over_hosts","obsess_over_services",)"
                   R"("process_performance_data","interval_length"],)",
                   "[", kNowUnix - 3600,
                   R"(,0,0,"orvel-livestatus-1","orvel",1,1,1,0,0,1,1,1,1,1,0,0,)", ::getpid(),
                   ",0,0,1,60]]"));

  ConfigBuilder b;
  b.Host("web", Tcp()).Host("feed", Tcp()).Service("web", "http", Tcp());
  b.Service("web", "trap", Passive());
  Use(b);
  Fold(eventlog::NewProgramNotificationsSet(false, "ops", At(-1)));
  Fold(eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks, false, "ops",
                                     At(-1)));
  Fold(eventlog::NewProgramToggleSet(state::ProgramToggle::kEventHandlers, false, "ops", At(-1)));
  EXPECT_EQ(Ask("GET status\nColumns: num_hosts num_services check_host_freshness "
                "check_service_freshness enable_event_handlers enable_flap_detection "
                "enable_notifications execute_host_checks execute_service_checks"),
            "[[2,2,0,1,0,1,0,1,0]]");
}

TEST_F(TablesTest, ColumnsDescribeEveryTableItselfIncluded) {
  EXPECT_EQ(Ask("GET columns\nStats: name != x"), "[[127]]");
  const std::pair<std::string, int> counts[] = {
      {"columns", 4},    {"comments", 6}, {"contacts", 7},    {"downtimes", 12},
      {"hostgroups", 3}, {"hosts", 25},   {"log", 18},        {"servicegroups", 3},
      {"services", 24},  {"status", 22},  {"timeperiods", 3},
  };
  for (const auto& [table, n] : counts) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Ask("GET columns\nStats: table = " + table), absl::StrCat("[[", n, "]]"));
  }
  EXPECT_EQ(
      Ask("GET columns\nColumns: name type\nFilter: table = hosts"),
      R"([["accept_passive_checks","int"],["acknowledged","int"],["active_checks_enabled","int"],)"
      R"(["address","string"],["alias","string"],["check_command","string"],)"
      R"(["check_period","string"],["event_handler_enabled","int"],)"
      R"(["flap_detection_enabled","int"],["groups","list"],["has_been_checked","int"],)"
      R"(["in_check_period","int"],["in_notification_period","int"],)"
      R"(["is_flapping","int"],["last_check","int"],["last_state_change","int"],)"
      R"(["long_plugin_output","string"],["name","string"],)"
      R"(["notification_period","string"],["notifications_enabled","int"],)"
      R"(["parents","list"],["perf_data","string"],["plugin_output","string"],)"
      R"(["scheduled_downtime_depth","int"],["state","int"]])");
  EXPECT_EQ(Ask("GET columns\nColumns: table name\nLimit: 2"),
            R"([["columns","description"],["columns","name"]])");
  // The hosts table keeps its declared order.
  EXPECT_THAT(Ask("GET hosts\nColumnHeaders: on\nFilter: name = none"),
              HasSubstr(R"(["name","address","alias","state","plugin_output",)"));
}

}  // namespace
