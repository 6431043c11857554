#include "projection/table.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/mutex.h"
#include "eventlog/payload.h"

namespace orvel::projection {
namespace {

// Kinds that only take something away: for an object without a row there
// is nothing to take, and a row made for them would be an empty ghost.
bool OnlyRemoves(const eventlog::Payload& p) {
  return std::holds_alternative<eventlog::AcknowledgementCleared>(p) ||
         std::holds_alternative<eventlog::DowntimeCancelled>(p) ||
         std::holds_alternative<eventlog::CommentDeleted>(p);
}

bool IsProgramSwitch(const eventlog::Payload& p) {
  return std::holds_alternative<eventlog::ProgramNotificationsSet>(p) ||
         std::holds_alternative<eventlog::ProgramToggleSet>(p) ||
         std::holds_alternative<eventlog::ContactNotificationsSet>(p);
}

}  // namespace

base::Status Table::Apply(const base::Context&, const eventlog::Event& event) {
  if (event.payload == nullptr) return base::OkStatus();
  const eventlog::Payload& p = *event.payload;
  const state::ObjectID& id = eventlog::ObjectID(p);
  base::WriterMutexLock lock(mu_);
  if (std::holds_alternative<eventlog::ObjectRetired>(p)) {
    if (objects_.erase(id) > 0) order_stale_ = true;
    return base::OkStatus();
  }
  if (IsProgramSwitch(p)) {
    program_ = FoldProgram(std::move(program_), event);
    return base::OkStatus();
  }
  if (id == state::ObjectID{}) return base::OkStatus();
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    if (OnlyRemoves(p)) return base::OkStatus();
    it = objects_.try_emplace(id, NewObject(id)).first;
    order_stale_ = true;
  }
  FoldInto(it->second, event);
  return base::OkStatus();
}

std::optional<Object> Table::Get(const state::ObjectID& id) const {
  base::ReaderMutexLock lock(mu_);
  const auto it = objects_.find(id);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void Table::Read(const state::ObjectID& id, absl::FunctionRef<void(const Object*)> read) const {
  base::ReaderMutexLock lock(mu_);
  const auto it = objects_.find(id);
  read(it == objects_.end() ? nullptr : &it->second);
}

void Table::SortLocked() const {
  // Only a change to the set of rows moves them or changes their order;
  // writers are shut out while mu_ is held, so the order stays as it is
  // left here until the lock is released.
  if (!order_stale_.load(std::memory_order_acquire)) return;
  base::MutexLock order_lock(order_mu_);
  if (!order_stale_.load(std::memory_order_relaxed)) return;
  order_.clear();
  order_.reserve(objects_.size());
  for (const auto& [id, row] : objects_) order_.push_back(&row);
  std::sort(order_.begin(), order_.end(),
            [](const Object* a, const Object* b) { return a->id.Compare(b->id) < 0; });
  ++order_generation_;
  order_stale_.store(false, std::memory_order_release);
}

std::vector<Object> Table::Objects() const {
  std::vector<Object> rows;
  base::ReaderMutexLock lock(mu_);
  SortLocked();
  rows.reserve(order_.size());
  for (const Object* row : order_) rows.push_back(*row);
  return rows;
}

void Table::ReadAll(
    absl::FunctionRef<void(std::span<const Object* const> rows, uint64_t generation)> read) const {
  base::ReaderMutexLock lock(mu_);
  SortLocked();
  read(order_, order_generation_);
}

Program Table::Program() const {
  base::ReaderMutexLock lock(mu_);
  return program_;
}

void Table::Restore(std::vector<Object> rows) {
  absl::node_hash_map<state::ObjectID, Object> objects;
  objects.reserve(rows.size());
  for (Object& row : rows) {
    state::ObjectID id = row.id;
    objects.insert_or_assign(std::move(id), std::move(row));
  }
  // `objects` takes the old rows and frees them after the lock is released.
  base::WriterMutexLock lock(mu_);
  objects_.swap(objects);
  order_stale_ = true;
}

void Table::RestoreProgram(projection::Program program) {
  base::WriterMutexLock lock(mu_);
  program_ = std::move(program);
}

std::shared_ptr<Table> NewTable() { return std::make_shared<Table>(); }

}  // namespace orvel::projection
