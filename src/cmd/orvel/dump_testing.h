#pragma once
// Reads the event dumps the tests of this folder have orvel write.

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/result.h"
#include "internal/eventdump/eventdump.h"

namespace orvel::cmd::testing {

// The records of the dump at path, one per line; none when it is unreadable.
inline std::vector<eventdump::Record> Dump(const std::string& path) {
  std::vector<eventdump::Record> out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return out;
  for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
    base::Result<eventdump::Record> r =
        eventdump::ParseRecord(std::string_view(line.data(), line.size()));
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

}  // namespace orvel::cmd::testing
