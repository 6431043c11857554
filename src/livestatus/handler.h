#pragma once
// Handler: serves Livestatus requests: queries run against the table
// registry and are answered, "COMMAND" lines go to a command sink. Serve
// answers one request whose bytes are at hand, for a server that reads and
// writes connections itself; HandleConn serves a whole connection on the
// calling thread. Both may run on any number of threads at once.
//
//   auto handler = livestatus::NewHandler(tables, logger, observer,
//                                         {livestatus::WithCommandSink(submitter)});
//   handler->HandleConn(ctx, *conn);  // returns when the connection is done, closed

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "clock/clock.h"
#include "livestatus/activity.h"
#include "livestatus/line_reader.h"
#include "livestatus/read_model.h"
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
  // Open connections the server keeps. At the bound a new connection takes
  // the place of the one idle longest; when none is idle, it is closed at
  // once. The server also keeps enough descriptors free for the rest of
  // the process, which may lower the bound.
  size_t max_connections = 4096;
  // A connection that starts no request for this long is closed quietly.
  absl::Duration idle_timeout = absl::Minutes(10);
  // A request whose bytes stop coming for this long ends its connection.
  absl::Duration request_timeout = absl::Seconds(30);
  // An answer the client does not take within this ends its connection.
  absl::Duration write_timeout = absl::Seconds(30);
  // Threads that run requests; connections wait for no thread of their own.
  size_t workers = 16;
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
// The clock that "Localtime:" is compared with; the system's by default.
HandlerOption WithClock(std::shared_ptr<const clock::Clock> clock);
// Count requests and commands into activity, which must outlive the handler.
HandlerOption WithActivity(Activity& activity);
// Turn the numbers that the tables show for downtimes and comments back
// into their ids in DEL_HOST_DOWNTIME, DEL_SVC_DOWNTIME, DEL_HOST_COMMENT
// and DEL_SVC_COMMENT lines, looking them up in projection, which must
// outlive the handler. A number no downtime or comment has, and every
// other text, is passed on as written.
HandlerOption WithProjection(const Projection& projection);

// The connection a request came on.
struct Peer {
  std::string_view network;  // "tcp" or "unix"
  std::string_view remote;   // the client's address as text
};

// What serving one request leaves to the connection: the bytes to write
// (the status line, if any, then the body) and what to do once they are
// written, or once writing them failed.
struct Reply {
  std::string head;
  std::string body;
  // Reported with ObserveQuery once the bytes are written (empty: none).
  std::string_view written;
  // Reported with ObserveQuery when writing fails (empty: none), and the
  // debug log message then.
  std::string_view unwritten;
  std::string_view failure;
  // The connection ends after the bytes, written or not.
  bool close = false;
};

class Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Reads the next request from lines and serves it; nullopt when the
  // input ended before a request (the client is done); the reader's
  // failure, wrapped as kErrReadRequest (base::Is), when reading failed or
  // timed out, after which the connection is to be closed without an
  // answer. Reads block only when lines holds less than a whole request
  // (FindRequestEnd).
  //  - A query is answered 200 with its body; a query that fails is
  //    answered 400 (kErrBadQuery: a filter or stats header on a column
  //    the table lacks) or 404 (unknown table or column, a column that is
  //    not numeric) with the error's text. The status line comes when the
  //    query asked for fixed16; the connection ends after the answer
  //    unless it asked for KeepAlive.
  //  - A request that does not parse (BadRequest) is answered 400 with the
  //    error's text, framed and kept alive as its valid headers asked. A
  //    request the reader cannot get in step with (a line or request over
  //    its bound) is answered 400 without a status line, and the
  //    connection ends.
  //  - A COMMAND line is answered as HandleCommand says and never ends the
  //    connection itself.
  // Header lines that were ignored are logged at debug level.
  base::Result<std::optional<Reply>> Serve(const base::Context& ctx, const Peer& peer,
                                           LineReader& lines);

  // Serves conn on this thread until the client ends its input, an answer
  // says the connection ends, an answer cannot be written (outcome
  // "write_error" for a 200), a time-out of Limits passes, or the server
  // shuts conn down; then closes conn. Failures are logged at debug level
  // and end only this connection.
  void HandleConn(const base::Context& ctx, base::net::Conn& conn);

  CommandSurface surface() const;
  const Limits& limits() const { return limits_; }
  Observer& observer() const { return obs_; }
  Activity* activity() const { return activity_; }
  const base::log::Logger& logger() const { return logger_; }

 private:
  friend std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger,
                                             Observer& observer,
                                             std::vector<HandlerOption> options);
  friend HandlerOption WithCommandSink(CommandSink& sink);
  friend HandlerOption WithCommandsFromAnyPeer();
  friend HandlerOption WithLimits(Limits limits);
  friend HandlerOption WithClock(std::shared_ptr<const clock::Clock> clock);
  friend HandlerOption WithActivity(Activity& activity);
  friend HandlerOption WithProjection(const Projection& projection);
  Handler(Tables tables, base::log::Logger logger, Observer& observer);

  // Serves one COMMAND line. Applied: no answer. Audit log or engine
  // unavailable: 503 with the error's text. Otherwise rejected: 400 with
  // the error's text. Read-only: 403 kReadOnlyText; a TCP peer that is not
  // loopback while only loopback peers may command: 403 kRemoteCommandText
  // (outcome "refused", nothing submitted). No answer has a status line.
  Reply HandleCommand(const base::Context& ctx, const Peer& peer, std::string_view line);
  // The line with a downtime's or comment's number replaced by its id.
  std::string Resolve(std::string_view line) const;

  const Tables tables_;
  const base::log::Logger logger_;
  Observer& obs_;
  CommandSink* sink_ = nullptr;
  bool any_peer_ = false;
  Limits limits_;
  std::shared_ptr<const clock::Clock> clock_;
  Activity* activity_ = nullptr;
  const Projection* projection_ = nullptr;
};

std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger, Observer& observer,
                                    std::vector<HandlerOption> options = {});

// Whether a peer address text ("127.0.0.1:40000", "[::1]:5") is a loopback
// address; false for text that is no IP address with a port.
bool IsLoopbackPeer(std::string_view remote);

}  // namespace orvel::livestatus
