#pragma once
// Which configured sinks a process runs, by the -sinks names and the
// process role, and the label-selector gate of a perfdata sink.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "config/output.h"
#include "config/store.h"
#include "labels/selector.h"
#include "sink/forwarder.h"

namespace orvel::sink {

// The sinks of configured that a process of role target runs. With no
// names every configured sink is a candidate, else each named one (an
// unknown name fails). Then role "engine" leaves out the metrics sinks and
// role "sink" the events sinks: silently skipped (logged at info level
// with their names) when they were not named, refused when they were:
//   main: -sinks: unknown sink "x" (valid: a, b)
//   main: -sinks: sink "a" is a metrics-input sink; metrics sinks run on -target sink|all
//   main: -target sink: sink "b" is an events-input sink; events sinks have no ownership
//   gating and run only on -target all|engine
// Every other role runs every candidate.
base::Result<std::map<std::string, config::SinkSpec>> SelectSinks(
    const std::map<std::string, config::SinkSpec>& configured, std::span<const std::string> names,
    std::string_view target, const base::log::Logger& logger);

// Matches the objects whose labels in the store's current configuration
// satisfy the selector, read at every call, so a reload that changes labels
// changes the selection at once. An object text that does not parse, a
// store without configuration or a configuration without label index
// match nothing. The store must outlive the matcher.
class SelectorMatcher final : public Matcher {
 public:
  SelectorMatcher(const config::Store& store, labels::Selector selector)
      : store_(store), sel_(std::move(selector)) {}
  bool Matches(std::string_view object_text) const override;

 private:
  const config::Store& store_;
  const labels::Selector sel_;
};

// The WithSelector option of a SelectorMatcher for the selector text; none
// for the empty text. A text that does not parse fails with
//   selector: labels: expected key at offset 4
base::Result<std::optional<ForwarderOption>> SelectorOption(const config::Store& store,
                                                            std::string_view text);

}  // namespace orvel::sink
