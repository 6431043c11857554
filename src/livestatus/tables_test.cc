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
using orvel::livestatus::IdNumber;
using ::testing::HasSubstr;

// These three ids span both object kinds, a host and two services on it, so the tests can check
// how rows differ by kind and how they sort: web/disk comes before web/http.
const state::ObjectID kWeb = state::NewHostID("web");
const state::ObjectID kHttp = state::NewServiceID("web", "http");
const state::ObjectID kDisk = state::NewServiceID("web", "disk");

class GroupTablesTest : public TablesTest {};

// A view is a host group when its selector is exactly one bare key with the hostgroup prefix. The
// seven views try one form each; a second term, a negation, a comparison and a set test each keep
// the view out, even though all of them mention hostgroup.web.
TEST_F(GroupTablesTest, OnlySingleKeySelectorsAreGroups) {
  ConfigBuilder b;
  b.View("a-single", "hostgroup.web", "Web servers");
  b.View("b-second", "hostgroup.web, env=prod");
  b.View("c-negated", "!hostgroup.web");
  b.View("d-compared", "hostgroup.web=y");
  b.View("e-in", "hostgroup.web in (y)");
  // The prefix of the key picks the table: this view is missing from hostgroups and is the only
  // row of servicegroups.
  b.View("f-other-prefix", "servicegroup.web");
  // No object carries this key, yet the view is still listed: being a group depends on the form of
  // the selector, not on having members.
  b.View("g-no-members", "hostgroup.empty");
  Use(b);
  // The second row shows the fallback for a view without a title, whose alias is its name. Both
  // member lists are empty because the configuration has views but no hosts.
  EXPECT_EQ(Ask("GET hostgroups\nColumns: name alias members"),
            R"([["a-single","Web servers",[]],["g-no-members","g-no-members",[]]])");
  EXPECT_EQ(Ask("GET servicegroups\nColumns: name"), R"([["f-other-prefix"]])");
}

// The host and both its services carry both keys, so each view selects three objects. The db host
// carries neither and must not appear in any list.
TEST_F(GroupTablesTest, EverySelectedObjectIsAMember) {
  const std::map<std::string, std::string> in{{"hostgroup.web", "y"}, {"servicegroup.web", "y"}};
  ConfigBuilder b;
  b.Host("web", Tcp(), in).Service("web", "disk", Tcp(), in).Service("web", "http", Tcp(), in);
  b.Host("db", Tcp());
  b.View("hosts", "hostgroup.web");
  b.View("services", "servicegroup.web");
  Use(b);
  // The list has one entry per selected object, not per distinct host: the host itself, web/disk
  // and web/http each contribute "web". The outer brackets are the rows, the next the columns of a
  // row, the innermost the member list.
  EXPECT_EQ(Ask("GET hostgroups\nColumns: members"), R"([[["web","web","web"]]])");
  // A selected host is a pair with an empty service name.
  EXPECT_EQ(Ask("GET servicegroups\nColumns: members"),
            R"([[[["web",""],["web","disk"],["web","http"]]]])");
}

// Contacts come from the configuration, their switches from folded events and their periods from a
// separate map keyed by contact name, so one row joins three sources.
TEST_F(TablesTest, ContactsShowAddressesPeriodsAndTheirOwnSwitches) {
  ConfigBuilder b;
  config::Config& c = b.Edit();
  c.contacts["alice"] = config::EmailSpec{.address = "alice@example.org"};
  // A command contact may have an address, but the email column stays empty for it; only the email
  // contacts show theirs.
  c.contacts["pager"] = config::CommandContactSpec{.line = "page", .address = "pager@example.org"};
  c.contacts["bob"] = config::EmailSpec{.address = "bob@example.org"};
  // One configured period fills both the host and the service period column of bob. Contacts
  // without an entry show empty strings there.
  c.contact_periods["bob"] = WorkHours();
  Use(b);
  // Only the host switch of alice is turned off, so her row must read 0 for hosts and still 1 for
  // services. This catches a table that reads one switch for both columns.
  Fold(eventlog::NewContactNotificationsSet("alice", state::Kind::kHost, false, "ops", At(-1)));
  // An event for a name that the configuration lacks must not create a contact row.
  Fold(eventlog::NewContactNotificationsSet("ghost", state::Kind::kService, false, "ops", At(-1)));
  EXPECT_EQ(Ask("GET contacts\nColumns: name alias email host_notifications_enabled "
                "service_notifications_enabled host_notification_period "
                "service_notification_period\nColumnHeaders: on"),
            R"([["name","alias","email","host_notifications_enabled",)"
            R"("service_notifications_enabled","host_notification_period",)"
            R"("service_notification_period"],)"
            R"(["alice","alice","alice@example.org",0,1,"",""],)"
            R"(["bob","bob","bob@example.org",1,1,"workhours","workhours"],)"
            R"(["pager","pager","",1,1,"",""]])");
}

