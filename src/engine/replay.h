#pragma once
// Starting from the event log: Replay folds the stored snapshot (when it is
// sound) and every event after it into a ReplaySeed, and marks the hosts
// that are down in a Reachability as it goes. Runs on the composing thread
// before any engine service starts.
//
//   graph::Reachability reach = graph::NewReachability(graph);
//   ORVEL_ASSIGN_OR_RETURN(engine::ReplaySeed seed,
//                          engine::Replay(ctx, *log, reach, logger, recorder));

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "engine/replay_seed.h"
#include "engine/snapshotter.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "graph/graph.h"

namespace orvel::engine {

// The seed of the stored snapshot, then every later event of log folded in
// order (also those Fold refuses as stale go through FoldReachability).
// reach is changed in place: first from the snapshot's rows, then by each
// event. A snapshot that holds no highest epoch (one of an older build) has
// the epochs of the events it covers read again, so that MaxEpoch is the
// whole log's. Fails with LoadSnapshot's error unchanged, or "engine: replay
// event log: <cause>" when reading the log fails (the stream's error joined
// with its close error).
base::Result<ReplaySeed> Replay(const base::Context& ctx, eventlog::Log& log,
                                graph::Reachability& reach, base::log::Logger logger,
                                SnapshotObserver& observer);

// The seed of the stored snapshot, or an empty seed when none is stored or
// it is refused. A refused snapshot is logged at warn as "engine: snapshot
// refused, replaying from the start" with "reason" and "seq" and counted by
// its reason word:
//   "version"     reason "schema version 2, want 1"
//   "decode"      reason the decoding error's text, or the log's when it
//                 finds the stored snapshot damaged (eventlog::kErrSnapshotCorrupt;
//                 "seq" 0 then)
//   "beyond_log"  reason "snapshot seq beyond log last seq 3"
// A restored one is logged at info as "engine: snapshot restored" with "seq"
// and "objects". On success ObserveSnapshotRestored gets the seed's
// LastSeq. Fails, as "engine: load snapshot: <cause>", only when the log
// cannot load its snapshot or give its last seq.
base::Result<ReplaySeed> LoadSnapshot(const base::Context& ctx, eventlog::Log& log,
                                      base::log::Logger logger, SnapshotObserver& observer);

// Marks every host whose row is HARD in a problem status down, and every
// other host with a row up.
void DeriveReachability(graph::Reachability& reach, const ReplaySeed& seed);
// For a "state_changed" of a host: down when the new state is HARD in a
// problem status, else up. Other events change nothing.
void FoldReachability(graph::Reachability& reach, const eventlog::Event& event);

}  // namespace orvel::engine
