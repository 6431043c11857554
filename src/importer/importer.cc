/*
 * Builds the importer's value types from their parts, moving strings, vectors and pointers in
 * instead of copying them.
 */
#include "importer/importer.h"

#include <utility>

namespace orvel::importer {

Entry NewEntry(std::string object, std::string field, Kind kind,
               std::shared_ptr<const Position> pos, std::string detail) {
  return Entry{std::move(object), std::move(field), kind, std::move(pos), std::move(detail)};
}

Report NewReport(std::vector<Entry> entries, absl::Duration interval_length, int64_t source_objects,
                 int64_t emitted_objects) {
  // The two per-kind maps are not named here, so they start empty.
  return Report{std::move(entries), interval_length, source_objects, emitted_objects};
}

Result NewResult(std::string cue, Report report) {
  return Result{std::move(cue), std::move(report)};
}

}  // namespace orvel::importer