class DowntimesTableTest : public TablesTest {
 protected:
  // Both tests share this request. The expected rows list their values in exactly this column
  // order, so a column added or moved here has to be matched in every row below.
  const std::string kColumns =
      "GET downtimes\nColumns: host_name service_description author comment start_time "
      "end_time id fixed duration triggered_by type is_service";
};

// One fixed, one flexible and one triggered downtime are compared in full, then the clock is moved
// over the edges of the fixed one to see when type and is_pending change.
TEST_F(DowntimesTableTest, KindsAndTypeAtTheWindowEdges) {
  Fold(eventlog::NewDowntimeScheduled(kWeb, "fixed", "alice", "patching", At(60), At(120), At(-1)));
  // The window opened a minute ago, but the expected type is still 1: a flexible downtime does not
  // become active just because its window is open. The extra 900 milliseconds must be cut off, as
  // 90 minutes and 0.9 seconds is reported as 5400 seconds, not 5401.
  Fold(eventlog::NewFlexibleDowntimeScheduled(kHttp, "flex", "bob", "", At(-60), At(3600),
                                              absl::Minutes(90) + absl::Milliseconds(900), At(-2)));
  Fold(eventlog::NewTriggeredDowntimeScheduled(kHttp, "trig", "fixed", "carol", "", At(60), At(120),
                                               At(-3)));
  // Downtimes are known by the numbers of their ids; a triggered one names
  // its trigger's number.
  const int64_t fixed = IdNumber("fixed"), flex = IdNumber("flex"), trig = IdNumber("trig");
  // After the id come fixed, duration, triggered_by, type and is_service. The fixed downtime reads
  // 1,0,0,1,0; the flexible one 0,5400,0,1,1; the triggered one has fixed 0, duration 0 and the
  // trigger's number in triggered_by.
  const std::string before =
      absl::StrCat(R"([["web","","alice","patching",)", kNowUnix + 60, ",", kNowUnix + 120, ",",
                   fixed, R"(,1,0,0,1,0],)", R"(["web","http","bob","",)", kNowUnix - 60, ",",
                   kNowUnix + 3600, ",", flex, R"(,0,5400,0,1,1],)", R"(["web","http","carol","",)",
                   kNowUnix + 60, ",", kNowUnix + 120, ",", trig, ",0,0,", fixed, ",1,1]]");
  EXPECT_EQ(Ask(kColumns), before);
  // The time of the command that scheduled each.
  EXPECT_EQ(Ask("GET downtimes\nColumns: entry_time"),
            absl::StrCat("[[", kNowUnix - 1, "],[", kNowUnix - 2, "],[", kNowUnix - 3, "]]"));

  struct Case {
    int64_t seconds;  // from now
    std::string types;
  };
  // The window runs from second 60 up to, but not including, second 120. Type alone cannot tell
  // the time before it from the time after, as both give 1; is_pending separates them, with 1
  // before and 0 after.
  const Case cases[] = {
      {59, "[[1,1]]"},   // before the window
      {60, "[[0,0]]"},   // its first second
      {119, "[[0,0]]"},  // its last
      {120, "[[1,0]]"},  // the end is outside, and it is over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The clock moves by a difference, so the cases build on each other and their order matters:
    // from now the steps are 59, 1, 59 and 1 seconds.
    clock_->Advance(At(c.seconds) - clock_->Now());
    EXPECT_EQ(Ask(absl::StrCat("GET downtimes\nColumns: type is_pending\nFilter: id = ", fixed)),
              c.types);
  }
}

