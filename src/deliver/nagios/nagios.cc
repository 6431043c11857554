/*
 * Delivers a notification by running a configured command. Deliver picks the command line, lays
 * the notification's macros over the delivery's own macro context and expands the line into an
 * argv, either directly or by way of /bin/sh. RunCommand then starts the child, feeds it any
 * input, waits under a timeout and turns its exit into a status. Failures to expand are permanent;
 * RunCommand adds no permanent mark to its own.
 */
#include "deliver/nagios/nagios.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/proc.h"
#include "base/result.h"
#include "base/time.h"

namespace orvel::deliver::nagios {
namespace {

namespace proc = base::proc;

base::Status RunFailed(const base::Error& err) { return base::Wrap(err, "deliver: run command"); }

}  // namespace

// A status change is announced as PROBLEM. The switch has no default, so compilers that warn about
// unhandled enumerators can point out a new kind; the return after it covers values that match no
// case.
std::string_view NotificationType(state::NotifyKind kind) {
  switch (kind) {
    case state::NotifyKind::kProblem:
    case state::NotifyKind::kStatusChange:
      return "PROBLEM";
    case state::NotifyKind::kRecovery:
      return "RECOVERY";
    case state::NotifyKind::kFlappingStart:
      return "FLAPPINGSTART";
    case state::NotifyKind::kFlappingStop:
      return "FLAPPINGSTOP";
    case state::NotifyKind::kAcknowledgement:
      return "ACKNOWLEDGEMENT";
    case state::NotifyKind::kDowntimeStart:
      return "DOWNTIMESTART";
    case state::NotifyKind::kDowntimeEnd:
      return "DOWNTIMEEND";
    case state::NotifyKind::kDowntimeCancelled:
      return "DOWNTIMECANCELLED";
    case state::NotifyKind::kCustom:
      return "CUSTOM";
  }
  return "UNKNOWN";
}

// Names depend on the object: a host fills the HOST names and a service the SERVICE names, never
// both. A service critical since 2026-01-01 00:00:00 UTC gives SERVICESTATE "CRITICAL" and
// LASTSERVICESTATECHANGE "1767225600".
macro::Vars NotificationMacros(const Delivery& d) {
  macro::Vars vars{
      {"NOTIFICATIONTYPE", std::string(NotificationType(d.kind))},
      {"NOTIFICATIONNUMBER", absl::StrCat(d.number)},
      {"NOTIFICATIONLEVEL", absl::StrCat(d.level)},
      {"CONTACTNAME", d.contact},
      {"CONTACTEMAIL", d.address},
      {"NOTIFICATIONAUTHOR", d.author},
      {"NOTIFICATIONCOMMENT", d.comment},
  };
  const bool host = d.object_id.IsHost();
  const std::string prefix = host ? "HOST" : "SERVICE";
  // A host has just two states here: kOk is UP and any other status is DOWN. A service keeps its
  // status name.
  vars[prefix + "STATE"] = host ? (d.status == state::Status::kOk ? "UP" : "DOWN")
                                : std::string(state::String(d.status));
  vars[prefix + "OUTPUT"] = d.output;
  vars[prefix + "PERFDATA"] = d.perfdata;
  // Measured up to d.at and not to the present clock, so running the same delivery again later
  // gives the same duration.
  vars[prefix + "DURATION"] = deliver::FormatDuration(d.at - d.problem_since);
  vars["LAST" + prefix + "STATECHANGE"] = absl::StrCat(d.problem_since.UnixSeconds());
  // Added last, so a time macro replaces an entry of the same name set above.
  for (auto& [name, value] : macro::TimeVars(d.at)) vars.insert_or_assign(name, std::move(value));
  return vars;
}

// argv must not be empty, since argv.front() is read without a check; Deliver makes sure of that.
// The first element is looked up as the program and the rest become its arguments.
base::Status RunCommand(const base::Context& ctx, std::span<const std::string> argv,
                        std::string_view input, absl::Duration timeout) {
  // The input is written in full before Wait begins to watch the timeout, so input too big for the
  // pipe could block with nothing to end it. Exactly kMaxInput bytes is still accepted.
  if (input.size() > kMaxInput) {
    return base::Error(absl::StrFormat("deliver: run command: input of %d bytes is over %d",
                                       input.size(), kMaxInput));
  }
  base::Result<std::string> path = proc::LookPath(argv.front());
  if (!path.ok()) return RunFailed(path.error());

  // Declared before the child, so it is destroyed after it; the command's stderr writer feeds this
  // buffer.
  proc::OutputBuffer stderr_text(kStderrLimit);
  proc::Command cmd{
      .path = *std::move(path),
      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
      .inherit = proc::Inherit::kPlugin,
      .input = input.empty() ? proc::Input::kNull : proc::Input::kPipe,
  };
  cmd.on_stderr = stderr_text.Writer();

  // Ends at the timeout or with ctx, whichever comes first. Both ways on from here, a failed start
  // and a finished wait, call cancel.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  base::Result<std::unique_ptr<proc::Process>> child = proc::Process::Start(std::move(cmd));
  if (!child.ok()) {
    cancel();
    return RunFailed(child.error());
  }
  // With empty input the child was given a null stdin, so there is no pipe to write. Closing after
  // the write lets a child that reads to the end see the end of its input.
  if (!input.empty()) {
    // The input fits the empty pipe, so this never blocks. A child that
    // exits without reading it is judged by its exit status alone.
    (*child)->WriteStdin(input).IgnoreError();
    (*child)->CloseStdin().IgnoreError();
  }
  base::Result<proc::Exit> exit = (*child)->Wait(run_ctx);
  // Read before cancel(), so that it tells what ended the run and not this function's own
  // cancelling.
  const base::Status ctx_err = run_ctx.Err();
  cancel();
  if (!exit.ok()) return RunFailed(exit.error());
  if (exit->killed) {
    return base::Wrap(
        ctx_err, absl::StrCat("deliver: command timed out after ", base::FormatDuration(timeout)));
  }
  // Both are needed: a child ended by a signal is a failure even if its exit code reads 0.
  if (exit->exit_code == 0 && exit->signal == 0) return base::OkStatus();
  return base::Error(
      absl::StrFormat("deliver: command exited %d: %s", exit->exit_code, stderr_text.text()));
}

// A host uses host_line only when one is set and otherwise falls back to line. The line, its
// arguments and its shell flag are all chosen by own_host and must stay together, or one command
// would run with the other's arguments.
base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& d) {
  const bool own_host = d.object_id.IsHost() && !command_.host_line.empty();
  const std::string& line = own_host ? command_.host_line : command_.line;
  // A copy, so the arguments and variables set below do not reach the delivery.
  macro::Context mc = d.macro;
  mc.args = own_host ? command_.host_args : command_.args;
  // Resources that came with the delivery win; the command's own are used only when there are
  // none.
  if (mc.resources.empty()) mc.resources = command_.resources;
  for (auto& [name, value] : NotificationMacros(d)) {
    // Notification macros replace runtime variables of the same name that the delivery brought
    // along.
    mc.runtime_vars.insert_or_assign(name, std::move(value));
  }

  std::vector<std::string> argv;
  // In shell form the line becomes one string that sh parses, so the macro context goes through
  // ShellSafe first. Otherwise the expanded words become the argv themselves and no shell reads
  // them.
  if (own_host ? command_.host_shell : command_.shell) {
    base::Result<std::string> text = macro::ExpandString(line, macro::ShellSafe(std::move(mc)));
    if (!text.ok()) return WrapPermanent(text.error(), "deliver: expand command template");
    argv = {"/bin/sh", "-c", *std::move(text)};
  } else {
    base::Result<std::vector<std::string>> words = macro::Expand(line, mc);
    if (!words.ok()) return WrapPermanent(words.error(), "deliver: expand command template");
    argv = *std::move(words);
  }
  // Only the direct form can get here with nothing, as the shell form has set three elements. It
  // must stop before RunCommand reads the first one.
  if (argv.empty()) {
    return base::Wrap(kErrPermanent, "deliver: command template expanded to no argv");
  }
  return RunCommand(ctx, argv, "", command_.timeout);
}

}  // namespace orvel::deliver::nagios
