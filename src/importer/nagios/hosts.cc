// Hosts, services, checks and commands.

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "importer/nagios/builder.h"

namespace orvel::importer::nagios {

using detail::Has;
using detail::SourceOf;
using detail::Val;

namespace {

// Business-process identities print as "bp:" and their name, so a host of
// such a name would be refused by the configuration.
constexpr std::string_view kReservedPrefix = "bp:";

// On and Off are both false for an undeclared key, so !Off means "on or undeclared". The sign of
// the number decides: 2 counts as on, 0 and -1 as off.
bool On(const Resolved& obj, std::string_view key) {
  return Has(obj, key) && AtoiPrefix(Val(obj, key)) > 0;
}
bool Off(const Resolved& obj, std::string_view key) {
  return Has(obj, key) && AtoiPrefix(Val(obj, key)) <= 0;
}

// The conflict test comes first because such an object would otherwise pass as active. After it,
// undeclared active checks count as on. With active checks off, the object is passive unless
// passive checks are off as well: active 0 with passive undeclared gives kPassive, while active 0
// with passive 0 gives kActive.
CheckClass ClassifyCheck(const Resolved& obj) {
  if (On(obj, "passive_checks_enabled") && On(obj, "check_freshness") &&
      !Off(obj, "active_checks_enabled") && !Val(obj, "check_command").empty()) {
    return CheckClass::kConflict;
  }
  if (!Has(obj, "active_checks_enabled") || On(obj, "active_checks_enabled")) {
    return CheckClass::kActive;
  }
  if (Off(obj, "passive_checks_enabled")) return CheckClass::kActive;
  return CheckClass::kPassive;
}

}  // namespace

// A later command of the same name replaces the earlier one, unlike hosts and services, where the
// first stays. A command without a line is recorded and does not touch an entry already stored.
void EmitBuilder::BuildCommands() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "command") continue;
    const std::string_view name = Val(obj, "command_name");
    if (name.empty()) continue;
    if (const std::string_view line = Val(obj, "command_line"); !line.empty()) {
      model_.commands.insert_or_assign(std::string(name), EmitCommand{InlineResources(line)});
      continue;
    }
    Record(absl::StrCat("command/", base::ToAbsl(name)), "command_line", Kind::kUnsupported,
           obj.pos,
           "#Command.line requires a non-empty value; the command is not emitted, and any "
           "check_command or notification command naming it is a dangling reference");
  }
}

// Gives no host for a reserved name or a missing address. Both are tested before anything else is
// built, so a refused host leaves no records about its variables, check or policy. The policy is
// returned beside the host instead of being stored, which lets BuildHosts discard it along with a
// duplicate. Group labels and the escalation index must be ready by now.
std::optional<EmitBuilder::Built<EmitHost>> EmitBuilder::BuildHost(const Resolved& obj) {
  Built<EmitHost> built;
  EmitHost& host = built.object;
  host.name = std::string(Val(obj, "host_name"));
  host.pos = obj.pos;
  const std::string object = absl::StrCat("host/", host.name);
  if (host.name.starts_with(kReservedPrefix)) {
    Record(object, "host_name", Kind::kUnsupported, SourceOf(obj, "host_name"),
           "the prefix \"bp:\" names business processes in orvel; the host was not emitted");
    return std::nullopt;
  }
  if (const std::string_view address = Val(obj, "address"); !address.empty()) {
    Record(object, "address", Kind::kMapped, SourceOf(obj, "address"),
           absl::StrCat("address: ", base::ToAbsl(address)));
    host.address = std::string(address);
  } else {
    Fail(obj.pos, absl::StrCat(object,
                               ": address is required to emit a #Host; Nagios itself permits a "
                               "host with no address, but orvel's schema does not, and there is "
                               "no safe default to guess"));
    return std::nullopt;
  }
  host.parents = BuildParents(obj, object);
  host.vars = BuildVars(obj, object);
  host.check = BuildCheck(obj, object);
  Handler handler = BuildHandler(obj, object);
  host.handler = std::move(handler.name);
  host.handler_enabled = handler.enabled;
  host.handler_enabled_set = handler.enabled_set;
  // Stands in for the escalation list of a host that has none.
  static const std::vector<const Resolved*> kNone;
  auto esc = host_escalations_by_host_.find(host.name);
  built.policy =
      BuildPolicy(obj, object, esc == host_escalations_by_host_.end() ? kNone : esc->second);
  if (built.policy) host.notification = built.policy->name;
  // Only a declared value of zero or less turns notifications off; an undeclared one leaves them
  // on.
  host.notifications_off = Off(obj, "notifications_enabled");
  // A lookup with find keeps hosts outside every labelled group from gaining empty entries in the
  // shared map.
  if (auto it = groups_.host_labels.find(host.name); it != groups_.host_labels.end()) {
    host.labels = it->second;
  }
  ScanUnsupported(obj, object);
  return built;
}

