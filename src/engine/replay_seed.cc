/*
 * Folds log events, one at a time and in log order, into maps keyed by object. Fold records the
 * sequence number and epoch, lets FoldProjected handle rows, program, generation and epochs, and
 * then updates the notification state and requested ids. FoldProjected turns away stale epochs and
 * creates or retires rows; FoldRow then applies the event and keeps the started marks in step with
 * the downtimes the row lists. FoldProjectedInto takes a shorter way to FoldRow for a caller that
 * already holds the row and its epoch.
 */
#include "engine/replay_seed.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "state/enums.h"

namespace orvel::engine {
namespace {

// Dereferences the payload, so a null one must be ruled out before this or the helpers built on it
// are called.
template <class Kind>
bool Holds(const eventlog::Event& event) {
  return std::holds_alternative<Kind>(*event.payload);
}

bool IsProgramKind(const eventlog::Event& event) {
  return Holds<eventlog::ProgramNotificationsSet>(event) ||
         Holds<eventlog::ProgramToggleSet>(event) ||
         Holds<eventlog::ContactNotificationsSet>(event);
}

// The kinds that can drop a downtime from a row: scheduling drops the
// expired ones, cancelling its own.
bool CanShrinkDowntimes(const eventlog::Event& event) {
  return Holds<eventlog::DowntimeScheduled>(event) ||
         Holds<eventlog::FlexibleDowntimeScheduled>(event) ||
         Holds<eventlog::TriggeredDowntimeScheduled>(event) ||
         Holds<eventlog::DowntimeCancelled>(event);
}

// A default-constructed id stands for an event that concerns no object.
bool IsZero(const state::ObjectID& id) { return id == state::ObjectID(); }

// The part of a row a return gets back; nothing when there is none.
std::optional<projection::Object> KeptOf(const projection::Object& row, const base::Time& at) {
  // Starts from a blank row, so the old state and everything else not copied below is left behind.
  projection::Object kept = projection::NewObject(row.id);
  if (row.suppression.acked) {
    kept.suppression = kept.suppression.SetAck(row.suppression.ack_sticky);
    kept.ack_author = row.ack_author;
    kept.ack_comment = row.ack_comment;
  }
  kept.comments = row.comments;
  // Expiry is judged at the time of the retirement, not the current time, so replaying the same
  // log later keeps the same downtimes.
  for (const notify::Downtime& d : row.suppression.downtimes) {
    if (!notify::Expired(d, at)) kept.suppression.downtimes.push_back(d);
  }
  if (!kept.suppression.acked && kept.comments.empty() && kept.suppression.downtimes.empty()) {
    return std::nullopt;
  }
  return kept;
}

}  // namespace

// The maps are allocated up front because the methods dereference these pointers unchecked.
// Copying a seed copies the pointers, which is how copies come to share maps.
ReplaySeed::ReplaySeed()
    : projected_(std::make_shared<ProjectedMap>()),
      notifications_(std::make_shared<NotifyStateMap>()),
      seen_(std::make_shared<SeenMap>()),
      seen_epoch_(std::make_shared<EpochMap>()),
      started_(std::make_shared<StartedMap>()),
      retired_(std::make_shared<RetiredMap>()) {}

bool ReplaySeed::FoldProjected(const eventlog::Event& event) {
  if (event.payload == nullptr) return true;
  if (const auto* reload = std::get_if<eventlog::ConfigReloaded>(event.payload.get())) {
    config_generation_ = reload->generation;
    // Once per reload, which comes before its retirements: pruning on each
    // of those would walk every kept row again for every removed object.
    ForgetRetiredBefore(reload->at - kRetiredKept);
    return true;
  }
  if (IsProgramKind(event)) {
    program_ = projection::FoldProgram(std::move(program_), event);
    return true;
  }
  const state::ObjectID& id = eventlog::ObjectID(*event.payload);
  if (IsZero(id)) return true;
  if (const auto* retired = std::get_if<eventlog::ObjectRetired>(event.payload.get())) {
    // Must run before the erases: it reads the row and the started marks that they delete. No
    // epoch check comes first, so a retirement is applied whatever its epoch.
    Retire(id, retired->at);
    projected_->erase(id);
    seen_epoch_->erase(id);
    started_->erase(id);
    return true;
  }

  // The first event of an object sets its epoch. With 5 stored, an event of epoch 4 is refused, 5
  // is folded and 7 is folded and stored.
  if (auto [it, inserted] = seen_epoch_->try_emplace(id, event.epoch); !inserted) {
    if (event.epoch < it->second) return false;
    it->second = event.epoch;
  }

  auto row = projected_->find(id);
  if (row == projected_->end()) {
    // These kinds only alter something a row already holds, so they do not create one. The epoch
    // was raised above all the same, so an object can have an epoch without a row.
    if (Holds<eventlog::AcknowledgementCleared>(event) ||
        Holds<eventlog::DowntimeCancelled>(event) || Holds<eventlog::DowntimeStarted>(event)) {
      return true;
    }
    // Marks left by a row the loop deleted (a reload) must not carry over.
    started_->erase(id);
    // Back or not, the object is live again: what it left is restored by
    // the facts its return appends, never a second time.
    retired_->erase(id);
    row = projected_->emplace(id, projection::NewObject(id)).first;
  }
  FoldRow(event, row->second);
  return true;
}

// row must be the one held in the map under its own id, because the started marks are looked up by
// row.id. The event needs a payload.
bool ReplaySeed::FoldProjectedInto(const eventlog::Event& event, projection::Object& row,
                                   uint64_t& epoch) {
  if (event.epoch < epoch) return false;
  epoch = event.epoch;
  FoldRow(event, row);
  return true;
}

void ReplaySeed::FoldRow(const eventlog::Event& event, projection::Object& row) {
  // The row is updated first, since both branches below compare the marks with the downtimes it
  // lists afterwards.
  projection::FoldInto(row, event);
  if (const auto* start = std::get_if<eventlog::DowntimeStarted>(event.payload.get())) {
    MarkStarted(row, *start);
  } else if (CanShrinkDowntimes(event)) {
    PruneStarted(row);
  }
}

void ReplaySeed::MarkStarted(const projection::Object& row, const eventlog::DowntimeStarted& p) {
  const notify::Downtime* d = row.suppression.FindDowntime(p.downtime_id);
  if (d == nullptr || !std::holds_alternative<notify::FixedDowntime>(*d)) return;
  // The entry is created only after the checks above, so an ignored start leaves no empty list. A
  // repeated start is recorded once.
  std::vector<notify::DowntimeID>& ids = (*started_)[row.id];
  if (std::find(ids.begin(), ids.end(), p.downtime_id) == ids.end()) ids.push_back(p.downtime_id);
}

void ReplaySeed::PruneStarted(const projection::Object& row) {
  auto it = started_->find(row.id);
  if (it == started_->end()) return;
  std::erase_if(it->second, [&](const notify::DowntimeID& dt) {
    return row.suppression.FindDowntime(dt) == nullptr;
  });
  if (it->second.empty()) started_->erase(it);
}

void ReplaySeed::Retire(const state::ObjectID& id, const base::Time& at) {
  auto row = projected_->find(id);
  // A second retirement (another engine's, or after a restart) finds no row
  // and must not wipe what the first one kept.
  if (row == projected_->end()) return;
  std::optional<projection::Object> kept = KeptOf(row->second, at);
  // With nothing worth keeping, this retirement still replaces what an earlier one left.
  if (!kept) {
    retired_->erase(id);
    return;
  }
  RetiredRow& r = (*retired_)[id];
  r.at = at;
  r.row = std::move(*kept);
  // The entry may be left from an earlier retirement, whose marks must not mix with the new ones.
  r.started.clear();
  if (auto marks = started_->find(id); marks != started_->end()) {
    for (const notify::DowntimeID& dt : marks->second) {
      // Marks of downtimes that had expired are dropped, because the kept row no longer lists
      // them.
      if (r.row.suppression.FindDowntime(dt) != nullptr) r.started.push_back(dt);
    }
  }
}

void ReplaySeed::ForgetRetiredBefore(const base::Time& at) {
  if (retired_->empty()) return;
  // The bound itself is forgotten too: for a reload at 10:00, an object retired at 10:00 the day
  // before goes, one retired at 10:01 stays.
  absl::erase_if(*retired_, [&](const auto& kv) { return !(at < kv.second.at); });
}

bool ReplaySeed::Fold(const eventlog::Event& event) {
  // Assigned, not raised, so an event with seq 0 would set LastSeq back to 0; such events belong
  // in FoldProjected.
  last_seq_ = event.seq;
  max_epoch_ = std::max(max_epoch_, event.epoch);
  if (!FoldProjected(event)) return false;
  if (event.payload == nullptr) return true;
  if (const auto* retired = std::get_if<eventlog::ObjectRetired>(event.payload.get())) {
    notifications_->erase(retired->id);
    seen_->erase(retired->id);
  } else if (const auto* req = std::get_if<eventlog::NotificationRequested>(event.payload.get())) {
    notify::State& st = (*notifications_)[req->id];
    st = notify::Fold(st, req->kind, static_cast<int>(req->level), req->at,
                      req->contacts.value_or(std::vector<std::string>{}));
    (*seen_)[req->id].push_back(req->notification_id);
  } else if (const auto* change = std::get_if<eventlog::StateChanged>(event.payload.get())) {
    // A move from SOFT to HARD with the same status keeps the ids; a HARD change from one problem
    // status to another drops them.
    if (change->to.type == state::StateType::kHard && state::IsProblem(change->to.status) &&
        change->to.status != change->from.status) {
      seen_->erase(change->id);
    }
  }
  return true;
}

std::vector<projection::Object> ReplaySeed::Objects() const {
  // Sorts pointers beside texts built once per row, so rows are copied only once, in their final
  // order.
  std::vector<std::pair<std::string, const projection::Object*>> keyed;
  keyed.reserve(projected_->size());
  for (const auto& [id, row] : *projected_) keyed.emplace_back(id.String(), &row);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<projection::Object> out;
  out.reserve(keyed.size());
  for (const auto& [text, row] : keyed) out.push_back(*row);
  return out;
}

size_t ReplaySeed::SuppressionCount() const {
  return static_cast<size_t>(
      std::count_if(projected_->begin(), projected_->end(), [](const auto& kv) {
        return kv.second.suppression.acked || !kv.second.suppression.downtimes.empty();
      }));
}

uint64_t ReplaySeed::SeenEpoch(const state::ObjectID& id) const {
  auto it = seen_epoch_->find(id);
  return it == seen_epoch_->end() ? 0 : it->second;
}

uint64_t* ReplaySeed::SeenEpochOf(const state::ObjectID& id) {
  auto it = seen_epoch_->find(id);
  // The pointer survives growth of the map but dangles once the object is retired.
  return it == seen_epoch_->end() ? nullptr : &it->second;
}

bool ReplaySeed::DowntimeStarted(const state::ObjectID& id, std::string_view downtime_id) const {
  auto it = started_->find(id);
  if (it == started_->end()) return false;
  return std::find(it->second.begin(), it->second.end(), downtime_id) != it->second.end();
}

ReplaySeed NewSeedCopy(const ReplaySeed& seed) {
  // The new seed has maps of its own, and the contents are copied into them; assigning the seed
  // itself would share them. With no epochs per object, the first event of each object is accepted
  // whatever its epoch.
  ReplaySeed copy;
  *copy.projected_ = *seed.projected_;
  *copy.notifications_ = *seed.notifications_;
  *copy.seen_ = *seed.seen_;
  *copy.started_ = *seed.started_;
  *copy.retired_ = *seed.retired_;
  copy.last_seq_ = seed.last_seq_;
  copy.max_epoch_ = seed.max_epoch_;
  copy.program_ = seed.program_;
  return copy;
}

}  // namespace orvel::engine
