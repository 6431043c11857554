#include "engine/replay.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_format.h"
#include "base/error.h"
#include "engine/snapshot_format.h"
#include "state/enums.h"
#include "state/transition.h"

namespace orvel::engine {
namespace {

// The body of LoadSnapshot, without the final observation.
base::Result<ReplaySeed> LoadSnapshotSeed(const base::Context& ctx, eventlog::Log& log,
                                          const base::log::Logger& logger,
                                          SnapshotObserver& observer) {
  base::Result<eventlog::Snapshot> snap = log.LoadSnapshot(ctx);
  std::string reason;
  std::string_view word;
  if (!snap.ok()) {
    if (!base::Is(snap.error(), eventlog::kErrSnapshotCorrupt)) {
      return base::Wrap(snap.error(), "engine: load snapshot");
    }
    // Damaged where it is kept: of no more use than one that does not decode.
    reason = snap.error().Text();
    word = "decode";
  } else if (snap->seq == 0) {
    return NewReplaySeed();
  } else if (snap->version != kSnapshotVersion) {
    reason = absl::StrFormat("schema version %d, want %d", snap->version, kSnapshotVersion);
    word = "version";
  } else if (base::Result<ReplaySeed> seed = NewSnapshotSeed(*snap); !seed.ok()) {
    reason = seed.error().Text();
    word = "decode";
  } else {
    base::Result<uint64_t> last = log.LastSeq(ctx);
    if (!last.ok()) return base::Wrap(last.error(), "engine: load snapshot");
    if (*last >= snap->seq) {
      logger.Info("engine: snapshot restored",
                  {{"seq", snap->seq}, {"objects", seed->StateCount()}});
      return std::move(seed).value();
    }
    reason = absl::StrFormat("snapshot seq beyond log last seq %d", *last);
    word = "beyond_log";
  }
  logger.Warn("engine: snapshot refused, replaying from the start",
              {{"reason", reason}, {"seq", snap.ok() ? snap->seq : uint64_t{0}}});
  observer.ObserveSnapshotRefused(word);
  return NewReplaySeed();
}

// The highest epoch of the events up to the seed's LastSeq, which a
// snapshot of an older build did not keep: without it a restarted member
// could start below epochs its consumers read on the log.
base::Status RaiseToEpochsBefore(const base::Context& ctx, eventlog::Log& log, ReplaySeed& seed) {
  std::unique_ptr<eventlog::ReadStream> stream = log.Read(ctx, {.seq = 0, .follow = false});
  uint64_t highest = 0;
  while (stream->Next(ctx)) {
    const eventlog::Event& event = stream->Data();
    if (event.seq > seed.LastSeq()) break;
    highest = std::max(highest, event.epoch);
  }
  const base::Status err = base::Join(stream->Err(), stream->Close());
  if (!err.ok()) return base::Wrap(err.error(), "engine: replay event log");
  seed.RaiseMaxEpoch(highest);
  return base::OkStatus();
}

}  // namespace

base::Result<ReplaySeed> LoadSnapshot(const base::Context& ctx, eventlog::Log& log,
                                      base::log::Logger logger, SnapshotObserver& observer) {
  ORVEL_ASSIGN_OR_RETURN(ReplaySeed seed, LoadSnapshotSeed(ctx, log, logger, observer));
  observer.ObserveSnapshotRestored(seed.LastSeq());
  return seed;
}

base::Result<ReplaySeed> Replay(const base::Context& ctx, eventlog::Log& log,
                                graph::Reachability& reach, base::log::Logger logger,
                                SnapshotObserver& observer) {
  ORVEL_ASSIGN_OR_RETURN(ReplaySeed seed, LoadSnapshot(ctx, log, logger, observer));
  // 0 is also the highest epoch of a log whose every epoch is 0 (an engine
  // without membership, as tests run it): such a log is read twice.
  if (seed.LastSeq() > 0 && seed.MaxEpoch() == 0) {
    ORVEL_RETURN_IF_ERROR(RaiseToEpochsBefore(ctx, log, seed));
  }
  DeriveReachability(reach, seed);
  std::unique_ptr<eventlog::ReadStream> stream =
      log.Read(ctx, {.seq = seed.LastSeq(), .follow = false});
  while (stream->Next(ctx)) {
    const eventlog::Event& event = stream->Data();
    (void)seed.Fold(event);
    FoldReachability(reach, event);
  }
  const base::Status err = base::Join(stream->Err(), stream->Close());
  if (!err.ok()) return base::Wrap(err.error(), "engine: replay event log");
  return seed;
}

void DeriveReachability(graph::Reachability& reach, const ReplaySeed& seed) {
  for (const auto& [id, row] : seed.Projected()) {
    if (id.IsHost()) (void)reach.SetHostDown(id.host, graph::HostDown(row.state));
  }
}

void FoldReachability(graph::Reachability& reach, const eventlog::Event& event) {
  if (event.payload == nullptr) return;
  const auto* change = std::get_if<eventlog::StateChanged>(event.payload.get());
  if (change != nullptr && change->id.IsHost())
    (void)reach.SetHostDown(change->id.host, graph::HostDown(change->to));
}

}  // namespace orvel::engine
