// The mapping stage over small configurations, each also rendered and
// loaded in the full profile by the fixture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "importer/nagios/import_testing.h"

namespace {

namespace nagios = orvel::importer::nagios;
using nagios::testing::Host;
using nagios::testing::ImportRun;
using nagios::testing::kCheckCommand;
using nagios::testing::Service;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Feeds small Nagios configurations through the import and checks the model, the CUE text, the
// errors and the recorded entries that come back. A test joins text fragments, passes them to Run
// with optional main and resource file text, and reads the resulting ImportRun. Entries are
// compared as text made of class, object, field, position and detail, so a position such as
// o.cfg:10 depends on how many lines the fragments before it take. The static finders return
// pointers into the ImportRun, which must outlive them; null means that the model has no such
// object.
class BuildTest : public nagios::testing::ImportFixture {
 protected:
  static const nagios::EmitHost* FindHost(const ImportRun& run, std::string_view name) {
    for (const nagios::EmitHost& h : run.model.hosts) {
      if (h.name == name) return &h;
    }
    return nullptr;
  }
  // Looks at one host's services, since a description may occur on several hosts: web1 and web2
  // can both have HTTP. Null covers an absent host as well as an absent service.
  static const nagios::EmitService* FindService(const ImportRun& run, std::string_view host,
                                                std::string_view description) {
    const nagios::EmitHost* h = FindHost(run, host);
    if (h == nullptr) return nullptr;
    for (const nagios::EmitService& s : h->services) {
      if (s.description == description) return &s;
    }
    return nullptr;
  }
  // Collects hosts in model order, not in the order a service or group lists them: a group with
  // members db1,web2 gives web2, db1 when web2 was defined first. A host holding the service twice
  // would be listed twice, so an exact match also shows that it was attached once per host.
  static std::vector<std::string> ServiceHosts(const ImportRun& run, std::string_view description) {
    std::vector<std::string> out;
    for (const nagios::EmitHost& h : run.model.hosts) {
      for (const nagios::EmitService& s : h.services) {
        if (s.description == description) out.push_back(h.name);
      }
    }
    return out;
  }
};

// A lone "*" reaches the three hosts. Beside another name it is looked up as an object called "*",
// so "web1,*" gives one error and still attaches the service to web1: a failing element does not
// cancel the others.
TEST_F(BuildTest, ServiceHostTargets) {
  const std::string hosts =
      absl::StrCat(kCheckCommand, Host("web1"), Host("web2"), Host("db1"),
                   "define hostgroup {\n hostgroup_name dbs\n members db1,web2\n}\n");
  struct Case {
    std::string target;  // the service's host lines
    std::vector<std::string> hosts;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {" host_name *\n", {"web1", "web2", "db1"}, {}},
      {" host_name web1,*\n", {"web1"}, {"o.cfg:28: \"*\" matches no registered object"}},
      {" host_name web1,!*\n",
       {"web1"},
       {"o.cfg:28: \"!*\": '!' does not combine with '*'; '!*' looks up a literal object named "
        "\"*\""}},
      // An exclusion in host_name does not take away a group's member.
      {" host_name web1,web2,!web2\n hostgroup_name dbs\n", {"web1", "web2", "db1"}, {}},
      {" hostgroup_name dbs\n", {"web2", "db1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ImportRun run = Run(absl::StrCat(hosts, "define service {\n", c.target,
                                           " service_description http\n check_command check-host\n"
                                           " max_check_attempts 3\n}\n"));
    EXPECT_THAT(ServiceHosts(run, "http"), ElementsAreArray(c.hosts));
    EXPECT_THAT(run.errors, ElementsAreArray(c.errors));
  }
}

// One service loses its whole host list and another keeps part of it. "!web1" selects nothing, so
// service/none is reported as not emitted. The service spread names web1, bare and ghost: ghost is
// unknown, bare is not built because it has no address, and web1 remains.
TEST_F(BuildTest, ServiceWithoutHostsOrOnAnUnbuiltHost) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, Host("web1"),
      "define host {\n host_name bare\n check_command check-host\n max_check_attempts 3\n}\n",
      "define service {\n host_name !web1\n service_description none\n check_command check-host\n"
      " max_check_attempts 3\n}\n",
      Service("bare", "alone"), Service("web1,bare,ghost", "spread")));
  // The service universe is built before the hosts.
  EXPECT_THAT(run.errors,
              ElementsAre("o.cfg:29: \"ghost\" matches no registered object",
                          "o.cfg:11: host/bare: address is required to emit a #Host; Nagios "
                          "itself permits a host with no address, but orvel's schema does not, "
                          "and there is no safe default to guess"));
  EXPECT_EQ(FindHost(run, "bare"), nullptr);
  EXPECT_THAT(run.entries,
              Contains("unsupported service/none host_name/hostgroup_name @o.cfg:16: no host "
                       "could be resolved for this service; it was not emitted (C2)"));
  // The service of the unbuilt host alone records nothing.
  EXPECT_THAT(run.entries, Not(Contains(HasSubstr("/alone"))));
  EXPECT_THAT(ServiceHosts(run, "spread"), ElementsAre("web1"));
  // The count of 2 includes bare, which has no host in the model; ghost matched nothing and is not
  // counted.
  EXPECT_THAT(run.entries,
              Contains("mapped service/spread host_name/hostgroup_name @o.cfg:28: exploded into "
                       "2 service(s) across hosts: bare, web1 (C2)"));
}

// A and B nest each other. Expansion stops at a group already on the current path, reports that
// path and keeps the members found so far, so a service on A still reaches a1 and b1. The path
// begins with the group being expanded, which gives A -> B -> A once and B -> A -> B once.
TEST_F(BuildTest, HostgroupCycleAndUnknownNestedGroup) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, Host("a1"), Host("b1"),
      "define hostgroup {\n hostgroup_name A\n members a1\n hostgroup_members B,ghost\n}\n"
      "define hostgroup {\n hostgroup_name B\n members b1\n hostgroup_members A\n}\n",
      Service("a1", "x", ""),
      "define service {\n hostgroup_name A\n service_description spread\n"
      " check_command check-host\n max_check_attempts 3\n}\n"));
  // A nested group is expanded afresh inside another, so its own errors
  // come again there.
  const std::string ghost = "o.cfg:20: A: hostgroup_members names unknown hostgroup \"ghost\"";
  EXPECT_THAT(run.errors, ElementsAre("o.cfg:17: hostgroup membership cycle: A -> B -> A", ghost,
                                      "o.cfg:22: hostgroup membership cycle: B -> A -> B", ghost));
  EXPECT_THAT(ServiceHosts(run, "spread"), ElementsAre("a1", "b1"));
}

// Each row was checked against nagios4 -vp's precache: a group's members
// are those it lists, those that name it in their own hostgroups, and
// those of nested groups, less the "!" names of its members list.
TEST_F(BuildTest, GroupMembersFromBothSides) {
  const std::string hosts = absl::StrCat(kCheckCommand, Host("h1", " hostgroups web\n"),
                                         Host("h2", " hostgroups web,db\n"), Host("h3"));
  struct Case {
    std::string groups;
    std::vector<std::string> web, all;
  };
  // In the third row web gathers h3 from its list and h1 and h2 from their own side, then loses
  // h2. The group all lists h2, takes h1 and h3 from web and drops h1, which leaves h2 and h3. An
  // exclusion thus also acts on names that came through a nested group, and h2 stays in all
  // although web excludes it.
  const Case cases[] = {
      {"define hostgroup {\n hostgroup_name web\n}\n"
       "define hostgroup {\n hostgroup_name db\n}\n"
       "define hostgroup {\n hostgroup_name all\n hostgroup_members web\n}\n",
       {"h1", "h2"},
       {"h1", "h2"}},
      {"define hostgroup {\n hostgroup_name web\n members h3\n}\n"
       "define hostgroup {\n hostgroup_name db\n}\n"
       "define hostgroup {\n hostgroup_name all\n hostgroup_members web,db\n}\n",
       {"h1", "h2", "h3"},
       {"h1", "h2", "h3"}},
      // The exclusion takes out a member that joined from its own side.
      {"define hostgroup {\n hostgroup_name web\n members h3,!h2\n}\n"
       "define hostgroup {\n hostgroup_name db\n}\n"
       "define hostgroup {\n hostgroup_name all\n members h2,!h1\n hostgroup_members web\n}\n",
       {"h1", "h3"},
       {"h2", "h3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    const ImportRun run =
        Run(absl::StrCat(hosts, c.groups,
                         "define service {\n hostgroup_name web\n service_description on-web\n"
                         " check_command check-host\n max_check_attempts 3\n}\n"
                         "define service {\n hostgroup_name all\n service_description on-all\n"
                         " check_command check-host\n max_check_attempts 3\n}\n"));
    EXPECT_THAT(run.errors, IsEmpty());
    EXPECT_THAT(ServiceHosts(run, "on-web"), ElementsAreArray(c.web));
    EXPECT_THAT(ServiceHosts(run, "on-all"), ElementsAreArray(c.all));
    EXPECT_THAT(run.entries, Not(Contains(HasSubstr("no host could be resolved"))));
    // Group membership must show in the host labels as well as in the service targets. at() throws
    // when the label is absent, so a host without it fails the test.
    for (const std::string& host : c.web) {
      EXPECT_EQ(FindHost(run, host)->labels.at("hostgroup.web"), "yes") << host;
    }
  }
}

// The list of dba names no one to add: dba1, dba2 and gone join through their contact definitions,
// and "!gone" takes the last one out. Both spellings, contactgroups and contact_groups, are read.
// oncall gets dba2 directly and again through the nested dba, yet dba2 appears once.
TEST_F(BuildTest, ContactGroupsFromBothSides) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand,
      "define contact {\n contact_name base\n email b@x\n}\n"
      "define contact {\n contact_name dba1\n email d@x\n contactgroups dba\n}\n"
      "define contact {\n contact_name dba2\n email e@x\n contact_groups dba,oncall\n}\n"
      "define contact {\n contact_name gone\n email g@x\n contactgroups dba\n}\n"
      "define contactgroup {\n contactgroup_name dba\n members !gone\n}\n"
      "define contactgroup {\n contactgroup_name oncall\n contactgroup_members dba\n}\n",
      Host("h", " contacts base\n"), Service("h", "db", " contact_groups oncall\n"),
      "define hostescalation {\n host_name h\n contact_groups dba\n first_notification 2\n"
      " last_notification 0\n}\n"));
  EXPECT_THAT(run.errors, IsEmpty());
  const nagios::EmitPolicy& p = run.model.policies.at("host/h");
  // The escalation starts at notice 2 and has no end, so base keeps notice 1 as level 0 and the
  // members of dba form level 1. The ASSERT keeps p.levels[1] below from reading beyond the
  // vector.
  ASSERT_THAT(p.levels, SizeIs(2));
  EXPECT_THAT(p.levels[1].contacts, ElementsAre("dba1", "dba2"));
  EXPECT_THAT(run.model.policies.at("service/h/db").levels[0].contacts,
              ElementsAre("dba1", "dba2"));
  EXPECT_THAT(run.cue, HasSubstr("contacts: [\"dba1\", \"dba2\"]"));
}

