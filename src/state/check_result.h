#pragma once
// CheckResult: one result of one check, as runners return it and as it
// travels between processes.

#include <string>
#include <utility>

#include "absl/time/time.h"
#include "base/time.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::state {

struct CheckResult {
  ObjectID object_id;
  Status status = Status::kPending;
  std::string output;    // the plugin's text
  std::string perfdata;  // raw performance-data text
  base::Time executed_at;
  absl::Duration latency;
  bool timed_out = false;

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// A result that did not time out; runners that hit their time-out set
// timed_out afterwards.
inline CheckResult NewCheckResult(ObjectID id, Status status, std::string output,
                                  std::string perfdata, base::Time executed_at,
                                  absl::Duration latency) {
  return {std::move(id), status,      std::move(output), std::move(perfdata),
          executed_at,   latency, false};
}

}  // namespace orvel::state
