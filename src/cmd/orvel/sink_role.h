#pragma once
// The sink role (-target sink): only the performance-data sinks, in as many
// processes as wanted, each forwarding the results of the objects that
// rendezvous hashing gives it among the live sink processes. It reads the
// configuration once, follows the shared event log, and serves metrics and
// a health check.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cmd/orvel/role_metrics.h"
#include "coordination/membership.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "sink/forwarder.h"

namespace orvel::cmd {

// Which objects this sink process forwards: those whose rendezvous owner
// among the members of the last view is self_id. Owns runs on every
// forwarder's thread; Refresh swaps the member list under a write lock.
class SinkOwnership final : public sink::Ownership, public lifecycle::Service {
 public:
  // updates holds at most the newest unread view; membership may be null.
  SinkOwnership(std::string self_id, base::Chan<coordination::MembersView> updates,
                std::shared_ptr<metrics::EngineMetrics> membership)
      : self_id_(std::move(self_id)),
        updates_(std::move(updates)),
        membership_(std::move(membership)) {}

  // False while no member is known.
  bool Owns(std::string_view object_text) const override;
  // Takes the view's members, and reports the member count and the epoch
  // (with 0 owned objects) to the engine metrics.
  void Refresh(const coordination::MembersView& view);
  // Applies each view that arrives until ctx ends or updates is closed;
  // always ok.
  base::Status RunLoop(base::Context ctx) override;

 private:
  const std::string self_id_;
  const base::Chan<coordination::MembersView> updates_;
  const std::shared_ptr<metrics::EngineMetrics> membership_;
  mutable base::Mutex mu_;
  std::vector<std::string> members_ ABSL_GUARDED_BY(mu_);
};

// Runs the role until ctx ends (ok) or a service dies ("main: service
// died: ..."), joined with the supervisor's stop error. Loading the
// configuration, selecting the sinks, opening the event log and the
// coordination store end the start with their own errors.
base::Status RunSink(const base::Context& ctx, base::log::Logger logger,
                     const appconfig::Config& settings);

}  // namespace orvel::cmd
