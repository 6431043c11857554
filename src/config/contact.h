#pragma once
// ContactSpec: how one contact is reached, a closed set of plain records
// keyed in the configuration by the contact's name (notify::ContactID).
//
// Template texts are kept as written (empty: the delivery's default); a
// command contact keeps its template's line unexpanded.

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/time.h"

namespace orvel::config {

// group_wait in the records below: how long notifications are collected into
// one digest; zero sends each alone.

struct EmailSpec {
  std::string address;
  std::string subject_template;
  std::string body_template;
  absl::Duration group_wait;

  friend bool operator==(const EmailSpec&, const EmailSpec&) = default;
};

struct WebhookSpec {
  std::string url;
  absl::Duration group_wait;

  friend bool operator==(const WebhookSpec&, const WebhookSpec&) = default;
};

struct SlackSpec {
  std::string webhook_url;
  absl::Duration group_wait;

  friend bool operator==(const SlackSpec&, const SlackSpec&) = default;
};

struct TelegramSpec {
  std::string chat_id;
  std::string template_text;
  absl::Duration group_wait;

  friend bool operator==(const TelegramSpec&, const TelegramSpec&) = default;
};

struct PagerDutySpec {
  std::string routing_key;

  friend bool operator==(const PagerDutySpec&, const PagerDutySpec&) = default;
};

struct IncidentIOSpec {
  std::string alert_source_config_id;

  friend bool operator==(const IncidentIOSpec&, const IncidentIOSpec&) = default;
};

struct CommandContactSpec {
  std::string line;  // the template's line, unexpanded
  bool shell = false;
  std::vector<std::string> args;
  std::string address;  // the contact's $CONTACTEMAIL$
  // What host notices run, like line, shell and args; an empty host_line:
  // the same as services.
  std::string host_line;
  bool host_shell = false;
  std::vector<std::string> host_args;
  // $USER1$ ... for the command lines: the configuration's resources.
  std::map<std::string, std::string, std::less<>> resources;

  friend bool operator==(const CommandContactSpec&, const CommandContactSpec&) = default;
};

using ContactSpec = std::variant<EmailSpec, WebhookSpec, SlackSpec, TelegramSpec, PagerDutySpec,
                                 IncidentIOSpec, CommandContactSpec>;

}  // namespace orvel::config
