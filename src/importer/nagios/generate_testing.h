/*
 * Builds the configuration as text in memory, without random input, so equal sizes give equal
 * files. The caller picks the counts in GeneratedSizes, and GenerateNagiosObjects returns a map
 * from file name to contents. Commands, periods and contacts are fixed, while hosts, host groups
 * and services grow with the sizes. The files refer to each other by name only, so renaming an
 * object in one block means changing the blocks that mention it.
 */
#pragma once
// A generated Nagios object configuration for tests and benchmarks: three
// levels of host templates, two of service templates, host groups (by
// members, nested and by the hosts' own hostgroups), contact groups (also
// joined from the contacts' side), contact filters, mail and command
// contacts, "+" lists, services spread over host groups and services of
// one host, a passive service on the hosts of every seventh number,
// service groups, escalations, dependencies and time periods. Every host
// gets spread_services + host_services services.

#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace orvel::importer::nagios::testing {

// Some definitions name fixed objects: hosts 0, 1, 2, 3 and 6, groups hg-0 to hg-2, and the HTTP
// service. For all of these to exist, use at least 7 hosts, 3 host groups and 1 host service.
struct GeneratedSizes {
  int hosts = 300;
  int hostgroups = 10;
  int host_services = 2;    // defined once per host
  int spread_services = 3;  // defined once, over host groups
};

// File name to text: the object files and "resource.cfg". The object files
// are listed in GeneratedObjectFiles.
inline constexpr const char* kGeneratedObjectFiles[] = {
    "commands.cfg", "periods.cfg", "contacts.cfg", "hosts.cfg", "services.cfg", "relations.cfg"};

// Every block that names a host goes through this function, so the spelling always agrees. The
// zero padding makes text order equal number order up to 99999: 7 gives host-00007.
inline std::string GeneratedHostName(int i) { return absl::StrFormat("host-%05d", i); }

