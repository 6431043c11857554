/*
 * Turns the parsed configuration and its resolved objects into an output model, plus a report of
 * decisions and a joined error status. The constructor indexes named objects and derives sorted
 * name lists from those indexes; Run then executes the stages in a fixed order, and Take moves the
 * results out. Expansion helpers turn comma lists and nested groups into sorted, duplicate-free
 * members, appending problems to shared entry and error vectors instead of stopping. Several
 * caches hold finished expansions, so the data an expansion reads must be complete before its
 * first use. Indexes and caches point into the tree and flattened input, which must outlive the
 * builder and stay unchanged.
 */
#include "importer/nagios/builder.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"

namespace orvel::importer::nagios {

namespace detail {

// The fallback is allocated once and never destroyed, so the returned reference stays valid for
// the whole process, even during static destruction.
const Position& SourceOf(const Resolved& obj, std::string_view key) {
  static const Position* const kNone = new Position();
  auto it = obj.fields.find(key);
  return it == obj.fields.end() ? *kNone : it->second.source;
}

}  // namespace detail

using detail::SourceOf;
using detail::Val;

namespace {

constexpr std::string_view kEngaged =
    "engaged use_regexp_matching or use_true_regexp_matching, which are unsupported (M3)";

// The key views the file name instead of copying it, so a map or set keyed this way depends on the
// text behind the Position staying alive.
std::pair<std::string_view, int> PosKey(const Position& pos) { return {pos.File(), pos.Line()}; }

std::string_view MainValue(const TextMap& main, std::string_view key) {
  auto it = main.find(key);
  return it == main.end() ? std::string_view() : std::string_view(it->second);
}

// A std::map iterates in ascending key order, so the result is already sorted and unique, as the
// object-list universes have to be.
std::vector<std::string> Keys(const std::map<std::string, const Resolved*, std::less<>>& index) {
  std::vector<std::string> out;
  out.reserve(index.size());
  for (const auto& [name, obj] : index) out.push_back(name);
  return out;
}

}  // namespace

std::string DuplicateDetail(const Position& kept) {
  return absl::StrCat("defined again; the definition at ", kept.String(),
                      " is kept and this one is dropped");
}

// Keeps references to both inputs. The name indexes store pointers into flat.objects and
// timeperiod_objects_ stores pointers into tree.objects, so neither vector may change while the
// builder is in use.
EmitBuilder::EmitBuilder(const Tree& tree, const Flattened& flat) : tree_(tree), flat_(flat) {
  interval_length_ = detail::IntervalLengthOf(tree.main);
  use_regexp_ = AtoiPrefix(MainValue(tree.main, "use_regexp_matching")) > 0;
  use_true_regexp_ = AtoiPrefix(MainValue(tree.main, "use_true_regexp_matching")) > 0;

  const std::pair<std::string_view, std::pair<std::string_view, ObjectIndex*>> indexes[] = {
      {"host", {"host_name", &hosts_by_name_}},
      {"hostgroup", {"hostgroup_name", &hostgroups_by_name_}},
      {"contact", {"contact_name", &contacts_by_name_}},
      {"contactgroup", {"contactgroup_name", &contact_groups_by_name_}},
      {"timeperiod", {"timeperiod_name", &timeperiods_by_name_}},
      {"servicegroup", {"servicegroup_name", &service_groups_by_name_}},
  };
  for (const Resolved& obj : flat.objects) {
    for (const auto& [type, index] : indexes) {
      if (obj.type != type) continue;
      const std::string_view name = Val(obj, index.first);
      // An object without a name stays out of the index, and so out of the universes that lists
      // expand against.
      if (!name.empty()) index.second->insert_or_assign(std::string(name), &obj);
    }
  }
  // The name lists are snapshots of the indexes: a name indexed after this point would be found by
  // lookup but missed by list expansion.
  host_names_ = Keys(hosts_by_name_);
  hostgroup_names_ = Keys(hostgroups_by_name_);
  contact_names_ = Keys(contacts_by_name_);
  contact_group_names_ = Keys(contact_groups_by_name_);
  service_group_names_ = Keys(service_groups_by_name_);
  for (const Object& obj : tree.objects) {
    if (obj.type == "timeperiod") timeperiod_objects_.emplace(PosKey(obj.pos), &obj);
  }
}

// The position is copied into shared storage, so the entry can outlive the object it describes.
void EmitBuilder::Record(std::string_view object, std::string_view field, Kind kind,
                         const Position& pos, std::string detail) {
  entries_.push_back(importer::NewEntry(std::string(object), std::string(field), kind,
                                        std::make_shared<const Position>(pos), std::move(detail)));
}

void EmitBuilder::Fail(const Position& pos, std::string_view what) {
  errs_.push_back(base::Error(absl::StrCat(pos.File(), ":", pos.Line(), ": ", base::ToAbsl(what))));
}

// An ok status is dropped, so callers can pass on a result's status without testing it first.
void EmitBuilder::Fail(base::Status err) {
  if (!err.ok()) errs_.push_back(std::move(err));
}

void EmitBuilder::RecordEngaged(std::string_view object, std::string_view field,
                                const Position& pos) {
  Record(object, field, Kind::kUnsupported, pos, std::string(kEngaged));
}

// Records the expansion's error here, so callers must not report out.err again. They still have to
// look at engaged before relying on names.
ObjectList EmitBuilder::ExpandList(std::string_view text, std::span<const std::string> universe,
                                   const Position& pos) {
  ObjectList out = ExpandObjectList(text, use_regexp_, use_true_regexp_, universe, pos);
  Fail(out.err);
  return out;
}

// A group of groups_key reaches its members from both sides: those it
// lists and those that name it in their own group directive.
std::vector<std::string> EmitBuilder::ExpandNamesAndGroups(const Resolved& obj,
                                                           std::string_view object,
                                                           std::string_view names_key,
                                                           std::string_view groups_key,
                                                           const GroupExpansion& e) {
  const std::string_view names = Val(obj, names_key);
  const std::string_view groups = Val(obj, groups_key);
  // A NUL stands in no text the reader keeps.
  memo_key_.clear();
  // The kind is part of the key because the same text means different members for hosts and
  // contacts. The separators keep names "a" with groups "b" apart from names "ab" with no groups;
  // their explicit length of 1 is needed because a plain "\0" literal would convert to an empty
  // view.
  absl::StrAppend(&memo_key_, base::ToAbsl(e.kind), absl::string_view("\0", 1), base::ToAbsl(names),
                  absl::string_view("\0", 1), base::ToAbsl(groups));
  if (auto it = quiet_expansions_.find(memo_key_); it != quiet_expansions_.end()) return it->second;
  std::string memo = memo_key_;  // the expansions below may reuse memo_key_
  // These sizes are compared at the end to tell whether the expansion recorded anything.
  const size_t entries = entries_.size(), errs = errs_.size();
  std::vector<std::string> out;
  if (!names.empty()) {
    const Position& pos = SourceOf(obj, names_key);
    ObjectList list = ExpandList(names, *e.universe, pos);
    if (list.engaged) {
      RecordEngaged(object, names_key, pos);
    } else {
      out = std::move(list.names);
    }
  }
  if (!groups.empty()) {
    const Position& pos = SourceOf(obj, groups_key);
    ObjectList list = ExpandList(groups, *e.group_names, pos);
    if (list.engaged) {
      RecordEngaged(object, groups_key, pos);
    } else {
      // The groups text expands to group names first, and each name then to its members through
      // the per-kind cache.
      for (const std::string& group : list.names) {
        const std::vector<std::string>& members = ExpandGroupMembersOnce(group, e);
        out.insert(out.end(), members.begin(), members.end());
      }
    }
  }
  // An object can reach one member by both routes: names a, b and a group holding b, c give a, b,
  // c.
  out = DedupSorted(std::move(out));
  // An expansion that recorded something is not kept, because a hit would skip recording the same
  // problem for the next object. A fault inside a group is recorded when that group is first
  // expanded; a later object with the same lists takes the group from its cache, stays quiet and
  // can then be kept.
  if (entries_.size() == entries && errs_.size() == errs)
    quiet_expansions_.emplace(std::move(memo), out);
  return out;
}

std::vector<std::string> EmitBuilder::ExpandHostTargets(const Resolved& obj,
                                                        std::string_view object) {
  return ExpandNamesAndGroups(obj, object, "host_name", "hostgroup_name", HostgroupExpansion());
}

bool EmitBuilder::Skipped(const Resolved& obj) const {
  return skipped_services_.contains(PosKey(obj.pos));
}

// The cache key is the object alone, so the first call's explode value decides the answer for
// later calls too. The reference lasts only until the next insertion, since a flat_hash_map may
// move its values when it grows.
const std::vector<std::string>& EmitBuilder::ResolveServiceHosts(const Resolved& obj,
                                                                 bool explode) {
  if (auto it = service_hosts_cache_.find(&obj); it != service_hosts_cache_.end()) {
    return it->second;
  }
  std::vector<std::string> hosts;
  if (explode) {
    // With explode the hosts come from both host_name and hostgroup_name. Without it only a
    // host_name of exactly one item counts: "web1" gives web1, while "web1,web2" or an absent
    // value gives no host.
    hosts = ExpandHostTargets(
        obj, absl::StrCat("service/", base::ToAbsl(Val(obj, "service_description"))));
  } else if (const std::vector<std::string_view> items = SplitTrimComma(Val(obj, "host_name"));
             items.size() == 1) {
    hosts.emplace_back(items[0]);
  }
  return service_hosts_cache_.emplace(&obj, std::move(hosts)).first->second;
}

void EmitBuilder::BuildServiceUniverse() {
  // This set must be filled before the loop below, which asks Skipped whether to explode each
  // service.
  for (const Position& pos : flat_.skipped_group_services) skipped_services_.insert(PosKey(pos));
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "service") continue;
    const std::string_view description = Val(obj, "service_description");
    if (description.empty()) continue;
    for (const std::string& host : ResolveServiceHosts(obj, Skipped(obj))) {
      service_desc_by_host_[host].emplace_back(description);
    }
  }
  // Object lists expand against sorted universes; a description defined
  // twice on a host must not match twice.
  for (auto& [host, descriptions] : service_desc_by_host_) {
    descriptions = DedupSorted(std::move(descriptions));
  }
}

