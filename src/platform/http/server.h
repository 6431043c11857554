#pragma once
// Server: HTTP/1.1 and cleartext HTTP/2 on one listener, with graceful
// shutdown. A connection that opens with the HTTP/2 preface speaks HTTP/2; an
// HTTP/1.1 request asking "Upgrade: h2c" is answered 101 and goes on as
// HTTP/2 stream 1; anything else is HTTP/1.1 with keep-alive. Handlers run
// on a bounded pool of handler threads, never on the I/O threads, so they
// may block.
//
//   ORVEL_ASSIGN_OR_RETURN(auto server, http::NewServer("127.0.0.1:0", mux, {}));
//   ORVEL_RETURN_IF_ERROR(server->Listen());
//   std::thread t([&] { served = server->Serve(ctx); });   // kErrServerClosed after Shutdown
//   ... server->Addr() ...
//   st = server->Shutdown(deadline_ctx);
//   t.join();
//
// Listen, Serve and Shutdown may be called from different threads; Serve
// must have returned before the Server is destroyed.

#include <cstddef>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/http/http.h"

namespace orvel::platform::http {

struct ServerOptions {
  // How long a client has to send a request's whole header, counted from
  // the connection's start or the end of the previous response. It also
  // closes a keep-alive connection that sends nothing more, and an HTTP/2
  // connection that has no open stream for that long.
  absl::Duration read_header_timeout = absl::Seconds(10);
  // Larger request headers are answered 431.
  size_t max_header_bytes = 1 << 20;
  // Larger request bodies are answered 413.
  size_t max_body_bytes = 32 << 20;
  // Handlers running at once; further requests wait in their connections.
  int max_handler_threads = 64;
  // Refused and failed connections are logged at debug, handler failures
  // at error.
  base::log::Logger logger;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address. Errors:
  //   http: listen tcp 127.0.0.1:80: permission denied
  // and kErrServerClosed after Shutdown.
  base::Status Listen();
  // Serves the bound listener until Shutdown has finished (then
  // kErrServerClosed) or ctx ends (then every connection is closed at once
  // and ctx's error returned). Fails at once when Listen has not succeeded
  // or Serve ran before.
  base::Status Serve(const base::Context& ctx);
  // Listen, then Serve.
  base::Status ListenAndServe(const base::Context& ctx);

  // Stops accepting (new connections are refused once it has begun), closes
  // idle connections, tells HTTP/2 clients to go away and lets the requests
  // in flight finish, closing each connection after its last response. When
  // ctx ends first, the connections left are closed, their requests'
  // contexts cancelled, and ctx's error ("context deadline exceeded") is
  // returned. Calls after the first return at once.
  base::Status Shutdown(const base::Context& ctx);

  // The bound address after Listen ("127.0.0.1:41234"); port 0 before.
  http::Addr Addr() const;

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(std::string address,
                                                         std::shared_ptr<Handler> handler,
                                                         ServerOptions options);
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A server for address ("host:port"; ":8080" listens on every interface,
// port 0 on a free port) that hands every request to handler. Errors for a
// null handler, an address without a port and options out of range.
base::Result<std::unique_ptr<Server>> NewServer(std::string address,
                                                std::shared_ptr<Handler> handler,
                                                ServerOptions options = {});

}  // namespace orvel::platform::http
