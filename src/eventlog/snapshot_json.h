#pragma once
// The JSON form of the Snapshot, for transports that store it as JSON:
//   {"version":3,"seq":120,"state":{"objects":[...]}}
// "state" holds the snapshot's state as a JSON value (null when empty).

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "eventlog/log.h"

namespace orvel::eventlog {

// The members "version", "seq" and "state" in this order; the state is
// written compact. Fails when the state is not one JSON value
// ("json: invalid raw value: ..."); the output is then unusable.
base::Status WriteJSON(base::JSONWriter& w, const Snapshot& snapshot);
base::Result<std::string> ToJSON(const Snapshot& snapshot);

// ToJSON's text as pieces to be written one after another. When the state
// is compact already (as the engine writes it) they are the record's head,
// the state where it lies and the closing brace, so that a record of tens
// of megabytes is never copied into one; else the record is built whole.
// The pieces point into snapshot and into the record.
class SnapshotRecord {
 public:
  // Fails as ToJSON does.
  static base::Result<SnapshotRecord> Of(const Snapshot& snapshot);
  // The pieces of a state its writer vouches for: one JSON value, compact
  // and without the bytes Raw rewrites, as base::JSONWriter writes it (the
  // engine's encoder). The whole-document check Of makes is skipped, except
  // in builds with assertions, where a state that is not so fails as
  //   eventlog: snapshot state is not compact JSON
  static base::Result<SnapshotRecord> OfCompact(const Snapshot& snapshot);
  std::vector<std::string_view> Pieces() const;

 private:
  SnapshotRecord() = default;
  static SnapshotRecord InPlace(const Snapshot& snapshot);
  std::string text_;        // the head, or the whole record when state_ is empty
  std::string_view state_;  // used in place
};

// Offered by a transport, and by the log over it, that can save a snapshot
// whose state is vouched for as SnapshotRecord::OfCompact takes it: found
// with dynamic_cast, as SaveCompactSnapshot does.
class CompactSnapshotSaver {
 public:
  virtual ~CompactSnapshotSaver() = default;
  // As Transport::SaveSnapshotFrom.
  virtual base::Status SaveCompactSnapshot(const base::Context& ctx, const Snapshot& snapshot) = 0;
};

// Saves snapshot, whose state is vouched for as above, through log's
// CompactSnapshotSaver, or with SaveSnapshotFrom when it offers none.
base::Status SaveCompactSnapshot(Log& log, const base::Context& ctx, const Snapshot& snapshot);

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
