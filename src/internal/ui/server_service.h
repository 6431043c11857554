#pragma once
// Server: the runner of an HTTP listener as a supervised service. RunLoop
// serves until its context ends, then shuts the server down gracefully
// within shutdown_timeout, counted from that moment.
//
//   ORVEL_ASSIGN_OR_RETURN(auto http_server, http::NewServer(addr, mux, opts));
//   ui::Server server(addr, std::move(http_server), absl::Seconds(5), logger);
//   supervisor: server.RunLoop(ctx)

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/http/server.h"

namespace orvel::internal::ui {

class Server {
 public:
  // address is the one server was made for, as it is logged.
  Server(std::string address, std::unique_ptr<platform::http::Server> server,
         absl::Duration shutdown_timeout, base::log::Logger logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves once. Returns at once with a failure to listen or serve (the
  // address in use). When ctx ends: ctx's own error after a clean shutdown;
  // the shutdown's time-out error when requests outlast shutdown_timeout; a
  // serving failure joined after the shutdown's error.
  base::Status RunLoop(const base::Context& ctx);

 private:
  const std::string address_;
  const std::unique_ptr<platform::http::Server> server_;
  const absl::Duration shutdown_timeout_;
  const base::log::Logger logger_;
};

}  // namespace orvel::internal::ui
