#pragma once
// The plain-text import report: how much of the source survived and, for
// every field not translated exactly, what happened and where it stood.
// Entries with the same field and detail are grouped, in the order of
// their first entries, with up to three example positions each.
//
//   ORVEL_RETURN_IF_ERROR(importreport::Render(out, "Nagios",
//                                              importreport::Relativize(report, base)));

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

// A copy of report whose entries' positions are relative to the folder
// `base` where they can be (importer::Position::Relative). report is not
// changed.
importer::Report Relativize(const importer::Report& report, std::string_view base);

// Writes the report titled `title` ("Nagios", "Nautobot") to w, line by
// line. Stops at the first failing write and returns its error; nothing
// else fails. The text depends only on the report's fields and the order
// of its entries.
base::Status Render(Writer& w, std::string_view title, const importer::Report& report);

}  // namespace orvel::importreport
