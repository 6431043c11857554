#pragma once
// Importing a Nagios configuration: reads the main file and everything it
// includes, resolves templates, maps the objects and renders them as CUE
// text in the monitoring configuration language, with the decision report.
//
//   nagios::ImportOutcome out =
//       nagios::Import("/etc/nagios4/nagios.cfg", nagios::WithTimezone("Europe/Berlin"));
//   write(out.result.cue); importreport::Render(w, "Nagios", out.result.report);
//   if (!out.err.ok()) ...  // the text is complete only when err is ok
//
// Every call keeps its own state; calls on several threads do not interfere.

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "importer/importer.h"

namespace orvel::importer::nagios {

class EmitBuilder;

// An option of Import, applied to the mapping stage in the order given.
struct ImportOption {
  std::function<void(EmitBuilder&)> apply;
};

// The zone the Nagios process evaluated its time periods in, written as the
// configuration's top-level timezone; taken unchanged, the empty name
// included. Without it the zone is "Local".
ImportOption WithTimezone(std::string zone);

struct ImportOutcome {
  // Always complete: CUE holds whatever could be mapped, the report every
  // decision with the source and emitted object counts.
  importer::Result result;
  // The reading, resolution, mapping and rendering failures joined in this
  // order, one per line; ok only when no stage recorded one.
  base::Status err;
};

ImportOutcome ImportWithOptions(std::string_view path, const std::vector<ImportOption>& options);

// Runs all four stages, never stopping early: an unreadable main file gives
// an empty tree, which still renders (to an empty text).
template <class... Options>
requires(std::same_as<std::remove_cvref_t<Options>, ImportOption>&&...) ImportOutcome
    Import(std::string_view path, const Options&... options) {
  return ImportWithOptions(path, std::vector<ImportOption>{options...});
}

}  // namespace orvel::importer::nagios
