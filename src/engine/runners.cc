/*
 * Turns a check spec into an exec::Runner by one of two routes. The local factory passes its
 * shared clock, HTTP client and diagnostics to NewRunner, which picks the runner by the spec's
 * type; the remote factory encodes the spec into a work::Request and wraps it in a runner that
 * goes through a dispatcher. A spec that cannot be turned into a runner gives an error while
 * building. The exception is a timed plugin command, whose macros are filled on each run, so a
 * failure there becomes an UNKNOWN check result instead.
 */
#include "engine/runners.h"

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/spec_wire.h"
#include "exec/dns_probe.h"
#include "exec/icmp_probe.h"
#include "exec/snmp_runner.h"
#include "exec/tcp_probe.h"
#include "exec/threshold.h"
#include "exec/tls_probe.h"
#include "exec/wasm_runner.h"
#include "macro/macro.h"

namespace orvel::engine {
namespace {

using RunnerResult = base::Result<std::shared_ptr<exec::Runner>>;

// A plugin whose command names time macros: each run fills them with that
// run's instant, then runs the plugin as usual.
class TimedRunner final : public exec::Runner {
 public:
  TimedRunner(std::shared_ptr<const clock::Clock> clk, absl::Duration timeout,
              config::LegacySpec spec, std::shared_ptr<exec::Diagnostics> diag)
      : clk_(std::move(clk)), timeout_(timeout), spec_(std::move(spec)), diag_(std::move(diag)) {}

  // exec::Runner
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    // The clock is read once per run, so two time macros in one command cannot disagree, even if a
    // second passes while the words are being filled.
    const base::Time now = clk_->Now();
    const macro::Context values{.runtime_vars = macro::TimeVars(now)};
    // The path goes in front of the arguments so that one loop expands both: a path with two
    // arguments gives three words. The work is done on copies because spec_ has to keep its macros
    // for the next run.
    std::vector<std::string> words;
    words.reserve(spec_.args.size() + 1);
    words.push_back(spec_.path);
    words.insert(words.end(), spec_.args.begin(), spec_.args.end());
    for (std::string& w : words) {
      // Expansion happens word by word on an already split command, so a value containing a space
      // stays inside its one argument.
      base::Result<std::string> filled = macro::ExpandString(w, values);
      if (!filled.ok()) {
        // The first word that fails ends the run before any plugin is started, which is why the
        // duration is zero; the error text becomes the check's output.
        return state::NewCheckResult(id, state::Status::kUnknown,
                                     "PLUGIN UNKNOWN - " + filled.error().Text(), "", now,
                                     absl::ZeroDuration());
      }
      w = *std::move(filled);
    }
    // Skipping one element is valid even with no arguments, since the path is always there. The
    // path itself is not moved here and is still intact for the call below.
    std::vector<std::string> args(std::make_move_iterator(words.begin() + 1),
                                  std::make_move_iterator(words.end()));
    // A new runner is built for each run because the filled words belong to this run only; the
    // temporary lives until Run has returned. The environment is passed on as configured, without
    // macro expansion.
    return exec::NewLegacyRunner(clk_, timeout_, std::move(words.front()), std::move(args), diag_,
                                 spec_.env)
        ->Run(ctx, id);
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  const absl::Duration timeout_;
  const config::LegacySpec spec_;
  const std::shared_ptr<exec::Diagnostics> diag_;
};

// Thresholds are parsed here, so a malformed one stops the runner from being built rather than
// failing at each check. Warn is parsed first: if both are malformed, only the warn error is
// reported.
RunnerResult NewSNMPRunner(std::shared_ptr<const clock::Clock> clk, absl::Duration timeout,
                           const config::SNMPSpec& spec) {
  exec::SNMPTarget target{.addr = spec.address,
                          .community = spec.community,
                          .user = spec.user,
                          .auth_proto = spec.auth_proto,
                          .auth_pass = spec.auth_pass,
                          .priv_proto = spec.priv_proto,
                          .priv_pass = spec.priv_pass};
  exec::SNMPEval eval{.expect = spec.expect, .label = spec.label, .uom = spec.uom};
  base::Result<exec::Threshold> warn = exec::NewThreshold(spec.warn);
  if (!warn.ok()) return base::Wrap(warn.error(), "snmp warn threshold");
  eval.warn = *warn;
  base::Result<exec::Threshold> crit = exec::NewThreshold(spec.crit);
  if (!crit.ok()) return base::Wrap(crit.error(), "snmp crit threshold");
  eval.crit = *crit;
  return exec::NewSNMPRunner(std::move(clk), timeout, std::move(target), spec.oid, std::move(eval));
}

// The module is read once, at build time. The runner gets the bytes and not the path, so a file
// replaced on disk takes effect only when a new runner is built.
RunnerResult NewWASMRunner(std::shared_ptr<const clock::Clock> clk, absl::Duration timeout,
                           const config::WASMSpec& spec) {
  base::Result<std::string> bytes = base::ReadFile(spec.module);
  if (!bytes.ok()) {
    return base::Wrap(bytes.error(), absl::StrCat("wasm module ", base::Quote(spec.module)));
  }
  // This is a view into bytes, which is destroyed when this function returns, so it must not be
  // kept beyond that.
  const std::span<const uint8_t> module(reinterpret_cast<const uint8_t*>(bytes->data()),
                                        bytes->size());
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<exec::WASMRunner> runner,
                         exec::NewWASMRunner(std::move(clk), module, spec.args, timeout));
  return std::shared_ptr<exec::Runner>(std::move(runner));
}

// Builds runners that work in this process. Object id and zone play no part in the choice; the id
// reaches the runner later, through Run.
class LocalRunnerFactory final : public RunnerFactory {
 public:
  LocalRunnerFactory(std::shared_ptr<const clock::Clock> clk,
                     std::shared_ptr<const exec::HTTPClient> http_client,
                     std::shared_ptr<exec::Diagnostics> diag)
      : clk_(std::move(clk)), http_client_(std::move(http_client)), diag_(std::move(diag)) {}

