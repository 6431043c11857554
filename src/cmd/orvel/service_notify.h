#pragma once
// What a process started by systemd as a Type=notify service tells it:
// READY=1 once the role is wired (the event log replayed) and its listener,
// when it has one, is up; WATCHDOG=1 while the engine loop turns. Outside
// systemd ($NOTIFY_SOCKET unset) every call does nothing. Thread-safe.

#include <string_view>

#include "absl/time/time.h"
#include "base/error.h"

namespace orvel::cmd::service {

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1") as one datagram to
// $NOTIFY_SOCKET (a path, or an abstract name after "@"). Ok without the
// variable. Errors: "service: notify: <cause>".
base::Status Notify(std::string_view state);

// The interval at which systemd wants WATCHDOG=1 ($WATCHDOG_USEC, when
// $WATCHDOG_PID is unset or this process), or zero when it wants none.
absl::Duration WatchdogInterval();

// Readiness, sent once when both have happened: Wired, and Listening when
// the process was told to expect a listener.
void ExpectListener(bool expect);
// The role's listener accepts connections.
void Listening();
// The role is wired and about to serve.
void Wired();

}  // namespace orvel::cmd::service
