#pragma once
// The decision log that every importer fills while it translates a source
// configuration, and that the import report is made from. Types only: an
// importer records an Entry for each field it maps, approximates or drops,
// and returns a Result (the emitted CUE text and the Report) beside its
// error.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace orvel::importer {

// The decision made for one field of one source object.
enum class Kind : int {
  kMapped = 0,        // translated; counted, never listed
  kApproximated = 1,  // translated to the closest equivalent; listed
  kUnsupported = 2,   // dropped; listed
};

// Where a field stands in the source. Implementations are immutable and may
// be shared between entries.
class Position {
 public:
  virtual ~Position() = default;
  // The text the report shows, such as "objects/hosts.cfg:12".
  virtual std::string String() const = 0;
  // An equivalent position relative to the folder `base`, or one equal to
  // this when there is no such position. Never null.
  virtual std::shared_ptr<const Position> Relative(std::string_view base) const = 0;
};

// One recorded decision.
struct Entry {
  // The source object in the importer's notation ("host/web1",
  // "service/web1/disk", "device/r1"); may be empty.
  std::string object;
  // The source directive or field, such as "parents".
  std::string field;
  Kind kind = Kind::kMapped;
  // Never null in an entry made by NewEntry.
  std::shared_ptr<const Position> pos;
  // What was done and why, for an operator; often ends with a rule code
  // such as "(M9)".
  std::string detail;
};

// Precondition: pos is not null.
Entry NewEntry(std::string object, std::string field, Kind kind,
               std::shared_ptr<const Position> pos, std::string detail);

struct Report {
  std::vector<Entry> entries;  // in the order recorded
  // The source's interval length; zero leaves its report line out.
  absl::Duration interval_length;
  int64_t source_objects = 0;   // objects read from the source
  int64_t emitted_objects = 0;  // objects written to the CUE output
  // The same counts by kind ("host", "service", "contact" ...), where the
  // importer or its caller knows them; empty maps are left out of the report.
  std::map<std::string, int64_t, std::less<>> source_kinds;
  std::map<std::string, int64_t, std::less<>> emitted_kinds;
};

Report NewReport(std::vector<Entry> entries, absl::Duration interval_length, int64_t source_objects,
                 int64_t emitted_objects);

// What a rule code in an Entry's detail means to an operator, and what to
// do about an entry under it. An empty field applies to every field; a rule
// for the entry's own field is preferred.
struct Rule {
  std::string_view code;    // "M9"
  std::string_view field;   // "alias", or empty
  std::string_view words;   // "a directive the import does not read"
  std::string_view advice;  // "add its counterpart in your own file if you rely on it"
};

// What an importer returns beside its error: complete also when the error is
// set, as far as the source could be translated.
struct Result {
  std::string cue;  // the emitted configuration text
  Report report;
};

Result NewResult(std::string cue, Report report);

}  // namespace orvel::importer