// A servicegroup's members are read as host, service pairs. "web1,HTTP,web2" gives web1/HTTP and
// leaves web2 without a partner, which is an error but does not lose the pair before it. remote
// gets web2/SSH from the service's own directive and web1/HTTP through the nested group web.
TEST_F(BuildTest, ServiceGroupMembers) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, Host("web1"), Host("web2"), Service("web1", "HTTP"), Service("web2", "HTTP"),
      Service("web2", "SSH", " servicegroups remote\n"),
      "define servicegroup {\n servicegroup_name web\n members web1,HTTP,web2\n}\n"
      "define servicegroup {\n servicegroup_name remote\n servicegroup_members web,ghost\n}\n"));
  // Expected twice: once when web is expanded for itself and once when remote expands it. The
  // unknown name ghost is reported before the second one, although web stands before ghost in the
  // list.
  const std::string odd =
      "o.cfg:38: servicegroup/web: members has 3 element(s), an odd count; dangling element "
      "\"web2\" at position 3 has no service partner";
  EXPECT_THAT(run.errors,
              ElementsAre(odd,
                          "o.cfg:42: remote: servicegroup_members names unknown servicegroup "
                          "\"ghost\"",
                          odd));
  // Returns a copy of the label map, since an auto return type drops the reference. The host and
  // service asked for must both be in the model, because the pointer is dereferenced at once.
  auto labels = [&](std::string_view host, std::string_view svc) {
    return FindService(run, host, svc)->labels;
  };
  EXPECT_THAT(labels("web1", "HTTP"),
              ElementsAre(std::pair<const std::string, std::string>("servicegroup.remote", "yes"),
                          std::pair<const std::string, std::string>("servicegroup.web", "yes")));
  EXPECT_THAT(labels("web2", "HTTP"), IsEmpty());
  EXPECT_THAT(labels("web2", "SSH"),
              ElementsAre(std::pair<const std::string, std::string>("servicegroup.remote", "yes")));
}

// With use_true_regexp_matching on, lists of names are left unresolved even when they hold a plain
// name such as "web1". The parents, the service's hostgroup_name and the hostgroup's members each
// give an entry at their own line: 16, 19 and 26. What remains is a host without parents and a
// service on no host.
TEST_F(BuildTest, TrueRegexpMatchingEngagesEveryList) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, Host("web1"), Host("web2", " parents web1\n"),
                       "define service {\n hostgroup_name g\n"
                       " service_description s\n check_command check-host\n"
                       " max_check_attempts 3\n}\n"
                       "define hostgroup {\n hostgroup_name g\n members web1\n}\n"),
          "use_true_regexp_matching=1\n");
  EXPECT_THAT(FindHost(run, "web2")->parents, IsEmpty());
  const std::string m3 =
      "engaged use_regexp_matching or use_true_regexp_matching, which are unsupported (M3)";
  EXPECT_THAT(run.entries, Contains(absl::StrCat("unsupported host/web2 parents @o.cfg:16: ", m3)));
  EXPECT_THAT(run.entries,
              Contains(absl::StrCat("unsupported service/s hostgroup_name @o.cfg:19: ", m3)));
  EXPECT_THAT(run.entries,
              Contains(absl::StrCat("unsupported hostgroup/g members @o.cfg:26: ", m3)));
  EXPECT_THAT(ServiceHosts(run, "s"), IsEmpty());
}

// One row for each mix of active, passive and freshness directives. Switching active checks off
// gives kPassive, unless passive checks are off too, in which case the class stays kActive. Active
// checks combined with passive checks and check_freshness give kConflict. A malformed flag such as
// "1x" gives the same result as no directive.
TEST_F(BuildTest, CheckClasses) {
  struct Case {
    std::string directives;
    nagios::CheckClass cls;
    absl::Duration freshness;
    bool accept_passive;
    std::string entry;  // an entry the object records, when not empty
    std::string cue;    // a line the check renders, when not empty
  };
  const std::string e2 =
      "approx host/h freshness_threshold @o.cfg:5: freshness_threshold undeclared; derived from "
      "check_interval the way Nagios derives it when the declared value is 0, without the "
      "latency margin Nagios's own derivation carries (E2)";
  // Freshness needs check_freshness 1; a threshold of 90 without it leaves the duration at zero.
  // With no threshold, or with 0, it is derived from check_interval: 5 units of 60 seconds give 5
  // minutes. A declared 90 is taken as seconds, not interval units, and is rendered as 1m30s.
  const std::string on = " active_checks_enabled 0\n check_freshness 1\n";
  const Case cases[] = {
      // Nagios takes passive results for active checks unless told not to.
      {"", nagios::CheckClass::kActive, absl::ZeroDuration(), true, "", "accept_passive: true"},
      {" passive_checks_enabled 0\n", nagios::CheckClass::kActive, absl::ZeroDuration(), false, "",
       ""},
      // check_freshness is off by default: never stale.
      {" active_checks_enabled 0\n", nagios::CheckClass::kPassive, absl::ZeroDuration(), false, "",
       "type: \"passive\""},
      {" active_checks_enabled 0\n freshness_threshold 90\n", nagios::CheckClass::kPassive,
       absl::ZeroDuration(), false, "", ""},
      // A stale object runs its check command, as Nagios does.
      {on, nagios::CheckClass::kPassive, absl::Minutes(5), false, e2, "stale_check: {"},
      {on + " freshness_threshold 90\n", nagios::CheckClass::kPassive, absl::Seconds(90), false, "",
       "freshness_threshold: \"1m30s\""},
      // Nagios reads a threshold of 0 as undeclared.
      {on + " freshness_threshold 0\n", nagios::CheckClass::kPassive, absl::Minutes(5), false, e2,
       ""},
      {" active_checks_enabled 0\n passive_checks_enabled 0\n", nagios::CheckClass::kActive,
       absl::ZeroDuration(), false, "", ""},
      {" passive_checks_enabled 1\n check_freshness 1\n", nagios::CheckClass::kConflict,
       absl::ZeroDuration(), false,
       "unsupported host/h active_checks_enabled/passive_checks_enabled @o.cfg:11: combines an "
       "active check_command fallback with passive freshness checking; orvel models an object "
       "as active or passive, never both (cross-block decision 4, C3); the object has no valid "
       "#Check variant to emit and is dropped from the emitted config (E3)",
       ""},
      {" active_checks_enabled 1x\n", nagios::CheckClass::kActive, absl::ZeroDuration(), true, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h", c.directives)));
    // A conflicting host must still be in the model, and hosts[0] below needs it. It is left out
    // of the CUE only.
    ASSERT_EQ(run.model.hosts.size(), 1u);
    const nagios::EmitCheck& check = run.model.hosts[0].check;
    EXPECT_EQ(check.cls, c.cls);
    EXPECT_EQ(check.freshness, c.freshness);
    EXPECT_EQ(check.accept_passive, c.accept_passive);
    if (!c.entry.empty()) {
      EXPECT_THAT(run.entries, Contains(c.entry));
    }
    if (!c.cue.empty()) {
      EXPECT_THAT(run.cue, HasSubstr(c.cue));
    }
    // Ties presence to class in both directions: a kConflict host must be absent from the CUE, and
    // a host of another class must be there.
    EXPECT_EQ(run.cue.find("\"h\": {") != std::string::npos,
              c.cls != nagios::CheckClass::kConflict);
  }
}

// The directives that choose who is paged: per-contact notice filters,
// a host notification command of its own, and notifications switched off
// on the object.
TEST_F(BuildTest, NotificationDirectives) {
  // The two contacts take opposite ends of the directives. ops has commands, no e-mail address and
  // filters that list single letters; all has an address, no commands, "a" for the full set of
  // service states and "n" for no host state.
  const ImportRun run = Run(
      absl::StrCat(kCheckCommand,
                   "define command {\n command_name notify-host\n command_line /bin/true host\n}\n"
                   "define command {\n command_name notify-svc\n command_line /bin/true svc\n}\n"
                   "define contact {\n contact_name ops\n host_notification_options d,u,r\n"
                   " service_notification_options c,r\n host_notification_commands notify-host\n"
                   " service_notification_commands notify-svc\n}\n"
                   "define contact {\n contact_name all\n email all@example.com\n"
                   " service_notification_options a\n host_notification_options n\n}\n",
                   Host("h", " contacts ops,all\n notifications_enabled 0\n"),
                   Service("h", "disk", " contacts ops\n")));
  const nagios::EmitHost* h = FindHost(run, "h");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->notifications_off);
  const nagios::EmitService* s = FindService(run, "h", "disk");
  ASSERT_NE(s, nullptr);
  // notifications_enabled 0 on the host does not carry over to its service.
  EXPECT_FALSE(s->notifications_off);
  const nagios::EmitContact& ops = run.model.contacts.at("ops");
  EXPECT_EQ(ops.command, "notify-svc");
  EXPECT_EQ(ops.host_command, "notify-host");
  EXPECT_THAT(ops.host_notifications, ElementsAre("down", "unreachable", "recovery"));
  EXPECT_THAT(ops.service_notifications, ElementsAre("critical", "recovery"));
  const nagios::EmitContact& all = run.model.contacts.at("all");
  // An empty list alone would look the same as an undeclared filter. The flag tells them apart:
  // "n" was declared, so empty here means no host notices.
  EXPECT_TRUE(all.host_notifications_set);
  EXPECT_THAT(all.host_notifications, IsEmpty());
  EXPECT_THAT(all.service_notifications,
              ElementsAre("warning", "unknown", "critical", "recovery", "flapping", "downtime"));
  for (const char* line : {"notifications: false", "host_command: \"notify-host\"",
                           "host_notifications: [\"down\", \"unreachable\", \"recovery\"]",
                           "service_notifications: [\"critical\", \"recovery\"]"}) {
    SCOPED_TRACE(line);
    EXPECT_THAT(run.cue, HasSubstr(line));
  }
}