// Recurring downtimes are configured, not scheduled by a command, and each is listed as one
// occurrence: the open window if there is one, otherwise the next. They follow the scheduled
// downtimes of the same object.
TEST_F(DowntimesTableTest, RecurringOccurrencesOfObjectsTheProjectionKnows) {
  ConfigBuilder b;
  b.Host("web", Tcp()).Host("db", Tcp());
  b.Edit().downtimes[kWeb] = {state::NewRecurringDowntime("day", "office", WorkHours()),
                              state::NewRecurringDowntime("night", "backup", Nights())};
  // No event is folded for db, so its recurring downtime must stay out of the answer although it
  // is configured just like the one of web.
  b.Edit().downtimes[state::NewHostID("db")] = {
      state::NewRecurringDowntime("day", "never listed", WorkHours())};
  Use(b);
  // Any event about web makes it known to the projection; this one has nothing to do with
  // downtimes.
  Fold(eventlog::NewObjectToggleSet(kWeb, state::ObjectToggle::kActiveChecks, true, "", At(-1)));
  Fold(eventlog::NewDowntimeScheduled(kWeb, "fixed", "alice", "", At(60), At(120), At(-1)));

  // The fixture's clock stands at Monday noon, so twelve hours earlier is that day's midnight, the
  // base for all window times below.
  const int64_t monday = kNowUnix - 12 * 3600;
  const int64_t next_monday = monday + 7 * 86400;
  // At noon the office window of 9:00 to 17:00 is open, so today's is listed with type 0. The
  // backup window of 0:00 to 6:00 has passed, so next Monday's is listed with type 1. The author
  // of both is "config", and the id is the number of host, "recurring" and downtime name joined by
  // bars.
  EXPECT_EQ(Ask(kColumns), absl::StrCat(R"([["web","","alice","",)", kNowUnix + 60, ",",
                                        kNowUnix + 120, ",", IdNumber("fixed"), R"(,1,0,0,1,0],)",
                                        R"(["web","","config","office",)", monday + 9 * 3600, ",",
                                        monday + 17 * 3600, ",", IdNumber("web|recurring|day"),
                                        R"(,1,0,0,0,0],)", R"(["web","","config","backup",)",
                                        next_monday, ",", next_monday + 6 * 3600, ",",
                                        IdNumber("web|recurring|night"), R"(,1,0,0,1,0]])"));
  // A scheduled downtime came by a command, a recurring one from the
  // configuration; each expires with its window.
  EXPECT_EQ(
      Ask("GET downtimes\nColumns: comment source persistent expires expire_time"),
      absl::StrCat(R"([["",1,1,1,)", kNowUnix + 120, R"(],["office",0,1,1,)", monday + 17 * 3600,
                   R"(],["backup",0,1,1,)", next_monday + 6 * 3600, "]]"));
  // Closed at 17:00: the next Monday's window, pending.
  clock_->Advance(absl::Hours(5));
  EXPECT_EQ(Ask("GET downtimes\nColumns: start_time end_time type\nFilter: comment = office"),
            absl::StrCat("[[", next_monday + 9 * 3600, ",", next_monday + 17 * 3600, ",1]]"));
}

