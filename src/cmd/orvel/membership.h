#pragma once
// Membership of the scaled roles (engine, notifier, event-handler runner,
// sink runner): joining the role's set in the coordination store, handing
// the views on with only the newest kept, and the ownership values that the
// role's consumers ask which objects are theirs and with which epoch.
//
//   ORVEL_ASSIGN_OR_RETURN(RoleMembershipWiring w, NewRoleMembershipWiring(
//       never_cancelled, coordination::kNotifierMembership, cfg.notifier_id, clk,
//       obs->coordination, cfg, logger));
//   auto own = std::make_shared<RoleOwnership>(cfg.notifier_id, w.forwarder->Updates(),
//                                              obs->engine, handle);
//   own->Refresh(w.first);
//   sup->Add("notifier-membership-watch", *w.forwarder);
//   sup->Add("notifier-membership", *w.heartbeat);
//   sup->Add("notifier-ownership", *own);
//   ... after the supervisor stopped: w.kv->Close()

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "clock/clock.h"
#include "cmd/orvel/role_metrics.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "engine/ownership.h"
#include "engine/ports.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "notifier/notifier.h"
#include "sink/forwarder.h"

namespace orvel::cmd {

// Hands the views of a membership watch on through a channel with room for
// one view: a view nobody took yet is replaced by the newer one, so a
// reader always finds the newest view and never a backlog. The forwarder
// is the channel's only writer.
class MembershipForwarder final : public lifecycle::Service {
 public:
  explicit MembershipForwarder(
      std::unique_ptr<coordination::Stream<coordination::MembersView>> stream)
      : stream_(std::move(stream)) {}
  MembershipForwarder(const MembershipForwarder&) = delete;
  MembershipForwarder& operator=(const MembershipForwarder&) = delete;

  // The receive side; closed when the watch ends.
  base::Chan<coordination::MembersView> Updates() const { return out_; }

  // lifecycle::Service ("membership-watch"): forwards until the stream
  // ends, then closes the stream and the channel and gives the stream's
  // error (ctx's error when ctx ended it) joined with the close error.
  base::Status RunLoop(base::Context ctx) override;

 private:
  const std::unique_ptr<coordination::Stream<coordination::MembersView>> stream_;
  const base::Chan<coordination::MembersView> out_{1};
};

// A service that runs the membership's heartbeat ("membership").
class HeartbeatService final : public lifecycle::Service {
 public:
  explicit HeartbeatService(coordination::Membership& membership) : membership_(membership) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return membership_.RunLoop(ctx); }

 private:
  coordination::Membership& membership_;
};

struct RoleMembershipWiring {
  // The role closes the store after its supervisor has stopped.
  std::shared_ptr<coordination::KV> kv;
  std::unique_ptr<coordination::Membership> membership;
  // Run as the role's membership service.
  std::unique_ptr<HeartbeatService> heartbeat;
  // The view read right after joining: it holds this member.
  coordination::MembersView first;
  std::unique_ptr<MembershipForwarder> forwarder;
};

// Opens the store of -coordination with -heartbeat-ttl, joins the set
// under prefix as self_id (one put under ctx), reads the first view and
// opens the watch of views. heartbeats (may be null) is told of every failed
// heartbeat. The memory store starts its revisions, and with them the
// epochs, above above_epoch: the highest epoch the role found on the log,
// which a new process would otherwise start below (the NATS bucket keeps
// its own). Each failure comes back unchanged, the store closed:
//   coordination: parse url "x": ...   coordination: unsupported scheme "http"
// ctx must not end while the role runs: the watch lives under it.
base::Result<RoleMembershipWiring> NewRoleMembershipWiring(
    const base::Context& ctx, std::string_view prefix, std::string_view self_id,
    std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, const appconfig::Config& cfg,
    base::log::Logger logger, uint64_t above_epoch = 0);

struct MembershipWiring {
  std::shared_ptr<coordination::KV> kv;  // closed by the role after its supervisor stopped
  std::unique_ptr<coordination::Membership> membership;
  std::unique_ptr<HeartbeatService> heartbeat;  // "membership"
  // Refreshed with the first view; shared with the engine loop.
  std::shared_ptr<engine::Ownership> ownership;
  std::unique_ptr<MembershipForwarder> forwarder;  // "membership-watch"
};

