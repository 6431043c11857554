#pragma once
// The JSON form of the Snapshot, for transports that store it as JSON:
//   {"version":3,"seq":120,"state":{"objects":[...]}}
// "state" holds the snapshot's state as a JSON value (null when empty).

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "eventlog/log.h"

namespace orvel::eventlog {

// The members "version", "seq" and "state" in this order; the state is
// written compact. Fails when the state is not one JSON value
// ("json: invalid raw value: ..."); the output is then unusable.
base::Status WriteJSON(base::JSONWriter& w, const Snapshot& snapshot);
base::Result<std::string> ToJSON(const Snapshot& snapshot);
// The same text, built in the state's own buffer when the state is compact
// already (as the engine writes it), so that the record costs no copy.
base::Result<std::string> ToJSON(Snapshot&& snapshot);

// Reads one JSON object into snapshot: member names match regardless of
// letter case, unknown members are skipped, a repeated member overwrites the
// earlier one, and a missing member or null leaves its field as it was (so
// a null state reads as the empty state). The state keeps its text as
// written. Fails on malformed JSON or a value of the wrong type, naming the
// member.
base::Status ReadJSON(base::JSONReader& r, Snapshot& snapshot);
// A snapshot read by ReadJSON from a zero one; text must hold one JSON value
// and nothing but white space after it.
base::Result<Snapshot> SnapshotFromJSON(std::string_view text);

}  // namespace orvel::eventlog