// The four rows of web/http are its acknowledgement, two user comments and its downtime, with
// entry_type 4, 1, 1 and 2. Only the downtime's row has 0 for persistent and source. The disk
// service adds a fifth row, which sorts first and shows that rows stay with their own object.
TEST_F(TablesTest, AcknowledgedServiceGivesFourCommentRows) {
  state::State critical;
  critical.status = state::Status::kCritical;
  critical.type = state::StateType::kHard;
  critical.last_change = At(-600);
  // The hard critical state starts ten minutes ago, before the acknowledgement at five minutes, so
  // the events are folded in the order they would happen.
  Fold(eventlog::NewStateChanged(kHttp, {}, critical, At(-600)));
  Fold(eventlog::NewAcknowledgementSet(kHttp, "alice", "on it", false, At(-300)));
  Fold(eventlog::NewCommentAdded(kHttp, "c1", "bob", "first", At(-200)));
  Fold(eventlog::NewCommentAdded(kHttp, "c2", "carol", "second", At(-100)));
  // The window has not opened yet, but the comment row is there already and is dated by the
  // scheduling, one second ago, not by the start of the window.
  Fold(eventlog::NewDowntimeScheduled(kHttp, "d1", "dave", "window", At(60), At(120), At(-1)));
  Fold(eventlog::NewCommentAdded(kDisk, "c3", "erin", "disk note", At(-50)));
  // Entry times are those of the commands: the acknowledgement's, each
  // comment's, the downtime's scheduling.
  EXPECT_EQ(Ask("GET comments\nColumns: host_name service_description author comment "
                "entry_time entry_type type persistent source"),
            absl::StrCat(R"([["web","disk","erin","disk note",)", kNowUnix - 50, ",1,2,1,1],",
                         R"(["web","http","alice","on it",)", kNowUnix - 300, ",4,2,1,1],",
                         R"(["web","http","bob","first",)", kNowUnix - 200, ",1,2,1,1],",
                         R"(["web","http","carol","second",)", kNowUnix - 100, ",1,2,1,1],",
                         R"(["web","http","dave","window",)", kNowUnix - 1, ",2,2,0,0]]"));
  // The numbers DEL_SVC_COMMENT takes: a user comment's is its id's; the
  // object's own lists give them in the table's order.
  EXPECT_EQ(Ask("GET comments\nColumns: id\nFilter: entry_type = 1"),
            absl::StrCat("[[", IdNumber("c3"), "],[", IdNumber("c1"), "],[", IdNumber("c2"), "]]"));
  // The comments table above answered from folded events alone. The services table is asked only
  // after its hosts and services are configured.
  ConfigBuilder b;
  b.Host("web", Tcp()).Service("web", "http", Tcp()).Service("web", "disk", Tcp());
  Use(b);
  // Both lists hold the same four entries in the same order, first as bare ids, then as id, author
  // and text. The acknowledgement has no id of its own in its event, so its number comes from "ack
  // web/http". The disk comment c3 must not appear.
  EXPECT_EQ(
      Ask("GET services\nColumns: comments comments_with_info\nFilter: description = http"),
      absl::StrCat("[[[", IdNumber("ack web/http"), ",", IdNumber("c1"), ",", IdNumber("c2"), ",",
                   IdNumber("d1"), "],[[", IdNumber("ack web/http"), R"(,"alice","on it"],[)",
                   IdNumber("c1"), R"(,"bob","first"],[)", IdNumber("c2"),
                   R"(,"carol","second"],[)", IdNumber("d1"), R"(,"dave","window"]]]])"));
}

// With no Columns header the answer starts with a row of column names. Rows are in name order, so
// nights comes first although it was configured second.
TEST_F(TablesTest, TimePeriodsAreOpenByTheClock) {
  ConfigBuilder b;
  b.Edit().time_periods = {{"workhours", WorkHours()}, {"nights", Nights()}};
  Use(b);
  EXPECT_EQ(Ask("GET timeperiods"),
            R"([["name","alias","in"],["nights","nights",0],["workhours","workhours",1]])");
  // From Monday noon, 12 hours reach midnight, six more days reach next Monday at 0:00, and one
  // hour more gives 01:00. Nights is then open and workhours closed, the reverse of the first
  // answer.
  clock_->Advance(absl::Hours(12) + absl::Hours(6 * 24) +
                  absl::Hours(1));  // the next Monday, 01:00
  EXPECT_EQ(Ask("GET timeperiods\nColumns: in"), "[[1],[0]]");
}

