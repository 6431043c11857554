/*
 * Runs an import as a fixed chain: parse, resolve, build, render, each stage fed by the results of
 * earlier ones. A failing stage does not stop the chain; the four statuses are joined at the end,
 * so the caller can receive a result and an error together.
 */
#include "importer/nagios/import.h"

#include <utility>

#include "importer/nagios/builder.h"
#include "importer/nagios/reader.h"
#include "importer/nagios/render.h"
#include "importer/nagios/resolve.h"

namespace orvel::importer::nagios {

ImportOption WithTimezone(std::string zone) {
  return {[zone = std::move(zone)](EmitBuilder& b) { b.SetTimezone(zone); }};
}

ImportOutcome ImportWithOptions(std::string_view path, const std::vector<ImportOption>& options) {
  ParseOutcome read = Parse(path);
  ResolveOutcome resolved = Resolve(read.tree);
  BuildOutcome built = NewBuildResult(read.tree, resolved.flattened, options);
  RenderOutcome rendered = RenderModel(built.result.model);

  importer::Report report = std::move(built.result.report);
  // The renderer's entries go after the builder's, and must be added before the report is moved
  // into the result.
  report.entries.insert(report.entries.end(), std::make_move_iterator(rendered.entries.begin()),
                        std::make_move_iterator(rendered.entries.end()));
  report.source_objects = CountSourceObjects(read.tree);
  report.source_kinds = CountSourceKinds(read.tree);
  report.emitted_objects = rendered.emitted;

  ImportOutcome out;
  out.result = importer::NewResult(std::move(rendered.cue), std::move(report));
  const base::Status stages[] = {read.err, resolved.err, built.err, rendered.err};
  out.err = base::Join(stages);
  return out;
}

}  // namespace orvel::importer::nagios