TEST_F(BuildTest, OnePassiveEntryForAllActiveObjectsWithPassiveChecks) {
  const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("a", " passive_checks_enabled 1\n"),
                                         Host("b", " passive_checks_enabled 1\n")));
  // Filtering first and then matching the whole list shows that exactly one such entry exists;
  // Contains would also pass with two.
  std::vector<std::string> c3;
  for (const std::string& e : run.entries) {
    if (e.find("C3 case 3") != std::string::npos) c3.push_back(e);
  }
  EXPECT_THAT(c3, ElementsAre(HasSubstr(" passive_checks_enabled @o.cfg:10: ")));
}

// Intervals count units of interval_length seconds, 60 by default. With interval_length=30, a
// check_interval of 2.5 gives 2.5 * 30 = 75 seconds, and the default retry of 1 unit gives 30. The
// default check interval is 5 units, so 5 minutes. An interval_length that is zero, negative or
// fractional leaves the unit at 60 without an error.
TEST_F(BuildTest, Intervals) {
  struct Case {
    std::string main, directives;
    absl::Duration check, retry;
    std::vector<std::string> errors;
    std::string entry;
  };
  // Two kinds of bad value are kept apart. A number that is zero or negative is replaced by the
  // default and recorded as an approximation. inf, nan, 1e300, 0x10 and an empty value are errors
  // instead; the default is used there too, so the host stays in the model.
  const Case cases[] = {
      {"", "", absl::Minutes(5), absl::Minutes(1), {}, ""},
      {"interval_length=0\n", "", absl::Minutes(5), absl::Minutes(1), {}, ""},
      {"interval_length=-5\n", "", absl::Minutes(5), absl::Minutes(1), {}, ""},
      {"interval_length=1.5\n", "", absl::Minutes(5), absl::Minutes(1), {}, ""},
      {"interval_length=30\n",
       " check_interval 2.5\n",
       absl::Seconds(75),
       absl::Seconds(30),
       {},
       ""},
      {"", " retry_interval 0.5\n", absl::Minutes(5), absl::Seconds(30), {}, ""},
      // A declared interval of zero or less gives the default units.
      {"",
       " check_interval 0\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {},
       "approx host/h check_interval @o.cfg:10: check_interval \"0\" gives no positive interval; "
       "the default of 5 interval unit(s) was written instead"},
      {"",
       " retry_interval -2\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {},
       "approx host/h retry_interval @o.cfg:10: retry_interval \"-2\" gives no positive interval; "
       "the default of 1 interval unit(s) was written instead"},
      {"",
       " check_interval\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {"o.cfg:10: check_interval: invalid numeric value \"\""},
       ""},
      {"",
       " check_interval inf\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {"o.cfg:10: check_interval: invalid numeric value \"inf\""},
       ""},
      {"",
       " check_interval nan\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {"o.cfg:10: check_interval: invalid numeric value \"nan\""},
       ""},
      {"",
       " check_interval 1e300\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {"o.cfg:10: check_interval: invalid numeric value \"1e300\""},
       ""},
      {"",
       " check_interval 0x10\n",
       absl::Minutes(5),
       absl::Minutes(1),
       {"o.cfg:10: check_interval: invalid numeric value \"0x10\""},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main + c.directives);
    const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h", c.directives)), c.main);
    ASSERT_EQ(run.model.hosts.size(), 1u);
    EXPECT_EQ(run.model.hosts[0].check.check_interval, c.check);
    EXPECT_EQ(run.model.hosts[0].check.retry_interval, c.retry);
    EXPECT_THAT(run.errors, ElementsAreArray(c.errors));
    // An empty entry means that the row makes no claim about entries, not that there are none.
    if (!c.entry.empty()) {
      EXPECT_THAT(run.entries, Contains(c.entry));
    }
  }
}

// The timeouts come from the main file and are in seconds, not interval units: 30 gives 30
// seconds. "soon" is not a number, so the service's timeout stays zero and the error names
// nagios.cfg without a line.
TEST_F(BuildTest, TimeoutsFromMainFile) {
  const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h"), Service("h", "s")),
                            "host_check_timeout=30\nservice_check_timeout=soon\n");
  EXPECT_EQ(run.model.hosts[0].check.timeout, absl::Seconds(30));
  EXPECT_EQ(run.model.hosts[0].services[0].check.timeout, absl::ZeroDuration());
  EXPECT_THAT(run.errors, ElementsAre("nagios.cfg: service_check_timeout: invalid numeric value "
                                      "\"soon\""));
  // The setting belongs to no object and carries no position, so the text shows an empty object as
  // two spaces and the position as ":0".
  EXPECT_THAT(run.entries, Contains("mapped  host_check_timeout @:0: host_check_timeout: 30"));
}

TEST_F(BuildTest, MaxAttempts) {
  struct Case {
    std::string host;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"define host {\n host_name h\n address a\n check_command check-host\n"
       " max_check_attempts 3x\n}\n",
       {"o.cfg:9: host/h: max_check_attempts must be a positive integer, got \"3x\""}},
      {"define host {\n host_name h\n address a\n check_command check-host\n"
       " max_check_attempts 0\n}\n",
       {"o.cfg:9: host/h: max_check_attempts must be a positive integer, got \"0\""}},
      {"define host {\n host_name h\n address a\n check_command check-host\n}\n",
       {"o.cfg:5: host/h: max_check_attempts is required (M2); Nagios itself refuses to start "
        "without it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ImportRun run = Run(absl::StrCat(kCheckCommand, c.host));
    EXPECT_THAT(run.errors, ElementsAreArray(c.errors));
    EXPECT_THAT(run.entries,
                Contains("unsupported host/h max_check_attempts @o.cfg:5: max_check_attempts was "
                         "missing or invalid (M2); #Schedule.max_attempts requires a positive "
                         "integer and the object cannot be emitted without one"));
    EXPECT_EQ(run.emitted, 1);  // the command alone
  }
}

// Thresholds are percentages in the source and fractions in the model: 5 becomes 0.05. A value
// outside 0 to 100 is dropped by itself, so low 10 with high -5 keeps low at 0.1. The low value is
// also compared with the high one, declared or default: 40 alone gives 0.4, above 0.3, and is not
// written.
TEST_F(BuildTest, Flapping) {
  struct Case {
    std::string directives;
    nagios::EmitFlap flap;
    // Expected entries that mention flap, in order. An empty list leaves them unchecked; the one
    // such row, low 50 with high 20, is covered after the loop.
    std::vector<std::string> entries;
  };
  const std::string range =
      " lies outside 0 to 100 percent; not written, so the configuration's default applies";
  const Case cases[] = {
      {" low_flap_threshold 5\n high_flap_threshold 20\n",
       {.low_threshold = 0.05,
        .low_threshold_set = true,
        .high_threshold = 0.2,
        .high_threshold_set = true},
       {"mapped host/h low_flap_threshold @o.cfg:10: low_flap_threshold: 5",
        "mapped host/h high_flap_threshold @o.cfg:11: high_flap_threshold: 20"}},
      {" flap_detection_enabled 0\n",
       {.enabled = false, .enabled_set = true},
       {"mapped host/h flap_detection_enabled @o.cfg:10: flap_detection_enabled: 0"}},
      {" high_flap_threshold 150\n",
       {},
       {"unsupported host/h high_flap_threshold @o.cfg:10: high_flap_threshold \"150\"" + range}},
      // Against the language's high default of 0.3.
      {" low_flap_threshold 40\n",
       {},
       {"unsupported host/h low_flap_threshold @o.cfg:10: low threshold 0.4 lies above high "
        "threshold 0.3 (an undeclared one taken as the configuration's default); not written, so "
        "the configuration's default applies"}},
      {" low_flap_threshold 50\n high_flap_threshold 20\n", {}, {}},
      {" low_flap_threshold 10\n high_flap_threshold -5\n",
       {.low_threshold = 0.1, .low_threshold_set = true},
       {"mapped host/h low_flap_threshold @o.cfg:10: low_flap_threshold: 10",
        "unsupported host/h high_flap_threshold @o.cfg:11: high_flap_threshold \"-5\"" + range}},
      {" flap_detection_options o,d\n",
       {},
       {"unsupported host/h flap_detection_options @o.cfg:10: which states participate in flap "
        "detection has no representation in #Flap; flap detection runs against every state "
        "regardless (M1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h", c.directives)));
    const nagios::EmitFlap& f = run.model.hosts[0].check.flap;
    EXPECT_EQ(f.enabled, c.flap.enabled);
    EXPECT_EQ(f.enabled_set, c.flap.enabled_set);
    EXPECT_EQ(f.low_threshold, c.flap.low_threshold);
    EXPECT_EQ(f.low_threshold_set, c.flap.low_threshold_set);
    EXPECT_EQ(f.high_threshold, c.flap.high_threshold);
    EXPECT_EQ(f.high_threshold_set, c.flap.high_threshold_set);
    std::vector<std::string> flap_entries;
    for (const std::string& e : run.entries) {
      if (e.find("flap") != std::string::npos) flap_entries.push_back(e);
    }
    if (!c.entries.empty()) {
      EXPECT_THAT(flap_entries, ElementsAreArray(c.entries));
    }
    EXPECT_THAT(run.errors, IsEmpty());
  }
  // Each value is in range, but 0.5 lies above 0.2, so the pair contradicts itself: neither is
  // written and each gets an entry. Index 4 picks this row from the table, so a row added before
  // it would change what is tested here.
  const ImportRun both = Run(absl::StrCat(kCheckCommand, Host("h", cases[4].directives)));
  EXPECT_THAT(both.entries, Contains(AllOf(HasSubstr("unsupported host/h low_flap_threshold"),
                                           HasSubstr("low threshold 0.5 lies above high "
                                                     "threshold 0.2"))));
  EXPECT_THAT(both.entries, Contains(HasSubstr("unsupported host/h high_flap_threshold")));
  EXPECT_THAT(both.cue, Not(HasSubstr("flap")));
}

