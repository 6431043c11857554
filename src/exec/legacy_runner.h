#pragma once
// LegacyRunner: the Runner of a monitoring plugin, an external program that
// prints a line of status text (and optionally performance data after "|")
// and gives its verdict by exit code. Checks and event handlers both run
// plugins through it. Diagnostics receives the details of a failing run.
//
//   auto diag = exec::NewLogDiagnostics(logger, log::Level::kInfo);
//   auto runner = exec::NewLegacyRunner(clk, absl::Seconds(10),
//       "/usr/lib/nagios/plugins/check_tcp", {"-H", "127.0.0.1", "-p", "80"}, diag);
//   state::CheckResult r = runner->Run(ctx, id);

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// What a run reports about a plugin that did not exit 0.
struct PluginExit {
  state::ObjectID object_id;
  std::string path;
  // The exit status; -1 when the plugin did not exit by itself (killed by a
  // signal, never started, timed out or cancelled).
  int exit_code = -1;
  // The name of the signal that ended the plugin (SignalName); empty otherwise.
  std::string signal;
  // The run ended because its time-out passed.
  bool timed_out = false;
  // The result's latency.
  absl::Duration latency;
  // The captured standard error; empty unless Diagnostics::Enabled.
  std::string stderr_text;
};

// Receives the exit details of failing plugin runs. Implementations must be
// thread-safe: runs call it concurrently.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // Whether a run should capture the plugin's standard error (bounded as
  // its standard output is); otherwise it goes to the null device.
  virtual bool Enabled() const = 0;
  // Called once by a run that failed, timed out, was cancelled or whose
  // plugin exited with anything but 0; ctx is the run's context.
  virtual void PluginExited(const base::Context& ctx, const PluginExit& exit) = 0;
};

// Diagnostics that log each report at debug level as "plugin exited" with
// the fields object_id, path, exit_code, signal, timed_out, latency and
// stderr, in this order. Enabled, and so capturing standard error, only
// when level is debug.
std::shared_ptr<Diagnostics> NewLogDiagnostics(base::log::Logger logger, base::log::Level level);

// Immutable once made; any number of runs may go on at once.
class LegacyRunner final : public Runner {
 public:
  LegacyRunner(const LegacyRunner&) = delete;
  LegacyRunner& operator=(const LegacyRunner&) = delete;

  // exec::Runner. Starts the program with the argument list (never through
  // a shell) in a process group of its own, with standard input on the
  // null device, this process's working directory and the plugin
  // environment (base::proc::PluginEnvironment: PATH, LANG, LC_* and TZ)
  // with the runner's own entries over it; nothing else of this process's
  // environment. When the time-out passes or ctx ends, the whole group
  // is killed. After the plugin has exited, or its group was killed, its
  // output is read for at most 5 seconds more (a grandchild may hold the
  // pipe), then the group is killed and the pipes closed. Run returns once
  // no process of a group it killed runs any more (for a process stuck in
  // the kernel, at most 1 second after the kill: proc::kKillSettle).
  //
  // The result: status by exit code (0 OK, 1 WARNING, 2 CRITICAL, any other
  // or a signal UNKNOWN), output and perfdata from the kept standard output
  // (see plugin_output.h), cleaned by SanitizeText; EmptyOutputMessage when
  // there is no text. UNKNOWN with "PLUGIN UNKNOWN - timed out after 10s",
  // "PLUGIN UNKNOWN - cancelled: context canceled", or "PLUGIN UNKNOWN - "
  // and the start error when the run did not finish by itself. Every run
  // but one whose plugin exited 0 is reported to the Diagnostics.
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<LegacyRunner> NewLegacyRunner(std::shared_ptr<const clock::Clock>,
                                                       absl::Duration, std::string,
                                                       std::vector<std::string>,
                                                       std::shared_ptr<Diagnostics>,
                                                       std::vector<std::string>);
  LegacyRunner(Probe probe, std::string path, std::vector<std::string> args,
               std::shared_ptr<Diagnostics> diag, std::vector<std::string> env);

  const Probe probe_;
  const std::string path_;  // a name without "/" is looked up on PATH at each run
  const std::vector<std::string> args_;
  const std::shared_ptr<Diagnostics> diag_;
  // The whole environment of each run; empty runs with the plugin
  // environment alone.
  const std::vector<std::string> env_;
};

// A runner of the program at path (already expanded) with args. A null
// diag reports nowhere and captures no standard error. env holds
// "NAME=value" entries the plugin gets beyond the plugin environment (the
// check's own variables, its NAGIOS_* macros); they win over it.
std::unique_ptr<LegacyRunner> NewLegacyRunner(std::shared_ptr<const clock::Clock> clk,
                                              absl::Duration timeout, std::string path,
                                              std::vector<std::string> args,
                                              std::shared_ptr<Diagnostics> diag,
                                              std::vector<std::string> env = {});

}  // namespace orvel::exec
