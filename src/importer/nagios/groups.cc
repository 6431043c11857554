// Host, contact and service groups as labels, and the views over them.

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "importer/nagios/builder.h"
#include "labels/group.h"

namespace orvel::importer::nagios {

using detail::SourceOf;
using detail::Val;

namespace {

// Both spellings of a directive are read, in this order, so an object that carries the two
// contributes the groups from each.
constexpr std::string_view kHostMemberDirectives[] = {"host_groups", "hostgroups"};
constexpr std::string_view kContactMemberDirectives[] = {"contact_groups", "contactgroups"};
constexpr std::string_view kServiceMemberDirectives[] = {"servicegroups", "service_groups"};

}  // namespace

// Maps each group name to its label key and records one outcome for every group. A group whose
// name gives no usable key, or a key another group holds, is left out of the result, and the
// callers take a missing entry to mean that no label or view is to be made.
std::map<std::string, std::string> EmitBuilder::BuildGroupKeys(std::string_view kind,
                                                               const ObjectIndex& groups) {
  std::map<std::string, std::string> keys;
  // The values are views of names held by the index, so they stay valid for as long as the index
  // is left unchanged.
  std::map<std::string, std::string_view> claimed;  // key to the group that claimed it
  const std::string field = absl::StrCat(base::ToAbsl(kind), "_name");
  for (const auto& [name, group] : groups) {
    const std::string object = absl::StrCat(base::ToAbsl(kind), "/", name);
    const std::string normalised = labels::NormalizeGroupIdentifier(name);
    std::optional<std::string> key = labels::GroupKey(kind, name);
    if (!key) {
      Record(object, field, Kind::kUnsupported, group->pos,
             absl::StrCat("identifier ", base::Quote(name), " normalises to ",
                          base::Quote(normalised), ", which is not a usable label key"));
      continue;
    }
    // Two names can normalise to one key, and sharing it would merge the members of both groups
    // under a single label. The first group in index order keeps the key. The key is copied here
    // because the records below still quote it.
    auto [it, inserted] = claimed.try_emplace(*key, name);
    if (!inserted) {
      Record(object, field, Kind::kUnsupported, group->pos,
             absl::StrCat("normalises to label key ", base::Quote(*key), ", already claimed by ",
                          base::Quote(it->second)));
      continue;
    }
    // A group whose name had to change keeps its key but is reported as approximated, so the
    // report shows where a label differs from the source.
    if (normalised == name) {
      Record(object, field, Kind::kMapped, group->pos, "");
    } else {
      Record(object, field, Kind::kApproximated, group->pos,
             absl::StrCat("identifier ", base::Quote(name), " normalised to ",
                          base::Quote(normalised), " for label key ", base::Quote(*key)));
    }
    keys.emplace(name, std::move(*key));
  }
  return keys;
}

// Nagios counts an object that names a group in its own hostgroups or
// contactgroups as a member of that group, and so of every group that
// nests it: the index feeds the expansion of each group.
void EmitBuilder::IndexDeclaredMembers() {
  // Turns the declarations round, from member to groups into group to members. Hosts and contacts
  // share the code and differ in directives, record prefix and target map.
  const auto index = [&](const ObjectIndex& members, std::span<const std::string_view> directives,
                         std::string_view object_prefix, std::span<const std::string> group_names,
                         absl::flat_hash_map<std::string, std::vector<std::string>>& declared) {
    for (const auto& [name, member] : members) {
      for (const std::string_view directive : directives) {
        const std::string_view text = Val(*member, directive);
        if (text.empty()) continue;
        const Position& pos = SourceOf(*member, directive);
        ObjectList list = ExpandList(text, group_names, pos);
        // An engaged list adds no members. It is recorded and the loop goes on to the other
        // spelling.
        if (list.engaged) {
          RecordEngaged(absl::StrCat(base::ToAbsl(object_prefix), name), directive, pos);
          continue;
        }
        // Nothing is deduplicated here: a host whose two directives both expand to the same group
        // is pushed twice.
        for (const std::string& group : list.names) declared[group].push_back(name);
      }
    }
  };
  index(hosts_by_name_, kHostMemberDirectives, "host/", hostgroup_names_, hostgroup_declared_);
  index(contacts_by_name_, kContactMemberDirectives, "contact/", contact_group_names_,
        contactgroup_declared_);
}

// Groups that expand to nothing get no entry, so a missing name means zero members, which is how
// the counters in BuildViews read it.
std::map<std::string, std::vector<std::string>> EmitBuilder::GroupMembership(
    const GroupExpansion& e) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& [name, group] : *e.groups) {
    const std::vector<std::string>& m = ExpandGroupMembersOnce(name, e);
    if (!m.empty()) lists[name] = m;
  }
  return lists;
}

// Joins keys with memberships to give each host and contact its labels. IndexDeclaredMembers has
// to run first, since its maps feed the expansion, and BuildHost and BuildViews read what is
// stored here. The contact keys and memberships stay local because only the contact labels are
// kept.
void EmitBuilder::BuildGroupLabels() {
  groups_.host_keys = BuildGroupKeys("hostgroup", hostgroups_by_name_);
  const std::map<std::string, std::string> contact_keys =
      BuildGroupKeys("contactgroup", contact_groups_by_name_);
  groups_.host_membership = GroupMembership(HostgroupExpansion());
  const std::map<std::string, std::vector<std::string>> contact_membership =
      GroupMembership(ContactgroupExpansion());
  // For a group with key K and members a and b, this sets K to "yes" on both hosts. A group
  // without a key adds no label, though its membership stays stored.
  for (const auto& [group, members] : groups_.host_membership) {
    auto key = groups_.host_keys.find(group);
    if (key == groups_.host_keys.end()) continue;
    for (const std::string& host : members) groups_.host_labels[host][key->second] = "yes";
  }
  for (const auto& [group, members] : contact_membership) {
    auto key = contact_keys.find(group);
    if (key == contact_keys.end()) continue;
    for (const std::string& contact : members) groups_.contact_labels[contact][key->second] = "yes";
  }
}