// Resource macros are kept when the name is USER followed by digits; PLUGINDIR gives an error and
// is dropped while USER1 stays. The value "plugins" is neither an absolute path nor a number, so
// it remains a resource instead of being written into the commands.
TEST_F(BuildTest, Resources) {
  const ImportRun both = Run(kCheckCommand, "", "$USER1$=plugins\n$PLUGINDIR$=/x\n");
  EXPECT_THAT(both.model.resources,
              ElementsAre(std::pair<const std::string, std::string>("USER1", "plugins")));
  EXPECT_THAT(both.errors, ElementsAre("resources: \"PLUGINDIR\" does not match the USER<digits> "
                                       "pattern the schema requires"));
  EXPECT_THAT(both.entries, Contains(HasSubstr("(M8)")));

  // With no usable macro left there is no value to warn about, so neither the (M8) entry nor a
  // resources block appears.
  const ImportRun none = Run(kCheckCommand, "", "$PLUGINDIR$=/x\n");
  EXPECT_THAT(none.model.resources, IsEmpty());
  EXPECT_THAT(none.entries, Not(Contains(HasSubstr("(M8)"))));
  EXPECT_THAT(none.cue, Not(HasSubstr("resources")));
}

// Names lose the leading underscore and are upper-cased: _snmp_community becomes SNMP_COMMUNITY.
// _Foo, _FOO and _foo collide on FOO, and the value kept is "two", from the name already in upper
// case, which is neither the first nor the last in the file. The other two are each reported.
TEST_F(BuildTest, CustomVariables) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, Host("h",
                                           " _snmp_community public\n _2fa yes\n"
                                           " _Foo one\n _FOO two\n _foo three\n")));
  // 2FA is in the model although it starts with a digit and does not fit the pattern. It is left
  // out of the CUE, which is why that text is checked separately below.
  EXPECT_THAT(run.model.hosts[0].vars,
              ElementsAre(std::pair<const std::string, std::string>("2FA", "yes"),
                          std::pair<const std::string, std::string>("FOO", "two"),
                          std::pair<const std::string, std::string>("SNMP_COMMUNITY", "public")));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/h vars @o.cfg:5: custom variable _foo upper-cases to "
                       "FOO, which _FOO already gives; dropped (E6)"));
  EXPECT_THAT(run.entries, Contains("unsupported host/h vars @o.cfg:5: custom variable _Foo "
                                    "upper-cases to FOO, which _FOO already gives; dropped (E6)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/h vars @o.cfg:5: custom variable 2FA does not match "
                       "#Vars' ^[A-Z][A-Z0-9_]*$ pattern even after uppercasing and is dropped, "
                       "never rewritten (E6)"));
  EXPECT_THAT(run.cue, HasSubstr("\"SNMP_COMMUNITY\": \"public\""));
  EXPECT_THAT(run.cue, Not(HasSubstr("2FA")));
}

// A handler is keyed by the directive's text, so three services with "restart!now" share one. The
// text is split at "!" into the command restart and the argument now. The host names ghost, which
// is not defined, so it gets an entry and an empty handler, while its own event_handler_enabled 0
// is still written.
TEST_F(BuildTest, EventHandlers) {
  std::string services;
  for (int i = 0; i < 3; ++i) {
    absl::StrAppend(&services, Service("h", absl::StrCat("s", i), " event_handler restart!now\n"));
  }
  const ImportRun run =
      Run(absl::StrCat(
              kCheckCommand,
              "define command {\n command_name restart\n command_line /bin/restart $ARG1$\n}\n",
              Host("h", " event_handler ghost!x\n event_handler_enabled 0\n"), services),
          "enable_event_handlers=0\nevent_handler_timeout=45\n");
  ASSERT_THAT(run.model.handlers, SizeIs(1));
  const nagios::EmitHandler& h = run.model.handlers.at("restart!now");
  EXPECT_EQ(h.command, "restart");
  EXPECT_THAT(h.args, ElementsAre("now"));
  EXPECT_EQ(h.timeout, absl::Seconds(45));
  // The handler is shared, but each service must have its own mapped entry. The test for 0 demands
  // the prefix at the start of the text, and the bool adds 0 or 1.
  int mapped = 0;
  for (const std::string& e : run.entries) {
    mapped += e.find("mapped service/h/s") == 0 &&
              e.find("event_handler: restart!now") != std::string::npos;
  }
  EXPECT_EQ(mapped, 3);
  EXPECT_THAT(run.entries,
              Contains("unsupported host/h event_handler @o.cfg:14: event_handler names command "
                       "\"ghost\", which the tree does not define"));
  EXPECT_EQ(run.model.hosts[0].handler, "");
  EXPECT_THAT(run.cue, HasSubstr("\t\thandler_enabled: false\n"));
  EXPECT_THAT(run.cue, HasSubstr("event_handlers: {\n\tenabled: false\n}\n"));
  EXPECT_THAT(run.cue,
              HasSubstr("\t\"restart!now\": {\n\t\ttype:    \"command\"\n\t\tcommand: "
                        "\"restart\"\n\t\targs:    [\"now\"]\n\t\ttimeout: \"45s\"\n\t}\n"));
}

// Values equal to the default are not written: enable_event_handlers=1 and event_handler_enabled 1
// leave no trace in the CUE. In the second row the handler for hosts, restart, is defined and
// appears; the one for services names "nothing", which no command defines, and is left out of the
// block.
TEST_F(BuildTest, ProgramWideHandlers) {
  struct Case {
    std::string main, block;
  };
  const Case cases[] = {
      {"enable_event_handlers=1\n", ""},
      {"global_host_event_handler=restart\nglobal_service_event_handler=nothing\n",
       "event_handlers: {\n\thost:    \"restart\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    const ImportRun run =
        Run(absl::StrCat(kCheckCommand,
                         "define command {\n command_name restart\n command_line /bin/restart\n}\n",
                         Host("h", " event_handler_enabled 1\n")),
            c.main);
    // Compares the rest of the CUE from here to its end, so the block must come last and hold
    // nothing beyond the expected lines. If the name is not found, the block counts as empty.
    const size_t at = run.cue.find("event_handlers");
    EXPECT_EQ(at == std::string::npos ? "" : run.cue.substr(at), c.block);
    EXPECT_THAT(run.cue, Not(HasSubstr("handler_enabled")));
  }
}

// Covers a directive reported as having no equivalent, directives the import does not read, and
// whole definitions it does not read, be it the type hostextinfo or the misspelt hots. For a whole
// definition the object is empty and the field is "define" followed by the type.
TEST_F(BuildTest, DirectivesNothingReads) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, Host("h", " obsess_over_host 0\n notes hello\n process_perf_data 1\n"),
      "define contact {\n contact_name c\n email c@x\n pager 555\n _room 4\n}\n"
      "define hostextinfo {\n host_name h\n icon_image x.png\n}\n"
      "define hots {\n host_name typo\n}\n"));
  EXPECT_THAT(
      run.entries,
      Contains("unsupported host/h obsess_over_host @o.cfg:10: orvel has no equivalent (M9)"));
  const std::string unread = ": not read by the import; dropped (M9)";
  for (const char* e :
       {"unsupported host/h notes @o.cfg:11", "unsupported host/h process_perf_data @o.cfg:12",
        "unsupported contact/c pager @o.cfg:17", "unsupported contact/c _room @o.cfg:18",
        "unsupported  define hostextinfo @o.cfg:20", "unsupported  define hots @o.cfg:24"}) {
    EXPECT_THAT(run.entries, Contains(std::string(e) + unread));
  }
  // Read directives, and the unsupported ones already reported, are not.
  EXPECT_THAT(run.entries, Not(Contains(HasSubstr("obsess_over_host @o.cfg:10" + unread))));
  EXPECT_THAT(run.entries, Not(Contains(HasSubstr("email @"))));
}

// A contact holds one command for services and, when it differs, a second one for hosts. A and A
// leave host_command empty; A and B give command B and host_command A. Two names in one list
// cannot both be kept: "A, B" for hosts with no service list keeps A as command and records both
// lists.
TEST_F(BuildTest, ContactCommands) {
  struct Case {
    std::string directives;
    nagios::ContactClass cls;
    std::string command, host_command, entry;
  };
  const std::string field =
      "approx contact/c host_notification_commands/service_notification_commands @o.cfg:";
  const Case cases[] = {
      {"", nagios::ContactClass::kEmail, "", "", ""},
      {" host_notification_commands A\n service_notification_commands A\n",
       nagios::ContactClass::kCommand, "A", "", ""},
      // Host notices run the host command.
      {" host_notification_commands A\n service_notification_commands B\n",
       nagios::ContactClass::kCommand, "B", "A", ""},
      {" host_notification_commands A, B\n", nagios::ContactClass::kCommand, "A", "",
       field + "13: a contact runs one command for services and one for hosts; kept \"A\", host "
               "list [A B], service list [] (M5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    const ImportRun run =
        Run(absl::StrCat(kCheckCommand, "define command {\n command_name A\n command_line /a\n}\n",
                         "define command {\n command_name B\n command_line /b\n}\n",
                         "define contact {\n contact_name c\n email c@x\n", c.directives, "}\n"));
    const nagios::EmitContact& got = run.model.contacts.at("c");
    EXPECT_EQ(got.cls, c.cls);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.host_command, c.host_command);
    if (c.entry.empty()) {
      EXPECT_THAT(run.entries, Not(Contains(HasSubstr("one command for services"))));
    } else {
      EXPECT_THAT(run.entries, Contains(c.entry));
    }
  }
}

