#pragma once
// The model the mapping stage fills from the resolved objects and the
// renderer writes as CUE text: hosts with their services and checks,
// commands, contacts, notification policies, time periods, views,
// dependencies, resource values and event handlers. Plain values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "importer/nagios/reader.h"

namespace orvel::importer::nagios {

enum class CheckClass : int {
  kActive = 0,    // runs its check_command
  kPassive = 1,   // results arrive from outside; staleness by freshness
  kConflict = 2,  // an active check_command with passive freshness checking
};

// A threshold or switch whose ...Set flag is false is not written, so the
// configuration language's own default applies.
struct EmitFlap {
  bool enabled = false;
  bool enabled_set = false;
  double low_threshold = 0;  // fractions: 0.2 for 20 percent
  bool low_threshold_set = false;
  double high_threshold = 0;
  bool high_threshold_set = false;
};

struct EmitCheck {
  CheckClass cls = CheckClass::kActive;
  std::string check_command;  // as resolved, "!" arguments included
  absl::Duration check_interval;
  absl::Duration retry_interval;
  int64_t max_attempts = 0;  // 0: missing or invalid, the object is not written
  absl::Duration freshness;  // passive checks only; 0: never stale (check_freshness off)
  // Active checks: results submitted from outside are taken too
  // (passive_checks_enabled, on unless declared 0).
  bool accept_passive = false;
  absl::Duration timeout;  // 0: not set
  EmitFlap flap;
  std::string check_period;  // empty: never gated
};

struct EmitService {
  std::string description;
  TextMap vars;  // upper-case name to value
  EmitCheck check;
  std::string notification;        // policy name; empty for none
  bool notifications_off = false;  // notifications_enabled 0
  std::string handler;
  bool handler_enabled = false;
  bool handler_enabled_set = false;
  TextMap labels;
  Position pos;
};

struct EmitHost {
  std::string name;
  std::string address;
  std::vector<std::string> parents;
  TextMap vars;
  EmitCheck check;
  std::string notification;
  bool notifications_off = false;     // notifications_enabled 0
  std::vector<EmitService> services;  // in the order built
  std::string handler;
  bool handler_enabled = false;
  bool handler_enabled_set = false;
  TextMap labels;
  Position pos;
};

struct EmitCommand {
  std::string line;  // verbatim, macros included
};

enum class ContactClass : int {
  kEmail = 0,
  kCommand = 1,  // reached through a notification command
};

struct EmitContact {
  std::string name;
  ContactClass cls = ContactClass::kEmail;
  std::string address;  // may be empty
  std::string command;  // command class only, "!" arguments included
  // The host notification command when it differs from command.
  std::string host_command;
  // host_notification_options / service_notification_options as notice
  // words; not set: not declared, the schema's default applies.
  std::vector<std::string> host_notifications;
  bool host_notifications_set = false;
  std::vector<std::string> service_notifications;
  bool service_notifications_set = false;
  TextMap labels;
  std::string notification_period;
  Position pos;
};

struct EmitEscalationLevel {
  std::vector<std::string> contacts;  // unique, byte order
  int64_t threshold = 0;              // 0 never escalates past this level
  absl::Duration renotify_interval;
  std::vector<std::string_view> disabled_kinds;  // fixed kind words
  std::string period;
};

struct EmitPolicy {
  std::string name;  // the owner's object name, "host/web1" or "service/web1/http"
  std::string period;
  std::vector<EmitEscalationLevel> levels;  // the base level first
};

struct EmitView {
  std::string name;
  std::string selector;
  std::string description;
};

struct EmitDependency {
  std::string name;       // dependent and master, "/" made "_", joined by "-on-"
  std::string dependent;  // "host" or "host/description"
  std::string master;
  std::vector<std::string> fails_on;
  bool inherits = false;
  std::string period;
  // The definition it came from, for the entry of a drop at render time.
  std::string object;
  Position pos;
};

struct EmitTimePeriod {
  std::string name;
  TextMap ranges;  // date expression to time ranges, both as written
  std::vector<std::string> exclude;
};

struct EmitHandler {
  std::string name;  // the whole event_handler text
  std::string command;
  std::vector<std::string> args;
  absl::Duration timeout;  // 0: not set
};

struct EmitEventHandlers {
  bool enabled = true;
  bool enabled_set = false;
  std::string host;  // handler names; empty for none
  std::string service;
};

struct EmitModel {
  std::vector<EmitHost> hosts;  // first definition order
  std::map<std::string, EmitContact, std::less<>> contacts;
  // Unordered: the renderer writes the used ones by name.
  absl::flat_hash_map<std::string, EmitPolicy> policies;
  TextMap resources;
  std::map<std::string, EmitCommand, std::less<>> commands;
  std::vector<EmitView> views;  // by name
  std::map<std::string, EmitTimePeriod, std::less<>> timeperiods;
  std::string timezone;
  std::vector<EmitDependency> dependencies;  // by name
  std::map<std::string, EmitHandler, std::less<>> handlers;
  EmitEventHandlers event_handlers;
};

}  // namespace orvel::importer::nagios
