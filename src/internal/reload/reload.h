#pragma once
// Service: the one task that owns the monitoring configuration in force and
// serialises every change to it. Hang-ups reload the configuration file;
// Apply and Validate take a whole configuration text; Served reads the file.
// A configuration is loaded, assembled and validated in full before anything
// changes, and then handed to the first link of the relay chain as one
// engine::Reload. A refused configuration is recorded in the event log as
// config_reload_rejected (epoch 0, no writer).
//
//   base::Chan<reload::HangUp> hangups(1);   // the signal thread: TrySend
//   auto svc = reload::NewService({.config_path = cfg.config_path, ...});
//   supervisor: svc->RunLoop(ctx)            // service "config-reload"
//   API:        svc->Apply(ctx, text)
//
// Apply, Validate and Served may be called from any thread; everything else
// runs on RunLoop's thread, one request after the other.

#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "config/config.h"
#include "engine/assembly.h"
#include "engine/reload_message.h"
#include "eventlog/log.h"
#include "internal/lifecycle/supervisor.h"
#include "state/objects.h"

namespace orvel::reload {

// One hang-up. The queue the signal thread fills has room for one, so
// hang-ups that come while one is still waiting merge into it.
struct HangUp {};

// Turns a configuration into the engine's assembly (the process's runner
// factory behind it).
class Assembler {
 public:
  virtual ~Assembler() = default;
  virtual base::Result<engine::Assembly> Assemble(const config::Config& cfg) = 0;
};

// What this process checks of a new configuration beyond loading and
// assembling it.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual base::Status Validate(const config::Config& cfg, const state::Objects& objects) = 0;
};

struct Settings {
  std::string config_path;  // -config
  std::string profile;      // -config-profile
  // Hang-ups; a closed queue is no longer waited on.
  base::Chan<HangUp> hangups{1};
  // The first link of the relay chain; unbuffered.
  base::Chan<engine::Reload> reloads;
  // The configuration the process booted with.
  std::shared_ptr<const config::Config> current;
  std::shared_ptr<Assembler> assembler;
  // Null: nothing beyond loading and assembling is checked.
  std::shared_ptr<Validator> validator;
  std::shared_ptr<eventlog::Log> events;
  std::shared_ptr<const clock::Clock> clock;
  base::log::Logger logger;
  // Where the folder of an applied text is made; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
};

class Service final : public lifecycle::Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Validates the text, writes it over the configuration file (atomically,
  // keeping the file's permission bits, 0644 when there was none) and hands
  // it to the chain; answers once the first relay has taken it. Errors: the
  // loader's error unchanged, "reload: assemble: ...", "reload: validate:
  // ...", "reload: apply: temp dir: ...", "reload: apply: write temp file:
  // ...", "reload: apply: <persist step>: ...", or ctx's error when ctx ends
  // first (the request, once taken, still runs to its end). A text without
  // hosts is refused ("reload: validate: new configuration has 0 hosts, the
  // running one has N: ...") while the configuration in force has some; so
  // is such a file on a hang-up.
  base::Status Apply(const base::Context& ctx, std::string_view text);
  // As Apply without writing or sending anything, and without recording a
  // rejection.
  base::Status Validate(const base::Context& ctx, std::string_view text);
  // The configuration file's content; its read error unwrapped; ctx's error
  // (and "") when ctx ends first.
  base::Result<std::string> Served(const base::Context& ctx);

  // lifecycle::Service: serves hang-ups, applies, validates and reads until
  // ctx ends, and returns ctx's error.
  base::Status RunLoop(base::Context ctx) override;

 private:
  friend std::unique_ptr<Service> NewService(Settings settings);
  struct ApplyRequest {
    std::string text;
    bool persist = false;
    base::Chan<base::Status> reply{1};
  };
  struct ReadRequest {
    base::Chan<base::Result<std::string>> reply{1};
  };
  struct Loaded {
    std::shared_ptr<const config::Config> config;
    engine::Assembly assembly;
  };

  explicit Service(Settings settings) : s_(std::move(settings)) {}
  base::Status Request(const base::Context& ctx, std::string_view text, bool persist);

  void HandleRead(const ReadRequest& req);
  void HandleApply(const base::Context& ctx, const ApplyRequest& req);
  // The steps of an apply or validate after its folder was made.
  base::Status ApplyInDir(const base::Context& ctx, const ApplyRequest& req,
                          const std::string& dir);
  void HandleSignal(const base::Context& ctx);
  base::Result<Loaded> LoadAssembleValidate(const std::string& path);
  base::Status SendReload(const base::Context& ctx, Loaded loaded);
  base::Status PersistConfig(std::string_view text);
  void Reject(const base::Context& ctx, const base::Error& err);

  Settings s_;  // s_.current is touched only by RunLoop's thread
  base::Chan<ApplyRequest> applies_;
  base::Chan<ReadRequest> reads_;
};

// The service over settings; assembler, events and clock must be set.
std::unique_ptr<Service> NewService(Settings settings);

}  // namespace orvel::reload
