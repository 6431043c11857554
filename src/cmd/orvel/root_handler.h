#pragma once
// The HTTP handler of the engine's and the console's listener: the console,
// metrics, health, the API paths and, with -pprof, the profiling pages.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "platform/http/http.h"

namespace orvel::cmd {

// The path prefix of the command procedures.
inline constexpr std::string_view kCommandServicePath = "/orvel.v1.CommandService/";

// Answers 404 "orvel: -read-only serves queries and the dashboard only, no
// commands" (no line break, no headers of its own).
std::shared_ptr<platform::http::Handler> ReadOnlyCommandsHandler();
// Answers 503 "orvel: -target ui accepts no commands without -coordination
// (no engine owns objects here)" (no line break, no headers of its own).
std::shared_ptr<platform::http::Handler> NoCommandsHandler();

struct RootHandlerParts {
  // Serves kCommandServicePath; null routes nothing there unless read_only.
  std::shared_ptr<platform::http::Handler> commands;
  // Serves the query, auth and admin prefixes of "/orvel.v1.*"; null routes
  // nothing there.
  std::shared_ptr<platform::http::Handler> api;
  bool read_only = false;
  std::shared_ptr<platform::http::Handler> metrics;
  std::string api_token;
  bool pprof = false;
  // Asked at every "/healthz"; null is always healthy.
  std::function<base::Status()> health;
};

// "/metrics", "/healthz" (200 "ok", or 503 with the error's text while
// health fails), kCommandServicePath (the read-only
// answer with read_only, else commands when given), the other API prefixes
// to api when given, the profiling pages under "/debug/pprof/" with pprof,
// and every other path to the console. Errors: a route that cannot be
// registered.
base::Result<std::shared_ptr<platform::http::Handler>> NewRootHandler(RootHandlerParts parts);

// Whether -listen names a loopback host ("localhost", 127.0.0.0/8, ::1).
// An empty host, 0.0.0.0, :: and every other name or address do not.
bool IsLoopbackListen(std::string_view listen);

// With neither -api-token nor -auth-config and a -listen that is set and not
// loopback, warns "api open on a non-loopback address: set -api-token or
// -auth-config" (listen).
void WarnOpenListener(const std::string& listen, const std::string& api_token,
                      const std::string& auth_config, base::log::Logger logger);

}  // namespace orvel::cmd