// With the default sizes the 300 hosts get 300 * (3 + 2) = 1500 services, and the 43 hosts whose
// number divides by 7 get one passive service more.
inline std::map<std::string, std::string> GenerateNagiosObjects(const GeneratedSizes& n) {
  std::map<std::string, std::string> files;
  // Defines the macro that the command lines below start with.
  files["resource.cfg"] = "$USER1$=/usr/lib/nagios/plugins\n";

  // The references into the map are kept while further files are added. This works because
  // inserting into a std::map does not move its existing elements.
  std::string& commands = files["commands.cfg"];
  // These commands share one shape with no pipe in it, so the importer cannot take notify-by-sms
  // for a mail command, unlike notify-by-email below.
  for (const char* name : {"check-host-alive", "check_ping", "check_http", "check_disk",
                           "check_load", "check_ssh", "notify-by-sms", "restart-service"}) {
    absl::StrAppend(&commands, "define command {\n  command_name ", name,
                    "\n  command_line $USER1$/", name, " -H $HOSTADDRESS$ $ARG1$ $ARG2$\n}\n");
  }
  // As Nagios's sample mails.
  absl::StrAppend(&commands,
                  "define command {\n  command_name notify-by-email\n  command_line "
                  "/usr/bin/printf \"%b\" \"$NOTIFICATIONTYPE$ $HOSTNAME$ $SERVICEDESC$\\n\" | "
                  "/usr/bin/mail -s \"** $NOTIFICATIONTYPE$ $HOSTNAME$ **\" $CONTACTEMAIL$\n}\n");

  // The three periods use different syntax: plain weekdays; fixed dates with "monday -1 may", the
  // last Monday in May; and a split Friday with an exclusion that refers to holidays by name.
  files["periods.cfg"] =
      "define timeperiod {\n  timeperiod_name 24x7\n  alias Always\n"
      "  monday 00:00-24:00\n  tuesday 00:00-24:00\n  wednesday 00:00-24:00\n"
      "  thursday 00:00-24:00\n  friday 00:00-24:00\n  saturday 00:00-24:00\n"
      "  sunday 00:00-24:00\n}\n"
      "define timeperiod {\n  timeperiod_name holidays\n  alias Holidays\n"
      "  january 1 00:00-24:00\n  monday -1 may 00:00-24:00\n  december 25 00:00-24:00\n}\n"
      "define timeperiod {\n  timeperiod_name workhours\n  alias Work\n"
      "  monday 09:00-17:00\n  tuesday 09:00-17:00\n  wednesday 09:00-17:00\n"
      "  thursday 09:00-17:00\n  friday 09:00-12:00,13:00-17:00\n  exclude holidays\n}\n";

  // contact-base has register 0 and no contact_name: it is a template, and the contacts below take
  // their periods, options and commands from it.
  std::string& contacts = files["contacts.cfg"];
  absl::StrAppend(&contacts,
                  "define contact {\n  name contact-base\n  register 0\n"
                  "  host_notification_period 24x7\n  service_notification_period 24x7\n"
                  "  host_notification_options d,u,r\n  service_notification_options w,u,c,r\n"
                  "  host_notification_commands notify-by-email\n"
                  "  service_notification_commands notify-by-email\n}\n");
  // person4 and person5 join the on-call group from their own side;
  // person5 pages by a command and takes critical problems only.
  for (int i = 0; i < 6; ++i) {
    absl::StrAppend(&contacts, "define contact {\n  use contact-base\n  contact_name person", i,
                    "\n  email person", i, "@example.com\n");
    // The oncall group is defined below without members, so this line is what puts person4 and
    // person5 into it.
    if (i >= 4) absl::StrAppend(&contacts, "  contactgroups oncall\n");
    // Overrides the service side only. Host notices still use notify-by-email from the template,
    // so this contact has two different commands and is not imported as a mail contact.
    if (i == 5) {
      absl::StrAppend(&contacts,
                      "  service_notification_options c,r\n"
                      "  service_notification_commands notify-by-sms\n");
    }
    absl::StrAppend(&contacts, "}\n");
  }
  // admins nests the other two groups, so it reaches person3 directly and person0, person1 and
  // person2 through ops and dba.
  absl::StrAppend(&contacts,
                  "define contactgroup {\n  contactgroup_name ops\n  members person0,person1\n}\n"
                  "define contactgroup {\n  contactgroup_name dba\n  members person2\n}\n"
                  "define contactgroup {\n  contactgroup_name admins\n  members person3\n"
                  "  contactgroup_members ops,dba\n}\n"
                  "define contactgroup {\n  contactgroup_name oncall\n  alias On call\n}\n");

  // The templates form a chain: web-host and db-host use linux-host, which uses generic-host.
  // linux-host raises max_check_attempts from 3 to 4, and the "+" adds to the inherited groups, so
  // web-host notifies admins and ops.
  std::string& hosts = files["hosts.cfg"];
  absl::StrAppend(
      &hosts,
      "define host {\n  name generic-host\n  register 0\n  check_command check-host-alive\n"
      "  max_check_attempts 3\n  check_interval 5\n  retry_interval 1\n"
      "  check_period 24x7\n  notification_period workhours\n"
      "  notification_interval 60\n  notification_options d,u,r\n"
      "  contact_groups admins\n}\n"
      "define host {\n  name linux-host\n  use generic-host\n  register 0\n"
      "  max_check_attempts 4\n  _os linux\n}\n"
      "define host {\n  name web-host\n  use linux-host\n  register 0\n"
      "  contact_groups +ops\n  _role web\n}\n"
      "define host {\n  name db-host\n  use linux-host\n  register 0\n"
      "  contact_groups +dba\n  _role db\n}\n");
  for (int i = 0; i < n.hosts; ++i) {
    absl::StrAppend(&hosts, "define host {\n  use ", i % 3 == 0 ? "db-host" : "web-host",
                    "\n  host_name ", GeneratedHostName(i), "\n  address 10.", i >> 16, ".",
                    (i >> 8) & 255, ".", i & 255, "\n");
    // A gateway every 30 hosts, parent of the hosts after it.
    if (i % 30 != 0) absl::StrAppend(&hosts, "  parents ", GeneratedHostName(i / 30 * 30), "\n");
    // The spotlight group lists no members of its own, so hosts 0, 7, 14 and so on belong to it
    // only through this line.
    if (i % 7 == 0) absl::StrAppend(&hosts, "  hostgroups spotlight\n");
    absl::StrAppend(&hosts, "}\n");
  }
  for (int g = 0; g < n.hostgroups; ++g) {
    absl::StrAppend(&hosts, "define hostgroup {\n  hostgroup_name hg-", g, "\n  alias Group ", g,
                    "\n  members ");
    bool first = true;
    // Stepping by the number of groups puts each host into exactly one hg- group, the one numbered
    // by the remainder. With 10 groups, hg-3 holds hosts 3, 13, 23 and so on.
    for (int i = g; i < n.hosts; i += n.hostgroups) {
      absl::StrAppend(&hosts, first ? "" : ",", GeneratedHostName(i));
      first = false;
    }
    absl::StrAppend(&hosts, "\n}\n");
  }
  absl::StrAppend(&hosts,
                  "define hostgroup {\n  hostgroup_name front\n  alias Front\n"
                  "  hostgroup_members hg-1,hg-2\n}\n"
                  "define hostgroup {\n  hostgroup_name spotlight\n  alias Spotlight\n}\n");

  // local-service names ops without a "+", so it replaces the inherited admins. The per-host
  // services further down write "+dba" and end up with ops and dba.
  std::string& services = files["services.cfg"];
  absl::StrAppend(&services,
                  "define service {\n  name generic-service\n  register 0\n"
                  "  max_check_attempts 3\n  check_interval 5\n  retry_interval 1\n"
                  "  check_period 24x7\n  notification_interval 30\n"
                  "  notification_options w,u,c,r\n  notification_period workhours\n"
                  "  contact_groups admins\n}\n"
                  "define service {\n  name local-service\n  use generic-service\n"
                  "  register 0\n  max_check_attempts 4\n  contact_groups ops\n}\n");
  // Spread services: the first over every host group, the others over two
  // halves of them; all reach every host.
  std::string all_groups, low, high;
  for (int g = 0; g < n.hostgroups; ++g) {
    const std::string name = absl::StrCat("hg-", g);
    absl::StrAppend(&all_groups, g ? "," : "", name);
    // Integer division gives the upper half the odd group: of 5 groups, hg-0 and hg-1 go to low
    // and the other three to high. At least two groups are needed for low to have any.
    std::string& half = g < n.hostgroups / 2 ? low : high;
    // Tests the half itself and not g, because high receives its first name when g is already
    // above 0.
    absl::StrAppend(&half, half.empty() ? "" : ",", name);
  }
  // Since a host is in one hg- group only, it meets each description once, even where two
  // definitions share it. Three spread services take 1 + 2 * 2 = 5 definitions.
  for (int s = 0; s < n.spread_services; ++s) {
    const std::string description = absl::StrCat("spread-", s);
    // The first threshold varies with s, so each description has its own check arguments: spread-2
    // gets 102.0.
    const std::string check = absl::StrCat("check_ping!", 100 + s, ".0,20%!500.0,60%");
    if (s == 0) {
      absl::StrAppend(&services, "define service {\n  use generic-service\n  hostgroup_name ",
                      all_groups, "\n  service_description ", description, "\n  check_command ",
                      check, "\n  contact_groups ops\n}\n");
      continue;
    }
    for (const std::string* half : {&low, &high}) {
      absl::StrAppend(&services, "define service {\n  use generic-service\n  hostgroup_name ",
                      *half, "\n  service_description ", description, "\n  check_command ", check,
                      "\n  servicegroups pings\n}\n");
    }
  }
  // A passive service on the group its hosts join from their own side.
  absl::StrAppend(&services,
                  "define service {\n  use generic-service\n  hostgroup_name spotlight\n"
                  "  service_description backup\n  check_command check_load\n"
                  "  active_checks_enabled 0\n  passive_checks_enabled 1\n"
                  "  check_freshness 1\n  freshness_threshold 93600\n}\n");
  // The first service of a host is HTTP and the others are disk checks numbered from 1, so the
  // default of 2 gives HTTP and disk-1.
  for (int i = 0; i < n.hosts; ++i) {
    for (int s = 0; s < n.host_services; ++s) {
      absl::StrAppend(&services, "define service {\n  use local-service\n  host_name ",
                      GeneratedHostName(i), "\n  service_description ",
                      s == 0 ? "HTTP" : absl::StrCat("disk-", s), "\n  check_command ",
                      s == 0 ? "check_http!-u /health" : "check_disk!20%!10%",
                      "\n  contact_groups +dba\n");
      // Only the HTTP service of every fifth host has an event handler.
      if (s == 0 && i % 5 == 0)
        absl::StrAppend(&services, "  event_handler restart-service!http\n");
      absl::StrAppend(&services, "}\n");
    }
  }
  // The members of a service group are a flat list of host and service pairs. The pings group has
  // none here, as its services join through their servicegroups line.
  absl::StrAppend(&services,
                  "define servicegroup {\n  servicegroup_name pings\n  alias Pings\n}\n"
                  "define servicegroup {\n  servicegroup_name front-http\n  alias Front HTTP\n"
                  "  members ",
                  GeneratedHostName(1), ",HTTP,", GeneratedHostName(2), ",HTTP\n}\n");

  // The host escalations overlap on purpose-relevant hosts: with 10 groups, hosts 0, 70, 140 and
  // so on are in both hg-0 and spotlight, so the ranges 3 to no end and 2 to 4 both apply to them.
  // The service escalation's period, workhours, is the one its service already inherits for
  // notifications.
  std::string& relations = files["relations.cfg"];
  absl::StrAppend(&relations,
                  "define hostescalation {\n  hostgroup_name hg-0\n  first_notification 3\n"
                  "  last_notification 0\n  notification_interval 30\n  contacts person4\n}\n"
                  "define hostescalation {\n  host_name ",
                  GeneratedHostName(1),
                  "\n  first_notification 2\n  last_notification 0\n"
                  "  contact_groups +admins\n}\n"
                  "define hostescalation {\n  hostgroup_name spotlight\n"
                  "  first_notification 2\n  last_notification 4\n  contact_groups oncall\n}\n"
                  "define serviceescalation {\n  host_name ",
                  GeneratedHostName(1),
                  "\n  service_description HTTP\n  first_notification 2\n"
                  "  last_notification 0\n  contacts person5\n"
                  "  escalation_period workhours\n}\n"
                  "define hostdependency {\n  host_name ",
                  GeneratedHostName(0),
                  "\n  dependent_hostgroup_name hg-1\n  notification_failure_criteria d,u\n}\n"
                  "define servicedependency {\n  host_name ",
                  GeneratedHostName(0), "\n  service_description HTTP\n  dependent_host_name ",
                  GeneratedHostName(3), ",", GeneratedHostName(6),
                  "\n  dependent_service_description HTTP\n"
                  "  notification_failure_criteria c,u\n  inherits_parent 1\n}\n");
  return files;
}

}  // namespace orvel::importer::nagios::testing
