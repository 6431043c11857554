/*
 * Joins a role to its member set and turns the changing views of that set into answers about who
 * owns a key. Views travel from the watch stream through MembershipForwarder's channel to
 * RoleOwnership, which swaps in the members and epoch and then tells its listener. The first view
 * skips this path: it is read while joining and has to be given to Refresh before consumers ask.
 * The engine has its own ownership object, which EngineOwnership adapts to keys given as text.
 */
#include "cmd/orvel/membership.h"

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "coordination/owner.h"
#include "state/object_id.h"

namespace orvel::cmd {

base::Status MembershipForwarder::RunLoop(base::Context ctx) {
  while (stream_->Next(ctx)) {
    // Only this task writes out_, so after dropping an untaken view the new
    // one always fits.
    out_.TryRecv();
    out_.TrySend(stream_->Data());
  }
  // The stream's error is read before closing, so the reason the watch ended is kept apart from a
  // failure to close it.
  const base::Status err = stream_->Err();
  const base::Status closed = stream_->Close();
  // Closing the channel is what makes a RoleOwnership reading from it return, so it happens
  // however the stream ended.
  out_.Close();
  return base::Join(err, closed);
}

base::Result<RoleMembershipWiring> NewRoleMembershipWiring(
    const base::Context& ctx, std::string_view prefix, std::string_view self_id,
    std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, const appconfig::Config& cfg,
    base::log::Logger logger, uint64_t above_epoch) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<coordination::KV> kv,
                         coordination::NewKV(ctx, cfg.coordination, cfg.heartbeat_ttl, clk, logger,
                                             above_epoch, cfg.nats_replicas));
  RoleMembershipWiring w;
  w.kv = kv;
  w.membership =
      coordination::NewMembership(kv, std::string(prefix), std::string(self_id), cfg.heartbeat_ttl,
                                  std::move(clk), std::move(logger), std::move(heartbeats));
  // After a failure the caller gets no wiring and so could not close the store itself. The error
  // from closing is dropped so that the first cause is the one returned.
  auto fail = [&](const base::Error& err) -> base::Error {
    kv->Close().IgnoreError();
    return err;
  };
  // Joining comes before reading the members, so that the first view already contains this member.
  if (base::Status st = w.membership->Join(ctx); !st.ok()) return fail(st.error());
  base::Result<coordination::MembersView> first = w.membership->Members(ctx);
  if (!first.ok()) return fail(first.error());
  w.first = std::move(first).value();
  base::Result<std::unique_ptr<coordination::Stream<coordination::MembersView>>> watch =
      w.membership->Watch(ctx);
  if (!watch.ok()) return fail(watch.error());
  w.forwarder = std::make_unique<MembershipForwarder>(std::move(watch).value());
  // The service holds a reference to the membership object. Moving the wiring is still fine,
  // because the object sits behind a unique_ptr and keeps its address.
  w.heartbeat = std::make_unique<HeartbeatService>(*w.membership);
  return w;
}

base::Result<MembershipWiring> NewMembershipWiring(
    const base::Context& ctx, std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, base::log::Logger logger,
    const appconfig::Config& cfg, std::shared_ptr<engine::Ownership> ownership,
    uint64_t above_epoch) {
  // Memory coordination lives inside one process. Two engines on the same log would each see only
  // themselves as members, and both would own the same objects.
  if (cfg.eventlog_url.starts_with("nats://") && cfg.coordination == "memory") {
    logger.Warn(
        "shared event log with local coordination: run exactly one engine or set -coordination "
        "nats://...");
  }
  ORVEL_ASSIGN_OR_RETURN(
      RoleMembershipWiring w,
      NewRoleMembershipWiring(ctx, coordination::kEngineMembership, cfg.engine_id, std::move(clk),
                              std::move(heartbeats), cfg, std::move(logger), above_epoch));
  // Done before returning, so the shared ownership is filled before any service runs. The first
  // view is used up here and is not part of the result.
  ownership->Refresh(w.first);
  return MembershipWiring{
      .kv = std::move(w.kv),
      .membership = std::move(w.membership),
      .heartbeat = std::move(w.heartbeat),
      .ownership = std::move(ownership),
      .forwarder = std::move(w.forwarder),
  };
}

// Changes announced before this call are not repeated to the new consumer. A later Bind replaces
// the earlier consumer.
void RoleConsumerHandle::Bind(std::shared_ptr<engine::OwnershipListener> consumer) {
  base::MutexLock lock(mu_);
  consumer_ = std::move(consumer);
}

void RoleConsumerHandle::OwnershipChanged() {
  // The pointer is copied under the lock and called outside it. The consumer may therefore call
  // back into this handle without deadlock, and the copy keeps it alive if Bind replaces it
  // meanwhile.
  std::shared_ptr<engine::OwnershipListener> consumer;
  {
    base::MutexLock lock(mu_);
    consumer = consumer_;
  }
  if (consumer != nullptr) consumer->OwnershipChanged();
}

RoleOwnership::RoleOwnership(std::string self_id, base::Chan<coordination::MembersView> updates,
                             std::shared_ptr<metrics::EngineMetrics> membership,
                             std::shared_ptr<engine::OwnershipListener> listener)
    : self_id_(std::move(self_id)),
      updates_(std::move(updates)),
      membership_(std::move(membership)),
      listener_(std::move(listener)) {}

void RoleOwnership::Refresh(const coordination::MembersView& view) {
  std::vector<std::string> ids = view.IDs();
  // Counted before the list is moved into members_, which leaves ids without its contents.
  const int size = static_cast<int>(ids.size());
  {
    // Members and epoch change under one lock, so they always belong to the same view. A caller
    // that asks Owns and then Epoch takes the lock twice, and a Refresh in between can give it
    // answers from two views.
    base::WriterMutexLock lock(mu_);
    members_ = std::move(ids);
    epoch_ = view.epoch;
  }
  if (membership_ != nullptr) membership_->ObserveMembership(size, view.epoch, 0);
  listener_->OwnershipChanged();
}

bool RoleOwnership::Owns(std::string_view key) {
  base::ReaderMutexLock lock(mu_);
  if (members_.empty()) return false;
  // Members holding the same view reach the same answer without talking to each other: with a, b
  // and c in the list, one of them is picked for a key and the other two get false. While views
  // differ between members, their answers can differ too.
  return coordination::Owner(key, members_) == self_id_;
}

uint64_t RoleOwnership::Epoch() {
  base::ReaderMutexLock lock(mu_);
  return epoch_;
}

base::Status RoleOwnership::RunLoop(base::Context ctx) {
  for (;;) {
    std::optional<coordination::MembersView> view;
    bool closed = false;
    // An empty optional means that the channel was closed, while a failed Select means that ctx
    // ended. Past the check below neither is the case, so view has been set and can be
    // dereferenced.
    base::Result<int> fired =
        base::Select(ctx, base::OnRecv(updates_, [&](std::optional<coordination::MembersView> v) {
                       if (v) {
                         view = std::move(v);
                       } else {
                         closed = true;
                       }
                     }));
    if (!fired.ok() || closed) return base::OkStatus();
    Refresh(*view);
  }
}

// "web/disk" is parsed and asked about as an object id. "/disk" names a service without a host,
// fails to parse and counts as not owned, so the caller sees no error.
bool EngineOwnership::Owns(std::string_view key) const {
  base::Result<state::ObjectID> id = state::ParseObjectID(key);
  if (!id.ok()) return false;
  return owns_->Owns(*id);
}

}  // namespace orvel::cmd
