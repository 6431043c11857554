#pragma once
// The read model that the Livestatus tables build their rows from:
// ConfigStore, the configuration that every reload swaps, and Projection,
// the status rows that this Livestatus instance folds from the event log.
// Both may be read from any thread while the follower and the reload stage
// write them.
//
//   auto store = config::NewStore(config);  // a ConfigStore
//   auto projection = livestatus::NewProjection(projection::NewTable());
//   auto follower = eventlog::NewFollower(*log, {.seq = seed_seq, .follow = true}, *projection);

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/context.h"
#include "base/error.h"
#include "config/store.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "projection/table.h"
#include "state/object_id.h"

namespace orvel::livestatus {

// The Livestatus instance's own configuration store, made by
// config::NewStore: Current reads it and Swap replaces it whole, from any
// thread.
using ConfigStore = config::Store;

// One downtime of one object.
struct DowntimeRow {
  state::ObjectID id;
  notify::Downtime downtime;

  friend bool operator==(const DowntimeRow&, const DowntimeRow&) = default;
};

// The number that stands for a downtime or comment id where clients know
// them by number ("DEL_HOST_DOWNTIME;123"): the id's FNV-1a 64 hash kept
// to the 53 bits a double holds, so that every client's number type keeps
// it, and never 0. The same id always gives the same number.
int64_t IdNumber(std::string_view id);

class Activity;

// The status rows of this Livestatus instance over a projection table it
// shares with nobody who writes. Every read is one call of the table and
// takes its read lock for that call only, so two reads may see two states.
class Projection final : public eventlog::Applier {
 public:
  // Prefer NewProjection.
  explicit Projection(std::shared_ptr<projection::Table> table) : table_(std::move(table)) {}
  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  // eventlog::Applier
  // The table's Apply, whose result it returns; check results applied are
  // counted in the activity given to CountInto.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // Counts the host and service check results applied from now on into
  // activity, which must outlive the projection. Call before the follower
  // starts.
  void CountInto(Activity& activity) { activity_ = &activity; }

  // Copies of all rows, sorted by ObjectID.
  std::vector<projection::Object> Rows() const;
  // A copy of one row; nullopt when the table has none for id.
  std::optional<projection::Object> Row(const state::ObjectID& id) const;
  // Calls read with the row of id, or null, without copying it: the
  // table's Read, with its rules.
  void ReadRow(const state::ObjectID& id,
               absl::FunctionRef<void(const projection::Object*)> read) const {
    table_->Read(id, read);
  }
  // Calls read with every row in ObjectID order and the rows' generation,
  // without copying them: the table's ReadAll, with its rules.
  void ReadRows(
      absl::FunctionRef<void(std::span<const projection::Object* const> rows, uint64_t generation)>
          read) const {
    table_->ReadAll(read);
  }
  // A copy of the program-wide switches.
  projection::Program Program() const;
  // Every downtime the rows hold: rows in ObjectID order, each row's
  // downtimes in their stored order.
  std::vector<DowntimeRow> Downtimes() const;
  // The id of the downtime, or of the comment, whose IdNumber is number;
  // nullopt when no row holds one.
  std::optional<std::string> DowntimeID(int64_t number) const;
  std::optional<std::string> CommentID(int64_t number) const;

 private:
  std::shared_ptr<projection::Table> table_;
  Activity* activity_ = nullptr;
};

// A projection over table, which must not be null.
std::unique_ptr<Projection> NewProjection(std::shared_ptr<projection::Table> table);

}  // namespace orvel::livestatus
