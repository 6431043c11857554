#pragma once
// The builders behind NewConfigFromJSON, shared by this package's files and
// its tests. Each step of the build reads the mirror and fills its part of
// the Config under construction; its error, already prefixed, ends the build.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/result.h"
#include "calendar/period.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "config/raw.h"
#include "labels/set.h"
#include "macro/macro.h"
#include "notify/policy.h"
#include "state/check.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::config::detail {

using PeriodTable = std::map<std::string, calendar::PeriodPtr>;

// The state of one build, handed from step to step.
struct Draft {
  const RawConfig& raw;
  Config& config;
  // The built notification policies by name; Config holds them per object.
  std::map<std::string, notify::Policy> policies;
  // The label set of every host and service, for the label index.
  absl::flat_hash_map<state::ObjectID, labels::Set> label_sets;
  // Whether an availability view was configured.
  bool availability = false;
};

// The steps in the order the build runs them.
base::Status BuildTimePeriods(Draft& draft);
base::Status BuildSinks(Draft& draft);
base::Status BuildDatasources(Draft& draft);
base::Status BuildUIDatasource(Draft& draft);
base::Status BuildPanels(Draft& draft);
base::Status BuildAvailability(Draft& draft);
base::Status BuildViews(Draft& draft);
base::Status BuildSLOs(Draft& draft);
base::Status BuildContacts(Draft& draft);
base::Status BuildPolicies(Draft& draft);
base::Status BuildHosts(Draft& draft);
base::Status BuildGraph(Draft& draft);
base::Status BuildLabelIndex(Draft& draft);
base::Status BuildDowntimes(Draft& draft);
base::Status BuildProcesses(Draft& draft);
base::Status BuildDependencies(Draft& draft);
base::Status BuildHandlers(Draft& draft);
// Config::object_periods, from what the steps before it built.
base::Status BuildObjectPeriods(Draft& draft);

// The mirror built into a Config, step after step.
base::Result<std::shared_ptr<const Config>> NewConfig(const RawConfig& raw);

// No period for the empty name; the named period; otherwise
// `unknown timeperiod "x"`.
base::Result<calendar::PeriodPtr> ResolvePeriod(std::string_view name, const PeriodTable& periods);

// The timings of one host or service: the three spans through
// NewPositiveDuration, then the check period ("check_period: %w").
base::Result<state::Check> NewCheck(const PeriodTable& periods, const RawCheck& check);

// A span that must be above zero:
//   check_interval: "x" is not a duration such as "90s" or "1h30m"
//   check_interval: must be positive, got 0s
base::Result<absl::Duration> NewPositiveDuration(std::string_view field, std::string_view text);

// A duration field as Go writes durations; a text that is none fails with
// `field: "5 min" is not a duration such as "90s" or "1h30m"` and the
// parser's reason when it says more.
base::Result<absl::Duration> ParseDurationField(std::string_view field, std::string_view text);

// What a command check may refer to while it is expanded.
struct CommandContext {
  const std::map<std::string, RawCommand>& commands;
  const TextMap& resources;
  const macro::Context& macros;  // the object's own stored context
};

// The record of the check's type; see the .cc for what each kind checks.
base::Result<CheckSpec> NewCheckSpec(const RawCheck& check, const CommandContext& context);

// The entries a plugin check adds to the plugin environment, sorted by
// name: with environment_macros the NAGIOS_* macros that follow from
// `macros` (host name, alias and address, service description, custom
// variables as NAGIOS__HOST<name> and NAGIOS__SERVICE<name>, NAGIOS_ARGn),
// then the check's own env over them.
std::vector<std::string> PluginEnv(const RawCheck& check, const macro::Context& macros);

// A command check expanded into the legacy check it becomes.
base::Result<CheckSpec> NewCommandSpec(const RawCheck& check, const CommandContext& context);

// WARNING, CRITICAL or UNKNOWN in any letter case; anything else fails with
// `stale_status: unknown value "OK"`.
base::Result<state::Status> ParseStaleStatus(std::string_view text);

}  // namespace orvel::config::detail
