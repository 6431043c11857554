#pragma once
// The import report, written for the operator who migrates: a first screen
// with what was migrated, what behaves differently and what was left out,
// then one line per item with its place in the source, the object and what
// to do about it. The same items as JSON for tools.
//
//   ORVEL_RETURN_IF_ERROR(importreport::Render(
//       out, "Nagios", importreport::Relativize(report, base), {.rules = rules}));

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "importer/importer.h"

namespace orvel::importreport {

// Where the report goes. Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

enum class Format : int {
  kText = 0,
  kJSON = 1,
};

struct Options {
  Format format = Format::kText;
  // What the rule codes in the entries' details mean and what to do about
  // them; a code without a rule is shown as it stands.
  std::span<const importer::Rule> rules;
};

// A copy of report whose entries' positions are relative to the folder
// `base` where they can be (importer::Position::Relative). report is not
// changed.
importer::Report Relativize(const importer::Report& report, std::string_view base);

// How many objects of each kind a generated CUE text holds, for
// Report::emitted_kinds: the members of each top-level map by its name
// ("hosts", "contacts", "timeperiods" ...) and the services of every host
// as "services". The resource macros are values, not objects. Empty when
// the text does not parse.
std::map<std::string, int64_t, std::less<>> EmittedKinds(std::string_view cue_text);

// Writes the report titled `title` ("Nagios", "Nautobot") to w. Stops at
// the first failing write and returns its error; nothing else fails. The
// text depends only on its arguments and the order of the entries.
//
// The JSON form is one object: "title", "interval_length" (Go's duration
// text, "" when zero), "source_objects", "emitted_objects",
// "source_kinds" and "emitted_kinds" (kind to count), "carried_over" (the
// entries mapped exactly), "differently" and "left_out" (counts), then
// "items": one object per approximated or dropped entry, in recorded
// order, with "kind" ("differently" or "left_out"), "position" (as the
// text report shows it), "file", "line" (0 when the position has none),
// "object", "field", "rule" (the first rule code of the detail, or ""),
// "message" (the detail as recorded) and "advice".
base::Status Render(Writer& w, std::string_view title, const importer::Report& report,
                    const Options& opts = {});

}  // namespace orvel::importreport
