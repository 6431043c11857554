#pragma once
// Config: the immutable, fully resolved monitoring configuration.
//
// Built once per load and never changed afterwards; hold it as
// std::shared_ptr<const Config> and read it from any thread without locks.
// A reload builds a new value; the old one stays valid for its holders.
// Hosts are sorted by name, services by host then name; per-object maps are
// keyed by ObjectID and every string-keyed map walks in byte order.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/result.h"
#include "bp/dependency.h"
#include "bp/program.h"
#include "calendar/period.h"
#include "config/check_spec.h"
#include "config/contact.h"
#include "config/handler.h"
#include "config/output.h"
#include "config/profile.h"
#include "graph/graph.h"
#include "labels/index.h"
#include "labels/set.h"
#include "macro/macro.h"
#include "notify/contact_id.h"
#include "notify/policy.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::config {

// The names of the time periods that gate one object; empty where none.
struct PeriodNames {
  std::string check;         // its check period
  std::string notification;  // the period of its notification policy

  friend bool operator==(const PeriodNames&, const PeriodNames&) = default;
};

// The time periods and recurring downtimes of one object, as a reader of
// many objects in ObjectID order takes them.
struct ObjectPeriods {
  state::ObjectID id;
  calendar::PeriodPtr check;                        // its check period; null: none
  calendar::PeriodPtr notification;                 // its notification policy's; null: none
  std::vector<state::RecurringDowntime> downtimes;  // as `downtimes` holds them
};

struct Config {
  std::vector<state::Host> hosts;        // by name
  std::vector<state::Service> services;  // by host name, then service name
  std::shared_ptr<const graph::Graph> graph;
  // One entry per host and service; business processes have none.
  std::map<state::ObjectID, CheckSpec> specs;
  std::map<notify::ContactID, ContactSpec> contacts;
  // Only objects (hosts, services, processes) that name a policy; each entry
  // is the object's own copy.
  std::map<state::ObjectID, notify::Policy> policies;
  // Each host's and service's macro values; args, resources and runtime
  // values are always empty here.
  std::map<state::ObjectID, macro::Context> macros;
  // The worker zone of each host and service.
  std::map<state::ObjectID, std::string> zones;
  // Every host and service, with an empty set when it has no labels.
  std::shared_ptr<const labels::Index> labels;
  // Every contact, with an empty set when it has no labels.
  std::map<notify::ContactID, labels::Set> contact_labels;
  // Only contacts that name a notification period.
  std::map<notify::ContactID, calendar::PeriodPtr> contact_periods;
  // Only contacts whose notices differ from notify::ContactFilter's default.
  std::map<notify::ContactID, notify::ContactFilter> contact_filters;
  std::string timezone;  // the top-level zone name as written
  // How long a host's last result stands in for the on-demand check that a
  // failing service of it asks for.
  absl::Duration host_check_horizon = absl::Seconds(15);
  std::map<std::string, calendar::PeriodPtr> time_periods;
  // Only objects with a recurring downtime; each list sorted by name.
  std::map<state::ObjectID, std::vector<state::RecurringDowntime>> downtimes;
  // Only dependents; each list sorted by name.
  std::map<state::ObjectID, std::vector<bp::Dependency>> dependencies;
  // Only objects with a handler: the global handler of its kind first.
  std::map<state::ObjectID, std::vector<Handler>> handlers;
  // Every object that PeriodNames gives a name for or that has recurring
  // downtimes, in ObjectID order, with what PeriodNames and `downtimes`
  // say of it: one pass over these and over status rows in the same order
  // finds each row's entry. Derived from hosts, services, policies and
  // downtimes when the configuration is built; empty in a Config assembled
  // by hand.
  std::vector<ObjectPeriods> object_periods;
  std::map<std::string, labels::View> views;
  std::map<std::string, SLOSpec> slos;
  std::map<std::string, SinkSpec> sinks;
  std::map<std::string, DatasourceSpec> datasources;
  UIConfig ui;
  bp::Program processes;

  // `check` names the check period of the host or service `id`: empty when
  // it has none or when no host or service has that id. `notification`
  // names the period of the policy in `policies` for `id` (a business
  // process too): empty without policy or period.
  config::PeriodNames PeriodNames(const state::ObjectID& id) const;
};

// Builds the configuration from the JSON export of a validated configuration
// value: every default of the schema already applied, a key that is absent
// read as empty, zero or false. Maps are walked in byte order of their names
// and the first problem ends the build, so the same document always gives
// the same error, for example
//   config: decode: json: member "hosts.check.max_attempts": expected number, ...
//   config: host "web": service "http": check_interval: must be positive, got 0s
//   config: host "web": unknown notification policy "ops"
// Every error text begins "config: " and quotes the names at fault.
base::Result<std::shared_ptr<const Config>> NewConfigFromJSON(std::string_view value_json);

// Loads the CUE files at `paths` over the embedded schema texts of
// `profile` (config/profile.h) and builds the configuration from the valid
// value. Fails with `config: unknown profile "x"`, any error of LoadValue
// (config/load.h; a DiagnosticsError for problems in the files), or the
// builder's error of NewConfigFromJSON, unchanged.
base::Result<std::shared_ptr<const Config>> NewConfig(std::string_view profile,
                                                      std::span<const std::string> paths);

}  // namespace orvel::config
