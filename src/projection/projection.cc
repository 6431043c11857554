/*
 * Folds events into the shared table first, then into bounded lists of state changes and
 * activities, one list per object and one over all objects. Entries are appended at the back and
 * dropped from the front, so the lists run oldest first and the readers copy them out reversed.
 * One reader-writer lock guards the four containers; the table has its own.
 */
#include "projection/projection.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/mutex.h"
#include "eventlog/payload.h"

namespace orvel::projection {
namespace {

template <class Entry>
void AppendHistory(std::deque<Entry>& list, const Entry& entry, size_t keep) {
  list.push_back(entry);
  while (list.size() > keep) list.pop_front();
}

template <class Entry>
void AppendHistory(std::vector<Entry>& list, const Entry& entry, size_t keep) {
  // Makes room before the append, so the vector does not grow past keep: with 100 entries and keep
  // 100, all but the last 99 are erased. keep must be at least 1, as keep - 1 would wrap around at
  // 0.
  if (list.size() >= keep) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(keep - 1));
  list.push_back(entry);
}

// n must not exceed list.size(), or the reverse iterator runs past the front; callers clamp it
// first.
template <class List>
std::vector<typename List::value_type> NewestFirst(const List& list, size_t n) {
  return std::vector<typename List::value_type>(list.rbegin(),
                                                list.rbegin() + static_cast<ptrdiff_t>(n));
}

}  // namespace

base::Status Projection::Apply(const base::Context& ctx, const eventlog::Event& event) {
  // The table's lock is released before the history's is taken: the two are
  // never held together.
  table_->Apply(ctx, event).IgnoreError();  // never fails
  if (event.payload == nullptr) return base::OkStatus();
  if (const auto* change = std::get_if<eventlog::StateChanged>(event.payload.get())) {
    // Built before the lock is taken to keep the exclusive section short. Both appends share one
    // lock, so no reader finds the change in one list and misses it in the other.
    const HistoryEntry entry = NewHistoryEntry(*change);
    base::WriterMutexLock lock(mu_);
    AppendHistory(history_[change->id], entry, kHistoryPerObject);
    AppendHistory(recent_, entry, kRecentHistory);
  } else if (const auto* retired = std::get_if<eventlog::ObjectRetired>(event.payload.get())) {
    base::WriterMutexLock lock(mu_);
    history_.erase(retired->id);
    activities_.erase(retired->id);
  } else if (std::optional<Activity> activity = NewActivity(*event.payload)) {
    base::WriterMutexLock lock(mu_);
    AppendHistory(activities_[activity->id], *activity, kActivitiesPerObject);
    AppendHistory(recent_activities_, *activity, kRecentActivities);
  }
  return base::OkStatus();
}

std::vector<HistoryEntry> Projection::History(const state::ObjectID& id) const {
  base::ReaderMutexLock lock(mu_);
  const auto it = history_.find(id);
  if (it == history_.end()) return {};
  return NewestFirst(it->second, it->second.size());
}

std::vector<HistoryEntry> Projection::RecentHistory(int n) const {
  base::ReaderMutexLock lock(mu_);
  size_t count = recent_.size();
  // Testing n > 0 first makes 0 mean everything kept instead of an empty result.
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return NewestFirst(recent_, count);
}

std::vector<Activity> Projection::Activities(const state::ObjectID& id) const {
  base::ReaderMutexLock lock(mu_);
  const auto it = activities_.find(id);
  if (it == activities_.end()) return {};
  return NewestFirst(it->second, it->second.size());
}

std::vector<Activity> Projection::RecentActivities(int n) const {
  base::ReaderMutexLock lock(mu_);
  size_t count = recent_activities_.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return NewestFirst(recent_activities_, count);
}

std::unique_ptr<Projection> NewProjection(std::shared_ptr<Table> table) {
  return std::make_unique<Projection>(std::move(table));
}

}  // namespace orvel::projection