// Builds the service as seen from one host. An exploded definition comes through here once for
// each retained host, and its records name that host. Unlike BuildHost it refuses nothing;
// AddService deals with duplicates.
EmitBuilder::Built<EmitService> EmitBuilder::BuildServiceCore(const Resolved& obj,
                                                              const std::string& host) {
  Built<EmitService> built;
  EmitService& svc = built.object;
  svc.description = std::string(Val(obj, "service_description"));
  svc.pos = obj.pos;
  const std::string object = absl::StrCat("service/", host, "/", svc.description);
  svc.vars = BuildVars(obj, object);
  svc.check = BuildCheck(obj, object);
  Handler handler = BuildHandler(obj, object);
  svc.handler = std::move(handler.name);
  svc.handler_enabled = handler.enabled;
  svc.handler_enabled_set = handler.enabled_set;
  // Labels and escalations are both looked up by this pair, so host and description must be
  // spelled as they were when those maps were filled.
  const ServiceKey key{host, svc.description};
  static const std::vector<const Resolved*> kNone;
  auto esc = service_escalations_by_key_.find(key);
  built.policy =
      BuildPolicy(obj, object, esc == service_escalations_by_key_.end() ? kNone : esc->second);
  if (built.policy) svc.notification = built.policy->name;
  svc.notifications_off = Off(obj, "notifications_enabled");
  if (auto it = service_groups_.labels.find(key); it != service_groups_.labels.end()) {
    svc.labels = it->second;
  }
  ScanUnsupported(obj, object);
  return built;
}

// An engaged list yields no parents at all, and the record made for it takes the place of the
// mapped one.
std::vector<std::string> EmitBuilder::BuildParents(const Resolved& obj, std::string_view object) {
  const std::string_view parents = Val(obj, "parents");
  if (parents.empty()) return {};
  const Position& pos = SourceOf(obj, "parents");
  ObjectList list = ExpandList(parents, host_names_, pos);
  if (list.engaged) {
    RecordEngaged(object, "parents", pos);
    return {};
  }
  Record(object, "parents", Kind::kMapped, pos,
         absl::StrCat("parents: ", absl::StrJoin(list.names, ", ")));
  // A member of a local variable is not moved implicitly on return, so without the explicit move
  // the names would be copied. The record above has to read them before this.
  return std::move(list.names);
}

// Fills the command, attempts, period, timeout and intervals whatever the class, then lets the
// class decide about passive results and freshness. The intervals must be settled before the
// switch, because the passive case can fall back on check_interval.
EmitCheck EmitBuilder::BuildCheck(const Resolved& obj, std::string_view object) {
  EmitCheck check;
  check.cls = ClassifyCheck(obj);
  check.check_command = InlineResources(Val(obj, "check_command"));
  check.max_attempts = MaxAttempts(obj, object);
  check.flap = BuildFlap(obj, object);
  check.check_period = ResolvePeriod(object, "check_period", Val(obj, "check_period"),
                                     SourceOf(obj, "check_period"));
  check.timeout = obj.type == "host" ? host_check_timeout_ : service_check_timeout_;

  // A declared interval of zero or less would be refused by the
  // configuration: the default number of units stands in for it.
  const std::pair<std::string_view, int64_t> intervals[] = {{"check_interval", 5},
                                                            {"retry_interval", 1}};
  // With an interval length of 60 seconds, an undeclared check_interval becomes 5 x 60 = 300
  // seconds and an undeclared retry_interval 60 seconds. A declared 0 gives the same durations but
  // is also recorded, since it replaces something the source states.
  for (const auto& [key, units] : intervals) {
    const Scaled s = ScaledDuration(obj, key, interval_length_);
    absl::Duration d = s.value;
    if (!s.declared || d <= absl::ZeroDuration()) {
      d = interval_length_ * units;
      if (s.declared) {
        Record(object, key, Kind::kApproximated, SourceOf(obj, key),
               absl::StrFormat("%s %s gives no positive interval; the default of %d interval "
                               "unit(s) was written instead",
                               key, base::Quote(Val(obj, key)), units));
      }
    }
    (key == "check_interval" ? check.check_interval : check.retry_interval) = d;
  }

  switch (check.cls) {
    case CheckClass::kActive:
      // Kept for the whole builder rather than for one check: the first active object that turns
      // passive checks on sets the flag and the position, and later ones leave both alone.
      if (On(obj, "passive_checks_enabled") && !any_active_passive_truthy_) {
        any_active_passive_truthy_ = true;
        any_active_passive_truthy_pos_ = SourceOf(obj, "passive_checks_enabled");
      }
      // Nagios takes passive results for active checks unless told not to.
      check.accept_passive = !Off(obj, "passive_checks_enabled");
      break;
    case CheckClass::kPassive: {
      // Without check_freshness (off by default) results never go stale.
      if (!On(obj, "check_freshness")) break;
      // Nagios reads a threshold of 0 as undeclared; below 0 every result
      // would be stale at once, which the configuration refuses.
      const Scaled s = ScaledDuration(obj, "freshness_threshold", absl::Seconds(1));
      // The threshold is scaled by one second and not by the interval length, so 90 means 90
      // seconds even where intervals count in minutes.
      if (s.declared && s.value > absl::ZeroDuration()) {
        check.freshness = s.value;
        break;
      }
      // This is the settled interval, with any default already applied: if check_interval is
      // undeclared and the interval length is 60 seconds, freshness becomes 300 seconds.
      check.freshness = check.check_interval;
      Record(object, "freshness_threshold", Kind::kApproximated, obj.pos,
             "freshness_threshold undeclared; derived from check_interval the way Nagios derives "
             "it when the declared value is 0, without the latency margin Nagios's own "
             "derivation carries (E2)");
      break;
    }
    // The check is still returned, marked kConflict. Neither BuildHosts nor AddService looks at
    // the class, so the mark travels on with the object.
    case CheckClass::kConflict:
      Record(object, "active_checks_enabled/passive_checks_enabled", Kind::kUnsupported,
             SourceOf(obj, "check_freshness"),
             "combines an active check_command fallback with passive freshness checking; orvel "
             "models an object as active or passive, never both (cross-block decision 4, C3); "
             "the object has no valid #Check variant to emit and is dropped from the emitted "
             "config (E3)");
      break;
  }
  return check;
}

