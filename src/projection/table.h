#pragma once
// Table: the status rows of every object and the program-wide switches,
// kept current by folding events (Apply) and loadable from a replay seed
// (Restore, RestoreProgram). Every operation may be called from any thread;
// what it hands out is a copy that the caller may keep.
//
//   std::shared_ptr<projection::Table> table = projection::NewTable();
//   table->Restore(seed.objects);
//   auto follower = eventlog::NewFollower(*log, {.seq = seed.seq, .follow = true}, *table);

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/node_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "projection/object.h"
#include "state/object_id.h"

namespace orvel::projection {

class Table final : public eventlog::Applier {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // eventlog::Applier
  // Folds event in and always succeeds (ctx is not used):
  //   "object_retired" deletes the object's row;
  //   the three program switch kinds fold into Program();
  //   other events for the zero id (program-level kinds) are ignored;
  //   "acknowledgement_cleared", "downtime_cancelled" and "comment_deleted"
  //   for an object without a row are ignored;
  //   every other event folds into the object's row, made by NewObject
  //   when missing (a "notification_sent" creates a row that Fold leaves
  //   otherwise empty).
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // A copy of the object's row; nullopt when there is none.
  std::optional<Object> Get(const state::ObjectID& id) const;
  // Calls read once with the object's row, or with null when there is none,
  // under the read lock and without copying the row, for readers that take
  // only a few of its fields. read must not call into the table, and the
  // pointer is valid only during the call.
  void Read(const state::ObjectID& id, absl::FunctionRef<void(const Object*)> read) const;
  // Copies of all rows, sorted by ObjectID Compare (host, kind, service).
  // Copies on every call; sorts only after rows were added or removed.
  std::vector<Object> Objects() const;
  // Calls read once, under the read lock and without copying, with every
  // row in the order of Objects() and a generation that changes whenever
  // the set of rows changed since the last read: pointers a reader kept
  // from one call stay valid in a later call with the same generation (a
  // row changed in place keeps its place). read must not call into the
  // table, and the pointers may be used only during calls.
  void ReadAll(
      absl::FunctionRef<void(std::span<const Object* const> rows, uint64_t generation)> read) const;
  projection::Program Program() const;

  // Replaces all rows by rows, each keyed by its own id (a later duplicate
  // wins). The program switches are kept.
  void Restore(std::vector<Object> rows);
  void RestoreProgram(projection::Program program);

 private:
  mutable base::SharedMutex mu_;
  // Each row in a node of its own, allocated in the order rows come (a
  // restore's order): a reader of all rows walks memory much as it walks
  // the rows rather than in hash order, and a row never moves.
  absl::node_hash_map<state::ObjectID, Object> objects_ ABSL_GUARDED_BY(mu_);
  projection::Program program_ ABSL_GUARDED_BY(mu_);
  // The rows in Compare order, rebuilt by the first Objects() after the set
  // of rows changed. Writers only mark it stale, holding mu_ exclusively;
  // readers rebuild it holding mu_ shared and order_mu_.
  mutable base::Mutex order_mu_;
  mutable std::vector<const Object*> order_;
  // Set by writers; cleared by the reader that rebuilds order_, whose
  // release lets later readers skip order_mu_.
  mutable std::atomic<bool> order_stale_ = true;
  mutable uint64_t order_generation_ = 0;  // counts the rebuilds of order_

  // Rebuilds order_ if it is stale; mu_ must be held, shared at least.
  void SortLocked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
};

// An empty table with a zero Program, shared by a Projection and its
// readers.
std::shared_ptr<Table> NewTable();

}  // namespace orvel::projection
