#pragma once
// The entry package's side of a reload: the reload service's assembler and
// validator, and the relays of the chain that carries each engine::Reload
// from the reload service to the engine loop. Every link is unbuffered and a
// relay takes the next reload only after it passed the previous one on, so
// every stage sees the reloads in the order they were sent.

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "config/store.h"
#include "engine/assembly.h"
#include "engine/reload_message.h"
#include "eventhandler/eventhandler.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/reload/reload.h"
#include "notifier/notifier.h"
#include "state/objects.h"

namespace orvel::cmd {

// Fails when objects has passive objects while both -command-file and
// -listen are empty, so that nothing could ever submit a result for them:
//   main: 2 passive object(s) configured but both -command-file and -listen
//   are empty: nothing could ever submit a result for them, so every one
//   would go stale and alarm one freshness_threshold from now
base::Status CheckIngestionFeasible(const state::Objects& objects, const appconfig::Config& cfg);

// Assembles with the runner factory the process runs with (local in role
// all, remote in role engine).
class ReloadAssembler final : public reload::Assembler {
 public:
  // assembled (when set) sees every assembly built, before it is validated.
  explicit ReloadAssembler(std::shared_ptr<engine::RunnerFactory> factory,
                           std::function<void(const engine::Assembly&)> assembled = nullptr)
      : factory_(std::move(factory)), assembled_(std::move(assembled)) {}
  // reload::Assembler
  base::Result<engine::Assembly> Assemble(const config::Config& cfg) override;

 private:
  const std::shared_ptr<engine::RunnerFactory> factory_;
  const std::function<void(const engine::Assembly&)> assembled_;
};

// What a reload must pass beyond loading and assembling in this process:
// CheckIngestionFeasible over the new registry, then the sink selection of
// -sinks and the role over the new sinks. Errors come back unwrapped.
class ReloadValidator final : public reload::Validator {
 public:
  ReloadValidator(appconfig::Config cfg, base::log::Logger logger)
      : cfg_(std::move(cfg)), logger_(std::move(logger)) {}
  // reload::Validator
  base::Status Validate(const config::Config& cfg, const state::Objects& objects) override;

 private:
  const appconfig::Config cfg_;
  const base::log::Logger logger_;
};

// One relay's component: takes the new configuration. Called on the
// relay's thread.
class ReloadSink {
 public:
  virtual ~ReloadSink() = default;
  virtual void Swap(std::shared_ptr<const config::Config> cfg) = 0;
};

// The API relay's component: swaps the store's configuration. The store
// must outlive the sink.
class StoreReloadSink final : public ReloadSink {
 public:
  explicit StoreReloadSink(config::Store& store) : store_(store) {}
  // ReloadSink
  void Swap(std::shared_ptr<const config::Config> cfg) override { store_.Swap(std::move(cfg)); }

 private:
  config::Store& store_;
};

// The notifier relay's component: the embedded notifier consumer takes the
// new macros. The consumer must outlive the sink.
class NotifierReloadSink final : public ReloadSink {
 public:
  explicit NotifierReloadSink(notifier::Consumer& consumer) : consumer_(consumer) {}
  // ReloadSink (in notifier_wiring.cc): the macros and the renotification
  // intervals.
  void Swap(std::shared_ptr<const config::Config> cfg) override;

 private:
  notifier::Consumer& consumer_;
};

// The event-handler relay's component: the embedded consumer takes the new
// handlers and macros for the changes it decides from then on. The
// consumer must outlive the sink.
class EventHandlerReloadSink final : public ReloadSink {
 public:
  explicit EventHandlerReloadSink(eventhandler::Consumer& consumer) : consumer_(consumer) {}
  // ReloadSink (in eventhandler_wiring.cc)
  void Swap(std::shared_ptr<const config::Config> cfg) override;

 private:
  eventhandler::Consumer& consumer_;
};

// The relay loop: takes a reload from in, hands its configuration to sink
// and passes the reload on unchanged on out, waiting until the next stage
// takes it. A closed in ends it with ok; the end of ctx with ctx's error
// (also while passing a reload on, which is then not delivered).
base::Status TeeReloads(const base::Context& ctx, const base::Chan<engine::Reload>& in,
                        const base::Chan<engine::Reload>& out, ReloadSink& sink);

// TeeReloads as a service ("api-config-tee", "notifier-config-tee", ...).
// The sink must outlive the relay.
class ReloadTee final : public lifecycle::Service {
 public:
  ReloadTee(ReloadSink& sink, base::Chan<engine::Reload> in, base::Chan<engine::Reload> out)
      : sink_(sink), in_(std::move(in)), out_(std::move(out)) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return TeeReloads(ctx, in_, out_, sink_); }

 private:
  ReloadSink& sink_;
  const base::Chan<engine::Reload> in_;
  const base::Chan<engine::Reload> out_;
};

}  // namespace orvel::cmd
