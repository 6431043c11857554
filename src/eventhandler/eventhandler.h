#pragma once
// The event-handler consumer: follows the state changes of the event log
// and runs the handlers configured for an object when a change triggers
// them, recording every run as "handler_executed". Runs go to a shard
// chosen by the object, so one object's handlers run in log order and
// different objects' in parallel, at most one at a time per shard.
//
//   auto c = eventhandler::NewConsumer(appender, clk, diag, logger,
//                                      {eventhandler::WithShards(4),
//                                       eventhandler::WithHandlers(handlers),
//                                       eventhandler::WithMacros(macros)});
//   auto f = eventlog::NewFollower(*log, {.seq = seq, .follow = true, .types = kinds}, *c);
//   std::jthread t([&] { c->RunLoop(ctx); });   // the shard threads
//   c->Reload(new_handlers, new_macros);        // from the reload chain's thread

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/clock.h"
#include "config/handler.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "exec/legacy_runner.h"
#include "macro/macro.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::eventhandler {

// Where the runs are recorded.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual base::Status Append(const base::Context& ctx, const eventlog::Stamp& stamp,
                              std::vector<eventlog::Payload> payloads) = 0;
};

// Appends to an event log, which must outlive it.
class LogAppender final : public Appender {
 public:
  explicit LogAppender(eventlog::Log& log) : log_(log) {}
  // Appender
  base::Status Append(const base::Context& ctx, const eventlog::Stamp& stamp,
                      std::vector<eventlog::Payload> payloads) override {
    return log_.Append(ctx, stamp, std::move(payloads));
  }

 private:
  eventlog::Log& log_;
};

// Which objects this consumer runs handlers for, and its membership epoch.
// Called with the consumer's lock held.
class Ownership {
 public:
  virtual ~Ownership() = default;
  // key is the object's text form, "web1/http".
  virtual bool Owns(std::string_view key) = 0;
  virtual uint64_t Epoch() = 0;
};

// Owns every key; epoch 0.
class AlwaysOwns final : public Ownership {
 public:
  bool Owns(std::string_view) override { return true; }
  uint64_t Epoch() override { return 0; }
};

// Must not block; the decision's calls come with the consumer's lock held.
class Observer {
 public:
  virtual ~Observer() = default;
  // The follower waited on a full shard queue.
  virtual void ObserveEventHandlerBlocked() = 0;
  // A triggering change of an object whose handlers are switched off.
  virtual void ObserveEventHandlerDisabled() = 0;
  // An owned change recorded under a newer epoch than this consumer's.
  virtual void ObserveEventHandlerFenced() = 0;
  // One handler ran (or failed before it started) with this status.
  virtual void ObserveEventHandlerRun(state::Status status) = 0;
};

class NoopObserver final : public Observer {
 public:
  void ObserveEventHandlerBlocked() override {}
  void ObserveEventHandlerDisabled() override {}
  void ObserveEventHandlerFenced() override {}
  void ObserveEventHandlerRun(state::Status) override {}
};

// The handlers of each object with any, the global one first.
using HandlerMap = std::map<state::ObjectID, std::vector<config::Handler>>;
using MacroMap = std::map<state::ObjectID, macro::Context>;

// The prefix of the output of a run that failed before anything started.
inline constexpr std::string_view kHandlerUnknownPrefix = "HANDLER UNKNOWN - ";
// The capacity of every shard queue.
inline constexpr size_t kQueueSize = 64;

class Consumer;

// An option of NewConsumer, applied in the order given.
struct ConsumerOption {
  std::function<void(Consumer&)> apply;
};

// The number of shards, each with a thread and a queue (default 4).
ConsumerOption WithShards(int n);
// Default: AlwaysOwns.
ConsumerOption WithOwnership(std::shared_ptr<Ownership> ownership);
// Default: NoopObserver.
ConsumerOption WithObserver(std::shared_ptr<Observer> observer);
// The map itself is held, never copied or changed; none by default.
ConsumerOption WithHandlers(std::shared_ptr<const HandlerMap> handlers);
ConsumerOption WithMacros(std::shared_ptr<const MacroMap> macros);
// The start state of the switches: off program-wide, and off for each listed object.
ConsumerOption WithToggles(bool program_disabled, std::vector<state::ObjectID> objects);

// One decided run request, a copy; the handler list and macros are shared
// read-only with the maps they were taken from.
struct Firing {
  state::ObjectID obj;
  state::State to;
  state::HandlerTrigger trigger = state::HandlerTrigger::kSoft;
  state::CheckResult last;  // the zero result when none was seen
  base::Time at;            // of the state change
  std::shared_ptr<const std::vector<config::Handler>> handlers;
  std::shared_ptr<const macro::Context> macro;  // null: the zero context
};

