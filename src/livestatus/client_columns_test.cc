// The columns and tables that front ends and scripts read, over one small
// site: what they answer, and what AuthUser, Localtime and the numbers of
// downtimes and comments do to them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/strconv.h"
#include "config/contact.h"
#include "config/handler.h"
#include "eventlog/payload.h"
#include "livestatus/activity.h"
#include "livestatus/fake_io_test.h"
#include "livestatus/handler.h"
#include "livestatus/server_fixture_test.h"
#include "livestatus/site_fixture_test.h"
#include "notify/policy.h"
#include "state/enums.h"
#include "state/transition.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace eventlog = orvel::eventlog;
namespace labels = orvel::labels;
namespace notify = orvel::notify;
namespace state = orvel::state;
using namespace orvel::livestatus;
using namespace orvel::livestatus::testing;
using state::Status;

// db has never been checked and web is up. Both read state 0, so only the times, kNever for db,
// tell a client which of the two has a result behind it.
TEST_F(SiteTest, HostColumnsOfStateContactsVariablesAndServices) {
  EXPECT_EQ(
      Ask("GET hosts\nColumns: name state state_type current_attempt max_check_attempts "
          "last_state last_hard_state last_hard_state_change last_time_up last_time_down "
          "last_time_unreachable next_check latency check_interval retry_interval"),
      absl::StrCat(R"([["db",0,0,1,3,0,0,)", kNever, ",", kNever, ",", kNever, ",", kNever, ",",
                   kNever, ",0,1,0.25],", R"(["web",0,1,1,3,0,0,)", kNowUnix - 3600, ",",
                   kNowUnix - 30, ",", kNever, ",", kNever, ",", kNowUnix + 30, ",0.25,1,0.25]]"));
  // custom_variable_names and custom_variable_values are parallel lists: OWNER stands first in one
  // and alice first in the other, while custom_variables gives the same pairs as an object. childs
  // names the hosts below this one, so web lists db.
  EXPECT_EQ(Ask("GET hosts\nColumns: name contacts contact_groups custom_variable_names "
                "custom_variable_values custom_variables childs event_handler comments"),
            absl::StrCat(R"([["db",["bob"],["dba","ops"],[],[],{},[],"",[)", IdNumber("d1"), "]],",
                         R"(["web",["alice","bob"],["dba","ops"],["OWNER","RACK"],)",
                         R"(["alice","r12"],{"OWNER":"alice","RACK":"r12"},["db"],"restart-web",)",
                         "[", IdNumber("c1"), "]]]"));
  // A service without a check result has state 0 but counts as pending and not as ok, so db shows
  // one pending and no ok. For web, disk is a soft warning whose last hard state is still 0: it
  // counts under num_services_warn and also under num_services_hard_ok, while http counts as
  // critical in both views.
  EXPECT_EQ(Ask("GET hosts\nColumns: name services services_with_state num_services "
                "num_services_pending num_services_ok num_services_warn num_services_crit "
                "num_services_unknown num_services_hard_ok num_services_hard_crit "
                "worst_service_state worst_service_hard_state"),
            R"([["db",["disk"],[["disk",0,0]],1,1,0,0,0,0,0,0,0,0],)"
            R"(["web",["disk","http"],[["disk",1,1],["http",2,1]],2,0,0,1,1,0,1,1,2,2]])");
  // In CSV a service and its state are parts of one list element.
  EXPECT_EQ(AskAsWritten("GET hosts\nColumns: name services_with_state"),
            "db;disk|0|0\nweb;disk|1|1,http|2|1\n");
}