  // engine::RunnerFactory
  RunnerResult NewRunner(const state::ObjectID&, const config::CheckSpec& spec,
                         absl::Duration timeout, std::string_view) override {
    // The qualification is needed: inside the class, plain NewRunner finds the member and hides
    // the namespace function. The pointers are copied, not moved, because the factory serves
    // further calls.
    return engine::NewRunner(clk_, http_client_, diag_, spec, timeout);
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<const exec::HTTPClient> http_client_;
  const std::shared_ptr<exec::Diagnostics> diag_;
};

class RemoteRunnerFactory final : public RunnerFactory {
 public:
  RemoteRunnerFactory(std::shared_ptr<work::Dispatcher> d, std::string engine_id)
      : d_(std::move(d)), engine_id_(std::move(engine_id)) {}

  // engine::RunnerFactory
  RunnerResult NewRunner(const state::ObjectID& id, const config::CheckSpec& spec,
                         absl::Duration timeout, std::string_view zone) override {
    // Encoding happens at build time, so a spec that cannot be encoded yields no runner. The error
    // already names the object and is returned as it is.
    ORVEL_ASSIGN_OR_RETURN(work::Request request,
                           RemoteRequest(id, spec, timeout, zone, engine_id_));
    return work::NewRunner(d_, std::move(request));
  }

 private:
  const std::shared_ptr<work::Dispatcher> d_;
  const std::string engine_id_;
};

}  // namespace

RunnerResult NewRunner(std::shared_ptr<const clock::Clock> clk,
                       std::shared_ptr<const exec::HTTPClient> http_client,
                       std::shared_ptr<exec::Diagnostics> diag, const config::CheckSpec& spec,
                       absl::Duration timeout) {
  // There is one overload per spec type and no catch-all, so a type added to CheckSpec without a
  // matching overload fails to compile at std::visit.
  struct Visitor {
    std::shared_ptr<const clock::Clock> clk;
    std::shared_ptr<const exec::HTTPClient> http_client;
    std::shared_ptr<exec::Diagnostics> diag;
    absl::Duration timeout;

    RunnerResult operator()(const config::TLSSpec& s) const {
      return exec::NewTLSRunner(clk, timeout, s.address, s.warn_within, s.crit_within);
    }
    RunnerResult operator()(const config::SNMPSpec& s) const {
      return NewSNMPRunner(clk, timeout, s);
    }
    RunnerResult operator()(const config::TCPSpec& s) const {
      return exec::NewTCPRunner(clk, timeout, s.address);
    }
    RunnerResult operator()(const config::ICMPSpec& s) const {
      return exec::NewICMPRunner(clk, timeout, s.host);
    }
    RunnerResult operator()(const config::WASMSpec& s) const {
      return NewWASMRunner(clk, timeout, s);
    }
    RunnerResult operator()(const config::DNSSpec& s) const {
      return exec::NewDNSRunner(clk, timeout, s.server, s.name);
    }
    RunnerResult operator()(const config::LegacySpec& s) const {
      // Only timed commands pay for expansion on each run; the others fix their path and arguments
      // now. Both end in the same legacy runner.
      if (s.timed) return std::make_shared<TimedRunner>(clk, timeout, s, diag);
      return exec::NewLegacyRunner(clk, timeout, s.path, s.args, diag, s.env);
    }
    RunnerResult operator()(const config::HTTPSpec& s) const {
      return exec::NewHTTPRunner(clk, timeout, http_client, s.url);
    }
    // A passive spec has nothing to execute, yet std::visit needs this overload, so asking for
    // such a runner is answered with an error.
    RunnerResult operator()(const config::PassiveSpec&) const {
      return base::Error("engine: unhandled check spec type PassiveSpec");
    }
  };
  return std::visit(Visitor{std::move(clk), std::move(http_client), std::move(diag), timeout},
                    spec);
}

std::unique_ptr<RunnerFactory> NewLocalRunnerFactory(
    std::shared_ptr<const clock::Clock> clk, std::shared_ptr<const exec::HTTPClient> http_client,
    std::shared_ptr<exec::Diagnostics> diag) {
  return std::make_unique<LocalRunnerFactory>(std::move(clk), std::move(http_client), diag);
}

base::Result<work::Request> RemoteRequest(const state::ObjectID& id, const config::CheckSpec& spec,
                                          absl::Duration timeout, std::string_view zone,
                                          std::string_view engine_id) {
  base::Result<config::EncodedSpec> encoded = config::EncodeSpec(spec);
  if (!encoded.ok()) {
    return base::Wrap(encoded.error(),
                      absl::StrCat("engine: remote runner factory: object ", id.String()));
  }
  // For object web/http and engine-1, object_id is web/http and reply_to is the results subject
  // built from engine-1 alone, not from the object or zone. The zone is copied into a string
  // because the caller's view may not outlive the request.
  return work::Request{.id = "",
                       .object_id = id,
                       .type = std::move(encoded->type),
                       .params = std::move(encoded->body),
                       .timeout = timeout,
                       .zone = std::string(zone),
                       .reply_to = work::ResultsSubject(engine_id)};
}

std::unique_ptr<RunnerFactory> NewRemoteRunnerFactory(std::shared_ptr<work::Dispatcher> d,
                                                      std::string engine_id) {
  return std::make_unique<RemoteRunnerFactory>(std::move(d), std::move(engine_id));
}

}  // namespace orvel::engine
