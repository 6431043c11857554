#pragma once
// CheckResult: one result of one check, as runners return it and as it
// travels between processes, with its JSON form:
//   {"object_id":"web1/disk","status":"CRITICAL","output":"DISK CRITICAL",
//    "perfdata":"/=90%","executed_at":"2026-03-01T12:00:00.5Z",
//    "latency_ns":1500000,"timed_out":false}

#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::base {
class JSONReader;
class JSONWriter;
}  // namespace orvel::base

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
  return {std::move(id), status, std::move(output), std::move(perfdata), executed_at,
          latency,       false};
}

// The JSON object of the result, members in the order above. Fails only on
// a status outside its table (wrapping kErrUnknownEnum); the output is then
// unusable.
base::Status WriteJSON(base::JSONWriter& w, const CheckResult& result);
base::Result<std::string> ToJSON(const CheckResult& result);

// Reads one JSON object into result: member names match regardless of
// letter case, unknown members are skipped, a repeated member overwrites
// the earlier one, and a missing member or null leaves its field as it was.
// A null in place of the object reads as an empty object. Fails on
// malformed JSON, a value of the wrong JSON type, or an id or status text
// that its parse refuses (the error names the member and keeps the cause:
// base::Is(err, kErrUnknownEnum)); result is then partly filled.
base::Status ReadJSON(base::JSONReader& r, CheckResult& result);
// A result read by ReadJSON from a zero one; text must hold one JSON value
// and nothing but white space after it.
base::Result<CheckResult> FromJSON(std::string_view text);

}  // namespace orvel::state