// The disk service of web is at attempt 2 in a soft state (state_type 0), so its state is 1 while
// last_hard_state stays 0; http is hard and shows 2 in both. http lists only its own contact
// carol, not those of its host, which host_contacts gives.
TEST_F(SiteTest, ServiceColumnsAndTheirHostsColumns) {
  EXPECT_EQ(
      Ask("GET services\nColumns: host_name description state state_type current_attempt "
          "last_hard_state last_hard_state_change last_time_critical last_notification "
          "current_notification_number acknowledged problem_has_been_acknowledged "
          "acknowledgement_type contacts latency"),
      absl::StrCat(R"([["db","disk",0,0,1,0,)", kNever, ",", kNever, ",", kNever,
                   R"(,0,0,0,0,[],0],)", R"(["web","disk",1,0,2,0,)", kNever, ",", kNever, ",",
                   kNever, R"(,0,0,0,0,[],0],)", R"(["web","http",2,1,3,2,)", kNowUnix - 60, ",",
                   kNowUnix - 60, ",", kNowUnix - 55, R"(,1,1,1,2,["carol"],1.5]])"));
  EXPECT_EQ(Ask("GET services\nColumns: description host_state host_address host_contacts "
                "host_num_services host_childs custom_variables\nFilter: host_name = web"),
            R"([["disk",0,"10.0.0.1",["alice","bob"],2,["db"],{}],)"
            R"(["http",0,"10.0.0.1",["alice","bob"],2,["db"],{"URL":"/health"}]])");
  // Filters and stats reach the host's columns too.
  EXPECT_EQ(Ask("GET services\nColumns: host_name description\nFilter: host_childs >= db\n"
                "Filter: host_custom_variables = RACK r12"),
            R"([["web","disk"],["web","http"]])");
}

TEST_F(SiteTest, GroupCountsAndMembersWithState) {
  // The group adds up its members: 1 service on db and 2 on web make num_services 3, split into
  // one pending, one warning and one critical. Likewise db counts as pending rather than up,
  // leaving num_hosts_up at 1.
  EXPECT_EQ(Ask("GET hostgroups\nColumns: name alias members members_with_state num_hosts "
                "num_hosts_up num_hosts_pending worst_host_state num_services "
                "num_services_pending num_services_warn num_services_crit worst_service_state"),
            R"([["web","Web servers",["db","web"],[["db",0,0],["web",0,1]],2,1,1,0,3,1,1,1,2]])");
  // The last two numbers of each member are its state and whether it has been checked. http is no
  // member, so the worst state is 1 and not 2.
  EXPECT_EQ(Ask("GET servicegroups\nColumns: name members members_with_state num_services "
                "num_services_pending num_services_warn worst_service_state"),
            R"([["disks",[["db","disk"],["web","disk"]],[["db","disk",0,0],["web","disk",1,1]],)"
            R"(2,1,1,1]])");
  // Members as clients split them: pairs by "|" and elements by ",", or by
  // the bytes Separators names.
  EXPECT_EQ(AskAsWritten("GET servicegroups\nColumns: name members"), "disks;db|disk,web|disk\n");
  // The four numbers are decimal byte values in the order row, cell, list element, pair: 10 is the
  // line feed, 9 the tab, 32 the blank and 47 the slash.
  EXPECT_EQ(AskAsWritten("GET servicegroups\nColumns: name members\nSeparators: 10 9 32 47"),
            "disks\tdb/disk web/disk\n");
  EXPECT_EQ(Ask("GET servicegroups\nColumns: name\nFilter: members >= web|disk"), R"([["disks"]])");
}

TEST_F(SiteTest, OneRowPerMembership) {
  EXPECT_EQ(Ask("GET hostsbygroup\nColumns: hostgroup_name hostgroup_alias name state "
                "num_services"),
            R"([["web","Web servers","db",0,1],["web","Web servers","web",0,2]])");
  EXPECT_EQ(Ask("GET servicesbygroup\nColumns: servicegroup_name host_name description state "
                "host_childs"),
            R"([["disks","db","disk",0,[]],["disks","web","disk",1,["db"]]])");
  // With the hostgroup_ prefix the count is that of the whole group, so 3 stands on each of the
  // three rows and must not be summed.
  EXPECT_EQ(Ask("GET servicesbyhostgroup\nColumns: hostgroup_name host_name description "
                "hostgroup_num_services"),
            R"([["web","db","disk",3],["web","web","disk",3],["web","web","http",3]])");
}

