#pragma once
// Projection: a Table together with the recent state changes, per object
// and over all objects: the read model of the console and the query API,
// fed by one follower. Every operation may be called from any thread; what
// it hands out is a copy.
//
// The table and the history are locked apart, and Apply updates the table
// first: a reader may see a row that already reflects a state change whose
// history entry is not recorded yet.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "projection/object.h"
#include "projection/table.h"
#include "state/object_id.h"

namespace orvel::projection {

// State changes kept per object and over all objects; the oldest go first.
inline constexpr size_t kHistoryPerObject = 100;
inline constexpr size_t kRecentHistory = 1000;
// Activities (notifications, acknowledgements, comments, downtimes,
// switches) kept likewise, apart from the state changes so that a chatty
// kind cannot push those out.
inline constexpr size_t kActivitiesPerObject = 100;
inline constexpr size_t kRecentActivities = 1000;

class Projection final : public eventlog::Applier {
 public:
  explicit Projection(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  // eventlog::Applier
  // The table's Apply, then the history: "state_changed" records an entry
  // for its object and in the recent list, a kind NewActivity records gives
  // an activity of its object and in the recent activities; "object_retired"
  // forgets the object's own entries and activities (those in the recent
  // lists stay). Always succeeds.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // The table's Get and Objects.
  std::optional<Object> Get(const state::ObjectID& id) const { return table_->Get(id); }
  std::vector<Object> Rows() const { return table_->Objects(); }
  // The table's Program.
  projection::Program Program() const { return table_->Program(); }
  // The table's ReadAll, with its rules.
  void ReadRows(absl::FunctionRef<void(std::span<const Object* const> rows, uint64_t generation)>
                    read) const {
    table_->ReadAll(read);
  }

  // The object's recorded state changes, newest first; empty when none.
  std::vector<HistoryEntry> History(const state::ObjectID& id) const;
  // The newest n state changes of all objects, newest first; all that are
  // kept when n <= 0 or n exceeds them.
  std::vector<HistoryEntry> RecentHistory(int n) const;
  // The object's recorded activities, newest first; empty when none.
  std::vector<Activity> Activities(const state::ObjectID& id) const;
  // The newest n activities of all objects, newest first; all that are
  // kept when n <= 0 or n exceeds them.
  std::vector<Activity> RecentActivities(int n) const;

 private:
  const std::shared_ptr<Table> table_;
  mutable base::SharedMutex mu_;
  // A vector per object: most objects change state a few times, and a
  // deque's first block alone is several times their entries.
  absl::flat_hash_map<state::ObjectID, std::vector<HistoryEntry>> history_ ABSL_GUARDED_BY(mu_);
  std::deque<HistoryEntry> recent_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<state::ObjectID, std::vector<Activity>> activities_ ABSL_GUARDED_BY(mu_);
  std::deque<Activity> recent_activities_ ABSL_GUARDED_BY(mu_);
};

// A projection over table with an empty history; the history starts empty
// whatever the table holds.
std::unique_ptr<Projection> NewProjection(std::shared_ptr<Table> table);

}  // namespace orvel::projection
