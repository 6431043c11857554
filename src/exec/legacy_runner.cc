/*
 * Runs an external plugin program and turns its exit status and printed text into a check result.
 * Run looks up the program, lets the process layer start it and wait for it, and then sorts the
 * outcome: cut short by time or cancellation, not started, or exited. Each outcome passes through
 * one closure that builds the result and, unless the plugin exited 0, hands a report to the
 * Diagnostics. Nothing in the runner changes during a run; the output buffers belong to the call.
 */
#include "exec/legacy_runner.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "exec/plugin_output.h"
#include "state/enums.h"

namespace orvel::exec {
namespace {

namespace proc = base::proc;

// How long output is still read once the plugin has exited or its group was
// killed: a grandchild that keeps the pipe open must not hold the run.
constexpr absl::Duration kOutputWaitDelay = absl::Seconds(5);

// Starts the texts that the runner words itself when a run was cut short or never started.
constexpr char kUnknownPrefix[] = "PLUGIN UNKNOWN - ";

// Takes the place of a null Diagnostics, so Run can call diag_ without checking it. Because
// Enabled is false, standard error is not captured either.
class NoDiagnostics final : public Diagnostics {
 public:
  bool Enabled() const override { return false; }
  void PluginExited(const base::Context&, const PluginExit&) override {}
};

class LogDiagnostics final : public Diagnostics {
 public:
  LogDiagnostics(base::log::Logger logger, base::log::Level level)
      : logger_(std::move(logger)), level_(level) {}

  // exec::Diagnostics
  bool Enabled() const override { return level_ <= base::log::Level::kDebug; }
  void PluginExited(const base::Context&, const PluginExit& exit) override {
    const std::string object = exit.object_id.String();
    logger_.Debug("plugin exited", {{"object_id", object},
                                    {"path", exit.path},
                                    {"exit_code", exit.exit_code},
                                    {"signal", exit.signal},
                                    {"timed_out", exit.timed_out},
                                    {"latency", exit.latency},
                                    {"stderr", exit.stderr_text}});
  }

 private:
  const base::log::Logger logger_;
  const base::log::Level level_;
};

}  // namespace

std::shared_ptr<Diagnostics> NewLogDiagnostics(base::log::Logger logger, base::log::Level level) {
  return std::make_shared<LogDiagnostics>(std::move(logger), level);
}

LegacyRunner::LegacyRunner(Probe probe, std::string path, std::vector<std::string> args,
                           std::shared_ptr<Diagnostics> diag, std::vector<std::string> env)
    : probe_(std::move(probe)),
      path_(std::move(path)),
      args_(std::move(args)),
      diag_(diag != nullptr ? std::move(diag) : std::make_shared<NoDiagnostics>()),
      env_(std::move(env)) {}

// Only a list with entries is merged with the plugin environment here. An empty one stays empty,
// and Run then passes no environment of its own to the process layer.
std::unique_ptr<LegacyRunner> NewLegacyRunner(std::shared_ptr<const clock::Clock> clk,
                                              absl::Duration timeout, std::string path,
                                              std::vector<std::string> args,
                                              std::shared_ptr<Diagnostics> diag,
                                              std::vector<std::string> env) {
  // The plugin environment at the time the runner is made: the service's
  // locale and PATH do not change under a running process.
  if (!env.empty()) env = proc::PluginEnvironment(env);
  return std::unique_ptr<LegacyRunner>(new LegacyRunner(Probe{std::move(clk), timeout},
                                                        std::move(path), std::move(args),
                                                        std::move(diag), std::move(env)));
}

state::CheckResult LegacyRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  // The wait keeps the time-out itself: a context of the run's own would
  // cost a timer and a link into ctx, which every run in flight contends for.
  const absl::Time deadline = probe_.Deadline();

