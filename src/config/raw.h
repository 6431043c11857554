#pragma once
// The document mirror: the configuration value as plain records whose fields
// are named like the language's fields, before anything is resolved. Only
// the builders of this package use it.
//
// A key the document does not carry decodes as the empty text, zero, false
// or an empty collection; keys the mirror does not know are ignored. Maps
// are std::map, so every builder walks them in byte order of the names.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel::config::detail {

using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

struct RawFlap {
  bool enabled = false;
  double alpha = 0;
  double high_threshold = 0;
  double low_threshold = 0;
  bool notify_on_flap_stop = false;
};

// The schedule of every check and the fields of all ten kinds.
struct RawCheck {
  std::string type;
  std::string check_interval;
  std::string retry_interval;
  std::string timeout;
  int max_attempts = 0;
  RawFlap flap;
  std::string check_period;
  std::string address;
  std::string url;
  std::string server;
  std::string name;
  std::string host;
  std::string warn_within;
  std::string crit_within;
  std::string oid;
  std::string community;
  std::string user;
  std::string auth_proto;
  std::string auth_pass;
  std::string priv_proto;
  std::string priv_pass;
  std::string warn;
  std::string crit;
  std::string expect;
  std::string label;
  std::string uom;
  std::string path;
  TextList args;
  std::string module;
  std::string command;
  std::string freshness_threshold;
  std::string stale_status;
  TextMap env;
  bool environment_macros = false;
  std::shared_ptr<RawCheck> stale_check;  // null when not given
  bool warning_is_down = false;
  bool accept_passive = false;
};

struct RawService {
  TextMap vars;
  RawCheck check;
  std::string notification;
  bool notifications = true;
  TextMap labels;
  std::string zone;
  std::string handler;
  bool handler_enabled = false;
};

struct RawHost {
  std::string address;
  TextList parents;
  TextMap vars;
  RawCheck check;
  std::string notification;
  bool notifications = true;
  std::map<std::string, RawService> services;
  TextMap labels;
  std::string zone;
  std::string handler;
  bool handler_enabled = false;
};

struct RawCommand {
  std::string line;
  bool shell = false;
};

struct RawView {
  std::string selector;
  std::string description;
};

struct RawContact {
  std::string type;
  std::string address;
  std::string subject_template;
  std::string body_template;
  std::string group_wait;
  std::string url;
  std::string command;
  TextList args;
  std::string chat_id;
  std::string template_text;  // "template"
  std::string routing_key;
  std::string webhook_url;
  std::string alert_source_config_id;
  TextMap labels;
  std::string notification_period;
  // Not given: the default filter (notify::ContactFilter).
  std::optional<TextList> host_notifications;
  std::optional<TextList> service_notifications;
  std::string host_command;
  TextList host_args;
};

struct RawEscalationLevel {
  TextList contacts;
  int threshold = 0;
  std::string renotify_interval;
  TextList disabled_kinds;
  std::string period;
};

struct RawNotificationPolicy {
  std::vector<RawEscalationLevel> levels;
  std::string period;
};

struct RawTimePeriod {
  std::string timezone;
  TextMap ranges;
  TextList exclude;
};

struct RawDowntime {
  std::string selector;
  std::string scope;
  std::string period;
  std::string comment;
};

struct RawSink {
  std::string type;
  std::string input;
  std::string selector;
  int64_t batch_size = 0;
  std::string flush_interval;
  std::string url;
  std::string table;
  std::string cluster;
  std::string cursor;
  int64_t segment_bytes = 0;
  TextMap headers;
  TextList command;
  std::string path;
  int64_t rotate_bytes = 0;
};

struct RawDatasource {
  std::string type;
  std::string url;
  std::string table;
};

struct RawPanelQuery {
  std::string selector;
  std::string metric;
  std::string agg;
  std::string sql;
  std::string promql;
};

struct RawPanel {
  std::string ds;
  RawPanelQuery query;
  std::string range;
  std::string type;
};

struct RawAvailability {
  std::string ds;
  double target = 0;
};

struct RawUI {
  std::string datasource;
  std::map<std::string, RawPanel> panels;
  RawAvailability availability;
};

struct RawSLO {
  std::string selector;
  double target = 0;
  std::string period;
  bool exclude_downtimes = false;
  TextList down_statuses;
};

struct RawRule {
  std::string ref;
  std::string process;
  std::string select;
  std::string op;
  std::vector<RawRule> of;
  int need = 0;
  int warn = 0;
};

struct RawProcess {
  int impact = 0;
  std::string notification;
  RawRule rule;
};

struct RawDependencyTarget {
  std::string ref;
  std::string select;
};

struct RawDependency {
  std::vector<RawDependencyTarget> dependents;
  RawRule on;
  TextList fails_on;
  std::string suppress;
  std::string states;
  bool inherits = false;
  std::string period;
};

struct RawHandler {
  std::string type;
  std::string timeout;
  std::string path;
  TextList args;
  std::string command;
  std::string module;
};

struct RawEventHandlers {
  bool enabled = false;
  std::string host;
  std::string service;
};

struct RawConfig {
  TextMap resources;  // "USER1" ... to values
  std::string host_check_horizon;
  std::map<std::string, RawCommand> commands;
  std::map<std::string, RawHost> hosts;
  std::map<std::string, RawContact> contacts;
  std::map<std::string, RawNotificationPolicy> notifications;
  std::map<std::string, RawView> views;
  std::map<std::string, RawSink> sinks;
  std::map<std::string, RawDatasource> datasources;
  RawUI ui;
  std::map<std::string, RawProcess> processes;
  std::string timezone;
  std::map<std::string, RawTimePeriod> timeperiods;
  std::map<std::string, RawDowntime> downtimes;
  std::map<std::string, RawSLO> slos;
  std::map<std::string, RawDependency> dependencies;
  std::map<std::string, RawHandler> handlers;
  RawEventHandlers event_handlers;
};

// Reads one JSON object into the mirror; nothing but white space may follow
// it. A value of the wrong JSON type fails with the reader's error naming
// the member path (map keys are not part of it, the offset locates them):
//   json: member "hosts.check.max_attempts": expected number, found string at offset 57
// An int field beyond the range of int fails with "cannot read number N as
// int at offset M"; text that is not one JSON value fails as the reader
// reports it.
base::Result<RawConfig> DecodeRawConfig(std::string_view json);

// The identity document.
struct RawIdentity {
  std::string role;
  std::string password_hash;
  std::string token_hash;
};

struct RawAuthDocument {
  std::map<std::string, RawIdentity> auth;
};

// The realms document.
struct RawRealm {
  std::string url;
  std::string token;
  std::string proxy;
};

struct RawRealmsDocument {
  std::map<std::string, RawRealm> realms;
};

// As DecodeRawConfig, for the two small documents.
base::Result<RawAuthDocument> DecodeRawAuthDocument(std::string_view json);
base::Result<RawRealmsDocument> DecodeRawRealmsDocument(std::string_view json);

}  // namespace orvel::config::detail
