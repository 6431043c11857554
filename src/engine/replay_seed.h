#pragma once
// ReplaySeed: what an engine knows at start, folded from the event log (the
// projected row, notification state and requested notification ids of every
// object, the highest writer epoch seen per object, the started fixed
// downtimes, what retired objects leave for their return, the last sequence
// number, the newest configuration generation and the program switches).
// The engine loop keeps folding into it.
//
// A value whose maps are shared by its copies: folding into one copy changes
// the maps every copy sees, while LastSeq, the generation and the program
// belong to each copy. NewSeedCopy makes a copy that shares nothing. No
// locks: one thread at a time uses a seed and everything sharing its maps.
//
//   engine::ReplaySeed seed = engine::NewReplaySeed();
//   for (const eventlog::Event& e : events) seed.Fold(e);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/time/time.h"
#include "base/result.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "notify/decision.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "state/object_id.h"

namespace orvel::engine {

// Rows and epochs stay where they are until erased, so that the loop can
// keep pointers to them instead of hashing the id on every check.
using ProjectedMap = absl::node_hash_map<state::ObjectID, projection::Object>;
using NotifyStateMap = absl::flat_hash_map<state::ObjectID, notify::State>;
// Per object, in the order requested.
using SeenMap = absl::flat_hash_map<state::ObjectID, std::vector<notify::NotificationID>>;
using EpochMap = absl::node_hash_map<state::ObjectID, uint64_t>;
// Per object, the fixed downtimes that have started, in the order they did.
using StartedMap = absl::flat_hash_map<state::ObjectID, std::vector<notify::DowntimeID>>;

// How long a retired object's acknowledgement, comments and downtimes wait
// for it to come back.
inline constexpr absl::Duration kRetiredKept = absl::Hours(24);

// What a retired object leaves behind for its return: its row cut down to
// the acknowledgement, the comments and the downtimes that had not ended,
// and which of those fixed downtimes had started.
struct RetiredRow {
  base::Time at;  // of its "object_retired"
  projection::Object row;
  std::vector<notify::DowntimeID> started;

  friend bool operator==(const RetiredRow&, const RetiredRow&) = default;
};
using RetiredMap = absl::flat_hash_map<state::ObjectID, RetiredRow>;

class ReplaySeed {
 public:
  // An empty seed: new empty maps, LastSeq 0, no generation, a zero program.
  ReplaySeed();

  // Folds one event of the log: LastSeq becomes its seq and MaxEpoch rises
  // to its epoch even when it is refused; then FoldProjected; then, unless refused,
  // "object_retired" drops the object's notification state and requested ids,
  // "notification_requested" folds the notification state and appends its
  // id, and a "state_changed" to a HARD problem status other than the one it
  // left drops the requested ids. False when refused for a stale epoch.
  bool Fold(const eventlog::Event& event);

  // The part of Fold that concerns rows, program switches, the generation,
  // the epochs, the started marks and the retired rows (the loop applies it
  // to its own facts, which carry seq 0). In order: "config_reloaded" sets
  // the generation and forgets retired rows kept for kRetiredKept by its
  // time; the three program-wide kinds fold the program; an event without
  // an object changes nothing else; "object_retired" keeps the row's
  // acknowledgement, comments and downtimes as the object's retired row
  // when it has any (replacing an older one; without a row an older one
  // stays) and deletes the row, the epoch and the marks. Any other event is
  // refused (false, nothing changed) when its epoch is below the object's
  // highest, else it raises that epoch; without a row,
  // "acknowledgement_cleared", "downtime_cancelled" and "downtime_started"
  // stop there, every other kind starts a row (projection::NewObject; the
  // object's retired row is dropped) that projection::Fold then updates. A
  // "downtime_started" of a fixed downtime the row lists marks it started,
  // "downtime_cancelled" unmarks it, and marks of downtimes the row no
  // longer lists are dropped.
  bool FoldProjected(const eventlog::Event& event);
  // FoldProjected for an event of the object whose row and epoch these are
  // (from Projected() and SeenEpochOf), of any kind but "object_retired",
  // without looking the object up.
  bool FoldProjectedInto(const eventlog::Event& event, projection::Object& row, uint64_t& epoch);