TEST_F(SiteTest, ContactGroupsAndCommands) {
  // Without a Columns line the names come as a first row; the next request names its columns and
  // gets data only.
  EXPECT_EQ(Ask("GET contactgroups"),
            R"([["name","alias","members"],["dba","dba",["bob"]],["ops","ops",["alice","bob"]]])");
  EXPECT_EQ(Ask("GET contacts\nColumns: name contactgroups"),
            R"([["alice",["ops"]],["bob",["dba","ops"]],["carol",[]]])");
  EXPECT_EQ(Ask("GET commands"), R"([["name","line"],)"
                                 R"(["/usr/lib/check_ping -H web","/usr/lib/check_ping -H web"],)"
                                 R"(["restart-web","/usr/bin/restart web"]])");
}

// A contact sees the objects it is a contact of (a service also through
// its host), its own contact row and groups, and nothing of the rest; a
// name no contact has sees nothing.
TEST_F(SiteTest, AuthUserLimitsEveryTableToWhatTheContactMaySee) {
  struct Case {
    std::string request;
    std::string alice, carol, nobody;
  };
  // alice is a contact of web and so sees both its services. carol is a contact of http alone: she
  // sees that service and its comment, but neither web nor its host group. Lists and counts inside
  // a row shrink as well, so the host group shows alice only web as a member. A Stats query still
  // answers one row for a user who sees nothing, with a count of 0.
  const Case cases[] = {
      {"GET hosts\nColumns: name", R"([["web"]])", "[]", "[]"},
      {"GET services\nColumns: host_name description", R"([["web","disk"],["web","http"]])",
       R"([["web","http"]])", "[]"},
      {"GET hosts\nColumns: name services num_services", R"([["web",["disk","http"],2]])", "[]",
       "[]"},
      {"GET hostgroups\nColumns: name members", R"([["web",["web"]]])", "[]", "[]"},
      {"GET servicegroups\nColumns: name members", R"([["disks",[["web","disk"]]]])", "[]", "[]"},
      {"GET servicesbyhostgroup\nColumns: host_name description",
       R"([["web","disk"],["web","http"]])", "[]", "[]"},
      {"GET comments\nColumns: host_name service_description entry_type",
       R"([["web","",1],["web","http",4]])", R"([["web","http",4]])", "[]"},
      {"GET downtimes\nColumns: host_name", "[]", "[]", "[]"},
      {"GET contacts\nColumns: name", R"([["alice"]])", R"([["carol"]])", "[]"},
      {"GET contactgroups\nColumns: name", R"([["ops"]])", "[]", "[]"},
      {"GET services\nStats: state = 2", "[[1]]", "[[1]]", "[[0]]"},
      {"GET timeperiods\nColumns: name", "[]", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Ask(c.request + "\nAuthUser: alice"), c.alice);
    EXPECT_EQ(Ask(c.request + "\nAuthUser: carol"), c.carol);
    EXPECT_EQ(Ask(c.request + "\nAuthUser: nobody"), c.nobody);
  }
  // The downtime is on db, whose only contact is bob, which is why the users above get none.
  EXPECT_EQ(Ask("GET downtimes\nColumns: host_name\nAuthUser: bob"), R"([["db"]])");
}

// A client whose clock is ahead gets every time moved by as much, and its
// filters compare in its own clock; never stays never.
TEST_F(SiteTest, LocaltimeMovesTheTimesOfAnswersAndFilters) {
  const std::string ask = "GET hosts\nColumns: name last_check last_time_down\nOutputFormat: json";
  EXPECT_EQ(Serve(ask + absl::StrCat("\nLocaltime: ", kNowUnix + 3600) + "\n\n"),
            absl::StrCat(R"([["db",)", kNever, ",", kNever, R"(],["web",)", kNowUnix - 30 + 3600,
                         ",", kNever, "]]"));
  // The limit lies between the two clocks: web's last check reads kNowUnix + 3570 in the client's
  // clock and passes, while the unshifted kNowUnix - 30 would not. A filter that ignored the shift
  // would return no row.
  EXPECT_EQ(Serve(ask +
                  absl::StrCat("\nLocaltime: ", kNowUnix + 3600, "\nFilter: last_check > ",
                               kNowUnix + 3000) +
                  "\n\n"),
            absl::StrCat(R"([["web",)", kNowUnix - 30 + 3600, ",", kNever, "]]"));
  // A second apart is the same clock.
  EXPECT_EQ(Serve(ask + absl::StrCat("\nLocaltime: ", kNowUnix - 1) + "\n\n"),
            absl::StrCat(R"([["db",)", kNever, ",", kNever, R"(],["web",)", kNowUnix - 30, ",",
                         kNever, "]]"));
}

