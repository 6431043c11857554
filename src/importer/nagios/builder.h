#pragma once
// The mapping stage: one EmitBuilder per import turns the resolved objects
// into an EmitModel, recording a decision Entry for every choice and an
// error for every input that makes a correct output impossible. Nothing
// stops the build. One thread; the builder and its caches live for one
// import.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "importer/importer.h"
#include "importer/nagios/import.h"
#include "importer/nagios/lists.h"
#include "importer/nagios/model.h"
#include "importer/nagios/reader.h"
#include "importer/nagios/resolve.h"

namespace orvel::importer::nagios {

struct BuildResult {
  EmitModel model;
  // The build's entries and interval length; the object counts stay zero
  // for the pipeline to fill.
  importer::Report report;
};

struct BuildOutcome {
  BuildResult result;
  base::Status err;  // every recorded error joined; ok when none
};

// Builds the model of tree and flat, with the options applied to the
// builder before it runs.
BuildOutcome NewBuildResult(const Tree& tree, const Flattened& flat,
                            std::span<const ImportOption> options = {});

// One member of a service group: a host and a service description.
struct ServiceKey {
  std::string host;
  std::string description;

  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ServiceKey& k) {
    return H::combine(std::move(h), k.host, k.description);
  }
};

class EmitBuilder {
 public:
  EmitBuilder(const Tree& tree, const Flattened& flat);
  EmitBuilder(const EmitBuilder&) = delete;
  EmitBuilder& operator=(const EmitBuilder&) = delete;

  void SetTimezone(std::string zone) { timezone_ = std::move(zone); }

  // Runs every stage once; then Take gives the result.
  void Run();
  BuildOutcome Take();

 private:
  using ObjectIndex = std::map<std::string, const Resolved*, std::less<>>;

  // How one kind of group expands into its members.
  struct GroupExpansion {
    std::string_view kind;  // "hostgroup" or "contactgroup"
    const ObjectIndex* groups;
    const std::vector<std::string>* group_names;  // sorted
    const std::vector<std::string>* universe;     // member names, sorted
    std::string_view members_key;
    std::string_view nested_key;
    // Members that name a group from their own side, by group name.
    const absl::flat_hash_map<std::string, std::vector<std::string>>* declared;
    // The kind's once-only expansions by group name.
    absl::flat_hash_map<std::string, std::vector<std::string>>* cache;
  };

  struct Handler {
    std::string name;
    bool enabled = false;
    bool enabled_set = false;
  };

  template <class T>
  struct Built {
    T object;
    std::optional<EmitPolicy> policy;
  };

  struct GroupLabels {
    absl::flat_hash_map<std::string, TextMap> host_labels;
    absl::flat_hash_map<std::string, TextMap> contact_labels;
    std::map<std::string, std::string> host_keys;
    std::map<std::string, std::vector<std::string>> host_membership;
  };

  struct ServiceGroupLabels {
    absl::flat_hash_map<ServiceKey, TextMap> labels;
    std::map<std::string, std::string> keys;
    std::map<std::string, std::vector<ServiceKey>> membership;
  };

  struct Scaled {
    absl::Duration value;
    bool declared = false;
    bool valid = true;
  };

  // Recording (builder.cc).
  void Record(std::string_view object, std::string_view field, Kind kind, const Position& pos,
              std::string detail);
  void Fail(const Position& pos, std::string_view what);
  void Fail(base::Status err);
  void RecordEngaged(std::string_view object, std::string_view field, const Position& pos);