// The span views the map's own vector, so it must not be held across a change to
// service_desc_by_host_. A host without services gives an empty span.
std::span<const std::string> EmitBuilder::ServiceDescriptions(std::string_view host) const {
  auto it = service_desc_by_host_.find(base::ToAbsl(host));
  if (it == service_desc_by_host_.end()) return {};
  return it->second;
}

// The result points at this builder's own indexes, declared members and cache, so it must not
// outlive the builder. Callers share one cache, and a hostgroup is therefore expanded from the top
// only once.
EmitBuilder::GroupExpansion EmitBuilder::HostgroupExpansion() {
  return {"hostgroup", &hostgroups_by_name_, &hostgroup_names_,    &host_names_,
          "members",   "hostgroup_members",  &hostgroup_declared_, &hostgroup_members_cache_};
}

EmitBuilder::GroupExpansion EmitBuilder::ContactgroupExpansion() {
  return {"contactgroup",
          &contact_groups_by_name_,
          &contact_group_names_,
          &contact_names_,
          "members",
          "contactgroup_members",
          &contactgroup_declared_,
          &contactgroup_members_cache_};
}

// Only the result for the requested name is cached, not those of the nested groups met on the way.
// Inside a cycle a nested result is cut short: with A and B naming each other, B reached from A
// lacks A's members. As with other flat_hash_map values, the reference lasts until the next
// insertion into the cache.
const std::vector<std::string>& EmitBuilder::ExpandGroupMembersOnce(std::string_view name,
                                                                    const GroupExpansion& e) {
  if (auto it = e.cache->find(base::ToAbsl(name)); it != e.cache->end()) return it->second;
  std::vector<std::string> path;
  std::vector<std::string> members = ExpandGroupMembers(name, path, e);
  return e.cache->emplace(std::string(name), std::move(members)).first->second;
}

