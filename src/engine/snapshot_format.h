#pragma once
// The engine's snapshot: an eventlog::Snapshot with version kSnapshotVersion,
// seq = the seed's LastSeq and state = one compact JSON object whose keys
// come in this order:
//   "objects"        every row, sorted by the bytes of its object text, under
//                    the projection::Object field names ("ID", "State", ...)
//   "notifications"  [{"id": object text, "state": {"Level","Count","LastSent"}}]
//   "seen"           [{"id": object text, "ids": [notification id, ...]}]
//   "program"        the program switches (projection::WriteJSON)
//   "started"        [{"id": object text, "ids": [fixed downtime id, ...]}]
//   "retired"        [{"id": object text, "at": time, "row": the row it left
//                    (the "objects" form), "started": [fixed downtime id, ...]}]
//   "max_epoch"      the highest writer epoch folded (ReplaySeed::MaxEpoch)
// Lists are sorted by object text. Times are RFC 3339 with nanoseconds in the
// offset they carry (the zero instant as "0001-01-01T00:00:00Z"), durations
// whole nanoseconds, statuses and state types their upper-case words. A
// downtime is written with the keys of its form: fixed {"ID","Author",
// "Comment","Start","End"}, flexible adds "Duration" and "Active", triggered
// has "By" after "Comment" and "Active" ({"From","Until"}) last.

#include <cstdint>

#include "base/result.h"
#include "engine/replay_seed.h"
#include "eventlog/log.h"

namespace orvel::engine {

inline constexpr int64_t kSnapshotVersion = 1;

// The snapshot of seed. Fails, as "engine: encode snapshot: <cause>", on a
// value that has no text (a status or state type outside its enumeration) or
// no JSON form (a flap value that is not finite).
base::Result<eventlog::Snapshot> EncodeSnapshot(const ReplaySeed& seed);
// The same snapshot written over out, its state text in the buffer out has
// already: a caller that saves again and again keeps one buffer, since on a
// document of tens of megabytes fresh memory costs more than the encoding.
// On failure out's state holds no usable text.
base::Status EncodeSnapshot(const ReplaySeed& seed, eventlog::Snapshot& out);

// The seed a snapshot's state describes, with LastSeq = snapshot.seq, its
// MaxEpoch (0 from a snapshot written before the key existed) and no epochs
// per object or generation (a snapshot stores neither). The version is not
// looked at. Member names match regardless of letter case; unknown members
// are skipped, missing ones and null leave zero values, and every list may
// be null. A downtime with "By" is triggered, one with "Duration" flexible,
// one with neither fixed. Fails, as "engine: decode snapshot: <cause>", on
// text that is not one JSON object, a value of the wrong type, an integer
// out of range, an invalid object text, an unknown status or state type
// word, or a downtime with both "By" and "Duration".
base::Result<ReplaySeed> NewSnapshotSeed(const eventlog::Snapshot& snapshot);

}  // namespace orvel::engine