// The run-time macros of a firing: the state, attempt, output, perfdata
// and last change under HOST names for a host and SERVICE names for the
// other kinds, then the time macros of the change's time.
macro::Vars RuntimeVars(const Firing& f);

// The shard of an object key: XXH64 (seed 0) of its bytes modulo n.
size_t ShardFor(std::string_view key, size_t n);

class Consumer final : public eventlog::Applier {
 public:
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // eventlog::Applier, on the follower's thread, in log order. Folds
  // "check_executed" (the object's last result), "program_toggle_set" of
  // event_handlers, "object_toggle_set" of event_handler, and turns a
  // triggering "state_changed" of an owned object with handlers into a
  // firing on its shard. A full shard holds the caller until there is
  // room; ctx's end then gives ctx's error. Every other kind is ignored.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // Replaces both maps for the changes applied from now on; firings
  // already queued keep what they were decided with.
  void Reload(std::shared_ptr<const HandlerMap> handlers, std::shared_ptr<const MacroMap> macros);

  // Runs the shard threads until ctx ends. Each shard then still runs the
  // firings already queued, under a context that is not cancelled, before
  // this returns. Always ok.
  base::Status RunLoop(base::Context ctx);

 private:
  friend ConsumerOption WithShards(int);
  friend ConsumerOption WithOwnership(std::shared_ptr<Ownership>);
  friend ConsumerOption WithObserver(std::shared_ptr<Observer>);
  friend ConsumerOption WithHandlers(std::shared_ptr<const HandlerMap>);
  friend ConsumerOption WithMacros(std::shared_ptr<const MacroMap>);
  friend ConsumerOption WithToggles(bool, std::vector<state::ObjectID>);
  friend std::unique_ptr<Consumer> NewConsumer(std::shared_ptr<Appender>,
                                               std::shared_ptr<const clock::Clock>,
                                               std::shared_ptr<exec::Diagnostics>,
                                               base::log::Logger,
                                               std::initializer_list<ConsumerOption>);

  Consumer(std::shared_ptr<Appender> log, std::shared_ptr<const clock::Clock> clk,
           std::shared_ptr<exec::Diagnostics> diag, base::log::Logger logger)
      : log_(std::move(log)),
        clk_(std::move(clk)),
        diag_(std::move(diag)),
        logger_(std::move(logger)) {}

  base::Status ApplyStateChanged(const base::Context& ctx, const eventlog::StateChanged& sc,
                                 uint64_t epoch);
  bool MayRunLocked(std::string_view key, uint64_t event_epoch) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status Enqueue(const base::Context& ctx, const std::string& key, Firing f);
  void RunShard(const base::Context& ctx, const base::Chan<Firing>& queue);
  void RunFiring(const base::Context& ctx, const Firing& f);
  void RunHandler(const base::Context& ctx, const Firing& f, const config::Handler& h);
  state::CheckResult Execute(const base::Context& ctx, const Firing& f, const config::Handler& h,
                             const macro::Context& mc);
  state::CheckResult ExpansionError(const state::ObjectID& obj, const base::Error& err) const;

  const std::shared_ptr<Appender> log_;
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<exec::Diagnostics> diag_;
  const base::log::Logger logger_;
  int shards_ = 4;
  std::shared_ptr<Ownership> ownership_ = std::make_shared<AlwaysOwns>();
  std::shared_ptr<Observer> observer_ = std::make_shared<NoopObserver>();

  base::Mutex mu_;
  std::shared_ptr<const HandlerMap> handlers_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const MacroMap> macros_ ABSL_GUARDED_BY(mu_);
  std::map<state::ObjectID, state::CheckResult> last_ ABSL_GUARDED_BY(mu_);
  bool program_disabled_ ABSL_GUARDED_BY(mu_) = false;
  std::set<state::ObjectID> disabled_ ABSL_GUARDED_BY(mu_);

  std::vector<base::Chan<Firing>> chans_;  // fixed once built
};

// A consumer appending to log, with 4 shards of 64 firings, AlwaysOwns,
// NoopObserver, no handlers and handlers switched on, then the options in
// order. diag may be null.
std::unique_ptr<Consumer> NewConsumer(std::shared_ptr<Appender> log,
                                      std::shared_ptr<const clock::Clock> clk,
                                      std::shared_ptr<exec::Diagnostics> diag,
                                      base::log::Logger logger,
                                      std::initializer_list<ConsumerOption> options = {});

// The event types the consumer's follower reads, in this order.
std::vector<std::string> FollowedTypes();

}  // namespace orvel::eventhandler
