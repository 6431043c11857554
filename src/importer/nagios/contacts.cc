// Contacts, notification policies and escalation levels.

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "importer/nagios/builder.h"

namespace orvel::importer::nagios {

using detail::Has;
using detail::SourceOf;
using detail::Val;

namespace {

struct Kinds {
  std::vector<std::string_view> disabled;
  std::string detail;  // empty when the options need no approximation
};

Kinds NotificationKinds(std::string_view options, bool is_host) {
  Kinds out;
  if (options.empty() || options == "all") return out;
  if (options == "n") {
    out.disabled = {"PROBLEM",       "RECOVERY",       "STATUS_CHANGE", "FLAPPING_START",
                    "FLAPPING_STOP", "DOWNTIME_START", "DOWNTIME_END",  "DOWNTIME_CANCELLED"};
    return out;
  }
  const std::string_view problems = is_host ? "du" : "wuc";
  auto has = [&](char c) { return options.find(c) != std::string_view::npos; };
  std::vector<std::string> missing;
  for (char c : problems) {
    if (!has(c)) missing.emplace_back(1, c);
  }
  if (missing.size() == problems.size()) {
    out.disabled.insert(out.disabled.end(), {"PROBLEM", "STATUS_CHANGE"});
  }
  if (!has('r')) out.disabled.push_back("RECOVERY");
  if (!has('f')) out.disabled.insert(out.disabled.end(), {"FLAPPING_START", "FLAPPING_STOP"});
  if (!has('s')) {
    out.disabled.insert(out.disabled.end(),
                        {"DOWNTIME_START", "DOWNTIME_END", "DOWNTIME_CANCELLED"});
  }
  if (!missing.empty() && missing.size() < problems.size()) {
    out.detail = absl::StrCat(
        "notification_options ", base::Quote(options),
        " enables some but not all problem states; orvel has one PROBLEM kind, so state(s) ",
        absl::StrJoin(missing, ","), " will now notify though they did not before (M5)");
  }
  return out;
}

// first_notification as a whole number; missing, unreadable or below 0 (a
// threshold must not be negative) counts as 0.
int64_t FirstNotificationOf(const Resolved& esc) {
  base::Result<int64_t> n = base::ParseInt64(base::TrimSpace(Val(esc, "first_notification")));
  return n.ok() && *n > 0 ? *n : 0;
}

std::vector<std::string> ToStrings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

}  // namespace

void EmitBuilder::BuildContacts() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "contact") continue;
    const std::string name(Val(obj, "contact_name"));
    if (name.empty()) continue;
    EmitContact c = BuildContact(name, obj);
    if (auto it = groups_.contact_labels.find(name); it != groups_.contact_labels.end()) {
      c.labels = it->second;
    }
    c.notification_period = BuildContactPeriod(name, obj);
    model_.contacts.insert_or_assign(name, std::move(c));
  }
}

EmitContact EmitBuilder::BuildContact(const std::string& name, const Resolved& obj) {
  EmitContact c;
  c.name = name;
  c.pos = obj.pos;
  c.address = std::string(Val(obj, "email"));
  const std::vector<std::string> host =
      ToStrings(SplitTrimComma(Val(obj, "host_notification_commands")));
  const std::vector<std::string> service =
      ToStrings(SplitTrimComma(Val(obj, "service_notification_commands")));
  BuildContactFilters(c, obj);
  if (host.empty() && service.empty()) return c;
  c.cls = ContactClass::kCommand;
  c.command = service.empty() ? host.front() : service.front();
  if (!host.empty() && host.front() != c.command) c.host_command = host.front();
  if (host.size() > 1 || service.size() > 1) {
    Record(absl::StrCat("contact/", name),
           "host_notification_commands/service_notification_commands", Kind::kApproximated, obj.pos,
           absl::StrCat("a contact runs one command for services and one for hosts; kept ",
                        base::Quote(c.command), ", host list ", base::FormatList(host),
                        ", service list ", base::FormatList(service), " (M5)"));
  }
  return c;
}