// The numbers the tables show for downtimes and comments are what the DEL
// commands take: the line reaches the engine with the id.
TEST_F(SiteTest, DeleteCommandsTakeTheNumbersTheTablesShow) {
  // The first two commands carry numbers as the tables show them, which come out as the ids d1 and
  // c1. The last two carry a number that is turned into no id and an id already in the engine's
  // form; both pass through as they came.
  Serve(absl::StrCat("COMMAND [1] DEL_HOST_DOWNTIME;", IdNumber("d1"), "\n",
                     "COMMAND [1] DEL_HOST_COMMENT;", IdNumber("c1"), "\n",
                     "COMMAND [1] DEL_SVC_DOWNTIME;12345\n", "COMMAND [1] DEL_SVC_COMMENT;c1\n"));
  std::vector<std::string> lines;
  for (const auto& [peer, line] : sink_.accepted()) lines.push_back(line);
  EXPECT_THAT(lines,
              ::testing::ElementsAre("[1] DEL_HOST_DOWNTIME;d1", "[1] DEL_HOST_COMMENT;c1",
                                     "[1] DEL_SVC_DOWNTIME;12345", "[1] DEL_SVC_COMMENT;c1"));
  EXPECT_EQ(Ask("GET downtimes\nColumns: id"), absl::StrCat("[[", IdNumber("d1"), "]]"));
}

TEST_F(SiteTest, StatusCountsRequestsCommandsAndChecks) {
  Activity activity(kStart);
  // Counting has to be connected before the results are folded, and the tables rebuilt with the
  // same Activity, or the status row would not show what the projection counts.
  projection_->CountInto(activity);
  tables_ = NewTables(*store_, *projection_, kStart, clock_, *ring_, *audit_, &activity);
  Fold(Result(kWeb, Status::kOk, "PING OK", At(0), absl::ZeroDuration()));
  Fold(Result(kHttp, Status::kOk, "OK", At(0), absl::ZeroDuration()));
  Fold(Result(kWebDisk, Status::kOk, "OK", At(0), absl::ZeroDuration()));
  // Two requests, one of them a command; KeepAlive lets the second follow on the same connection.
  // Only the plain count is asked for: reading a rate now would take a sample that is exactly a
  // minute old at the next read, and the rates there would span 60 seconds instead of 3660.
  Serve("GET status\nColumns: requests\nKeepAlive: on\n\nCOMMAND [1] DISABLE_NOTIFICATIONS\n",
        {WithActivity(activity)});
  clock_->Advance(absl::Minutes(1));
  // This request counts itself, which makes 3. The only earlier sample is the one at the start
  // with zero totals, so the rates divide by 3600 + 60 seconds.
  EXPECT_EQ(Serve("GET status\nColumns: requests external_commands host_checks service_checks "
                  "requests_rate service_checks_rate cached_log_messages\nOutputFormat: json\n\n",
                  {WithActivity(activity)}),
            // Counted since the start an hour ago, the rates over that hour.
            absl::StrCat("[[3,1,1,2,", base::FormatFloatJSON(3.0 / 3660), ",",
                         base::FormatFloatJSON(2.0 / 3660), ",0]]"));
}

// Stats grouped by columns of a real table, with combined counts, as a
// dashboard asks for problems per host.
TEST_F(SiteTest, GroupedStatsOfProblemsPerHost) {
  // StatsAnd: 2 folds the two stats before it into one, so four Stats lines give three numbers.
  // For web, disk and http are not ok, giving 2; only disk is also unacknowledged, giving 1; and
  // the average latency is (0 + 1.5) / 2 = 0.75.
  EXPECT_EQ(Ask("GET services\nColumns: host_name\nStats: state != 0\n"
                "Stats: state != 0\nStats: acknowledged = 0\nStatsAnd: 2\nStats: avg latency"),
            R"([["db",0,0,0],["web",2,1,0.75]])");
}

}  // namespace