// Works in two passes: the first collects the services that name a group themselves, the second
// expands every service group and labels its members. A member is a host and description pair, so
// one definition on several hosts counts once for each host. BuildServiceCore looks the labels up
// by the same pair, so this must run before the services are built.
void EmitBuilder::BuildServiceGroupLabels() {
  service_groups_.keys = BuildGroupKeys("servicegroup", service_groups_by_name_);
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "service") continue;
    const std::string_view description = Val(obj, "service_description");
    if (description.empty()) continue;
    const bool explode = Skipped(obj);
    const std::vector<std::string>& hosts = ResolveServiceHosts(obj, explode);
    if (hosts.empty()) continue;
    // An exploded service can belong to many hosts, so its records carry the description alone;
    // otherwise the first host is part of the path.
    const std::string object =
        explode ? absl::StrCat("service/", base::ToAbsl(description))
                : absl::StrCat("service/", hosts.front(), "/", base::ToAbsl(description));
    for (const std::string_view directive : kServiceMemberDirectives) {
      const std::string_view text = Val(obj, directive);
      if (text.empty()) continue;
      const Position& pos = SourceOf(obj, directive);
      ObjectList list = ExpandList(text, service_group_names_, pos);
      if (list.engaged) {
        RecordEngaged(object, directive, pos);
        continue;
      }
      for (const std::string& group : list.names) {
        // Every listed group is crossed with every host: two groups and three hosts add six
        // entries.
        for (const std::string& host : hosts) {
          servicegroup_declared_[group].push_back(ServiceKey{host, std::string(description)});
        }
      }
    }
  }
  // Expanded after the index, so that a nesting group takes the services
  // that name a nested group from their side.
  std::map<std::string, std::vector<ServiceKey>>& lists = service_groups_.membership;
  for (const auto& [name, group] : service_groups_by_name_) {
    const std::vector<ServiceKey>& m = ExpandServiceGroupMembersOnce(name);
    if (!m.empty()) lists[name] = m;
  }
  for (auto& [group, list] : lists) {
    // The sort has to come first, because unique drops only neighbouring duplicates. It also runs
    // for groups without a key, so the stored membership is free of duplicates either way.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto key = service_groups_.keys.find(group);
    if (key == service_groups_.keys.end()) continue;
    for (const ServiceKey& member : list) service_groups_.labels[member][key->second] = "yes";
  }
}

// Makes one view for each host or service group that has both a label key and a member. The keys
// and memberships must already be filled by BuildGroupLabels and BuildServiceGroupLabels.
void EmitBuilder::BuildViews() {
  // Shared by both calls below, so view names are unique across the two kinds, and host groups
  // claim theirs first.
  std::set<std::string> taken;
  std::vector<EmitView> views;
  auto views_for = [&](std::string_view kind, const ObjectIndex& groups,
                       const std::map<std::string, std::string>& keys, auto member_count) {
    for (const auto& [name, group] : groups) {
      auto key = keys.find(name);
      // BuildGroupKeys has already recorded why this group has no key, so no second record is
      // made.
      if (key == keys.end()) continue;
      const std::string object = absl::StrCat(base::ToAbsl(kind), "/", name);
      if (member_count(name) == 0) {
        Record(object, "members", Kind::kUnsupported, group->pos,
               absl::StrCat(base::ToAbsl(kind),
                            " has no members; a view matching nothing would be noise, so "
                            "none is emitted"));
        continue;
      }
      std::string view(Val(*group, "alias"));
      if (view.empty()) view = name;
      // If a host group and the service group "web" both have the alias "Web", the service group's
      // view becomes "servicegroup/web". That fallback can be taken too, when an earlier alias is
      // spelled exactly so, and then the group gets no view.
      if (taken.contains(view)) {
        const std::string fallback = object;
        if (taken.contains(fallback)) {
          Record(object, "alias", Kind::kUnsupported, group->pos,
                 absl::StrCat("view name ", base::Quote(view),
                              " was already taken, and its "
                              "fallback ",
                              base::Quote(fallback), " was too; no view was emitted"));
          continue;
        }
        Record(object, "alias", Kind::kApproximated, group->pos,
               absl::StrCat("view name ", base::Quote(view),
                            " was already taken by another view; fell back to ",
                            base::Quote(fallback)));
        view = fallback;
      }
      // Claims the final name, which may be the fallback, so that later groups are checked against
      // what was really used.
      taken.insert(view);
      views.push_back(EmitView{
          view, key->second, absl::StrCat("Nagios ", base::ToAbsl(kind), " ", base::Quote(name))});
    }
  };
  views_for("hostgroup", hostgroups_by_name_, groups_.host_keys, [&](const std::string& name) {
    auto it = groups_.host_membership.find(name);
    return it == groups_.host_membership.end() ? size_t{0} : it->second.size();
  });
  views_for("servicegroup", service_groups_by_name_, service_groups_.keys,
            [&](const std::string& name) {
              auto it = service_groups_.membership.find(name);
              return it == service_groups_.membership.end() ? size_t{0} : it->second.size();
            });
  // Names are settled in index order before this sort, so sorting changes the order of the output
  // but not which group won a name.
  std::stable_sort(views.begin(), views.end(),
                   [](const EmitView& a, const EmitView& b) { return a.name < b.name; });
  model_.views = std::move(views);
}

}  // namespace orvel::importer::nagios