TEST_F(BuildTest, MailContacts) {
  // Nagios's sample notification commands.
  const std::string sample =
      "/usr/bin/printf \"%b\" \"***** Nagios *****\\n\\nNotification Type: "
      "$NOTIFICATIONTYPE$\\nHost: $HOSTNAME$\\n\" | /usr/bin/mail -s \"** $NOTIFICATIONTYPE$ "
      "Host Alert: $HOSTNAME$ is $HOSTSTATE$ **\" $CONTACTEMAIL$";
  struct Case {
    std::string name, host_line, service_line, email;
    nagios::ContactClass cls;
  };
  // A contact becomes an e-mail contact when it has an address and both commands do no more than
  // pipe a text to mail or mailx for $CONTACTEMAIL$. From the fourth row on, the host command is
  // still the sample and one trait of the service command breaks the rule, such as a fixed
  // recipient or a command after the pipe. One such command keeps the whole contact on commands.
  const Case cases[] = {
      {"sample", sample, sample, "c@x", nagios::ContactClass::kEmail},
      {"mailx and echo", "echo \"$HOSTNAME$\" | mailx -s \"$HOSTNAME$\" $CONTACTEMAIL$",
       "/bin/echo x | /usr/bin/mail $CONTACTEMAIL$", "c@x", nagios::ContactClass::kEmail},
      {"no address to mail", sample, sample, "", nagios::ContactClass::kCommand},
      {"one command pages", sample, "/usr/local/bin/sms $CONTACTPAGER$ \"$SERVICEDESC$\"", "c@x",
       nagios::ContactClass::kCommand},
      {"a fixed address", sample, "printf x | mail -s y ops@example.com", "c@x",
       nagios::ContactClass::kCommand},
      {"more after the pipe", sample, "printf x | mail -s y $CONTACTEMAIL$ && logger sent", "c@x",
       nagios::ContactClass::kCommand},
      {"a substitution", sample, "printf \"$(cat /etc/motd)\" | mail -s y $CONTACTEMAIL$", "c@x",
       nagios::ContactClass::kCommand},
      {"another mail option", sample, "printf x | mail -s y -c boss@x $CONTACTEMAIL$", "c@x",
       nagios::ContactClass::kCommand},
      {"sendmail", sample, "printf x | /usr/sbin/sendmail $CONTACTEMAIL$", "c@x",
       nagios::ContactClass::kCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportRun run = Run(absl::StrCat(
        kCheckCommand, "define command {\n command_name H\n command_line ", c.host_line, "\n}\n",
        "define command {\n command_name S\n command_line ", c.service_line, "\n}\n",
        "define contact {\n contact_name c\n", c.email.empty() ? "" : " email " + c.email + "\n",
        " host_notification_commands H\n service_notification_commands S\n}\n",
        Host("h", " contacts c\n")));
    const nagios::EmitContact& got = run.model.contacts.at("c");
    EXPECT_EQ(got.cls, c.cls);
    if (c.cls == nagios::ContactClass::kEmail) {
      EXPECT_THAT(run.cue, HasSubstr("\t\"c\": {\n\t\ttype: \"email\"\n\t\taddress: \"c@x\"\n"));
      EXPECT_THAT(run.entries,
                  Contains(AllOf(HasSubstr("approx contact/c host_notification_commands/"
                                           "service_notification_commands @o.cfg:"),
                                 HasSubstr("command(s) H, S only pipe a text to a mail program for "
                                           "$CONTACTEMAIL$; the contact is an e-mail contact"))));
    } else {
      // The command stays, its macros as written.
      EXPECT_EQ(got.command, "S");
      EXPECT_THAT(run.cue, HasSubstr("type: \"command\""));
      EXPECT_THAT(run.entries, Not(Contains(HasSubstr("only pipe a text"))));
    }
  }
}

// Values of USER macros are treated by what they look like. An absolute path or a number is
// written in place, in command lines and in the arguments after "!", so page!$USER3$ becomes
// page!5. $USER2$ is neither, so its command keeps the macro and it is the one value left in
// model.resources.
TEST_F(BuildTest, ResourceMacrosInCommandLines) {
  const ImportRun run = Run(
      absl::StrCat(
          "define command {\n command_name check-host\n command_line $USER1$/check_ping -H "
          "$HOSTADDRESS$ $ARG1$\n}\n",
          "define command {\n command_name db\n command_line $USER1$/check_mysql -u m -p "
          "$USER2$ $$USER1$$\n}\n",
          "define command {\n command_name page\n command_line $USER5$/sms $CONTACTPAGER$ "
          "$ARG1$\n}\n",
          "define contact {\n contact_name c\n host_notification_commands page!$USER1$\n"
          " service_notification_commands page!$USER3$\n}\n",
          "define host {\n host_name h\n address 10.0.0.1\n check_command check-host!-p "
          "$USER3$\n max_check_attempts 3\n contacts c\n event_handler page!$USER1$/x\n}\n"),
      "", "$USER1$=/usr/lib/nagios/plugins\n$USER2$=s3cret pass\n$USER3$=5\n$USER5$=/opt/bin\n");
  EXPECT_THAT(run.errors, IsEmpty());
  EXPECT_EQ(run.model.commands.at("check-host").line,
            "/usr/lib/nagios/plugins/check_ping -H $HOSTADDRESS$ $ARG1$");
  // A value that may be a secret stays a macro; "$$" is a dollar sign.
  EXPECT_EQ(run.model.commands.at("db").line,
            "/usr/lib/nagios/plugins/check_mysql -u m -p $USER2$ $$USER1$$");
  EXPECT_EQ(run.model.commands.at("page").line, "/opt/bin/sms $CONTACTPAGER$ $ARG1$");
  EXPECT_EQ(run.model.contacts.at("c").command, "page!5");
  EXPECT_EQ(run.model.contacts.at("c").host_command, "page!/usr/lib/nagios/plugins");
  EXPECT_EQ(run.model.hosts.at(0).check.check_command, "check-host!-p 5");
  // The handler is keyed by the expanded text, so its key already holds the path instead of the
  // macro.
  EXPECT_THAT(run.cue, HasSubstr("\"page!/usr/lib/nagios/plugins/x\""));
  EXPECT_THAT(run.model.resources,
              ElementsAre(std::pair<const std::string, std::string>("USER2", "s3cret pass")));
  // The slash matters: the characters $USER1$ still occur inside $$USER1$$, where no macro is
  // meant.
  EXPECT_THAT(run.cue, Not(HasSubstr("$USER1$/")));
  EXPECT_THAT(run.entries,
              Contains("mapped resource/USER1 resources @r.cfg:1: $USER1$ is a path or a number; "
                       "written in place into every command line and argument that uses it"));
  EXPECT_THAT(run.entries,
              Contains("approx resource/USER2 resources @r.cfg:2: $USER2$ may be a secret: the "
                       "commands keep the macro and orvel fills it from resources at load; the "
                       "generated file carries the value, so give it the permissions resource.cfg "
                       "had (M8)"));
}

// The same directive is put on the host and on its service, and each must give an entry under its
// own object. The service also gets is_volatile, which is reported beside it.
TEST_F(BuildTest, DirectivesWithoutCounterpart) {
  struct Case {
    std::string directive, entry;
  };
  const Case cases[] = {
      {" stalking_options o,d,u\n",
       "unsupported host/h stalking_options @o.cfg:10: orvel has no stalking: a changed output in "
       "an unchanged state is not logged (M9)"},
      {" first_notification_delay 5\n",
       "unsupported host/h first_notification_delay @o.cfg:10: orvel sends the first notice when "
       "the problem turns hard; the delay before it was dropped (M9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h", c.directive),
                                           Service("h", "s", c.directive + " is_volatile 1\n")));
    EXPECT_THAT(run.entries, Contains(c.entry));
    // The service's, with its object and line, and no entry without an object.
    const std::string key = c.directive.substr(1, c.directive.find(' ', 1) - 1);
    // key is the directive's name: for " stalking_options o,d,u" it is the 16 characters from
    // index 1 up to the space at index 17.
    EXPECT_THAT(run.entries,
                Contains(AllOf(HasSubstr("unsupported service/h/s " + key + " @o.cfg:"),
                               HasSubstr("(M9)"))));
    EXPECT_THAT(run.entries, Contains(HasSubstr("unsupported service/h/s is_volatile @o.cfg:")));
    // Two spaces would mean an empty object, a report that does not say whose directive it is.
    EXPECT_THAT(run.entries, Not(Contains(HasSubstr("unsupported  " + key))));
  }
}

// #Contact has one notification period where the source has two. With both declared, the service
// period wins, day over night, and the loss is recorded; with the host period alone, that one is
// used. An unknown period is an error and leaves the field empty, while the contact stays.
TEST_F(BuildTest, ContactPeriods) {
  const std::string periods =
      "define timeperiod {\n timeperiod_name day\n monday 09:00-17:00\n}\n"
      "define timeperiod {\n timeperiod_name night\n monday 17:00-24:00\n}\n";
  const ImportRun run = Run(absl::StrCat(
      periods,
      "define contact {\n contact_name both\n email b@x\n host_notification_period night\n"
      " service_notification_period day\n}\n"
      "define contact {\n contact_name host\n email h@x\n host_notification_period night\n}\n"
      "define contact {\n contact_name ghost\n email g@x\n service_notification_period "
      "never\n}\n"));
  EXPECT_EQ(run.model.contacts.at("both").notification_period, "day");
  EXPECT_EQ(run.model.contacts.at("host").notification_period, "night");
  EXPECT_EQ(run.model.contacts.at("ghost").notification_period, "");
  EXPECT_THAT(run.entries,
              Contains("approx contact/both host_notification_period @o.cfg:12: #Contact has one "
                       "notification_period; kept service_notification_period \"day\", dropped "
                       "host_notification_period \"night\" (mirrors "
                       "host_notification_commands/service_notification_commands)"));
  EXPECT_THAT(run.errors, ElementsAre("o.cfg:23: contact/ghost: service_notification_period: "
                                      "unknown timeperiod \"never\""));
}