// Depth-first walk in which path holds the groups currently being expanded. An unknown name gives
// no members and no error here; the nested loop reports unknown names itself, at the directive
// that lists them.
std::vector<std::string> EmitBuilder::ExpandGroupMembers(std::string_view name,
                                                         std::vector<std::string>& path,
                                                         const GroupExpansion& e) {
  auto it = e.groups->find(name);
  if (it == e.groups->end()) return {};
  const Resolved& group = *it->second;
  // Meeting a name already on the path closes a cycle, reported as "A -> B -> A". Returning empty
  // ends the recursion, and the groups further up still keep the members they gathered.
  if (std::find(path.begin(), path.end(), name) != path.end()) {
    Fail(group.pos, absl::StrCat(base::ToAbsl(e.kind), " membership cycle: ",
                                 absl::StrJoin(path, " -> "), " -> ", base::ToAbsl(name)));
    return {};
  }
  path.emplace_back(name);
  const std::string object = absl::StrCat(base::ToAbsl(e.kind), "/", base::ToAbsl(name));
  std::vector<std::string> out;
  // Nagios takes a "!" of members out of the whole group: out of the
  // members that name the group themselves and out of nested groups too.
  std::vector<std::string> excluded;
  if (const std::string_view members = Val(group, e.members_key); !members.empty()) {
    const Position& pos = SourceOf(group, e.members_key);
    ObjectList list = ExpandList(members, *e.universe, pos);
    if (list.engaged) {
      RecordEngaged(object, "members", pos);
    } else {
      out = std::move(list.names);
      excluded = std::move(list.excluded);
    }
  }
  if (auto declared = e.declared->find(base::ToAbsl(name)); declared != e.declared->end()) {
    out.insert(out.end(), declared->second.begin(), declared->second.end());
  }
  if (const std::string_view nested = Val(group, e.nested_key); !nested.empty()) {
    const Position& pos = SourceOf(group, e.nested_key);
    for (const std::string_view item : SplitTrimComma(nested)) {
      if (!e.groups->contains(item)) {
        Fail(pos, absl::StrCat(base::ToAbsl(name), ": ", base::ToAbsl(e.nested_key),
                               " names unknown ", base::ToAbsl(e.kind), " ", base::Quote(item)));
        continue;
      }
      std::vector<std::string> more = ExpandGroupMembers(item, path, e);
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
  }
  // Leaving the group takes it off the path, so a group reached twice by separate branches, as
  // when B and C both nest D, is not mistaken for a cycle.
  path.pop_back();
  out = DedupSorted(std::move(out));
  // Exclusion has to follow the merge, or declared and nested members would escape it: a, b from
  // the group itself, b, c from a nested one and b excluded leave a, c. The binary search requires
  // excluded to be in ascending order.
  if (!excluded.empty()) {
    std::erase_if(out, [&](const std::string& member) {
      return std::binary_search(excluded.begin(), excluded.end(), member);
    });
  }
  return out;
}

namespace {

// Of equal pairs the first stays; then by host and description.
std::vector<ServiceKey> DedupSortedServiceKeys(std::vector<ServiceKey> pairs) {
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

// Reads the list as alternating host and service items. The returned pairs are neither sorted nor
// free of duplicates; ExpandServiceGroupMembers takes care of that after merging.
std::vector<ServiceKey> EmitBuilder::ExpandServiceGroupMemberPairs(std::string_view members,
                                                                   const Position& pos,
                                                                   std::string_view object) {
  std::vector<std::string_view> items = SplitTrimComma(members);
  if (items.empty()) return {};
  // The unpaired last item is reported and dropped while the complete pairs survive:
  // "web1,http,web2" reports web2 at position 3 and keeps web1 with http.
  if (items.size() % 2 == 1) {
    Fail(pos, absl::StrFormat("%s: members has %d element(s), an odd count; dangling element %s "
                              "at position %d has no service partner",
                              base::ToAbsl(object), items.size(), base::Quote(items.back()),
                              items.size()));
    items.pop_back();
  }
  // The check covers all items at once, so a single one that engages regular expressions discards
  // the whole list, not just its own pair.
  if (RegexpEngagedBy(items, use_regexp_, use_true_regexp_)) {
    RecordEngaged(object, "members", pos);
    return {};
  }
  std::vector<ServiceKey> out;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    // The service item is expanded separately for each host against that host's own descriptions,
    // so a pattern yields only services the host carries. Binding the loop to names keeps the
    // temporary list alive until the loop ends.
    for (const std::string& host : ExpandList(items[i], host_names_, pos).names) {
      for (std::string& description :
           ExpandList(items[i + 1], ServiceDescriptions(host), pos).names) {
        out.push_back({host, std::move(description)});
      }
    }
  }
  return out;
}

// Like ExpandGroupMembersOnce, caches only the outermost group, and the reference is good until
// the next insertion.
const std::vector<ServiceKey>& EmitBuilder::ExpandServiceGroupMembersOnce(std::string_view name) {
  if (auto it = service_group_members_cache_.find(base::ToAbsl(name));
      it != service_group_members_cache_.end()) {
    return it->second;
  }
  std::vector<std::string> path;
  std::vector<ServiceKey> members = ExpandServiceGroupMembers(name, path);
  return service_group_members_cache_.emplace(std::string(name), std::move(members)).first->second;
}

// Follows the same walk as ExpandGroupMembers, with host and description pairs as members and the
// same path rule for cycles.
std::vector<ServiceKey> EmitBuilder::ExpandServiceGroupMembers(std::string_view name,
                                                               std::vector<std::string>& path) {
  auto it = service_groups_by_name_.find(name);
  if (it == service_groups_by_name_.end()) return {};
  const Resolved& group = *it->second;
  if (std::find(path.begin(), path.end(), name) != path.end()) {
    Fail(group.pos, absl::StrCat("servicegroup membership cycle: ", absl::StrJoin(path, " -> "),
                                 " -> ", base::ToAbsl(name)));
    return {};
  }
  path.emplace_back(name);
  const std::string object = absl::StrCat("servicegroup/", base::ToAbsl(name));
  std::vector<ServiceKey> out;
  if (const std::string_view members = Val(group, "members"); !members.empty()) {
    out = ExpandServiceGroupMemberPairs(members, SourceOf(group, "members"), object);
  }
  if (auto declared = servicegroup_declared_.find(base::ToAbsl(name));
      declared != servicegroup_declared_.end()) {
    out.insert(out.end(), declared->second.begin(), declared->second.end());
  }
  if (const std::string_view nested = Val(group, "servicegroup_members"); !nested.empty()) {
    const Position& pos = SourceOf(group, "servicegroup_members");
    for (const std::string_view item : SplitTrimComma(nested)) {
      if (!service_groups_by_name_.contains(item)) {
        Fail(pos,
             absl::StrCat(base::ToAbsl(name), ": servicegroup_members names unknown servicegroup ",
                          base::Quote(item)));
        continue;
      }
      std::vector<ServiceKey> more = ExpandServiceGroupMembers(item, path);
      out.insert(out.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    }
  }
  path.pop_back();
  return DedupSortedServiceKeys(std::move(out));
}

// The stages in their order; each sees what the earlier ones built.
void EmitBuilder::Run() {
  BuildResources();
  BuildCommands();
  IndexDeclaredMembers();
  BuildGroupLabels();
  BuildContacts();
  BuildTimeperiods();
  BuildTimeouts();
  BuildEventHandlers();
  BuildServiceUniverse();
  BuildDependencies();
  BuildServiceGroupLabels();
  BuildViews();
  IndexEscalations();
  model_.policies.clear();
  // Most hosts and services carry a policy of their own: one table of that
  // size instead of rehashing tens of thousands of policies on the way.
  size_t objects = 0;
  // One policy for the host and one for each description: two hosts with 3 and 5 services reserve
  // 4 + 6 = 10. Hosts without services are not counted, so this is an estimate and not a limit.
  for (const auto& [host, descriptions] : service_desc_by_host_) objects += 1 + descriptions.size();
  model_.policies.reserve(objects);
  BuildHosts();
  BuildServices();
  ReportProgramWide();
  // Hosts move into the model last, after the stages that build hosts and services. From here on
  // the indexes in retained_index_ no longer lead to anything in retained_.
  model_.hosts = std::move(retained_);
}

// Moves the entries and the model out, so it can be called only once. Recorded errors do not
// withhold the model: the caller gets both and must check err.
BuildOutcome EmitBuilder::Take() {
  BuildOutcome out;
  out.result.report = importer::NewReport(std::move(entries_), interval_length_, 0, 0);
  out.result.model = std::move(model_);
  out.err = base::Join(errs_);
  return out;
}

BuildOutcome NewBuildResult(const Tree& tree, const Flattened& flat,
                            std::span<const ImportOption> options) {
  EmitBuilder b(tree, flat);
  // Options change builder settings such as the time zone, so they have to be in place before the
  // stages run.
  for (const ImportOption& option : options) option.apply(b);
  b.Run();
  return b.Take();
}

}  // namespace orvel::importer::nagios
