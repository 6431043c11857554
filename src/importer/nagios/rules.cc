/*
 * Builds the lookup tables that tell template resolution how a field passes from template to
 * object, and that give an operator the wording for each report code. BuildRules fills one
 * TypeRules per object type, and some types copy sets from a type set up earlier, so the order of
 * its blocks matters. InheritanceRules runs it once and hands out the same map on later calls; the
 * name and report tables are likewise created once and stay constant. Keys are matched by exact
 * text, so a caller must spell types and directives as they appear here.
 */
#include "importer/nagios/rules.h"

#include <initializer_list>
#include <utility>

namespace orvel::importer::nagios {
namespace {

using M = Mechanism;
using Keys = std::initializer_list<const char*>;

// Gives every key in the list the same mechanism. Repeated calls on one type accumulate, which
// lets a shared list be combined with keys of the type's own.
void Add(TypeRules& r, M m, Keys keys) {
  // emplace leaves an existing entry alone, so if a key is added twice for a type, the first
  // mechanism stays and the second is dropped without an error. The map stores its own std::string
  // copy, so a braced list need only live as long as the call.
  for (const char* k : keys) r.fields.emplace(k, m);
}

// The numeric, flag and option keys that hosts and services share.
constexpr Keys kHostServiceOptions = {
    "initial_state",
    "check_interval",
    "retry_interval",
    "max_check_attempts",
    "active_checks_enabled",
    "passive_checks_enabled",
    "obsess",
    "event_handler_enabled",
    "check_freshness",
    "freshness_threshold",
    "low_flap_threshold",
    "high_flap_threshold",
    "flap_detection_enabled",
    "flap_detection_options",
    "notification_options",
    "notifications_enabled",
    "notification_interval",
    "first_notification_delay",
    "stalking_options",
    "process_perf_data",
    "hourly_value",
    "retain_status_information",
    "retain_nonstatus_information",
};

// The options and criteria spellings are separate keys with no link between them: a child that
// declares one can still inherit the other from its template.
constexpr Keys kDependencyOptions = {"inherits_parent", "execution_failure_options",
                                     "notification_failure_options", "execution_failure_criteria",
                                     "notification_failure_criteria"};

// These merge one by one, not as a range. With first_notification 3 in the child, and 2 in the
// template beside last_notification 5, the result is 3 and 5.
constexpr Keys kEscalationOptions = {"first_notification", "last_notification",
                                     "notification_interval", "escalation_options"};

// Each block fills the rules of one type. A type whose set is copied must be complete before the
// copy, since later changes to the source do not reach it.
KeyMap<TypeRules> BuildRules() {
  // The blocks hold references into this map while adding more types. That works because std::map
  // never moves its elements on insertion; a container that relocates them would leave the
  // references dangling.
  KeyMap<TypeRules> rules;

  TypeRules& host = rules["host"];
  // Lists can be extended: with contacts "+bob" in the child and "amy" in the template, the result
  // is "amy,bob". Without the plus sign, the child's "bob" replaces the template's list.
  Add(host, M::kAdditive, {"parents", "host_groups", "contact_groups", "contacts"});
  // These look at the value, not at whether it was declared, so an empty alias in the child still
  // takes the template's alias.
  Add(host, M::kInheritEmpty, {"host_name", "alias", "address"});
  // Here a declared value wins even when empty. A child with check_command "null" stores the empty
  // text, counts as having declared it, and so blocks the template's command.
  Add(host, M::kInheritUndeclared,
      {"display_name", "check_command", "check_period", "event_handler", "event_handler_period",
       "notification_period", "notes", "notes_url", "action_url", "icon_image", "icon_image_alt",
       "vrml_image", "statusmap_image", "2d_coords", "3d_coords"});
  // A declared zero also counts, so check_interval 0 in the child is kept over a template's 5.
  Add(host, M::kInheritUndeclaredOption, kHostServiceOptions);
  // This set is independent of the mechanism: it holds additive keys such as parents as well as
  // plain ones such as notes. A new field that should accept "null" must be added here too.
  host.null_capable = {
      "action_url",   "check_command", "check_period",         "contact_groups", "contacts",
      "display_name", "event_handler", "event_handler_period", "icon_image",     "icon_image_alt",
      "notes",        "notes_url",     "notification_period",  "parents",        "vrml_image"};
  host.custom_vars_merge = true;

  TypeRules& service = rules["service"];
  // For a service, host_name is a list that can grow through templates, unlike a host's own
  // host_name, which is filled in only when empty.
  Add(service, M::kAdditive,
      {"parents", "host_name", "hostgroup_name", "service_groups", "contact_groups", "contacts"});
  Add(service, M::kInheritUndeclared,
      {"service_description", "display_name", "check_command", "check_period", "event_handler",
       "event_handler_period", "notification_period", "notes", "notes_url", "action_url",
       "icon_image", "icon_image_alt"});
  Add(service, M::kInheritUndeclaredOption, kHostServiceOptions);
  Add(service, M::kInheritUndeclaredOption, {"parallelize_check", "is_volatile"});
  // Copies the finished host set, so a key added to the host's set also becomes null-capable for
  // services unless it is erased below.
  service.null_capable = host.null_capable;
  // Services have no vrml_image among their fields, so the key is taken back out of the copy.
  service.null_capable.erase("vrml_image");
  service.custom_vars_merge = true;

  TypeRules& contact = rules["contact"];
  // The notification commands are lists like the groups, so a contact can add a command to its
  // template's with a leading plus sign.
  Add(contact, M::kAdditive,
      {"contact_groups", "host_notification_commands", "service_notification_commands"});
  Add(contact, M::kInheritEmpty, {"contact_name", "alias"});
  Add(contact, M::kInheritUndeclared,
      {"email", "pager", "host_notification_period", "service_notification_period"});
  Add(contact, M::kInheritUndeclaredOption,
      {"host_notification_options", "service_notification_options", "host_notifications_enabled",
       "service_notifications_enabled", "can_submit_commands", "retain_status_information",
       "retain_nonstatus_information", "minimum_value"});
  contact.null_capable = {"email",
                          "pager",
                          "host_notification_commands",
                          "service_notification_commands",
                          "host_notification_period",
                          "service_notification_period"};
  contact.custom_vars_merge = true;

  TypeRules& hostescalation = rules["hostescalation"];
  Add(hostescalation, M::kAdditive, {"host_name", "hostgroup_name", "contact_groups", "contacts"});
  Add(hostescalation, M::kInheritUndeclared, {"escalation_period"});
  Add(hostescalation, M::kInheritUndeclaredOption, kEscalationOptions);
  hostescalation.null_capable = {"contact_groups", "contacts", "escalation_period"};
  // The plus sign on these two is still in the value once templates are resolved, so code reading
  // them afterwards must expect it. The other additive keys, host_name and hostgroup_name, are not
  // deferred.
  hostescalation.defer_plus_strip = {"contacts", "contact_groups"};

  TypeRules& serviceescalation = rules["serviceescalation"];
  // service_description is additive here, although on a service itself it is a single inherited
  // value.
  Add(serviceescalation, M::kAdditive,
      {"servicegroup_name", "hostgroup_name", "host_name", "service_description", "contact_groups",
       "contacts"});
  Add(serviceescalation, M::kInheritUndeclared, {"escalation_period"});
  Add(serviceescalation, M::kInheritUndeclaredOption, kEscalationOptions);
  // Both copies rely on the hostescalation block above having run.
  serviceescalation.null_capable = hostescalation.null_capable;
  serviceescalation.defer_plus_strip = hostescalation.defer_plus_strip;

  TypeRules& hostdependency = rules["hostdependency"];
  Add(hostdependency, M::kAdditive,
      {"host_name", "dependent_host_name", "hostgroup_name", "dependent_hostgroup_name"});
  Add(hostdependency, M::kInheritUndeclared, {"dependency_period"});
  Add(hostdependency, M::kInheritUndeclaredOption, kDependencyOptions);
  hostdependency.null_capable = {"dependency_period"};

  TypeRules& servicedependency = rules["servicedependency"];
  // Both ends of the dependency are additive, so the dependent side can extend its template's
  // lists independently of the other side.
  Add(servicedependency, M::kAdditive,
      {"host_name", "dependent_host_name", "hostgroup_name", "dependent_hostgroup_name",
       "servicegroup_name", "service_description", "dependent_servicegroup_name",
       "dependent_service_description"});
  Add(servicedependency, M::kInheritUndeclared, {"dependency_period"});
  Add(servicedependency, M::kInheritUndeclaredOption, kDependencyOptions);
  servicedependency.null_capable = {"dependency_period"};

  TypeRules& hostgroup = rules["hostgroup"];
  Add(hostgroup, M::kAdditive, {"members", "hostgroup_members"});
  Add(hostgroup, M::kInheritEmpty, {"hostgroup_name", "alias"});
  Add(hostgroup, M::kInheritUndeclared, {"notes", "notes_url", "action_url"});
  // The group's name and alias are left out, so "null" is not accepted for them.
  hostgroup.null_capable = {"members", "hostgroup_members", "notes", "notes_url", "action_url"};

  TypeRules& servicegroup = rules["servicegroup"];
  Add(servicegroup, M::kAdditive, {"members", "servicegroup_members"});
  Add(servicegroup, M::kInheritEmpty, {"servicegroup_name", "alias"});
  Add(servicegroup, M::kInheritUndeclared, {"notes", "notes_url", "action_url"});
  servicegroup.null_capable = {"members", "servicegroup_members", "notes", "notes_url",
                               "action_url"};

  TypeRules& contactgroup = rules["contactgroup"];
  Add(contactgroup, M::kAdditive, {"members", "contactgroup_members"});
  Add(contactgroup, M::kInheritEmpty, {"contactgroup_name", "alias"});
  contactgroup.null_capable = {"members", "contactgroup_members"};

  // The time period's key is "exclusions" here, not the "exclude" that
  // its ranges are read beside.
  Add(rules["timeperiod"], M::kInheritEmpty, {"timeperiod_name", "alias", "exclusions"});
  // Needs no further settings: the defaults leave it without null-capable keys, custom variable
  // merging or a fallback mechanism for other keys.
  Add(rules["command"], M::kInheritEmpty, {"command_name", "command_line"});

  TypeRules& hostextinfo = rules["hostextinfo"];
  // No fields are listed, so ordinary keys go through the default. Both settings are needed:
  // without the flag nothing would be inherited, and the mechanism otherwise starts as kAdditive.
  hostextinfo.has_default = true;
  hostextinfo.default_mechanism = M::kInheritUndeclared;
  hostextinfo.null_capable = {"host_name",      "hostgroup",  "notes",
                              "notes_url",      "action_url", "icon_image",
                              "icon_image_alt", "vrml_image", "gd2_image"};

  TypeRules& serviceextinfo = rules["serviceextinfo"];
  serviceextinfo.has_default = true;
  serviceextinfo.default_mechanism = M::kInheritUndeclared;
  serviceextinfo.null_capable = {"host_name",  "hostgroup",     "service_description",
                                 "notes",      "notes_url",     "action_url",
                                 "icon_image", "icon_image_alt"};
  return rules;
}

}  // namespace

const KeyMap<TypeRules>& InheritanceRules() {
  // Initialization of a local static is thread-safe, so concurrent first calls build the map once.
  // It is never deleted, which keeps returned references valid even while other static objects are
  // being destroyed at exit.
  static const KeyMap<TypeRules>* const rules = new KeyMap<TypeRules>(BuildRules());
  return *rules;
}

// A type may be absent, so look it up with find and handle a miss. The extinfo types share their
// directive with host and service, so a directive alone does not identify the type.
const KeyMap<std::string>& NameDirectives() {
  static const KeyMap<std::string>* const names = new KeyMap<std::string>{
      {"host", "host_name"},
      {"service", "service_description"},
      {"contact", "contact_name"},
      {"hostgroup", "hostgroup_name"},
      {"servicegroup", "servicegroup_name"},
      {"contactgroup", "contactgroup_name"},
      {"timeperiod", "timeperiod_name"},
      {"command", "command_name"},
      {"hostextinfo", "host_name"},
      {"serviceextinfo", "service_description"},
  };
  return *names;
}

std::span<const importer::Rule> ReportRules() {
  // The span points into this static array and stays valid after the call. Codes have gaps (there
  // is no M4 or M7) and M9 repeats, with four single-directive entries after its general one, so
  // search by code and directive instead of computing an index. Some advice states what the import
  // does, such as the 0600 mode under M8, and must change along with that behaviour.
  static constexpr importer::Rule kRules[] = {
      {"C2", "", "a service defined for several hosts, or for none",
       "check the hosts it landed on; a service that reached no host needs a host_name, or a "
       "hostgroup_name whose group has members"},
      {"C3", "", "a check is either run by orvel or only fed results, never both",
       "decide which one this object is: keep active_checks_enabled with a check_command, or "
       "set it to 0 for a passive one, and import again"},
      {"D5", "", "a dependency between objects", "nothing to do"},
      {"E1", "", "a command no command object defines",
       "define the command in Nagios and import again, or give the object a check in your own "
       "file"},
      {"E2", "", "a freshness threshold derived from the check interval",
       "set freshness_threshold in Nagios (or the check's freshness in your own file) if results "
       "may come later than one check interval"},
      {"E3", "", "an object without a check orvel can run, so it was not written",
       "give the object a valid check_command (or make it passive) and import again"},
      {"E4", "", "an escalation level that reaches nobody",
       "give the escalation contacts or contact_groups that exist and import again"},
      {"E5", "", "a contact that no notification can reach",
       "give the contact an email address or a notification command and import again"},
      {"E6", "", "a custom variable name orvel cannot hold",
       "rename the variable to letters, digits and underscores, unique once upper-cased"},
      {"M1", "", "flap detection over every state",
       "nothing to do, unless you relied on leaving states out of flap detection"},
      {"M2", "", "max_check_attempts missing or invalid",
       "set max_check_attempts on the object or its template and import again"},
      {"M3", "", "object names as regular expressions",
       "write the names out, or turn use_regexp_matching off, and import again"},
      {"M5", "", "one problem kind standing for several Nagios states",
       "if those states must stay quiet, say so in the contact's notification rules in your "
       "own file"},
      {"M6", "", "an escalation placed on the objects it targets",
       "check the escalation reached the hosts and services you meant"},
      {"M8", "", "the secrets of resource.cfg in the generated file",
       "keep the generated file as private as resource.cfg was (the import writes it 0600)"},
      {"M9", "", "a directive the import does not read",
       "nothing was written for it: add its counterpart in your own file if you rely on it"},
      {"M9", "alias", "a directive the import does not read",
       "nothing to do: orvel names objects by their Nagios names"},
      {"M9", "event_handler_period", "a directive orvel has no counterpart for",
       "nothing to do: event handlers run whenever the state changes"},
      {"M9", "obsess_over_host", "a directive orvel has no counterpart for", "nothing to do"},
      {"M9", "obsess_over_service", "a directive orvel has no counterpart for", "nothing to do"},
  };
  return kRules;
}

}  // namespace orvel::importer::nagios