  // Copies of every row, sorted by the bytes of the object's text ("a",
  // "a-1", "a/x"), not by ObjectID::Compare.
  std::vector<projection::Object> Objects() const;
  const projection::Program& Program() const { return program_; }
  const SeenMap& SeenNotifications() const { return *seen_; }
  uint64_t LastSeq() const { return last_seq_; }
  // The highest writer epoch on any event Fold took (on any object or none,
  // retired or refused), including those a snapshot it came from had
  // folded; 0 when none. A restarted member starts its epoch above it.
  uint64_t MaxEpoch() const { return max_epoch_; }
  // Raises MaxEpoch to epoch, for epochs read without folding their events.
  void RaiseMaxEpoch(uint64_t epoch) { max_epoch_ = std::max(max_epoch_, epoch); }
  // The number of rows.
  size_t StateCount() const { return projected_->size(); }
  // The number of rows that are acknowledged or list a downtime.
  size_t SuppressionCount() const;

  // The loop's own views of the shared maps: it reads and updates rows and
  // notification states in place (Fold and FoldProjected see the changes).
  ProjectedMap& Projected() { return *projected_; }
  const ProjectedMap& Projected() const { return *projected_; }
  NotifyStateMap& NotifyStates() { return *notifications_; }
  const NotifyStateMap& NotifyStates() const { return *notifications_; }
  // The highest writer epoch seen on an event of the object; 0 when none.
  uint64_t SeenEpoch(const state::ObjectID& id) const;
  // Where that epoch is kept (it stays there until the object is retired);
  // null when none was seen.
  uint64_t* SeenEpochOf(const state::ObjectID& id);
  // The Generation of the last "config_reloaded" folded; empty before one.
  const std::string& ConfigGeneration() const { return config_generation_; }
  // Whether the object's fixed downtime with this id has started.
  bool DowntimeStarted(const state::ObjectID& id, std::string_view downtime_id) const;
  // The retired rows still kept, by object. An entry stays until a fold
  // starts a row for its object or forgets it, so one may be older than
  // kRetiredKept.
  const RetiredMap& Retired() const { return *retired_; }

 private:
  friend ReplaySeed NewSeedCopy(const ReplaySeed& seed);
  friend base::Result<eventlog::Snapshot> EncodeSnapshot(const ReplaySeed& seed);
  friend base::Status EncodeSnapshot(const ReplaySeed& seed, eventlog::Snapshot& out);
  friend base::Result<ReplaySeed> NewSnapshotSeed(const eventlog::Snapshot& snapshot);

  void MarkStarted(const projection::Object& row, const eventlog::DowntimeStarted& p);
  void PruneStarted(const projection::Object& row);
  void Retire(const state::ObjectID& id, const base::Time& at);
  void ForgetRetiredBefore(const base::Time& at);
  // The part of FoldProjected after the object's epoch was raised.
  void FoldRow(const eventlog::Event& event, projection::Object& row);

  std::shared_ptr<ProjectedMap> projected_;
  std::shared_ptr<NotifyStateMap> notifications_;
  std::shared_ptr<SeenMap> seen_;
  std::shared_ptr<EpochMap> seen_epoch_;
  std::shared_ptr<StartedMap> started_;
  std::shared_ptr<RetiredMap> retired_;
  uint64_t last_seq_ = 0;
  uint64_t max_epoch_ = 0;
  std::string config_generation_;
  projection::Program program_;
};

inline ReplaySeed NewReplaySeed() { return ReplaySeed(); }

// A seed with maps of its own holding copies of seed's rows, notification
// states, requested ids, started marks and retired rows, with its LastSeq,
// MaxEpoch and program. The epochs per object and the generation start
// empty, as after a snapshot.
ReplaySeed NewSeedCopy(const ReplaySeed& seed);

}  // namespace orvel::engine