// Option letters become the list of kinds to switch off. "w,c,r" keeps PROBLEM and RECOVERY on.
// With w and c but not u, PROBLEM cannot be limited to the chosen states, so the extra state u is
// recorded. For a host, "d,u" covers both problem states and there is nothing to report.
TEST_F(BuildTest, NotificationKinds) {
  struct Case {
    std::string object, options;
    std::vector<std::string> disabled;
    std::string detail;
  };
  // The five kinds that problem and recovery letters do not enable. f enables the two flapping
  // kinds and s the three downtime kinds, as the row "r,f,s" shows.
  const std::vector<std::string> flap_down = {"FLAPPING_START", "FLAPPING_STOP", "DOWNTIME_START",
                                              "DOWNTIME_END", "DOWNTIME_CANCELLED"};
  // STATUS_CHANGE goes with PROBLEM: in each row both are disabled or both stay on. "all" disables
  // nothing, as its letter a stands for the full set. "n" alone disables the eight kinds, while in
  // "n,r" the n has no effect and r keeps RECOVERY on.
  const Case cases[] = {
      {"service", "w,c,r", flap_down,
       "notification_options \"w,c,r\" enables some but not all problem states; orvel has one "
       "PROBLEM kind, so state(s) u will now notify though they did not before (M5)"},
      {"host",
       "d,u",
       {"RECOVERY", "FLAPPING_START", "FLAPPING_STOP", "DOWNTIME_START", "DOWNTIME_END",
        "DOWNTIME_CANCELLED"},
       ""},
      {"host", "r,f,s", {"PROBLEM", "STATUS_CHANGE"}, ""},
      {"host", "all", {}, ""},
      {"host",
       "n",
       {"PROBLEM", "RECOVERY", "STATUS_CHANGE", "FLAPPING_START", "FLAPPING_STOP", "DOWNTIME_START",
        "DOWNTIME_END", "DOWNTIME_CANCELLED"},
       ""},
      // Read letter by letter: "n" alone is the only special text.
      {"host",
       "n,r",
       {"PROBLEM", "STATUS_CHANGE", "FLAPPING_START", "FLAPPING_STOP", "DOWNTIME_START",
        "DOWNTIME_END", "DOWNTIME_CANCELLED"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object + " " + c.options);
    const std::string opt = absl::StrCat(" notification_options ", c.options, "\n");
    const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h", c.object == "host" ? opt : ""),
                                           Service("h", "s", c.object == "service" ? opt : "")));
    const std::string policy = c.object == "host" ? "host/h" : "service/h/s";
    EXPECT_THAT(run.model.policies.at(policy).levels[0].disabled_kinds,
                ElementsAreArray(c.disabled));
    if (!c.detail.empty()) {
      EXPECT_THAT(run.entries, Contains(AllOf(HasSubstr(policy + " notification_options @"),
                                              HasSubstr(c.detail))));
    } else {
      EXPECT_THAT(run.entries, Not(Contains(HasSubstr("enables some but not all"))));
    }
  }
}

// Neither the hosts nor the service have contacts, but the model treats them differently. The
// service, spread over a and b, has no policy name. Host a still names host/a, but that policy
// reaches nobody, so it is reported and nothing of it gets into the CUE.
TEST_F(BuildTest, SpreadServiceWithoutContactsGetsNoPolicy) {
  const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("a"), Host("b"), Service("a,b", "s")));
  EXPECT_EQ(FindService(run, "a", "s")->notification, "");
  EXPECT_EQ(FindHost(run, "a")->notification, "host/a");
  EXPECT_THAT(run.entries,
              Contains("unsupported host/a notification @o.cfg:5: every escalation level lost "
                       "its last contact (E4/E5); the object declared notification behaviour "
                       "reaching nobody and gets no policy"));
  EXPECT_THAT(run.cue, Not(HasSubstr("notifications")));
}

// Nagios sends notice n to every escalation whose first_notification to
// last_notification covers n, or to the object's own contacts when none
// does; orvel's level takes `threshold` notices before the next one. The
// expected rows are Nagios's recipients of notices 1 to 12.
TEST_F(BuildTest, EscalationsTakeOverAtTheSameNotice) {
  const std::string contacts =
      "define contact {\n contact_name base\n email b@x\n}\n"
      "define contact {\n contact_name five\n email f@x\n}\n"
      "define contact {\n contact_name three\n email t@x\n}\n";
  // Builds one escalation of the host h. A last of "0" means no end. extra takes further directive
  // lines, each ended by a newline, and goes in just before the closing brace.
  const auto esc = [](std::string_view who, std::string_view first, std::string_view last,
                      std::string_view extra = "") {
    return absl::StrCat("define hostescalation {\n host_name h\n contacts ", std::string(who),
                        "\n first_notification ", std::string(first), "\n last_notification ",
                        std::string(last), "\n", std::string(extra), "}\n");
  };
  struct Case {
    std::string name, escalations;
    std::vector<std::string> notices;       // recipients of notice 1, 2, ...
    std::vector<absl::Duration> intervals;  // renotify interval by level
  };
  // In the overlapping row the ranges 3 to no end and 5 to 9 cut the notices into four stretches:
  // base for 1 to 2, three for 3 to 4, both for 5 to 9, and three from 10 on. As thresholds this
  // is 2, 2, 5 and 0. While both hold, the shorter of 10 and 2 minutes applies.
  const Case cases[] = {
      {"from the third on",
       esc("three", "3", "0"),
       {"base", "base", "three", "three", "three", "three", "three", "three", "three", "three",
        "three", "three"},
       {absl::Minutes(10), absl::Minutes(10)}},
      {"from the first on",
       esc("three", "1", "0"),
       {"three", "three", "three", "three", "three", "three", "three", "three", "three", "three",
        "three", "three"},
       {absl::Minutes(10)}},
      {"back to the base after the last",
       esc("three", "2", "3"),
       {"base", "three", "three", "base", "base", "base", "base", "base", "base", "base", "base",
        "base"},
       {absl::Minutes(10), absl::Minutes(10), absl::Minutes(10)}},
      {"overlapping: both, and the shorter interval",
       absl::StrCat(esc("five", "5", "9", " notification_interval 2\n"),
                    esc("three", "3", "0", " escalation_options d,r\n")),
       {"base", "base", "three", "three", "five,three", "five,three", "five,three", "five,three",
        "five,three", "three", "three", "three"},
       {absl::Minutes(10), absl::Minutes(10), absl::Minutes(2), absl::Minutes(10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportRun run =
        Run(absl::StrCat(kCheckCommand, contacts,
                         Host("h", " contacts base\n notification_interval 10\n"), c.escalations));
    EXPECT_THAT(run.errors, IsEmpty());
    const nagios::EmitPolicy& p = run.model.policies.at("host/h");
    // Walk the ladder as orvel does: a level with threshold t sends t
    // notices, the last level (threshold 0) all the rest.
    std::vector<std::string> got;
    size_t level = 0;
    int64_t sent = 0;
    // Checks the ladder by its effect, not by its thresholds. With a first threshold of 2, notices
    // 1 and 2 raise sent to 2; the third finds sent equal to the threshold, moves to level 1 and
    // sets sent back to 0 before its recipients are recorded.
    for (size_t n = 0; n < c.notices.size(); ++n) {
      ASSERT_LT(level, p.levels.size());
      if (p.levels[level].threshold > 0 && sent == p.levels[level].threshold &&
          level + 1 < p.levels.size()) {
        ++level;
        sent = 0;
      }
      got.push_back(absl::StrJoin(p.levels[level].contacts, ","));
      ++sent;
    }
    EXPECT_THAT(got, ElementsAreArray(c.notices));
    std::vector<absl::Duration> intervals;
    for (const nagios::EmitEscalationLevel& l : p.levels) intervals.push_back(l.renotify_interval);
    EXPECT_THAT(intervals, ElementsAreArray(c.intervals));
    // The last level must be open-ended, as it takes whatever notices follow.
    EXPECT_EQ(p.levels.back().threshold, 0);
    EXPECT_THAT(run.entries, Not(Contains(HasSubstr("last_notification"))));
  }
}

// The first escalation is attached from notice 3 on, with its period and its d,r options. The
// second has no last_notification and the third ends at 2 before it starts at 4, so neither is
// attached and each gets an entry.
TEST_F(BuildTest, EscalationLevelDetails) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, "define contact {\n contact_name base\n email b@x\n}\n",
      "define contact {\n contact_name three\n email t@x\n}\n",
      "define timeperiod {\n timeperiod_name day\n monday 09:00-17:00\n}\n",
      Host("h", " contacts base\n notification_interval 10\n"),
      "define hostescalation {\n host_name h\n contacts three\n first_notification 3\n"
      " last_notification 0\n escalation_options d,r\n escalation_period day\n}\n"
      "define hostescalation {\n host_name h\n contacts three\n first_notification 2\n}\n"
      "define hostescalation {\n host_name h\n contacts three\n first_notification 4\n"
      " last_notification 2\n}\n"));
  EXPECT_THAT(run.entries, Contains(AllOf(HasSubstr("approx host/h escalation_options @o.cfg:"),
                                          HasSubstr("state(s) u will now notify"))));
  EXPECT_THAT(run.entries, Contains("approx host/h escalation_period @o.cfg:31: outside "
                                    "escalation_period Nagios falls back to the contacts it would "
                                    "page without the escalation; orvel holds the notice until "
                                    "the period opens"));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/h last_notification @o.cfg:33: last_notification is "
                       "not declared; Nagios never uses this escalation, so it was not attached "
                       "(write last_notification 0 for no end)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/h last_notification @o.cfg:42: last_notification \"2\" "
                       "ends before first_notification; Nagios never uses this escalation, so it "
                       "was not attached (write last_notification 0 for no end)"));
  const nagios::EmitPolicy& p = run.model.policies.at("host/h");
  // Two levels show that the unused escalations left nothing behind: base has notices 1 and 2,
  // hence threshold 2, and three has the rest.
  ASSERT_THAT(p.levels, SizeIs(2));
  EXPECT_EQ(p.levels[0].threshold, 2);
  EXPECT_THAT(p.levels[1].disabled_kinds,
              ElementsAre("FLAPPING_START", "FLAPPING_STOP", "DOWNTIME_START", "DOWNTIME_END",
                          "DOWNTIME_CANCELLED"));
  EXPECT_EQ(p.levels[1].period, "day");
  // The escalation sets no interval, so its level uses the host's 10 units, rendered as 10m0s.
  EXPECT_THAT(run.cue, HasSubstr("\t\t\t{\n\t\t\t\tcontacts: [\"three\"]\n\t\t\t\tthreshold: 0\n"
                                 "\t\t\t\trenotify_interval: \"10m0s\"\n"));
}

