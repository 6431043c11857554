/*
 * Decides which configured sinks a process runs and which objects pass a sink's label selector.
 * SelectSinks first gathers candidates and then filters them by role, copying the chosen specs
 * into a new map. SelectorOption parses the selector text once and wraps it in a SelectorMatcher,
 * which looks up the labels in the store at each call. Bad names, roles and selector texts come
 * back as errors in the result.
 */
#include "sink/select.h"

#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "state/object_id.h"

namespace orvel::sink {

base::Result<std::map<std::string, config::SinkSpec>> SelectSinks(
    const std::map<std::string, config::SinkSpec>& configured, std::span<const std::string> names,
    std::string_view target, const base::log::Logger& logger) {
  std::map<std::string, config::SinkSpec> candidates;
  if (names.empty()) {
    candidates = configured;
  } else {
    // A name given twice is harmless, since inserting a key that the map already holds does
    // nothing.
    for (const std::string& name : names) {
      auto it = configured.find(name);
      if (it == configured.end()) {
        std::vector<std::string> valid;
        // The map iterates in key order, so the message lists the valid names sorted.
        for (const auto& [n, spec] : configured) valid.push_back(n);
        return base::Error(absl::StrCat("main: -sinks: unknown sink ", base::Quote(name),
                                        " (valid: ", absl::StrJoin(valid, ", "), ")"));
      }
      candidates.insert(*it);
    }
  }

  std::map<std::string, config::SinkSpec> selected;
  std::vector<std::string> skipped;
  for (const auto& [name, spec] : candidates) {
    // Every alternative of the variant must have common.input for this to compile. The explicit
    // return type gives a reference into candidates instead of a copy.
    const std::string& input =
        std::visit([](const auto& s) -> const std::string& { return s.common.input; }, spec);
    // The same mismatch is an error for a sink asked for by name and a skip for one that became a
    // candidate by default; otherwise a named sink would silently not run.
    if (target == "engine" && input == "metrics") {
      if (!names.empty()) {
        return base::Error(absl::StrCat("main: -sinks: sink ", base::Quote(name),
                                        " is a metrics-input sink; metrics sinks run on "
                                        "-target sink|all"));
      }
      skipped.push_back(name);
      continue;
    }
    if (target == "sink" && input == "events") {
      if (!names.empty()) {
        return base::Error(absl::StrCat("main: -target sink: sink ", base::Quote(name),
                                        " is an events-input sink; events sinks have no "
                                        "ownership gating and run only on -target all|engine"));
      }
      skipped.push_back(name);
      continue;
    }
    selected.emplace(name, spec);
  }
  // Reached with skipped sinks only when no names were given, because a named mismatch has already
  // returned.
  if (!skipped.empty()) {
    const std::string list = absl::StrJoin(skipped, ",");
    logger.Info("sinks skipped: not run by this process's target role", {{"sinks", list}});
  }
  return selected;
}

bool SelectorMatcher::Matches(std::string_view object_text) const {
  base::Result<state::ObjectID> id = state::ParseObjectID(object_text);
  if (!id.ok()) return false;
  // Holding the pointer keeps this configuration alive until the labels have been matched, even if
  // a reload swaps the store's meanwhile, and both tests below see the same one.
  std::shared_ptr<const config::Config> cfg = store_.Current();
  if (cfg == nullptr || cfg->labels == nullptr) return false;
  return sel_.Matches(cfg->labels->Of(*id));
}

base::Result<std::optional<ForwarderOption>> SelectorOption(const config::Store& store,
                                                            std::string_view text) {
  // No selector is a success without a value, so callers can tell it from a text that failed to
  // parse.
  if (text.empty()) return std::optional<ForwarderOption>();
  base::Result<labels::Selector> sel = labels::NewSelector(text);
  if (!sel.ok()) return base::Wrap(sel.error(), "selector");
  // The matcher refers to store, so the store must also outlive whatever uses this option.
  return std::optional<ForwarderOption>(
      WithSelector(std::make_shared<SelectorMatcher>(store, std::move(*sel))));
}

}  // namespace orvel::sink
