#pragma once
// Writing instants into command JSON: RFC 3339 text, which can hold only
// the years 0 to 9999.

#include "base/json.h"
#include "base/time.h"

namespace orvel::command::detail {

// Writes t as JSONWriter::Instant does; fails, writing nothing, when its
// year in its own zone is outside 0 to 9999.
base::Status WriteInstant(base::JSONWriter& w, const base::Time& t);

}  // namespace orvel::command::detail
