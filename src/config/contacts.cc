/*
 * Resolves the raw contacts and notification policies of a draft into the records that delivery
 * and escalation use. BuildContacts fills the contact maps of the configuration, and BuildPolicies
 * looks contacts up in those maps, so it has to run second; both need the time periods in place
 * before them. The first problem ends the build, and each caller on the way out puts its own place
 * in front of the error. Entries stored before a failure stay in the draft, so a draft that failed
 * is incomplete.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/build.h"
#include "labels/set.h"
#include "notify/template_data.h"
#include "platform/template/template.h"
#include "state/enums.h"

namespace orvel::config::detail {
namespace {

// No text means zero, which sends each notification alone instead of collecting a digest.
base::Result<absl::Duration> ParseGroupWait(std::string_view text) {
  if (text.empty()) return absl::ZeroDuration();
  return ParseDurationField("group_wait", text);
}

// A template that parses here may still fail when a notification is
// rendered; the probe renders the branches the sample takes, as delivery
// does when it starts, and the field check covers the branches it does not.
base::Status ValidateTemplate(std::string_view field, std::string_view text) {
  // Empty text stands for the delivery's default, so there is nothing to parse.
  if (text.empty()) return base::OkStatus();
  base::Result<tmpl::Template> t = tmpl::Parse(field, text);
  if (!t.ok()) return base::Wrap(t.error(), field);
  const notify::TemplateData probe = notify::NewTemplateProbe();
  base::Result<std::string> probed =
      t->Render(tmpl::RecordView(notify::TemplateDataShape(), probe));
  if (!probed.ok()) return base::Wrap(probed.error(), field);
  if (base::Status st = t->Check(notify::TemplateDataShape()); !st.ok()) {
    return base::Wrap(st, field);
  }
  return base::OkStatus();
}

// The subject is validated before the body and group_wait last, so with several bad fields the
// error names the first in that order.
base::Result<ContactSpec> NewEmailSpec(const RawContact& contact) {
  ORVEL_RETURN_IF_ERROR(ValidateTemplate("subject_template", contact.subject_template));
  ORVEL_RETURN_IF_ERROR(ValidateTemplate("body_template", contact.body_template));
  base::Result<absl::Duration> wait = ParseGroupWait(contact.group_wait);
  if (!wait.ok()) return wait.error();
  return EmailSpec{.address = contact.address,
                   .subject_template = contact.subject_template,
                   .body_template = contact.body_template,
                   .group_wait = *wait};
}

// Errors call the field "template", although the records hold it in template_text.
base::Result<ContactSpec> NewTelegramSpec(const RawContact& contact) {
  ORVEL_RETURN_IF_ERROR(ValidateTemplate("template", contact.template_text));
  base::Result<absl::Duration> wait = ParseGroupWait(contact.group_wait);
  if (!wait.ok()) return wait.error();
  return TelegramSpec{
      .chat_id = contact.chat_id, .template_text = contact.template_text, .group_wait = *wait};
}

// The line stays unexpanded: its notification macros exist only when a
// notification is sent.
base::Result<ContactSpec> NewCommandContactSpec(const std::map<std::string, RawCommand>& commands,
                                                const TextMap& resources,
                                                const RawContact& contact) {
  // The lookup happens while the configuration is built, so a misspelt command name stops the load
  // instead of surfacing at the first notification.
  auto it = commands.find(contact.command);
  if (it == commands.end()) {
    return base::Error(absl::StrFormat("unknown command %s", base::Quote(contact.command)));
  }
  CommandContactSpec spec{.line = it->second.line,
                          .shell = it->second.shell,
                          .args = contact.args,
                          .address = contact.address};
  // The spec takes its own copy of the resources because the line is expanded later, from the
  // spec.
  spec.resources.insert(resources.begin(), resources.end());
  // Without a host_command the host fields keep their defaults, and the empty host_line tells the
  // reader to use the service command for hosts too. host_args is read only in this branch.
  if (!contact.host_command.empty()) {
    auto host = commands.find(contact.host_command);
    if (host == commands.end()) {
      return base::Error(
          absl::StrFormat("host_command: unknown command %s", base::Quote(contact.host_command)));
    }
    spec.host_line = host->second.line;
    spec.host_shell = host->second.shell;
    spec.host_args = contact.host_args;
  }
  return spec;
}

// The notices a filter list names; not given, the default filter's.
base::Result<uint16_t> NoticeBits(std::string_view field, const std::optional<TextList>& list,
                                  bool host) {
  using F = notify::ContactFilter;
  // A list that is not given differs from an empty one: the first takes the default filter's bits,
  // the second runs through the loop below without a step and gives 0.
  if (!list) return host ? F{}.host : F{}.service;
  // Hosts and services have separate tables because some names fit only one of them: "down" in a
  // service list is an unknown notice, as is "warning" in a host list. The string_view keys point
  // at literals, so they stay valid for the life of the static maps.
  static const std::map<std::string_view, uint16_t> kHost = {{"down", F::kDown},
                                                             {"unreachable", F::kUnreachable},
                                                             {"recovery", F::kRecovery},
                                                             {"flapping", F::kFlapping},
                                                             {"downtime", F::kDowntime}};
  static const std::map<std::string_view, uint16_t> kService = {
      {"warning", F::kWarning},   {"unknown", F::kUnknown},   {"critical", F::kCritical},
      {"recovery", F::kRecovery}, {"flapping", F::kFlapping}, {"downtime", F::kDowntime}};
  const auto& names = host ? kHost : kService;
  uint16_t bits = 0;
  for (const std::string& name : *list) {
    auto it = names.find(name);
    if (it == names.end()) {
      return base::Error(absl::StrFormat("%s: unknown notice %s", field, base::Quote(name)));
    }
    // Bits are joined with OR, so order and repeats do not matter: "down", "recovery", "down"
    // gives kDown | kRecovery.
    bits |= it->second;
  }
  return bits;
}

base::Result<notify::ContactFilter> NewContactFilter(const RawContact& contact) {
  base::Result<uint16_t> host = NoticeBits("host_notifications", contact.host_notifications, true);
  if (!host.ok()) return host.error();
  base::Result<uint16_t> service =
      NoticeBits("service_notifications", contact.service_notifications, false);
  if (!service.ok()) return service.error();
  return notify::ContactFilter{.host = *host, .service = *service};
}

// Picks the record by the contact's type and reads only the fields that record has. PagerDutySpec
// and IncidentIOSpec have no group_wait, so theirs is not parsed. A new type needs a branch here
// and an alternative in ContactSpec; without the branch it ends in the error at the bottom, as an
// empty type does.
base::Result<ContactSpec> NewContactSpec(const std::map<std::string, RawCommand>& commands,
                                         const TextMap& resources, const RawContact& contact) {
  const std::string& type = contact.type;
  if (type == "email") return NewEmailSpec(contact);
  if (type == "slack") {
    base::Result<absl::Duration> wait = ParseGroupWait(contact.group_wait);
    if (!wait.ok()) return wait.error();
    return SlackSpec{.webhook_url = contact.webhook_url, .group_wait = *wait};
  }
  if (type == "command") return NewCommandContactSpec(commands, resources, contact);
  if (type == "webhook") {
    base::Result<absl::Duration> wait = ParseGroupWait(contact.group_wait);
    if (!wait.ok()) return wait.error();
    return WebhookSpec{.url = contact.url, .group_wait = *wait};
  }
  if (type == "telegram") return NewTelegramSpec(contact);
  if (type == "pagerduty") return PagerDutySpec{.routing_key = contact.routing_key};
  if (type == "incidentio") {
    return IncidentIOSpec{.alert_source_config_id = contact.alert_source_config_id};
  }
  return base::Error(absl::StrFormat("unknown contact type %s", base::Quote(type)));
}

// Replaces the parser's error with one that names the field and quotes the text.
base::Result<state::NotifyKind> ParseDisabledKind(std::string_view text) {
  base::Result<state::NotifyKind> kind = state::ParseNotifyKind(text);
  if (!kind.ok()) {
    return base::Error(absl::StrFormat("disabled_kinds: unknown value %s", base::Quote(text)));
  }
  return kind;
}

// Reads config.contacts and config.time_periods, so both must be complete by now. The level keeps
// contacts by name, and the check below makes sure that each name has an entry in config.contacts.
base::Result<notify::EscalationLevel> NewEscalationLevel(const Config& config,
                                                         const RawEscalationLevel& level) {
  base::Result<absl::Duration> interval =
      ParseDurationField("renotify_interval", level.renotify_interval);
  if (!interval.ok()) return interval.error();
  // Zero or below means a problem is notified once, not again at every
  // evaluation: with a zero interval each notice would fall due the moment
  // it was sent.
  if (*interval <= absl::ZeroDuration()) *interval = absl::InfiniteDuration();

  for (const std::string& contact : level.contacts) {
    if (!config.contacts.contains(contact)) {
      return base::Error(absl::StrFormat("unknown contact %s", base::Quote(contact)));
    }
  }
  std::vector<state::NotifyKind> disabled;
  disabled.reserve(level.disabled_kinds.size());
  for (const std::string& text : level.disabled_kinds) {
    base::Result<state::NotifyKind> kind = ParseDisabledKind(text);
    if (!kind.ok()) return kind.error();
    disabled.push_back(*kind);
  }
  base::Result<calendar::PeriodPtr> period = ResolvePeriod(level.period, config.time_periods);
  if (!period.ok()) return base::Wrap(period.error(), "period");
  return notify::EscalationLevel{.contacts = level.contacts,
                                 .threshold = level.threshold,
                                 .renotify_interval = *interval,
                                 .disabled_kinds = std::move(disabled),
                                 .period = std::move(period).value()};
}

// Levels keep the order in which they are written, and errors count them from zero: an unknown
// contact "ops" in the second level is reported under levels[1].
base::Result<notify::Policy> NewPolicy(const Config& config, const RawNotificationPolicy& raw) {
  base::Result<calendar::PeriodPtr> period = ResolvePeriod(raw.period, config.time_periods);
  if (!period.ok()) return base::Wrap(period.error(), "period");
  notify::Policy policy{.period = std::move(period).value()};
  policy.levels.reserve(raw.levels.size());
  for (size_t i = 0; i < raw.levels.size(); ++i) {
    base::Result<notify::EscalationLevel> level = NewEscalationLevel(config, raw.levels[i]);
    if (!level.ok()) return base::Wrap(level.error(), absl::StrFormat("levels[%d]", i));
    // Copies the periods and filters of the contacts into the policy, so that it can be evaluated
    // without the configuration. A contact without an entry there gets none here either, which
    // leaves it without a period or with the default filter. One named in several levels is added
    // once, since emplace keeps the first entry and later ones would be equal.
    for (const notify::ContactID& contact : level->contacts) {
      auto it = config.contact_periods.find(contact);
      if (it != config.contact_periods.end()) policy.contact_periods.emplace(contact, it->second);
      auto filter = config.contact_filters.find(contact);
      if (filter != config.contact_filters.end()) {
        policy.contact_filters.emplace(contact, filter->second);
      }
    }
    // The move comes last because the loop above still reads level->contacts.
    policy.levels.push_back(std::move(level).value());
  }
  return policy;
}

}  // namespace

// Each contact is checked in full before anything of it is stored, so the maps never hold one that
// is only partly valid.
base::Status BuildContacts(Draft& draft) {
  Config& config = draft.config;
  for (const auto& [name, contact] : draft.raw.contacts) {
    const std::string prefix = absl::StrFormat("config: contact %s", base::Quote(name));
    base::Result<ContactSpec> spec =
        NewContactSpec(draft.raw.commands, draft.raw.resources, contact);
    if (!spec.ok()) return base::Wrap(spec.error(), prefix);
    base::Result<labels::Set> set = labels::NewSet(contact.labels);
    if (!set.ok()) return base::Wrap(set.error(), prefix);
    base::Result<calendar::PeriodPtr> period =
        ResolvePeriod(contact.notification_period, config.time_periods);
    if (!period.ok()) return base::Wrap(period.error(), prefix + ": notification_period");
    // Only a command contact's spec reads host_command, so on other types it would be dropped
    // without a word. An unknown type has already failed in NewContactSpec and is reported as
    // such.
    if (contact.type != "command" && !contact.host_command.empty()) {
      return base::Error(prefix + ": host_command: only a command contact runs a command");
    }
    base::Result<notify::ContactFilter> filter = NewContactFilter(contact);
    if (!filter.ok()) return base::Wrap(filter.error(), prefix);

    // A missing entry means the default filter, so a contact whose lists spell out exactly the
    // default gets no entry either.
    if (*filter != notify::ContactFilter{}) config.contact_filters.emplace(name, *filter);
    config.contacts.emplace(name, std::move(spec).value());
    config.contact_labels.emplace(name, std::move(set).value());
    // A contact that names no period resolves to null and is left out, so readers of
    // contact_periods find only real periods.
    if (*period != nullptr) config.contact_periods.emplace(name, std::move(period).value());
  }
  return base::OkStatus();
}

// Policies are kept in the draft under their configured names, whereas config.policies is keyed by
// object and holds a copy for each.
base::Status BuildPolicies(Draft& draft) {
  for (const auto& [name, raw] : draft.raw.notifications) {
    base::Result<notify::Policy> policy = NewPolicy(draft.config, raw);
    if (!policy.ok()) {
      return base::Wrap(policy.error(),
                        absl::StrFormat("config: notification %s", base::Quote(name)));
    }
    draft.policies.emplace(name, std::move(policy).value());
  }
  return base::OkStatus();
}

}  // namespace orvel::config::detail
