#pragma once
// For the archive's tests: events, and sealed segments read back with the
// zstd program (an independent decoder).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace orvel::archive::testing {

inline eventlog::Event CheckEvent(uint64_t seq, std::string output = "") {
  if (output.empty()) output = absl::StrCat("event ", seq);
  return eventlog::NewEvent(
      seq, {3, "e1"},
      eventlog::NewCheckExecuted(state::NewCheckResult(
          state::NewServiceID("web1", "http"), state::Status::kOk, std::move(output), "",
          base::Time::FromUnixSeconds(1772366400 + static_cast<int64_t>(seq)),
          absl::Milliseconds(1))));
}

// The content of a sealed segment as `zstd -d` gives it, or the error text.
inline std::string Unzstd(const std::string& path, const testutil::TempDir& scratch) {
  const std::string out = scratch.Join("unzstd.out");
  const std::optional<std::string> zstd = testutil::FindProgram("zstd");
  if (!zstd) return "zstd is not installed";
  const testutil::RunResult r =
      testutil::RunWithInput(*zstd, {"-d", "-q", "-f", path, "-o", out}, "");
  if (r.exit_code != 0) return absl::StrCat("zstd failed: ", r.output);
  return base::ReadFile(out).value_or("unreadable");
}

// The encoded envelopes of CheckEvent(first) .. CheckEvent(last), each
// with its newline: what a segment of those events holds.
inline std::string SegmentText(const eventlog::EventCodec& codec, uint64_t first, uint64_t last) {
  std::string out;
  for (uint64_t s = first; s <= last; ++s) {
    absl::StrAppend(&out, codec.Encode(eventlog::NewEnvelope(CheckEvent(s))).value(), "\n");
  }
  return out;
}

// The names in the folder dir, sorted.
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

}  // namespace orvel::archive::testing