// Fills the list of retained hosts that services are attached to, so it must run before
// BuildServices. A host that is refused or a duplicate never enters retained_index_, and its
// services are then passed over.
void EmitBuilder::BuildHosts() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "host") continue;
    std::optional<Built<EmitHost>> built = BuildHost(obj);
    if (!built) continue;
    EmitHost& host = built->object;
    if (auto it = retained_index_.find(host.name); it != retained_index_.end()) {
      // Two values under one CUE key would conflict: the first stays,
      // with its policy.
      Record(absl::StrCat("host/", host.name), "host_name", Kind::kUnsupported, obj.pos,
             DuplicateDetail(retained_[it->second].pos));
      continue;
    }
    // Stored only after the duplicate test, so a dropped host cannot overwrite a policy. The name
    // is copied out first because the policy that holds it is moved in the same call.
    if (built->policy) {
      std::string name = built->policy->name;
      model_.policies.insert_or_assign(std::move(name), std::move(*built->policy));
    }
    // The size before the push is the position the host will take. The index entry and the
    // reservation both need host.name, so they come before the move.
    retained_index_.emplace(host.name, retained_.size());
    host.services.reserve(ServiceDescriptions(host.name).size());
    retained_.push_back(std::move(host));
    // Runs parallel to retained_: entry i holds the descriptions already used on host i, and
    // AddService relies on the two lists having equal length.
    retained_services_.emplace_back();
  }
}

// The host must already be retained, since at() throws for an unknown name; both callers test for
// it first.
void EmitBuilder::AddService(const std::string& host, const Resolved& obj) {
  const size_t i = retained_index_.at(host);
  Built<EmitService> built = BuildServiceCore(obj, host);
  EmitService& svc = built.object;
  // The first service with a given description on a host stays. The map keeps its position so that
  // the record for a duplicate can point back to it.
  auto [it, inserted] = retained_services_[i].try_emplace(svc.description, svc.pos);
  if (!inserted) {
    Record(absl::StrCat("service/", host, "/", svc.description), "service_description",
           Kind::kUnsupported, obj.pos, DuplicateDetail(it->second));
    return;
  }
  // As with hosts, the policy is stored only once the service is known to stay.
  if (built.policy) {
    std::string name = built.policy->name;
    model_.policies.insert_or_assign(std::move(name), std::move(*built.policy));
  }
  retained_[i].services.push_back(std::move(svc));
}

// Adds one service for each resolved host that was retained. A definition that resolves to no host
// is recorded once, without a host in its path.
void EmitBuilder::ExplodeGroupService(const Resolved& obj) {
  const std::string object =
      absl::StrCat("service/", base::ToAbsl(Val(obj, "service_description")));
  const std::vector<std::string> hosts = ResolveServiceHosts(obj, true);
  if (hosts.empty()) {
    Record(object, "host_name/hostgroup_name", Kind::kUnsupported, obj.pos,
           "no host could be resolved for this service; it was not emitted (C2)");
    return;
  }
  for (const std::string& host : hosts) {
    if (retained_index_.contains(host)) AddService(host, obj);
  }
  Record(object, "host_name/hostgroup_name", Kind::kMapped, obj.pos,
         absl::StrFormat("exploded into %d service(s) across hosts: %s (C2)", hosts.size(),
                         absl::StrJoin(hosts, ", ")));
}

// Skipped splits the definitions the same way as in BuildServiceGroupLabels, so labels and
// services are resolved in the same mode.
void EmitBuilder::BuildServices() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "service") continue;
    if (Skipped(obj)) {
      ExplodeGroupService(obj);
      continue;
    }
    const std::vector<std::string>& hosts = ResolveServiceHosts(obj, false);
    // A definition that is not exploded is added only when it resolves to exactly one host and
    // that host was retained.
    if (hosts.size() == 1 && retained_index_.contains(hosts[0])) {
      // The copy keeps the name valid whatever AddService does to the builder's state.
      const std::string host = hosts[0];
      AddService(host, obj);
    }
  }
}

}  // namespace orvel::importer::nagios
