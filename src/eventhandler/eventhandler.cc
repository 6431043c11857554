/*
 * Turns events into queued handler runs and carries them out on shard threads. Apply folds check
 * results and switches into state guarded by mu_; a triggering state change that passes the gates
 * becomes a Firing, which carries what its run needs, and goes to the queue ShardFor picks. The
 * threads of RunLoop take firings from their queues without looking at the maps again, expand the
 * macros, execute the handlers in turn and append a record of the outcome. A failure before the
 * start becomes a result with status unknown, so it is counted and recorded like a run.
 */
#include "eventhandler/eventhandler.h"

#include <xxhash.h>

#include <algorithm>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/payload.h"
#include "exec/wasm_runner.h"

namespace orvel::eventhandler {
namespace {

const base::Error kErrEmptyCommandLine("command expands to an empty command line");

// A function-local static is initialised once even when several shard threads arrive together. It
// is shared and const, so RunHandler copies it before filling in macros.
const macro::Context& ZeroContext() {
  static const macro::Context zero;
  return zero;
}

// Each argument expanded on its own, so each stays one argument.
base::Result<std::vector<std::string>> ExpandArgs(const std::vector<std::string>& args,
                                                  const macro::Context& mc) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    // The first argument that fails ends the expansion, and its error stands for the whole list.
    ORVEL_ASSIGN_OR_RETURN(std::string v, macro::ExpandString(a, mc));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// The count is stored as given and read once, when NewConsumer builds the queues; applied after
// that it has no effect.
ConsumerOption WithShards(int n) {
  return {[n](Consumer& c) { c.shards_ = n; }};
}
ConsumerOption WithOwnership(std::shared_ptr<Ownership> ownership) {
  // The pointer is copied out of the capture, not moved, so one option can be applied to several
  // consumers.
  return {[o = std::move(ownership)](Consumer& c) { c.ownership_ = o; }};
}
ConsumerOption WithObserver(std::shared_ptr<Observer> observer) {
  return {[o = std::move(observer)](Consumer& c) { c.observer_ = o; }};
}
ConsumerOption WithHandlers(std::shared_ptr<const HandlerMap> handlers) {
  return {[h = std::move(handlers)](Consumer& c) {
    base::MutexLock lock(c.mu_);
    c.handlers_ = h;
  }};
}
ConsumerOption WithMacros(std::shared_ptr<const MacroMap> macros) {
  return {[m = std::move(macros)](Consumer& c) {
    base::MutexLock lock(c.mu_);
    c.macros_ = m;
  }};
}
ConsumerOption WithToggles(bool program_disabled, std::vector<state::ObjectID> objects) {
  return {[program_disabled, objects = std::move(objects)](Consumer& c) {
    base::MutexLock lock(c.mu_);
    c.program_disabled_ = program_disabled;
    // Objects are added to those already listed, while the program-wide flag above is overwritten,
    // so of two such options the last decides the flag and both contribute objects.
    c.disabled_.insert(objects.begin(), objects.end());
  }};
}

std::unique_ptr<Consumer> NewConsumer(std::shared_ptr<Appender> log,
                                      std::shared_ptr<const clock::Clock> clk,
                                      std::shared_ptr<exec::Diagnostics> diag,
                                      base::log::Logger logger,
                                      std::initializer_list<ConsumerOption> options) {
  // The constructor is private, so std::make_unique could not call it; this function is a friend.
  std::unique_ptr<Consumer> c(
      new Consumer(std::move(log), std::move(clk), std::move(diag), std::move(logger)));
  {
    base::MutexLock lock(c->mu_);
    // Empty maps stand in for null pointers because ApplyStateChanged calls find without a check.
    // A map passed by an option or to Reload must therefore not be null either.
    c->handlers_ = std::make_shared<const HandlerMap>();
    c->macros_ = std::make_shared<const MacroMap>();
  }
  // Options come after the defaults so that they can replace them, and after the block above has
  // released mu_, which some of them lock themselves.
  for (const ConsumerOption& o : options) o.apply(*c);
  // The command line refuses fewer than one shard; one keeps the modulo sound.
  const int shards = std::max(c->shards_, 1);
  c->chans_.reserve(shards);
  // The queues are complete before the consumer is handed out. Their number must then stay fixed,
  // since it decides the shard of a key and RunLoop's threads hold references to the elements.
  for (int i = 0; i < shards; ++i) c->chans_.emplace_back(kQueueSize);
  return c;
}

std::vector<std::string> FollowedTypes() {
  return {std::string(eventlog::StateChanged::kType), std::string(eventlog::CheckExecuted::kType),
          std::string(eventlog::ProgramToggleSet::kType),
          std::string(eventlog::ObjectToggleSet::kType)};
}

// n must not be zero. The remainder is taken in 64 bits before the cast, so the width of size_t
// does not change the shard; a hash of 10 with 4 shards gives 2.
size_t ShardFor(std::string_view key, size_t n) {
  return static_cast<size_t>(XXH64(key.data(), key.size(), 0) % static_cast<uint64_t>(n));
}

macro::Vars RuntimeVars(const Firing& f) {
  const bool host = f.obj.IsHost();
  const char* const kind = host ? "HOST" : "SERVICE";
  macro::Vars vars;
  // A host has two states here: kOk is "UP" and any other status, a warning included, is "DOWN".
  std::string status = host ? (f.to.status == state::Status::kOk ? "UP" : "DOWN")
                            : std::string(state::String(f.to.status));
  vars[absl::StrCat(kind, "STATE")] = std::move(status);
  vars[absl::StrCat(kind, "STATETYPE")] = std::string(state::String(f.to.type));
  // "HOSTATTEMPT" has a single S, as plugins and handlers know it.
  vars[host ? "HOSTATTEMPT" : "SERVICEATTEMPT"] = absl::StrCat(f.to.attempt);
  vars[absl::StrCat(kind, "OUTPUT")] = f.last.output;
  vars[absl::StrCat(kind, "PERFDATA")] = f.last.perfdata;
  vars[absl::StrCat("LAST", kind, "STATECHANGE")] = absl::StrCat(f.to.last_change.UnixSeconds());
  // The time is that of the change and not of the run, so a firing that waited in its queue still
  // reports when the change happened.
  for (auto& [name, value] : macro::TimeVars(f.at)) vars[name] = std::move(value);
  return vars;
}

base::Status Consumer::Apply(const base::Context& ctx, const eventlog::Event& event) {
  if (event.payload == nullptr) return base::OkStatus();
  const eventlog::Payload& p = *event.payload;
  if (const auto* sc = std::get_if<eventlog::StateChanged>(&p)) {
    // Called without mu_, because ApplyStateChanged locks it itself and may then wait for room in
    // a queue.
    return ApplyStateChanged(ctx, *sc, event.epoch);
  }
  if (const auto* ce = std::get_if<eventlog::CheckExecuted>(&p)) {
    base::MutexLock lock(mu_);
    // Kept for objects without handlers too, since a Reload may give them some later.
    last_[ce->result.object_id] = ce->result;
  } else if (const auto* pt = std::get_if<eventlog::ProgramToggleSet>(&p)) {
    if (pt->toggle != state::ProgramToggle::kEventHandlers) return base::OkStatus();
    base::MutexLock lock(mu_);
    // The event says enabled and the field says disabled, hence the negation.
    program_disabled_ = !pt->enabled;
  } else if (const auto* ot = std::get_if<eventlog::ObjectToggleSet>(&p)) {
    if (ot->toggle != state::ObjectToggle::kEventHandler) return base::OkStatus();
    base::MutexLock lock(mu_);
    if (ot->enabled) {
      disabled_.erase(ot->id);
    } else {
      disabled_.insert(ot->id);
    }
  }
  return base::OkStatus();
}

// Decides under mu_ and queues after releasing it. The order of the gates settles what is counted:
// a switched-off change is counted as disabled before ownership is asked, so it does not show up
// as fenced.
base::Status Consumer::ApplyStateChanged(const base::Context& ctx, const eventlog::StateChanged& sc,
                                         uint64_t epoch) {
  const std::optional<state::HandlerTrigger> trigger = state::TriggerHandler(sc.from, sc.to);
  if (!trigger) return base::OkStatus();
  const std::string key = sc.id.String();
  Firing f;
  {
    base::MutexLock lock(mu_);
    auto h = handlers_->find(sc.id);
    // Tested before the switches, so that an object with nothing to run is not counted as
    // disabled.
    if (h == handlers_->end() || h->second.empty()) return base::OkStatus();
    if (program_disabled_ || disabled_.contains(sc.id)) {
      observer_->ObserveEventHandlerDisabled();
      return base::OkStatus();
    }
    if (!MayRunLocked(key, epoch)) return base::OkStatus();
    f.obj = sc.id;
    f.to = sc.to;
    f.trigger = *trigger;
    // Copied now, so a check result applied while the firing waits does not alter it.
    if (auto l = last_.find(sc.id); l != last_.end()) f.last = l->second;
    f.at = sc.at;
    // Aliases into the maps, which stay alive and unchanged while shared.
    f.handlers = std::shared_ptr<const std::vector<config::Handler>>(handlers_, &h->second);
    if (auto m = macros_->find(sc.id); m != macros_->end()) {
      f.macro = std::shared_ptr<const macro::Context>(macros_, &m->second);
    }
  }
  // mu_ is free by now; waiting for room with it held would block Reload as well.
  return Enqueue(ctx, key, std::move(f));
}

// An object that is not owned is dropped without a count. An owned one needs an own epoch at least
// as high as the event's: 5 against 5 runs, 4 against 5 is fenced.
bool Consumer::MayRunLocked(std::string_view key, uint64_t event_epoch) {
  if (!ownership_->Owns(key)) return false;
  if (ownership_->Epoch() >= event_epoch) return true;
  observer_->ObserveEventHandlerFenced();
  return false;
}

void Consumer::Reload(std::shared_ptr<const HandlerMap> handlers,
                      std::shared_ptr<const MacroMap> macros) {
  base::MutexLock lock(mu_);
  // Both maps change under one lock, so no change is decided with new handlers and old macros. The
  // swap moves the old maps into the parameters, which outlive the lock.
  handlers_.swap(handlers);
  macros_.swap(macros);
}  // the old maps go when their last firing does, outside the lock

base::Status Consumer::Enqueue(const base::Context& ctx, const std::string& key, Firing f) {
  const base::Chan<Firing>& queue = chans_[ShardFor(key, chans_.size())];
  // Passed without a move, because a refusal must leave the firing whole for the Send below.
  if (queue.TrySend(f)) return base::OkStatus();
  observer_->ObserveEventHandlerBlocked();
  return queue.Send(ctx, std::move(f));
}

// Works in two phases: until the stop firings run under ctx, afterwards the rest is drained with
// TryRecv. The drain ends when the queue is found empty; a firing sent later stays there until
// RunLoop is called again.
void Consumer::RunShard(const base::Context& ctx, const base::Chan<Firing>& queue) {
  // What was queued before the stop still runs, under the handlers' own
  // time-outs only.
  const base::Context uncancelled;
  for (;;) {
    base::Result<Firing> f = queue.Recv(ctx);
    if (!f.ok()) break;
    // A ready firing wins over the stop in Recv; taken after the stop, it
    // belongs to the drain.
    if (ctx.Done()) {
      RunFiring(uncancelled, *f);
      break;
    }
    RunFiring(ctx, *f);
  }
  while (std::optional<Firing> f = queue.TryRecv()) RunFiring(uncancelled, *f);
}

// A failed handler yields a result and not an error, so the ones after it still run.
void Consumer::RunFiring(const base::Context& ctx, const Firing& f) {
  for (const config::Handler& h : *f.handlers) RunHandler(ctx, f, h);
}

void Consumer::RunHandler(const base::Context& ctx, const Firing& f, const config::Handler& h) {
  // A copy, since other firings share the same macro context across threads.
  macro::Context mc = f.macro ? *f.macro : ZeroContext();
  mc.runtime_vars = RuntimeVars(f);
  // The handler's resources are a fallback for an empty set; the two are not merged.
  if (mc.resources.empty()) mc.resources = h.resources;
  state::CheckResult r = Execute(ctx, f, h, mc);
  observer_->ObserveEventHandlerRun(r.status);
  const std::string key = f.obj.String();
  logger_.Info("eventhandler: ran handler", {{"object", key},
                                             {"handler", h.name},
                                             {"trigger", state::String(f.trigger)},
                                             {"status", state::String(r.status)},
                                             {"latency", r.latency}});
  base::Status st =
      log_->Append(ctx, eventlog::Stamp{}, {eventlog::NewHandlerExecuted(h.name, f.trigger, r)});
  // The run is not repeated when its record cannot be written; the failure is logged.
  if (!st.ok()) {
    logger_.Warn("eventhandler: append HandlerExecuted",
                 {{"error", st}, {"object", key}, {"handler", h.name}});
  }
}

// Nothing was started, so the latency is zero and the time is the clock's present one.
state::CheckResult Consumer::ExpansionError(const state::ObjectID& obj,
                                            const base::Error& err) const {
  return state::NewCheckResult(obj, state::Status::kUnknown,
                               absl::StrCat(base::ToAbsl(kHandlerUnknownPrefix), err.Text()), "",
                               clk_->Now(), absl::ZeroDuration());
}

state::CheckResult Consumer::Execute(const base::Context& ctx, const Firing& f,
                                     const config::Handler& h, const macro::Context& mc) {
  return std::visit(
      [&](const auto& how) -> state::CheckResult {
        using How = std::decay_t<decltype(how)>;
        if constexpr (std::is_same_v<How, config::LegacyHandlerSpec>) {
          base::Result<std::vector<std::string>> args = ExpandArgs(how.args, mc);
          if (!args.ok()) return ExpansionError(f.obj, args.error());
          return exec::NewLegacyRunner(clk_, h.timeout, how.path, std::move(args).value(), diag_)
              ->Run(ctx, f.obj);
        } else if constexpr (std::is_same_v<How, config::CommandHandlerSpec>) {
          macro::Context with_args = mc;
          // The handler's own arguments replace those of the object's context, even when the list
          // is empty, so $ARG1$ is the handler's first argument.
          with_args.args = how.args;
          if (how.shell) {
            // The line is expanded as one string because the shell does the splitting. ShellSafe
            // has to treat the context before the expansion, while values and the configured line
            // can still be told apart.
            base::Result<std::string> line =
                macro::ExpandString(how.line, macro::ShellSafe(std::move(with_args)));
            if (!line.ok()) return ExpansionError(f.obj, line.error());
            return exec::NewLegacyRunner(clk_, h.timeout, "/bin/sh",
                                         {"-c", std::move(line).value()}, diag_)
                ->Run(ctx, f.obj);
          }
          // Without a shell, Expand gives the words itself, and the first becomes the program.
          base::Result<std::vector<std::string>> words = macro::Expand(how.line, with_args);
          if (!words.ok()) return ExpansionError(f.obj, words.error());
          // An empty program word can never start either.
          if (words->empty() || words->front().empty()) {
            return ExpansionError(f.obj, kErrEmptyCommandLine);
          }
          std::vector<std::string> argv = std::move(words).value();
          std::string program = std::move(argv.front());
          argv.erase(argv.begin());
          return exec::NewLegacyRunner(clk_, h.timeout, std::move(program), std::move(argv), diag_)
              ->Run(ctx, f.obj);
        } else {
          // A further kind of spec stops the build here instead of being taken for a module.
          static_assert(std::is_same_v<How, config::WASMHandlerSpec>);
          // Read anew for each run, so a replaced module file takes effect without a Reload.
          base::Result<std::string> module = base::ReadFile(how.module);
          if (!module.ok()) return ExpansionError(f.obj, module.error());
          base::Result<std::vector<std::string>> args = ExpandArgs(how.args, mc);
          if (!args.ok()) return ExpansionError(f.obj, args.error());
          const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(module->data()),
                                               module->size());
          base::Result<std::unique_ptr<exec::WASMRunner>> runner =
              exec::NewWASMRunner(clk_, bytes, std::move(args).value(), h.timeout);
          if (!runner.ok()) return ExpansionError(f.obj, runner.error());
          state::CheckResult r = (*runner)->Run(ctx, f.obj);
          // The result is settled by now, so a failed close is logged and does not change it.
          if (base::Status st = (*runner)->Close(); !st.ok()) {
            logger_.Warn("eventhandler: close wasm runner",
                         {{"error", st}, {"object", f.obj.String()}, {"handler", h.name}});
          }
          return r;
        }
      },
      h.spec);
}

base::Status Consumer::RunLoop(base::Context ctx) {
  {
    std::vector<std::jthread> shards;
    shards.reserve(chans_.size());
    for (const base::Chan<Firing>& queue : chans_) {
      // ctx is copied into the thread, while the queue is taken by reference, which holds as long
      // as chans_ keeps its size. The jthreads are joined at the end of the inner block, so the
      // return comes after the drains.
      shards.emplace_back([this, ctx, &queue] { RunShard(ctx, queue); });
    }
  }  // joined
  return base::OkStatus();
}

}  // namespace orvel::eventhandler