// Nagios pages nobody for notices no escalation covers when the object has
// no contacts; an orvel level needs one.
TEST_F(BuildTest, EscalationLevelsWithoutContacts) {
  const ImportRun run = Run(
      absl::StrCat(kCheckCommand, "define contact {\n contact_name three\n email t@x\n}\n",
                   "define contact {\n contact_name five\n email f@x\n}\n", Host("h"),
                   "define hostescalation {\n host_name h\n contacts three\n first_notification 3\n"
                   " last_notification 4\n}\n"
                   "define hostescalation {\n host_name h\n contacts five\n first_notification 6\n"
                   " last_notification 0\n}\n"));
  // Threshold 3 is made of three's own notices 3 and 4 plus the gap at 5, which the level before
  // takes over. The opening gap adds nothing. Since the ladder now starts with three, it gets the
  // first three notices, and five takes over at the fourth instead of the sixth.
  EXPECT_THAT(run.cue, HasSubstr("contacts: [\"three\"]\n\t\t\t\tthreshold: 3\n"));
  EXPECT_THAT(run.cue, HasSubstr("contacts: [\"five\"]\n\t\t\t\tthreshold: 0\n"));
  EXPECT_THAT(run.entries,
              Contains("approx host/h notification @o.cfg:13: notices 1 to 2 reach no contact "
                       "that could be written, where Nagios pages nobody; the next level takes "
                       "them, and every later level switches that much earlier"));
  EXPECT_THAT(run.entries,
              Contains("approx host/h notification @o.cfg:13: notices 5 to 5 reach no contact "
                       "that could be written, where Nagios pages nobody; the level before takes "
                       "them"));
}

// Host a is named directly and is also in group g, yet it is attached once, so the count is 2. No
// interval is declared; the default of 30 units times interval_length=10 gives the 300 seconds
// expected below.
TEST_F(BuildTest, EscalationWithoutFirstNotificationOrInterval) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, "define contact {\n contact_name e\n email e@x\n}\n",
                       Host("a", " hostgroups g\n"), Host("b", " hostgroups g\n"),
                       "define hostgroup {\n hostgroup_name g\n}\n",
                       "define hostescalation {\n host_name a\n hostgroup_name g\n contacts e\n"
                       " last_notification 0\n}\n"),
          "interval_length=10\n");
  // The hosts join the group from their own side.
  EXPECT_THAT(run.entries, Contains("mapped hostescalation/a host_name/hostgroup_name @o.cfg:26: "
                                    "attached to 2 host(s): a, b (M6, same fan-out as C2)"));
  // Without first_notification the escalation covers every notice.
  for (const char* host : {"host/a", "host/b"}) {
    const nagios::EmitPolicy& p = run.model.policies.at(host);
    ASSERT_THAT(p.levels, SizeIs(1)) << host;
    EXPECT_THAT(p.levels[0].contacts, ElementsAre("e"));
    EXPECT_EQ(p.levels[0].threshold, 0);
    EXPECT_EQ(p.levels[0].renotify_interval, absl::Seconds(300));
  }
}

TEST_F(BuildTest, ServiceEscalationPairs) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, "define contact {\n contact_name e\n email e@x\n}\n", Host("a"), Host("b"),
      "define hostgroup {\n hostgroup_name g\n members a,b\n}\n", Service("a", "disk"),
      "define serviceescalation {\n hostgroup_name g\n service_description disk\n contacts e\n"
      " servicegroup_name x\n last_notification 0\n}\n"));
  EXPECT_THAT(run.errors, ElementsAre("o.cfg:33: \"disk\" matches no registered object"));
  EXPECT_THAT(
      run.entries,
      Contains("mapped serviceescalation/g/disk host_name/hostgroup_name/service_description"
               " @o.cfg:31: attached to 1 (host, service) pair(s) across 2 host(s) (M6, "
               "same fan-out as C2)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported serviceescalation/g/disk servicegroup_name @o.cfg:35: "
                       "servicegroup-driven escalation targets are not resolved (out of scope)"));
  // Without first_notification the escalation takes every notice.
  EXPECT_THAT(run.model.policies.at("service/a/disk").levels, SizeIs(1));
  EXPECT_THAT(run.model.policies.at("service/a/disk").levels[0].contacts, ElementsAre("e"));
}

// listed stands in the group's members line, while joins names the group in its own definition.
// The contacts come out in name order, so joins precedes listed although it is defined after it.
TEST_F(BuildTest, ContactGroupMembership) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand,
                       "define contact {\n contact_name listed\n email l@x\n}\n"
                       "define contact {\n contact_name joins\n email j@x\n contactgroups ops\n}\n"
                       "define contactgroup {\n contactgroup_name ops\n members listed\n}\n",
                       Host("h", " contact_groups ops\n")));
  // Also the contact that joins from its own side, as in Nagios.
  EXPECT_THAT(run.model.policies.at("host/h").levels[0].contacts, ElementsAre("joins", "listed"));
  // Both carry the group's label.
  EXPECT_EQ(run.model.contacts.at("joins").labels.at("contactgroup.ops"), "yes");
  EXPECT_EQ(run.model.contacts.at("listed").labels.at("contactgroup.ops"), "yes");
}

// Group names become label keys in lower case with a hyphen for the space: "Linux Servers" gives
// linux-servers. "linux" and "LINUX" both give linux, and a key belongs to one group: LINUX keeps
// it although it is defined later. "!!!" leaves nothing usable. h2 is a member of linux alone and
// ends without labels.
TEST_F(BuildTest, GroupKeysAndViews) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, Host("h1", " hostgroups Linux Servers\n"), Host("h2"),
                       "define hostgroup {\n hostgroup_name Linux Servers\n alias Shared\n}\n"
                       "define hostgroup {\n hostgroup_name linux\n alias Shared\n members h2\n}\n"
                       "define hostgroup {\n hostgroup_name LINUX\n members h1\n}\n"
                       "define hostgroup {\n hostgroup_name !!!\n members h1\n}\n"
                       "define hostgroup {\n hostgroup_name empty\n}\n",
                       Service("h1", "s", " servicegroups Shared\n"),
                       "define servicegroup {\n servicegroup_name Shared\n alias Shared\n}\n"));
  EXPECT_THAT(run.entries,
              Contains("approx hostgroup/Linux Servers hostgroup_name @o.cfg:18: identifier "
                       "\"Linux Servers\" normalised to \"linux-servers\" for label key "
                       "\"hostgroup.linux-servers\""));
  EXPECT_THAT(run.entries, Contains("mapped hostgroup/empty hostgroup_name @o.cfg:35: "));
  EXPECT_THAT(run.entries,
              Contains("unsupported hostgroup/linux hostgroup_name @o.cfg:22: normalises to "
                       "label key \"hostgroup.linux\", already claimed by \"LINUX\""));
  EXPECT_THAT(run.entries,
              Contains("unsupported hostgroup/!!! hostgroup_name @o.cfg:31: identifier \"!!!\" "
                       "normalises to \"\", which is not a usable label key"));
  EXPECT_THAT(run.entries,
              Contains("unsupported hostgroup/empty members @o.cfg:35: hostgroup has no members; a "
                       "view matching nothing would be noise, so none is emitted"));
  EXPECT_THAT(run.entries,
              Contains("approx servicegroup/Shared alias @o.cfg:45: view name \"Shared\" was "
                       "already taken by another view; fell back to \"servicegroup/Shared\""));
  std::vector<std::string> views;
  for (const nagios::EmitView& v : run.model.views) {
    views.push_back(absl::StrCat(v.name, " = ", v.selector, " (", v.description, ")"));
  }
  // A view is named by the alias, or by the group name when there is no alias, as for LINUX. The
  // group linux also has the alias Shared, but it lost its key and gets no view, so it does not
  // compete. The servicegroup then finds Shared taken and falls back to its prefixed name.
  EXPECT_THAT(views,
              ElementsAre("LINUX = hostgroup.linux (Nagios hostgroup \"LINUX\")",
                          "Shared = hostgroup.linux-servers (Nagios hostgroup \"Linux Servers\")",
                          "servicegroup/Shared = servicegroup.shared (Nagios servicegroup "
                          "\"Shared\")"));
  EXPECT_THAT(
      FindHost(run, "h1")->labels,
      ElementsAre(std::pair<const std::string, std::string>("hostgroup.linux", "yes"),
                  std::pair<const std::string, std::string>("hostgroup.linux-servers", "yes")));
  EXPECT_THAT(FindHost(run, "h2")->labels, IsEmpty());
}