void EmitBuilder::BuildContactFilters(EmitContact& c, const Resolved& obj) {
  // Nagios's letters as the schema's notice words; "n" is none, "a" all.
  struct Letter {
    char letter;
    std::string_view word;
  };
  static constexpr Letter kHost[] = {
      {'d', "down"}, {'u', "unreachable"}, {'r', "recovery"}, {'f', "flapping"}, {'s', "downtime"}};
  static constexpr Letter kService[] = {{'w', "warning"},  {'u', "unknown"},  {'c', "critical"},
                                        {'r', "recovery"}, {'f', "flapping"}, {'s', "downtime"}};
  const auto words = [&](std::string_view key, std::span<const Letter> letters,
                         std::vector<std::string>& out) {
    if (!Has(obj, key)) return false;
    const std::vector<std::string> given = ToStrings(SplitTrimComma(Val(obj, key)));
    const bool all = std::find(given.begin(), given.end(), "a") != given.end();
    for (const Letter& l : letters) {
      if (all || std::find(given.begin(), given.end(), std::string(1, l.letter)) != given.end()) {
        out.emplace_back(l.word);
      }
    }
    Record(absl::StrCat("contact/", c.name), key, Kind::kMapped, SourceOf(obj, key),
           absl::StrCat(key == "host_notification_options" ? "host" : "service",
                        "_notifications: ", base::FormatList(out)));
    return true;
  };
  c.host_notifications_set = words("host_notification_options", kHost, c.host_notifications);
  c.service_notifications_set =
      words("service_notification_options", kService, c.service_notifications);
}

std::string EmitBuilder::BuildContactPeriod(const std::string& name, const Resolved& obj) {
  const std::string object = absl::StrCat("contact/", name);
  const std::string* host = obj.Value("host_notification_period");
  const std::string* service = obj.Value("service_notification_period");
  std::string_view key;
  if (service != nullptr) {
    key = "service_notification_period";
    if (host != nullptr && *host != *service) {
      Record(object, "host_notification_period", Kind::kApproximated,
             SourceOf(obj, "host_notification_period"),
             absl::StrCat("#Contact has one notification_period; kept service_notification_period ",
                          base::Quote(*service), ", dropped host_notification_period ",
                          base::Quote(*host),
                          " (mirrors host_notification_commands/service_notification_commands)"));
    }
  } else if (host != nullptr) {
    key = "host_notification_period";
  } else {
    return "";
  }
  return ResolvePeriod(object, key, Val(obj, key), SourceOf(obj, key));
}

std::vector<std::string> EmitBuilder::ExpandContacts(const Resolved& obj, std::string_view object) {
  return ExpandNamesAndGroups(obj, object, "contacts", "contact_groups", ContactgroupExpansion());
}

std::optional<EmitPolicy> EmitBuilder::BuildPolicy(const Resolved& obj, std::string_view object,
                                                   std::span<const Resolved* const> escalations) {
  std::vector<std::string> contacts = ExpandContacts(obj, object);
  const std::string_view options = Val(obj, "notification_options");
  if (contacts.empty() && options.empty() && escalations.empty()) return std::nullopt;
  Kinds kinds = NotificationKinds(options, obj.type == "host");
  if (!kinds.detail.empty()) {
    Record(object, "notification_options", Kind::kApproximated,
           SourceOf(obj, "notification_options"), std::move(kinds.detail));
  }
  std::vector<EmitEscalationLevel> levels;
  levels.reserve(1 + escalations.size());
  levels.push_back(EmitEscalationLevel{.contacts = std::move(contacts),
                                       .threshold = 0,
                                       .renotify_interval = NotificationInterval(obj),
                                       .disabled_kinds = std::move(kinds.disabled)});
  EmitPolicy policy;
  policy.name = std::string(object);
  policy.levels = AppendEscalationLevels(std::move(levels), escalations, object);
  policy.period = ResolvePeriod(object, "notification_period", Val(obj, "notification_period"),
                                SourceOf(obj, "notification_period"));
  return policy;
}

