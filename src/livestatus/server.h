#pragma once
// Server: the Livestatus listeners (a TCP address, a Unix socket, or both)
// and their connections. No connection has a thread of its own: one thread
// waits on all of them and reads what arrives, and a request whose bytes
// are all in goes to a small pool of threads that answer it, so idle and
// slow clients cost memory only. A service: RunLoop listens, serves until
// its context ends, then stops in order and returns.
//
//   auto server = livestatus::NewServer("127.0.0.1:6557", "/run/orvel/live", handler, clock,
//                                       logger, observer);
//   base::Status st = server->RunLoop(ctx);  // on the service's own thread

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/time.h"
#include "clock/clock.h"
#include "livestatus/handler.h"

namespace orvel::livestatus {

// The mode of the Unix socket: owner and group may connect.
inline constexpr mode_t kUnixSocketMode = 0660;

// The waits between failed accepts: the first after a success (or at the
// start), doubled for each further failure in a row, at most the last.
inline constexpr absl::Duration kAcceptBackoffFirst = absl::Milliseconds(5);
inline constexpr absl::Duration kAcceptBackoffMax = absl::Seconds(1);

// The accept task of one listener: hands each accepted connection to serve
// and waits (on clk) after each failure, logged at warn level as
// "livestatus: accept", as kAcceptBackoff* say. Returns when ctx ends
// (also during a wait) or the listener is closed.
void AcceptLoop(const base::Context& ctx, base::net::Listener& listener, const clock::Clock& clk,
                const base::log::Logger& logger,
                const std::function<void(std::unique_ptr<base::net::Conn>)>& serve);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Call once. Listens on the TCP address and the Unix path that are set,
  // logging "livestatus server listening" (network, addr: the bound
  // address) for each, and the command surface the handler offers; with
  // neither set it only waits for ctx's end. At a Unix path, a socket file
  // that refuses a connection (left by an earlier run) is removed first;
  // anything else there is left and the listen fails. Errors at the start:
  //   livestatus: listen tcp <addr>: <cause>
  //   livestatus: remove stale unix socket <path>: <cause>
  //   livestatus: listen unix <path>: bind: address already in use
  //   livestatus: <the event loop's setup failure>
  // When ctx ends: logs "livestatus server shutting down", closes the
  // listeners, lets the requests being answered finish, closes every
  // connection, waits for every thread, then removes the socket file while
  // it is still a socket; that removal's failure is the only error then:
  //   livestatus: remove unix socket <path>: <cause>
  // At the handler's Limits::max_connections a new connection takes the
  // place of the one idle longest, which is closed; with none idle it is
  // closed at once, with a warn log at most once a minute.
  base::Status RunLoop(base::Context ctx);

 private:
  friend std::unique_ptr<Server> NewServer(std::string tcp_addr, std::string unix_path,
                                           std::shared_ptr<Handler> handler,
                                           std::shared_ptr<const clock::Clock> clk,
                                           base::log::Logger logger, Observer& observer);
  Server(std::string tcp_addr, std::string unix_path, std::shared_ptr<Handler> handler,
         std::shared_ptr<const clock::Clock> clk, base::log::Logger logger, Observer& observer);

  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  base::Result<std::vector<std::unique_ptr<base::net::Listener>>> Listen();
  void LogCommandSurface() const;
  // From an accept thread: hands conn to the event loop.
  void Admit(std::unique_ptr<base::net::Conn> conn);
  // The event loop: admits, reads, times out; one thread.
  void Poll();
  void AdmitWaiting(absl::Time now);
  void ReadReady(const SessionPtr& s, absl::Time now);
  void Expire(absl::Time now);
  // A worker: runs the sessions the event loop queues.
  void Work(const base::Context& ctx);
  void Run(const base::Context& ctx, const SessionPtr& s);
  // Waits on the session's descriptor again, for reading or writing.
  void Park(const SessionPtr& s, bool for_write, absl::Time now);
  void Queue(const SessionPtr& s);
  void Close(const SessionPtr& s);
  void Wake();
  base::Status RemoveUnixSocket() const;

  const std::string tcp_addr_;
  const std::string unix_path_;
  const std::shared_ptr<Handler> handler_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  Observer& obs_;
  size_t max_connections_;  // the handler's, within the descriptors left

  base::net::UniqueFd epoll_;
  base::net::UniqueFd wake_;  // an eventfd the event loop waits on too

  base::Mutex mu_;
  base::CondVar work_;
  std::map<uint64_t, SessionPtr> sessions_ ABSL_GUARDED_BY(mu_);
  std::deque<SessionPtr> ready_ ABSL_GUARDED_BY(mu_);      // for the workers
  std::deque<SessionPtr> admitting_ ABSL_GUARDED_BY(mu_);  // for the event loop
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  base::Time last_cap_warning_ ABSL_GUARDED_BY(mu_);
};

// A server over handler; observer must outlive it. Empty addresses are not
// listened on.
std::unique_ptr<Server> NewServer(std::string tcp_addr, std::string unix_path,
                                  std::shared_ptr<Handler> handler,
                                  std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                                  Observer& observer);

}  // namespace orvel::livestatus