// The first request runs with no configuration, which shows the defaults: no hosts or services,
// the switches on and both freshness checks off. The second shows which values follow the
// configuration and which the events.
TEST_F(TablesTest, StatusIsOneRowOfProgramFacts) {
  EXPECT_EQ(
      Ask("GET status\nColumns: program_start num_hosts num_services livestatus_version "
          "program_version accept_passive_host_checks accept_passive_service_checks "
          "check_external_commands check_host_freshness check_service_freshness "
          "enable_event_handlers enable_flap_detection enable_notifications execute_host_checks "
          "execute_service_checks last_command_check last_log_rotation nagios_pid "
          "obsess_over_hosts obsess_over_services process_performance_data interval_length"),
      absl::StrCat("[[", kNowUnix - 3600,
                   R"(,0,0,"orvel-livestatus-1","orvel",1,1,1,0,0,1,1,1,1,1,0,0,)", ::getpid(),
                   ",0,0,1,60]]"));
  EXPECT_THAT(Ask("GET status"),
              ::testing::StartsWith(R"([["program_start","num_hosts","num_services",)"));

  ConfigBuilder b;
  b.Host("web", Tcp()).Host("feed", Tcp()).Service("web", "http", Tcp());
  // This passive service is what turns check_service_freshness from 0 to 1. Both hosts are
  // actively checked, so check_host_freshness stays 0.
  b.Service("web", "trap", Passive());
  Use(b);
  // Three switches are turned off, and three of their neighbours (flap detection, host checks,
  // host freshness) are read along with them, to catch an event that lands on the wrong column.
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
  // Every table, and no column without a description.
  EXPECT_EQ(Ask("GET columns\nColumns: table\nStats: description ="),
            R"([["columns",0],["commands",0],["comments",0],["contactgroups",0],["contacts",0],)"
            R"(["downtimes",0],["hostgroups",0],["hosts",0],["hostsbygroup",0],["log",0],)"
            R"(["servicegroups",0],["services",0],["servicesbygroup",0],)"
            R"(["servicesbyhostgroup",0],["status",0],["timeperiods",0]])");
  // Each table's columns in name order, with the type of their values.
  EXPECT_EQ(Ask("GET columns\nColumns: name type\nFilter: table = hosts\nLimit: 6"),
            R"([["accept_passive_checks","int"],["acknowledged","int"],)"
            R"(["acknowledgement_type","int"],["action_url","string"],)"
            R"(["action_url_expanded","string"],["active_checks_enabled","int"]])");
  // Two Filter lines must both hold. The pattern names six columns but five rows come back,
  // because services has no members column. The five cover each value type once: dict, list,
  // string, int and float.
  EXPECT_EQ(Ask("GET columns\nColumns: name type\nFilter: table = services\n"
                "Filter: name ~ ^(custom_variables|latency|last_time_ok|host_name|host_groups|"
                "members)$"),
            R"([["custom_variables","dict"],["host_groups","list"],["host_name","string"],)"
            R"(["last_time_ok","int"],["latency","float"]])");
  // The raw string needs its own delimiter x, since the description ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  EXPECT_EQ(Ask("GET columns\nColumns: description\nFilter: table = servicesbygroup\n"
                "Filter: name = servicegroup_num_services"),
            R"x([["Service group: Number of services (of a host group: of its hosts)"]])x");
  // Rows are sorted by table, then by column name, so the first two describe the columns table
  // itself.
  EXPECT_EQ(Ask("GET columns\nColumns: table name\nLimit: 2"),
            R"([["columns","description"],["columns","name"]])");
  // The tables' first columns keep the order they had.
  EXPECT_THAT(Ask("GET hosts\nColumnHeaders: on\nFilter: name = none"),
              ::testing::StartsWith(
                  R"([["name","address","alias","state","plugin_output","long_plugin_output",)"
                  R"("perf_data","last_check","last_state_change","acknowledged",)"
                  R"("scheduled_downtime_depth","is_flapping","groups","parents",)"
                  R"("has_been_checked","check_command","notifications_enabled",)"
                  R"("active_checks_enabled","accept_passive_checks","flap_detection_enabled",)"
                  R"("event_handler_enabled","check_period","notification_period",)"
                  R"("in_check_period","in_notification_period",)"));
  // The filter matches no service, so only the header row matters. Comparing just the start lets
  // columns be appended later, while moving or inserting one among these breaks the test for
  // clients that read by position.
  EXPECT_THAT(Ask("GET services\nColumnHeaders: on\nFilter: description = none"),
              ::testing::StartsWith(
                  R"([["host_name","description","state","plugin_output","perf_data",)"
                  R"("last_check","last_state_change","acknowledged","scheduled_downtime_depth",)"
                  R"("is_flapping","groups","has_been_checked","current_attempt",)"
                  R"("max_check_attempts","check_command","notifications_enabled",)"
                  R"("active_checks_enabled","accept_passive_checks","flap_detection_enabled",)"
                  R"("event_handler_enabled","check_period","notification_period",)"
                  R"("in_check_period","in_notification_period",)"));
}

}  // namespace