  // Both buffers have to outlive the wait, as the writers handed to the process fill them. The
  // second is also read later, when a report is made.
  TruncatingBuffer out;
  TruncatingBuffer err;
  // The lambda is called at once. It gives the lookup macro something to return from, so a program
  // that is not found ends up in waited just like a failed start and still gets a result and a
  // report.
  const base::Result<proc::Exit> waited = [&]() -> base::Result<proc::Exit> {
    ORVEL_ASSIGN_OR_RETURN(std::string program, proc::LookPath(path_));
    // A copy, because env_ is shared by all runs of this runner and must stay whole for the next
    // one.
    std::optional<std::vector<std::string>> env;
    if (!env_.empty()) env = env_;
    return proc::Run(ctx, proc::Command{
                              .path = std::move(program),
                              .args = args_,
                              .env = std::move(env),
                              .inherit = proc::Inherit::kPlugin,
                              .on_stdout = out.Writer(),
                              .on_stderr = diag_->Enabled() ? err.Writer() : nullptr,
                              .wait_delay = kOutputWaitDelay,
                              .output_at_exit = true,
                              .deadline = deadline,
                          });
  }();

  // Makes the result first, since the report takes its latency from it and the two then agree.
  // Callers fill in only how the plugin ended; the id, path, latency and standard error are added
  // here.
  auto finish = [&](state::Status status, std::string output, std::string perfdata,
                    std::optional<PluginExit> report) {
    state::CheckResult r =
        probe_.Result(ctx, deadline, start, id, status, std::move(output), std::move(perfdata));
    if (report) {
      report->object_id = id;
      report->path = path_;
      report->latency = r.latency;
      report->stderr_text = err.String();
      diag_->PluginExited(ctx, *report);
    }
    return r;
  };

  // Whatever the wait gave: a run whose context ended, or that was killed at
  // its deadline, was cut short by it.
  const bool killed_at_deadline = waited.ok() && waited->timed_out;
  // Tested before waited.ok(), so that an error caused by the end of the context is not reported
  // as a failed start. A plugin that did exit also counts as cut short if the context has ended by
  // now.
  if (ctx.Done() || killed_at_deadline) {
    const base::Status why = ctx.Err();
    // Two limits lead to the same text: the runner's own deadline, which the wait reports while
    // ctx may still be live, and a deadline of ctx itself. Any other end of ctx is a cancellation.
    const bool timed_out = killed_at_deadline || base::Is(why, base::kErrDeadlineExceeded);
    std::string output = timed_out ? absl::StrCat(kUnknownPrefix, "timed out after ",
                                                  base::FormatDuration(probe_.timeout))
                                   : absl::StrCat(kUnknownPrefix, "cancelled: ", why.ToString());
    return finish(state::Status::kUnknown, std::move(output), "",
                  PluginExit{.exit_code = -1, .timed_out = timed_out});
  }
  if (!waited.ok()) {
    return finish(state::Status::kUnknown, absl::StrCat(kUnknownPrefix, waited.error().Text()), "",
                  PluginExit{.exit_code = -1});
  }

  const proc::Exit& exit = *waited;
  const bool signalled = exit.signal != 0;
  const std::string signal_name = signalled ? SignalName(exit.signal) : std::string();
  // A plugin ended by a signal has no exit status of its own, so it gets -1, which falls outside
  // the codes 0 to 2 and makes the status UNKNOWN.
  const int exit_code = signalled ? -1 : exit.exit_code;
  const state::Status status = state::NewStatus(exit_code);
  const PluginOutput split = SplitPluginOutput(out.String());
  // Cleaned before the test for empty text, so output of which cleaning leaves nothing gets the
  // stand-by message too.
  std::string text = SanitizeText(split.output);
  if (text.empty()) text = EmptyOutputMessage(status, exit_code, signal_name, signalled);
  std::optional<PluginExit> report;
  // With exit code 0 the report stays unset and finish tells the Diagnostics nothing. Exit code 1,
  // for example, gives a WARNING result and a report.
  if (exit_code != 0) report = PluginExit{.exit_code = exit_code, .signal = signal_name};
  return finish(status, std::move(text), SanitizeText(split.perfdata), std::move(report));
}

}  // namespace orvel::exec