// The engine's membership: warns "shared event log with local coordination:
// run exactly one engine or set -coordination nats://..." when -eventlog is
// a nats:// location and -coordination is "memory" (and goes on), joins
// "membership/" as -engine-id through NewRoleMembershipWiring (its errors
// unchanged) and refreshes ownership, the engine's membership ownership of
// -engine-id, with the first view, so that the loop, the boot event's stamp
// and the embedded consumers start with it. above_epoch is the replayed
// seed's highest epoch: with memory coordination the engine's epoch starts
// above it, so a restarted engine is not fenced by its earlier run's events.
base::Result<MembershipWiring> NewMembershipWiring(
    const base::Context& ctx, std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, base::log::Logger logger,
    const appconfig::Config& cfg, std::shared_ptr<engine::Ownership> ownership,
    uint64_t above_epoch = 0);

// Tells nobody; for the event-handler runner, which asks its ownership at
// every state change.
class NoopOwnershipListener final : public engine::OwnershipListener {
 public:
  // engine::OwnershipListener
  void OwnershipChanged() override {}
};

// A listener bound later: the notifier's consumer is built after the
// ownership that tells it. Until Bind, OwnershipChanged tells no one. Bind
// and OwnershipChanged may be called from any threads.
class RoleConsumerHandle final : public engine::OwnershipListener {
 public:
  void Bind(std::shared_ptr<engine::OwnershipListener> consumer);
  // engine::OwnershipListener
  void OwnershipChanged() override;

 private:
  base::Mutex mu_;
  std::shared_ptr<engine::OwnershipListener> consumer_ ABSL_GUARDED_BY(mu_);
};

// The ownership of a notifier or event-handler member: a key is owned when
// rendezvous hashing over the last view's members picks this member. Owns
// and Epoch may be called from any thread while Refresh runs on another;
// the metrics and the listener are called after the lock is released, so
// a listener may ask Owns and Epoch at once.
class RoleOwnership final : public notifier::Ownership, public lifecycle::Service {
 public:
  // membership may be null; listener must not be.
  RoleOwnership(std::string self_id, base::Chan<coordination::MembersView> updates,
                std::shared_ptr<metrics::EngineMetrics> membership,
                std::shared_ptr<engine::OwnershipListener> listener);
  RoleOwnership(const RoleOwnership&) = delete;
  RoleOwnership& operator=(const RoleOwnership&) = delete;

  // Takes the view's members (in its order) and epoch, then reports the
  // member count and epoch (0 owned objects) and tells the listener.
  void Refresh(const coordination::MembersView& view);

  // notifier::Ownership. No members: nothing is owned.
  bool Owns(std::string_view key) override;
  uint64_t Epoch() override;

  // lifecycle::Service ("<role>-ownership"): refreshes with every view on
  // updates until ctx ends or updates is closed; ok either way.
  base::Status RunLoop(base::Context ctx) override;

 private:
  const std::string self_id_;
  const base::Chan<coordination::MembersView> updates_;
  const std::shared_ptr<metrics::EngineMetrics> membership_;
  const std::shared_ptr<engine::OwnershipListener> listener_;
  base::SharedMutex mu_;
  std::vector<std::string> members_ ABSL_GUARDED_BY(mu_);
  uint64_t epoch_ ABSL_GUARDED_BY(mu_) = 0;
};

// The engine's ownership as the embedded notifier and event-handler
// consumers and the perfdata sinks ask it, by object text. A text that is
// no object id (nothing before "/" and a service after it) is not owned.
// The engine ownership must be safe to read from other threads (the
// membership ownership guards itself).
class EngineOwnership final : public notifier::Ownership, public sink::Ownership {
 public:
  explicit EngineOwnership(std::shared_ptr<const engine::Ownership> owns)
      : owns_(std::move(owns)) {}

  // sink::Ownership
  bool Owns(std::string_view key) const override;
  // notifier::Ownership
  bool Owns(std::string_view key) override {
    return static_cast<const EngineOwnership&>(*this).Owns(key);
  }
  uint64_t Epoch() override { return owns_->Epoch(); }

 private:
  const std::shared_ptr<const engine::Ownership> owns_;
};

}  // namespace orvel::cmd