  // Object lists, targets and groups (builder.cc).
  ObjectList ExpandList(std::string_view text, std::span<const std::string> universe,
                        const Position& pos);
  std::vector<std::string> ExpandNamesAndGroups(const Resolved& obj, std::string_view object,
                                                std::string_view names_key,
                                                std::string_view groups_key,
                                                const GroupExpansion& e);
  std::vector<std::string> ExpandHostTargets(const Resolved& obj, std::string_view object);
  const std::vector<std::string>& ResolveServiceHosts(const Resolved& obj, bool explode);
  bool Skipped(const Resolved& obj) const;
  void BuildServiceUniverse();
  std::span<const std::string> ServiceDescriptions(std::string_view host) const;
  GroupExpansion HostgroupExpansion();
  GroupExpansion ContactgroupExpansion();
  const std::vector<std::string>& ExpandGroupMembersOnce(std::string_view name,
                                                         const GroupExpansion& e);
  std::vector<std::string> ExpandGroupMembers(std::string_view name, std::vector<std::string>& path,
                                              const GroupExpansion& e);
  const std::vector<ServiceKey>& ExpandServiceGroupMembersOnce(std::string_view name);
  std::vector<ServiceKey> ExpandServiceGroupMembers(std::string_view name,
                                                    std::vector<std::string>& path);
  std::vector<ServiceKey> ExpandServiceGroupMemberPairs(std::string_view members,
                                                        const Position& pos,
                                                        std::string_view object);

  // Hosts, services, checks and commands (hosts.cc).
  void BuildCommands();
  void BuildHosts();
  void BuildServices();
  void ExplodeGroupService(const Resolved& obj);
  void AddService(const std::string& host, const Resolved& obj);
  std::optional<Built<EmitHost>> BuildHost(const Resolved& obj);
  Built<EmitService> BuildServiceCore(const Resolved& obj, const std::string& host);
  std::vector<std::string> BuildParents(const Resolved& obj, std::string_view object);
  EmitCheck BuildCheck(const Resolved& obj, std::string_view object);

  // Values (values.cc).
  Scaled ScaledDuration(const Resolved& obj, std::string_view key, absl::Duration unit);
  void BuildTimeouts();
  int64_t MaxAttempts(const Resolved& obj, std::string_view object);
  EmitFlap BuildFlap(const Resolved& obj, std::string_view object);
  void BuildResources();
  // text with every $USERn$ whose value is written in place replaced.
  std::string InlineResources(std::string_view text) const;
  TextMap BuildVars(const Resolved& obj, std::string_view object);
  void BuildEventHandlers();
  Handler BuildHandler(const Resolved& obj, std::string_view object);
  std::string RegisterHandler(std::string_view text, std::string_view object, const Position& pos);
  void ScanUnsupported(const Resolved& obj, std::string_view object);
  void ReportProgramWide();

  // Contacts, policies and escalations (contacts.cc).
  void BuildContacts();
  EmitContact BuildContact(const std::string& name, const Resolved& obj);
  std::string BuildContactPeriod(const std::string& name, const Resolved& obj);
  void BuildContactFilters(EmitContact& c, const Resolved& obj);
  bool MailsOnly(const std::string& name, const Resolved& obj, std::span<const std::string> host,
                 std::span<const std::string> service);
  std::vector<std::string> ExpandContacts(const Resolved& obj, std::string_view object);
  std::optional<EmitPolicy> BuildPolicy(const Resolved& obj, std::string_view object,
                                        std::span<const Resolved* const> escalations);
  void IndexEscalations();
  std::vector<EmitEscalationLevel> AppendEscalationLevels(
      std::vector<EmitEscalationLevel> levels, std::span<const Resolved* const> escalations,
      std::string_view object, std::string_view policy_period);
  EmitEscalationLevel EscalationLevel(std::span<const Resolved* const> active,
                                      std::string_view object, std::string_view policy_period,
                                      absl::flat_hash_set<const Resolved*>& described);
  absl::Duration NotificationInterval(const Resolved& obj);

  // Groups, labels and views (groups.cc).
  std::map<std::string, std::string> BuildGroupKeys(std::string_view kind,
                                                    const ObjectIndex& groups);
  void IndexDeclaredMembers();
  std::map<std::string, std::vector<std::string>> GroupMembership(const GroupExpansion& e);
  void BuildGroupLabels();
  void BuildServiceGroupLabels();
  void BuildViews();

  // Time periods and dependencies (periods.cc).
  void BuildTimeperiods();
  EmitTimePeriod BuildTimePeriod(const std::string& name, const Resolved& obj);
  std::string ResolvePeriod(std::string_view object, std::string_view field, std::string_view name,
                            const Position& pos);
  void BuildDependencies();
  void BuildDependency(const Resolved& obj, bool service);
  std::optional<std::vector<std::string>> DependencyFailsOn(
      const Resolved& obj, const std::map<char, std::string>& letters, std::string_view object);
  std::vector<std::string> ExpandServiceTargets(std::span<const std::string> hosts,
                                                std::string_view descriptions,
                                                std::string_view field, const Position& pos,
                                                std::string_view object);

