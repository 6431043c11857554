#pragma once
// Handler: serves one Livestatus connection, request after request: queries
// run against the table registry and are answered, "COMMAND" lines go to a
// command sink. HandleConn may run on any number of threads at once, one
// connection each.
//
//   auto handler = livestatus::NewHandler(tables, logger, observer,
//                                         {livestatus::WithCommandSink(submitter)});
//   handler->HandleConn(ctx, *conn);  // returns when the connection is done, closed

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "livestatus/table.h"

namespace orvel::livestatus {

// Where COMMAND lines go: parses, audits and hands one line to the engine.
// Safe to call from many threads at once.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // peer is the client's address as text. An error wrapping
  // audit::kErrLogUnavailable means the line could not be audited, one
  // wrapping command::kErrUnavailable that the engine could not say it was
  // applied; any other error is the line's rejection (by the parser or the
  // engine), its text the answer.
  virtual base::Status Submit(const base::Context& ctx, std::string_view peer,
                              std::string_view line) = 0;
};

// What the server and handler report, from any thread.
class Observer {
 public:
  virtual ~Observer() = default;
  // Each accepted connection.
  virtual void ObserveConnection() = 0;
  // Each request answered: "ok", "not_found", "bad_request", "write_error".
  virtual void ObserveQuery(std::string_view outcome) = 0;
  // Each COMMAND line: "accepted", "rejected", "refused", "unavailable".
  virtual void ObserveCommand(std::string_view outcome) = 0;
};

// The answer to COMMAND lines in read-only mode (68 bytes).
inline constexpr std::string_view kReadOnlyText =
    "orvel: -read-only serves queries and the dashboard only, no commands";
// The answer to COMMAND lines of TCP peers that are not loopback addresses,
// unless the handler accepts them from any peer.
inline constexpr std::string_view kRemoteCommandText =
    "livestatus: COMMAND lines over TCP are accepted only from loopback peers; set "
    "-livestatus-tcp-commands to accept them from any peer";

// Bounds on connections; the defaults are the production values.
struct Limits {
  // Open connections the server keeps; further ones are closed at once.
  size_t max_connections = 1024;
  // A connection that starts no request for this long is closed quietly.
  absl::Duration idle_timeout = absl::Minutes(10);
  // A request whose bytes stop coming for this long ends its connection.
  absl::Duration request_timeout = absl::Seconds(30);
  // An answer the client does not take within this ends its connection.
  absl::Duration write_timeout = absl::Seconds(30);
};

// Which COMMAND lines a handler takes.
enum class CommandSurface {
  kNone,         // read-only: every line is refused
  kLoopbackTCP,  // Unix peers and loopback TCP peers
  kAnyPeer,      // every peer, without authentication
};

class Handler;

// An option of NewHandler.
struct HandlerOption {
  std::function<void(Handler&)> apply;
};

// Submit COMMAND lines to sink, which must outlive the handler. Without it
// the handler is read-only and refuses every line with kReadOnlyText (403).
HandlerOption WithCommandSink(CommandSink& sink);
// Accept COMMAND lines from TCP peers that are not loopback addresses too.
HandlerOption WithCommandsFromAnyPeer();
// Other bounds than the defaults.
HandlerOption WithLimits(Limits limits);

class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves conn until the client ends its input, a query without KeepAlive
  // is answered, a request fails to parse (answered 400 without status line;
  // the next request is never read), an answer cannot be written (outcome
  // "write_error"), a time-out of Limits passes, or the server shuts conn
  // down; then closes conn. Failures are logged at debug level and end only
  // this connection. A failed query is answered 404 and keeps the
  // connection like any answered query. COMMAND lines, answered as
  // HandleCommand says, never end the connection themselves.
  void HandleConn(const base::Context& ctx, base::net::Conn& conn);

  CommandSurface surface() const;
  const Limits& limits() const { return limits_; }

 private:
  friend std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger,
                                             Observer& observer,
                                             std::vector<HandlerOption> options);
  friend HandlerOption WithCommandSink(CommandSink& sink);
  friend HandlerOption WithCommandsFromAnyPeer();
  friend HandlerOption WithLimits(Limits limits);
  Handler(Tables tables, base::log::Logger logger, Observer& observer)
      : tables_(std::move(tables)), logger_(std::move(logger)), obs_(observer) {}

  // Serves one COMMAND line; true when the connection must end (its answer
  // could not be written). Applied: no answer. Audit log or engine
  // unavailable: 503 with the error's text. Otherwise rejected: 400 with the
  // error's text.
  // Read-only: 403 kReadOnlyText; a TCP peer that is not loopback while
  // only loopback peers may command: 403 kRemoteCommandText (outcome
  // "refused", nothing submitted). No answer has a status line.
  bool HandleCommand(const base::Context& ctx, base::net::Conn& conn, std::string_view line);

  const Tables tables_;
  const base::log::Logger logger_;
  Observer& obs_;
  CommandSink* sink_ = nullptr;
  bool any_peer_ = false;
  Limits limits_;
};

std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger, Observer& observer,
                                    std::vector<HandlerOption> options = {});

// Whether a peer address text ("127.0.0.1:40000", "[::1]:5") is a loopback
// address; false for text that is no IP address with a port.
bool IsLoopbackPeer(std::string_view remote);

}  // namespace orvel::livestatus
