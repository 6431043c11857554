#pragma once
// The command adapter: a contact of kind "command" gets each notification as
// a run of its configured command line, expanded with the object's macros
// and the notification macros below. RunCommand, the run itself, also
// serves the mail adapter's fallback to the system's mail program.
//
//   auto a = nagios::NewAdapter({.line = "/usr/local/bin/page $CONTACTEMAIL$ $NOTIFICATIONTYPE$"});
//   base::Status st = a->Deliver(ctx, delivery);
//
// Adapters hold no mutable state: any number of deliveries may run at once.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "macro/macro.h"
#include "state/enums.h"

namespace orvel::deliver::nagios {

// How much of a command's standard error reaches its failure text.
inline constexpr size_t kStderrLimit = 4096;
// The most input RunCommand takes: what a pipe always holds (PIPE_BUF), so
// that writing it cannot block on a child that never reads.
inline constexpr size_t kMaxInput = 4096;

// The NOTIFICATIONTYPE word of a notice kind: PROBLEM, RECOVERY, PROBLEM
// (for a status change), FLAPPINGSTART, FLAPPINGSTOP, ACKNOWLEDGEMENT,
// DOWNTIMESTART, DOWNTIMEEND, DOWNTIMECANCELLED, CUSTOM; UNKNOWN for a
// value outside the set.
std::string_view NotificationType(state::NotifyKind kind);

// The runtime macros a notification command sees beside the delivery's own:
// NOTIFICATIONTYPE, NOTIFICATIONNUMBER (the notice's number within the
// problem, from 1), NOTIFICATIONLEVEL (the escalation level), CONTACTNAME,
// CONTACTEMAIL (the address), NOTIFICATIONAUTHOR, NOTIFICATIONCOMMENT; for a
// host HOSTSTATE (UP for OK, DOWN for every other status), HOSTOUTPUT,
// HOSTPERFDATA, HOSTDURATION (FormatDuration of at minus problem_since) and
// LASTHOSTSTATECHANGE (problem_since in Unix seconds); for a service or a
// business process the same as SERVICE* with the status word as
// SERVICESTATE; and the time macros of at (macro::TimeVars).
macro::Vars NotificationMacros(const Delivery& delivery);

// Runs argv[0] (looked up on PATH when it holds no slash) with the rest of
// argv, in a process group of its own: `input` (at most kMaxInput bytes) on
// its standard input (the null device when empty), standard output
// discarded, the first kStderrLimit bytes of standard error kept, and only
// the plugin environment (base::proc::PluginEnvironment: PATH, LANG, LC_*
// and TZ). The run ends when `timeout` passes or ctx
// ends: then the whole group is killed. Errors, all to be retried:
//   deliver: command timed out after 30s: context deadline exceeded
//   deliver: command exited 2: <standard error>   (-1 when a signal ended it)
//   deliver: run command: <why it could not start>
//   deliver: run command: input of 5000 bytes is over 4096
// Precondition: argv is not empty.
base::Status RunCommand(const base::Context& ctx, std::span<const std::string> argv,
                        std::string_view input, absl::Duration timeout);

struct Command {
  std::string line;               // the command line, with $MACRO$ references
  std::vector<std::string> args;  // $ARG1$, $ARG2$ ...
  // Run the expanded line with /bin/sh -c instead of splitting it into
  // words; the values monitored systems and operators write (output,
  // perfdata, author, comment) then lose every character a shell treats
  // specially (macro::ShellSafe).
  bool shell = false;
  absl::Duration timeout = absl::Seconds(30);
  // What a host notice runs, like line, args and shell; an empty host_line:
  // the same as any other notice.
  std::string host_line;
  std::vector<std::string> host_args;
  bool host_shell = false;
  // $USER1$ ...; they stand in for the delivery's own when it has none.
  macro::Vars resources;
};

class Adapter final : public deliver::Adapter {
 public:
  explicit Adapter(Command command) : command_(std::move(command)) {}
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // deliver::Adapter. Expands the line over a copy of the delivery's macros
  // with Args replaced by the command's and the notification macros added
  // (replacing runtime values of the same names), then RunCommand. Fails
  // permanently, starting nothing, with
  //   deliver: expand command template: <macro error>: deliver: permanent delivery failure
  //   deliver: command template expanded to no argv: deliver: permanent delivery failure
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;

 private:
  const Command command_;
};

inline std::unique_ptr<Adapter> NewAdapter(Command command) {
  return std::make_unique<Adapter>(std::move(command));
}

}  // namespace orvel::deliver::nagios
