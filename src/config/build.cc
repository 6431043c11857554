/*
 * Builds the immutable Config from its JSON export. NewConfigFromJSON decodes the text into a
 * RawConfig, and detail::NewConfig runs a fixed list of steps over one Draft, which pairs the raw
 * input with the Config being filled. Later steps read what earlier ones stored, and the first
 * error ends the build, so a partly filled Config is never returned.
 */
#include "config/build.h"

#include <memory>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "config/raw.h"
#include "graph/graph.h"
#include "labels/index.h"
#include "labels/selector.h"

namespace orvel::config {
namespace detail {

base::Result<std::shared_ptr<const Config>> NewConfig(const RawConfig& raw) {
  auto config = std::make_shared<Config>();
  config->timezone = raw.timezone;
  // An empty text leaves the default that Config starts with. Zero is accepted here, unlike in
  // NewPositiveDuration; only a negative span is refused.
  if (!raw.host_check_horizon.empty()) {
    base::Result<absl::Duration> horizon =
        ParseDurationField("host_check_horizon", raw.host_check_horizon);
    if (!horizon.ok()) return base::Wrap(horizon.error(), "config");
    if (*horizon < absl::ZeroDuration()) {
      return base::Error("config: host_check_horizon: must not be negative, got " +
                         base::FormatDuration(*horizon));
    }
    config->host_check_horizon = *horizon;
  }
  // The draft holds references to raw and *config, so it must not outlive this call. What the
  // steps keep in the draft itself is dropped with it.
  Draft draft{.raw = raw, .config = *config};

  // The order fixes which problem of a document with several is reported.
  for (base::Status (*step)(Draft&) : {
           // The order also carries dependencies: BuildUIDatasource looks in config.datasources,
           // BuildGraph reads config.hosts and config.services, and BuildLabelIndex reads
           // draft.label_sets. Each must follow the step that fills what it reads.
           BuildTimePeriods,
           BuildSinks,
           BuildDatasources,
           BuildUIDatasource,
           BuildPanels,
           BuildAvailability,
           BuildViews,
           BuildSLOs,
           BuildContacts,
           BuildPolicies,
           BuildHosts,
           BuildGraph,
           BuildLabelIndex,
           BuildDowntimes,
           BuildProcesses,
           BuildDependencies,
           BuildHandlers,
           BuildObjectPeriods,
       }) {
    if (base::Status st = step(draft); !st.ok()) return st.error();
  }
  return std::shared_ptr<const Config>(std::move(config));
}

// An empty name means that no datasource is chosen and passes unchecked; any other name must
// already be in config.datasources.
base::Status BuildUIDatasource(Draft& draft) {
  const std::string& name = draft.raw.ui.datasource;
  draft.config.ui.datasource = name;
  if (!name.empty() && !draft.config.datasources.contains(name)) {
    return base::Error(absl::StrFormat("config: ui: unknown datasource %s", base::Quote(name)));
  }
  return base::OkStatus();
}

// Selectors are parsed during the build, so a malformed one refuses the whole configuration
// instead of failing when the view is used.
base::Status BuildViews(Draft& draft) {
  for (const auto& [name, view] : draft.raw.views) {
    base::Result<labels::Selector> selector = labels::NewSelector(view.selector);
    if (!selector.ok()) {
      return base::Wrap(selector.error(), absl::StrFormat("config: view %s", base::Quote(name)));
    }
    draft.config.views.emplace(
        name, labels::NewView(name, std::move(selector).value(), view.description));
  }
  return base::OkStatus();
}

// Errors from the graph get the plain "config" prefix, because a problem such as a parent cycle
// can involve several hosts.
base::Status BuildGraph(Draft& draft) {
  base::Result<graph::Graph> g = graph::NewGraph(draft.config.hosts, draft.config.services);
  if (!g.ok()) return base::Wrap(g.error(), "config");
  draft.config.graph = std::make_shared<const graph::Graph>(std::move(g).value());
  return base::OkStatus();
}

base::Status BuildLabelIndex(Draft& draft) {
  draft.config.labels = std::make_shared<const labels::Index>(labels::NewIndex(draft.label_sets));
  return base::OkStatus();
}

}  // namespace detail

base::Result<std::shared_ptr<const Config>> NewConfigFromJSON(std::string_view value_json) {
  base::Result<detail::RawConfig> raw = detail::DecodeRawConfig(value_json);
  if (!raw.ok()) return base::Wrap(raw.error(), "config: decode");
  return detail::NewConfig(*raw);
}

}  // namespace orvel::config
