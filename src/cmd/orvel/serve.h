#pragma once
// What every role shares around its supervisor: one HTTP server per role at
// most, mounted as a service, and the wait until the process is told to stop
// or a service dies. The roles include this, never cmd/orvel/run.h.

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/lifecycle/supervisor.h"
#include "platform/http/http.h"

namespace orvel::cmd {

// With an empty address, logs "<name> disabled" and gives null. Otherwise
// registers with sup, under name, a service that serves handler on address
// (request headers must arrive within 10 seconds) until it is stopped, then
// shuts the server down gracefully within shutdown_timeout; it gives the
// service, which the caller keeps until sup has stopped. A server that
// cannot listen dies as a service: "<name>: http: listen tcp ...".
std::unique_ptr<lifecycle::Service> MountServer(lifecycle::Supervisor& sup, const std::string& name,
                                                const std::string& address,
                                                std::shared_ptr<platform::http::Handler> handler,
                                                absl::Duration shutdown_timeout,
                                                base::log::Logger logger);

// Waits until ctx ends (ok) or a service of sup dies: "main: service died:
// <name>: <error>". When both are ready either may be taken.
base::Status WaitUntilStopped(const base::Context& ctx, lifecycle::Supervisor& sup);

}  // namespace orvel::cmd