  const Tree& tree_;
  const Flattened& flat_;

  absl::Duration interval_length_;
  bool use_regexp_ = false;
  bool use_true_regexp_ = false;
  absl::Duration host_check_timeout_;
  absl::Duration service_check_timeout_;
  absl::Duration handler_timeout_;
  std::string timezone_ = "Local";
  // Resource values written in place of their macros, by name ("USER1").
  TextMap inline_resources_;

  ObjectIndex hosts_by_name_, hostgroups_by_name_, contacts_by_name_, contact_groups_by_name_,
      timeperiods_by_name_, service_groups_by_name_;
  // The keys of the indexes, sorted: the universes of object lists.
  std::vector<std::string> host_names_, hostgroup_names_, contact_names_, contact_group_names_,
      service_group_names_;
  // The raw definitions of time periods by their "define" line, for the
  // date expressions that hold blanks.
  absl::flat_hash_map<std::pair<std::string_view, int>, const Object*> timeperiod_objects_;

  absl::flat_hash_map<std::string, std::vector<const Resolved*>> host_escalations_by_host_;
  absl::flat_hash_map<ServiceKey, std::vector<const Resolved*>> service_escalations_by_key_;
  absl::flat_hash_set<std::pair<std::string_view, int>> skipped_services_;
  absl::flat_hash_map<const Resolved*, std::vector<std::string>> service_hosts_cache_;
  // Unique and sorted once the universe is built.
  absl::flat_hash_map<std::string, std::vector<std::string>> service_desc_by_host_;
  absl::flat_hash_map<std::string, std::vector<std::string>> hostgroup_members_cache_,
      contactgroup_members_cache_;
  // Hosts and contacts by the groups their own hostgroups / contactgroups
  // name, and services likewise by servicegroups.
  absl::flat_hash_map<std::string, std::vector<std::string>> hostgroup_declared_,
      contactgroup_declared_;
  absl::flat_hash_map<std::string, std::vector<ServiceKey>> servicegroup_declared_;
  // Expansions of a names and a groups list that recorded nothing, by kind
  // and both texts: the same lists recur on thousands of objects.
  absl::flat_hash_map<std::string, std::vector<std::string>> quiet_expansions_;
  std::string memo_key_;  // reused for lookups in quiet_expansions_
  absl::flat_hash_map<std::string, std::vector<ServiceKey>> service_group_members_cache_;
  // Escalations whose period caveat is already recorded.
  absl::flat_hash_set<const Resolved*> escalated_period_recorded_;
  GroupLabels groups_;
  ServiceGroupLabels service_groups_;

  std::vector<importer::Entry> entries_;
  std::vector<base::Status> errs_;
  // Hosts kept so far (the first definition of a name), and by name the
  // index of each and the services it carries by description.
  std::vector<EmitHost> retained_;
  absl::flat_hash_map<std::string, size_t> retained_index_;
  std::vector<absl::flat_hash_map<std::string, Position>> retained_services_;
  bool any_active_passive_truthy_ = false;
  Position any_active_passive_truthy_pos_;
  EmitModel model_;
};

namespace detail {

// interval_length of nagios.cfg, a whole number of seconds above 0; 60
// seconds otherwise.
absl::Duration IntervalLengthOf(const TextMap& main);

// The value of key, or the empty text when obj has no such directive.
inline std::string_view Val(const Resolved& obj, std::string_view key) {
  const std::string* v = obj.Value(key);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}
inline bool Has(const Resolved& obj, std::string_view key) { return obj.Value(key) != nullptr; }
// Where key's value came from; the empty position when obj has no key.
const Position& SourceOf(const Resolved& obj, std::string_view key);

}  // namespace detail

// The detail of an entry about a definition that repeats the key of an
// earlier one, which is the one kept.
std::string DuplicateDetail(const Position& kept);

}  // namespace orvel::importer::nagios
