#pragma once
// The requester: how the engine records its decision to notify. Request
// appends exactly one "notification_requested" event per notification id;
// the seen set (Seen, kept in memory by MemorySeen) remembers the ids
// requested per object, so that a decision reached twice, also after a
// restart with a seeded set, is requested once.
//
//   auto seen = std::make_shared<deliver::MemorySeen>(seed.SeenNotifications());
//   deliver::Requester requester(*log, seen);
//   base::Status st = requester.Request(ctx, request, stamp);
//   if (base::Is(st, deliver::kErrAlreadyRequested)) ...  // nothing appended

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "deliver/request.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "notify/decision.h"
#include "state/object_id.h"

namespace orvel::deliver {

// The notification ids requested per object.
class Seen {
 public:
  virtual ~Seen() = default;
  // Drops every id of the object; nothing happens for an unknown object.
  virtual void Forget(const state::ObjectID& object) = 0;
  // Remembers id for the object; true when it was remembered already (then
  // nothing changes).
  virtual bool Mark(const state::ObjectID& object, const notify::NotificationID& id) = 0;
  // Drops one id of the object; nothing happens when it is absent.
  virtual void Unmark(const state::ObjectID& object, const notify::NotificationID& id) = 0;
};

// Seen in memory. Only Unmark and Forget shrink it, so an object's set grows
// with its distinct ids until the object is forgotten. Every operation holds
// the set's lock for its whole length, so one set may be shared by threads.
class MemorySeen final : public Seen {
 public:
  MemorySeen() = default;
  // Starts with the ids already requested: any map from ObjectID to a range
  // of NotificationIDs, such as the replay seed's per-object ids.
  template <class SeedMap>
  explicit MemorySeen(const SeedMap& seed) {
    for (const auto& [object, ids] : seed) {
      auto& set = seen_[object];
      for (const auto& id : ids) set.insert(notify::NotificationID(id));
    }
  }
  MemorySeen(const MemorySeen&) = delete;
  MemorySeen& operator=(const MemorySeen&) = delete;

  // deliver::Seen
  void Forget(const state::ObjectID& object) override;
  bool Mark(const state::ObjectID& object, const notify::NotificationID& id) override;
  void Unmark(const state::ObjectID& object, const notify::NotificationID& id) override;

 private:
  base::Mutex mu_;
  absl::flat_hash_map<state::ObjectID, absl::flat_hash_set<notify::NotificationID>> seen_
      ABSL_GUARDED_BY(mu_);
};

// Called on one thread (the engine loop's). The log must outlive the
// requester; it is used only to append.
class Requester {
 public:
  Requester(eventlog::Log& log, std::shared_ptr<Seen> seen) : log_(log), seen_(std::move(seen)) {}
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Appends one "notification_requested" for the request with stamp, once
  // the log has taken it. Its id is notify::NewNotificationID of the object,
  // kind, the decision's level and count and the anchor; output and perfdata
  // are cut to 4096 bytes at a character boundary; count, next due time,
  // macros and anchor are not recorded. kErrAlreadyRequested when the id was
  // requested before (nothing appended). When the append fails the id is
  // forgotten again, so an identical request tries anew, and the error is
  //   deliver: append NotificationRequested: <log's error>
  base::Status Request(const base::Context& ctx, const deliver::Request& request,
                       const eventlog::Stamp& stamp);

  // Forgets the object's requested ids (a new HARD problem, or removed by a
  // reload), so its next requests are appended whatever their ids.
  void Forget(const state::ObjectID& object) { seen_->Forget(object); }

 private:
  eventlog::Log& log_;
  std::shared_ptr<Seen> seen_;
};

}  // namespace orvel::deliver