// Shows what stops a dependency and what does not. An unknown dependency_period is an error, but
// the dependency stays, without a period. inherits_parent yes reads as 0, while 1 reads as 1. A
// second definition of a pair is dropped even when its criteria differ, and its entry names both
// lines, 44 and 39.
TEST_F(BuildTest, Dependencies) {
  const std::string objects =
      absl::StrCat(kCheckCommand, Host("db1"), Host("web1"), Host("web2"), Service("db1", "MySQL"),
                   Service("web1", "HTTP"),
                   "define timeperiod {\n timeperiod_name day\n monday 09:00-17:00\n}\n");
  struct Case {
    std::string definition;
    std::vector<std::string> deps;  // "name: fails_on; inherits; period"
    std::vector<std::string> entries;
    std::vector<std::string> errors;
  };
  // A definition gives one dependency per pair, named with the dependent first: db1 with web1,web2
  // yields web1-on-db1 and web2-on-db1. Services add their description, as in web1_HTTP. For hosts
  // d becomes critical, u unreachable and o ok. Criteria of n never fail, so nothing is written
  // and the entry is mapped; absent criteria also write nothing but count as unsupported.
  const Case cases[] = {
      {"define hostdependency {\n host_name db1\n dependent_host_name web1,web2\n"
       " notification_failure_criteria d,u\n}\n",
       {"web1-on-db1: critical,unreachable; 0; ", "web2-on-db1: critical,unreachable; 0; "},
       {"mapped hostdependency/db1 web1-on-db1 @:0: web1 depends on db1 (D5)",
        "mapped hostdependency/db1 web2-on-db1 @:0: web2 depends on db1 (D5)"},
       {}},
      {"define servicedependency {\n host_name db1\n service_description MySQL\n"
       " dependent_host_name web1\n dependent_service_description HTTP\n"
       " notification_failure_options w,c\n inherits_parent 1\n dependency_period day\n}\n",
       {"web1_HTTP-on-db1_MySQL: warning,critical; 1; day"},
       {},
       {}},
      {"define hostdependency {\n host_name db1\n dependent_host_name web1\n"
       " notification_failure_criteria n\n execution_failure_criteria n\n}\n",
       {},
       {"unsupported hostdependency/db1 execution_failure_criteria @o.cfg:43: execution "
        "dependencies are not modelled; checks keep running while the master fails",
        "mapped hostdependency/db1 notification_failure_criteria @o.cfg:42: "
        "notification_failure_criteria n: the dependency never fails, nothing emitted"},
       {}},
      {"define hostdependency {\n host_name db1\n dependent_host_name web1\n}\n",
       {},
       {"unsupported hostdependency/db1 notification_failure_criteria @o.cfg:39: "
        "notification_failure_criteria is required; no dependency was emitted"},
       {}},
      // fails_on needs at least one state.
      {"define hostdependency {\n host_name db1\n dependent_host_name web1\n"
       " notification_failure_criteria w,x\n}\n",
       {},
       {"unsupported hostdependency/db1 notification_failure_criteria @o.cfg:42: "
        "notification_failure_criteria \"w,x\" names no state this dependency can fail on; no "
        "dependency was emitted"},
       {}},
      {"define hostdependency {\n host_name db1\n dependent_host_name web1\n"
       " notification_failure_criteria o\n inherits_parent yes\n dependency_period never\n}\n",
       {"web1-on-db1: ok; 0; "},
       {},
       {"o.cfg:44: hostdependency/db1: dependency_period: unknown timeperiod \"never\""}},
      {"define servicedependency {\n host_name db1\n service_description MySQL\n"
       " dependent_host_name web1\n dependent_service_description\n"
       " notification_failure_criteria c\n dependent_servicegroup_name g\n}\n",
       {},
       {"unsupported servicedependency/db1/MySQL dependent_servicegroup_name @o.cfg:45: "
        "dependent_servicegroup_name targets are not resolved for dependencies (out of scope); "
        "this axis was skipped"},
       {}},
      // Two definitions of one pair: the first stays.
      {"define hostdependency {\n host_name db1\n dependent_host_name web1\n"
       " notification_failure_criteria d\n}\n"
       "define hostdependency {\n host_name db1\n dependent_host_name web1\n"
       " notification_failure_criteria u\n}\n",
       {"web1-on-db1: critical; 0; "},
       {"unsupported hostdependency/db1 web1-on-db1 @o.cfg:44: defined again; the definition at "
        "o.cfg:39 is kept and this one is dropped"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    ImportRun run = Run(absl::StrCat(objects, c.definition));
    std::vector<std::string> deps;
    for (const nagios::EmitDependency& d : run.model.dependencies) {
      deps.push_back(absl::StrCat(d.name, ": ", absl::StrJoin(d.fails_on, ","), "; ", d.inherits,
                                  "; ", d.period));
    }
    EXPECT_THAT(deps, ElementsAreArray(c.deps));
    // A row lists entries that must be present, not the complete set; errors, by contrast, are
    // compared as a whole.
    for (const std::string& e : c.entries) EXPECT_THAT(run.entries, Contains(e));
    EXPECT_THAT(run.errors, ElementsAreArray(c.errors));
  }
}

// db1 uses a check command that is not defined, so it does not reach the output. The dependency is
// still in the model and is left out of the CUE together with db1; otherwise the CUE would refer
// to an object it does not contain.
TEST_F(BuildTest, DependencyOnAnUnwrittenObjectIsDropped) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, Host("web1"),
                       "define host {\n host_name db1\n address a\n check_command missing\n"
                       " max_check_attempts 3\n}\n",
                       "define hostdependency {\n host_name db1\n dependent_host_name web1\n"
                       " notification_failure_criteria d\n}\n"));
  ASSERT_THAT(run.model.dependencies, SizeIs(1));
  EXPECT_THAT(run.entries,
              Contains("unsupported hostdependency/db1 web1-on-db1 @o.cfg:17: dependency object "
                       "\"db1\" is not part of the emitted configuration; the dependency was "
                       "dropped with it (E3, extended)"));
  EXPECT_THAT(run.cue, Not(HasSubstr("dependencies")));
}

// The first period holds several forms of range: a date, a weekday counted within a month, a plain
// weekday and a span of days. The times at the end of a line become the value and the text before
// them the key, so "day 1 - 15" keeps its inner hyphen although the times also contain hyphens and
// a comma.
TEST_F(BuildTest, TimePeriods) {
  const ImportRun run = Run(
      "define timeperiod {\n timeperiod_name holidays\n january 1  00:00-00:00\n"
      " monday -1 may  00:00-00:00\n monday  09:00-17:00\n day 1 - 15 08:00-09:00, 10:00-11:00\n"
      " tuesday 25:00-26:00\n exclude ghost, work\n}\n"
      "define timeperiod {\n timeperiod_name work\n alias Work\n}\n");
  const nagios::EmitTimePeriod& tp = run.model.timeperiods.at("holidays");
  // The ranges come out in key order, not file order. tuesday is absent because its hours, 25 and
  // 26, are out of range; that line fails alone and the others stay.
  EXPECT_THAT(
      tp.ranges,
      ElementsAre(
          std::pair<const std::string, std::string>("day 1 - 15", "08:00-09:00, 10:00-11:00"),
          std::pair<const std::string, std::string>("january 1", "00:00-00:00"),
          std::pair<const std::string, std::string>("monday", "09:00-17:00"),
          std::pair<const std::string, std::string>("monday -1 may", "00:00-00:00")));
  // ghost is unknown and is left out with an error. work is kept although it is defined later in
  // the file, so excludes must be resolved once the names of all periods are known.
  EXPECT_THAT(tp.exclude, ElementsAre("work"));
  ASSERT_THAT(run.errors, SizeIs(2));
  EXPECT_THAT(run.errors[0], HasSubstr("o.cfg:7: tuesday: "));
  EXPECT_EQ(run.errors[1], "o.cfg:8: timeperiod/holidays: exclude: unknown timeperiod \"ghost\"");
  EXPECT_THAT(run.entries, Contains("approx timeperiods timezone @:0: Nagios evaluated "
                                    "timeperiods in the process's zone; emitted as the top-level "
                                    "timezone Local from -timezone"));
  EXPECT_THAT(run.entries,
              Contains("unsupported timeperiod/work alias @o.cfg:12: not read by the import; "
                       "dropped (M9)"));

  // Without timeperiods the model still holds the zone, but neither the CUE nor the entries
  // mention it.
  const ImportRun none = Run(kCheckCommand);
  EXPECT_EQ(none.model.timezone, "Local");
  EXPECT_THAT(none.cue, Not(HasSubstr("timezone")));
  EXPECT_THAT(none.entries, Not(Contains(HasSubstr("timezone"))));
}

// The second definitions differ in their contacts, and the host's also in its address, so the
// checks show which one was used. Nothing is merged: the host keeps its first address and both
// policies reach first, not second. Each entry points at the dropped definition and names the line
// of the kept one: 20 and 13 for the host, 34 and 27 for the service.
TEST_F(BuildTest, DuplicatesKeepTheFirstDefinition) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, "define contact {\n contact_name first\n email f@x\n}\n",
      "define contact {\n contact_name second\n email s@x\n}\n", Host("h", " contacts first\n"),
      "define host {\n host_name h\n address 10.9.9.9\n check_command check-host\n"
      " max_check_attempts 3\n contacts second\n}\n",
      Service("h", "s", " contacts first\n"), Service("h", "s", " contacts second\n")));
  ASSERT_THAT(run.model.hosts, SizeIs(1));
  EXPECT_EQ(run.model.hosts[0].address, "10.0.0.1");
  EXPECT_THAT(run.model.hosts[0].services, SizeIs(1));
  EXPECT_THAT(run.model.policies.at("host/h").levels[0].contacts, ElementsAre("first"));
  EXPECT_THAT(run.model.policies.at("service/h/s").levels[0].contacts, ElementsAre("first"));
  EXPECT_THAT(run.entries, Contains("unsupported host/h host_name @o.cfg:20: defined again; the "
                                    "definition at o.cfg:13 is kept and this one is dropped"));
  EXPECT_THAT(run.entries,
              Contains("unsupported service/h/s service_description @o.cfg:34: defined again; the "
                       "definition at o.cfg:27 is kept and this one is dropped"));
  // The second definition's own decisions are still reported.
  EXPECT_THAT(run.entries, Contains("mapped host/h address @o.cfg:22: address: 10.9.9.9"));
}

TEST_F(BuildTest, ReservedHostName) {
  const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("bp:web"),
                                         Host("web", " parents bp:web\n"), Service("bp:web", "s")));
  EXPECT_EQ(FindHost(run, "bp:web"), nullptr);
  EXPECT_THAT(run.entries,
              Contains("unsupported host/bp:web host_name @o.cfg:6: the prefix \"bp:\" names "
                       "business processes in orvel; the host was not emitted"));
  EXPECT_THAT(run.entries, Contains(HasSubstr("unsupported host/web parents @o.cfg:11: parent "
                                              "\"bp:web\" was dropped")));
  EXPECT_THAT(run.errors, IsEmpty());
}

TEST_F(BuildTest, CommandWithoutLine) {
  const ImportRun run =
      Run(absl::StrCat(kCheckCommand, "define command {\n command_name empty\n command_line\n}\n",
                       Host("h"), Service("h", "s", " check_command empty!x\n")));
  EXPECT_THAT(run.entries,
              Contains("unsupported command/empty command_line @o.cfg:5: #Command.line requires a "
                       "non-empty value; the command is not emitted, and any check_command or "
                       "notification command naming it is a dangling reference"));
  EXPECT_THAT(run.errors, ElementsAre("o.cfg:15: service/h/s: check_command names command "
                                      "\"empty\", which no command object defines (E1)"));
}

}  // namespace