void EmitBuilder::IndexEscalations() {
  for (const Resolved& obj : flat_.objects) {
    const bool host_escalation = obj.type == "hostescalation";
    if (!host_escalation && obj.type != "serviceescalation") continue;
    std::string_view host_text = Val(obj, "host_name");
    if (host_text.empty()) host_text = Val(obj, "hostgroup_name");
    if (host_escalation) {
      const std::string object = absl::StrCat("hostescalation/", base::ToAbsl(host_text));
      const std::vector<std::string> hosts = ExpandHostTargets(obj, object);
      if (hosts.empty()) {
        Record(object, "host_name/hostgroup_name", Kind::kUnsupported, obj.pos,
               "no host could be resolved for this escalation; it was not attached to any "
               "policy (M6)");
        continue;
      }
      for (const std::string& host : hosts) host_escalations_by_host_[host].push_back(&obj);
      Record(object, "host_name/hostgroup_name", Kind::kMapped, obj.pos,
             absl::StrFormat("attached to %d host(s): %s (M6, same fan-out as C2)", hosts.size(),
                             absl::StrJoin(hosts, ", ")));
      continue;
    }

    const std::string_view description = Val(obj, "service_description");
    const std::string object =
        absl::StrCat("serviceescalation/", base::ToAbsl(host_text), "/", base::ToAbsl(description));
    if (Has(obj, "servicegroup_name")) {
      Record(object, "servicegroup_name", Kind::kUnsupported, SourceOf(obj, "servicegroup_name"),
             "servicegroup-driven escalation targets are not resolved (out of scope)");
    }
    const std::vector<std::string> hosts = ExpandHostTargets(obj, object);
    if (description.empty() || hosts.empty()) {
      Record(object, "host_name/hostgroup_name", Kind::kUnsupported, obj.pos,
             "no host could be resolved for this escalation, or service_description is empty; it "
             "was not attached to any policy (M6)");
      continue;
    }
    const Position& pos = SourceOf(obj, "service_description");
    if (RegexpEngaged(description, use_regexp_, use_true_regexp_)) {
      RecordEngaged(object, "service_description", pos);
      continue;
    }
    size_t pairs = 0;
    for (const std::string& host : hosts) {
      for (std::string& d : ExpandList(description, ServiceDescriptions(host), pos).names) {
        service_escalations_by_key_[ServiceKey{host, std::move(d)}].push_back(&obj);
        ++pairs;
      }
    }
    if (pairs > 0) {
      Record(object, "host_name/hostgroup_name/service_description", Kind::kMapped, obj.pos,
             absl::StrFormat("attached to %d (host, service) pair(s) across %d host(s) (M6, same "
                             "fan-out as C2)",
                             pairs, hosts.size()));
    } else {
      Record(object, "service_description", Kind::kUnsupported, obj.pos,
             "no (host, service) pair could be resolved for this escalation; it was not attached "
             "to any policy (M6)");
    }
  }
}

std::vector<EmitEscalationLevel> EmitBuilder::AppendEscalationLevels(
    std::vector<EmitEscalationLevel> levels, std::span<const Resolved* const> escalations,
    std::string_view object) {
  if (escalations.empty()) return levels;
  std::vector<const Resolved*> sorted(escalations.begin(), escalations.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Resolved* a, const Resolved* b) {
    return FirstNotificationOf(*a) < FirstNotificationOf(*b);
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Resolved& esc = *sorted[i];
    levels.back().threshold = FirstNotificationOf(esc);
    EmitEscalationLevel level;
    level.threshold = i + 1 < sorted.size() ? FirstNotificationOf(*sorted[i + 1]) : 0;
    Kinds kinds = NotificationKinds(Val(esc, "escalation_options"), esc.type == "hostescalation");
    if (!kinds.detail.empty()) {
      Record(object, "escalation_options", Kind::kApproximated, SourceOf(esc, "escalation_options"),
             std::move(kinds.detail));
    }
    level.disabled_kinds = std::move(kinds.disabled);
    level.period = ResolvePeriod(object, "escalation_period", Val(esc, "escalation_period"),
                                 SourceOf(esc, "escalation_period"));
    level.contacts = ExpandContacts(esc, object);
    level.renotify_interval = NotificationInterval(esc);
    levels.push_back(std::move(level));
    if (Has(esc, "last_notification")) {
      Record(object, "last_notification", Kind::kUnsupported, SourceOf(esc, "last_notification"),
             "an EscalationLevel has no upper bound; last_notification was dropped (M6)");
    }
  }
  return levels;
}

absl::Duration EmitBuilder::NotificationInterval(const Resolved& obj) {
  const Scaled s = ScaledDuration(obj, "notification_interval", interval_length_);
  return s.declared ? s.value : interval_length_ * 30;
}

}  // namespace orvel::importer::nagios
