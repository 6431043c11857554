// The server's listener: the acceptor, the I/O threads and shutdown.

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/http/conn_internal.h"
#include "platform/http/server.h"

namespace orvel::platform::http {
namespace {

namespace asio = boost::asio;
using detail::Conn;
using detail::Core;
using detail::ErrorCode;
using detail::ProcessorCount;
using detail::tcp;

// --- the listener ----------------------------------------------------------

// One I/O thread for each processor this process may run on, up to four.
int IoThreads() { return std::min(ProcessorCount(), 4); }

struct HostPort {
  std::string host;  // brackets removed
  uint16_t port = 0;
};

// Splits at the last colon, so that the colons of an IPv6 host stay in the host: "[::1]:8080"
// gives "::1" and 8080. ":8080" gives an empty host, which Listen takes as every interface.
base::Result<HostPort> SplitAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(absl::StrCat("http: address ", base::Quote(address), ": missing port"));
  }
  HostPort hp;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  hp.host = std::string(host);
  uint32_t port = 0;
  // Parsed into 32 bits so that 70000 is read and then refused, instead of being cut down to 16
  // bits.
  if (!absl::SimpleAtoi(base::ToAbsl(address.substr(colon + 1)), &port) || port > 65535) {
    return base::Error(absl::StrCat("http: address ", base::Quote(address), ": invalid port"));
  }
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

Addr ToAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return Addr{a.to_string(), ep.port()};
}

// Lowers the first letter, because the text follows a prefix: "Address in use" becomes "address in
// use".
std::string ErrorText(const ErrorCode& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  return text;
}

}  // namespace

struct Server::State {
  State(std::string addr, std::shared_ptr<Handler> h, ServerOptions o)
      : core(std::move(h), std::move(o)), address(std::move(addr)) {
    // A concurrency hint of 1 fits the one thread that Serve runs for each context.
    for (int i = IoThreads(); i > 0; --i) ios.push_back(std::make_unique<asio::io_context>(1));
    accept_retry.emplace(*ios[0]);
  }

  void Accept();
  // These three need the I/O threads running.
  void CloseAcceptor();
  void ForEachConn(void (Conn::*op)());
  // Waits until no connection is left or ctx ends; true when none is left.
  bool WaitForConns(const base::Context& ctx);
  void CutAll();

  Core core;  // first: connections keep a pointer to it
  const std::string address;
  // Destroyed before core and after the acceptor and timer below, which are built on ios[0].
  // Destroying a context drops its queued callbacks, and the connections these hold still find
  // core alive.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  // Counts calls of Accept; used on the thread of ios[0] alone.
  size_t next_io = 0;

  mutable base::Mutex mu;
  base::CondVar cv;
  bool listening ABSL_GUARDED_BY(mu) = false;
  bool serve_started ABSL_GUARDED_BY(mu) = false;
  bool serving ABSL_GUARDED_BY(mu) = false;
  bool closed ABSL_GUARDED_BY(mu) = false;  // Listen and Serve refuse
  bool shutdown_begun ABSL_GUARDED_BY(mu) = false;
  bool shutdown_running ABSL_GUARDED_BY(mu) = false;  // a Shutdown still needs the I/O threads
  bool stopped ABSL_GUARDED_BY(mu) = false;           // Serve may end
  base::Canceler stop_serving ABSL_GUARDED_BY(mu);
  http::Addr bound ABSL_GUARDED_BY(mu);
};

// Keeps one accept outstanding and starts the next from its callback. The new socket lives on the
// contexts in turn, with four of them 0, 1, 2, 3, 0, while the callback itself runs on ios[0],
// where the acceptor belongs.
void Server::State::Accept() {
  asio::io_context& io = *ios[next_io++ % ios.size()];
  acceptor->async_accept(io, [this](const ErrorCode& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again a little later.
      core.options.logger.Debug("http: accept failed", {{"error", ErrorText(ec)}});
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](const ErrorCode& wait_ec) {
        // A timer that had already fired when CloseAcceptor cancelled it arrives without an error,
        // hence the second look at the acceptor.
        if (!wait_ec && acceptor->is_open()) Accept();
      });
      return;
    }
    ErrorCode peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    // Otherwise the socket is closed as it goes out of scope: the client has already left, or the
    // server is shutting down.
    if (!peer_ec && !core.shutting_down.load()) {
      socket.set_option(tcp::no_delay(true), peer_ec);
      detail::StartH1Conn(&core, std::move(socket), ToAddr(peer));
    }
    Accept();
  });
}

// Closes the acceptor on its own thread and waits until that is done. Called on the thread of
// ios[0] it would wait for itself.
void Server::State::CloseAcceptor() {
  std::promise<void> done;
  asio::post(*ios[0], [this, &done]() {
    ErrorCode ignored;
    acceptor->close(ignored);
    accept_retry->cancel();
    done.set_value();
  });
  done.get_future().wait();
}

// Collects strong references under the lock and posts after releasing it, so that op runs on each
// connection's own I/O thread and the connection lives until then.
void Server::State::ForEachConn(void (Conn::*op)()) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    base::MutexLock lock(core.mu);
    for (auto& [ptr, weak] : core.conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) {
    asio::post(c->Executor(), [c, op]() { ((*c).*op)(); });
  }
}

bool Server::State::WaitForConns(const base::Context& ctx) {
  // Polled rather than woken by the context: a wake-up scheduled on the
  // context could run after this server is gone.
  base::MutexLock lock(core.mu);
  while (!core.conns.empty() && !ctx.Done()) {
    core.changed.WaitFor(lock, std::chrono::milliseconds(10));
  }
  return core.conns.empty();
}

// Returns once no connection is tracked. The flags are set first, so that a connection just
// starting can see them.
void Server::State::CutAll() {
  core.shutting_down = true;
  core.closing_now = true;
  CloseAcceptor();
  // A connection that changes hands while this runs is caught by the next
  // round: the new one closes itself on start.
  for (;;) {
    ForEachConn(&Conn::ForceClose);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(100));
    // Waits up to 100 ms for this round before asking the remaining connections again.
    const bool none = WaitForConns(ctx);
    cancel();
    if (none) return;
  }
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // Serve has returned, so no I/O thread runs: what handlers still run may
  // post to the I/O contexts, which live until they are joined.
  state_->core.pool.Close();
  ErrorCode ignored;
  if (state_->acceptor) state_->acceptor->close(ignored);
}

// Works on a local acceptor and moves it into the state after the last step that can fail, so a
// failed Listen leaves nothing behind and may be tried again.
base::Status Server::Listen() {
  State& st = *state_;
  base::MutexLock lock(st.mu);
  if (st.closed) return kErrServerClosed;
  if (st.listening) return base::Error("http: listen: already listening");
  base::Result<HostPort> hp = SplitAddress(st.address);
  if (!hp.ok()) return hp.error();
  auto fail = [&](const ErrorCode& ec) {
    return base::Error(absl::StrCat("http: listen tcp ", st.address, ": ", ErrorText(ec)));
  };
  ErrorCode ec;
  tcp::endpoint ep;
  bool any = false;
  // An empty host opens one IPv6 socket that also takes IPv4, by v6_only(false) below.
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp->port);
    any = true;
  } else if (asio::ip::address a = asio::ip::make_address(hp->host, ec); !ec) {
    ep = tcp::endpoint(a, hp->port);
  } else {
    tcp::resolver resolver(*st.ios[0]);
    auto results = resolver.resolve(hp->host, absl::StrCat(hp->port), ec);
    if (ec) return fail(ec);
    if (results.empty()) return fail(asio::error::host_not_found);
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(*st.ios[0]);
  acceptor.open(ep.protocol(), ec);
  if (ec && any) {
    // No IPv6 here: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), hp->port);
    // Keeps the IPv6 option off the IPv4 socket.
    any = false;
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  // Socket options have to be set before bind to have an effect on it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (any) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // Asks the socket for its address, so that port 0 shows up in Addr as the port the system
  // picked.
  st.bound = ToAddr(acceptor.local_endpoint(ec));
  st.acceptor.emplace(std::move(acceptor));
  st.listening = true;
  return base::OkStatus();
}

// Runs the I/O threads until ctx ends or a Shutdown finishes, and blocks its caller meanwhile. It
// returns the error of ctx in the first case and kErrServerClosed in the second.
base::Status Server::Serve(const base::Context& ctx) {
  State& st = *state_;
  {
    base::MutexLock lock(st.mu);
    if (st.closed) return kErrServerClosed;
    if (!st.listening) return base::Error("http: serve: not listening");
    if (st.serve_started) return base::Error("http: serve: already serving");
    st.serve_started = true;
    st.serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, run() would return as soon as a context had nothing to do.
  for (auto& io : st.ios) guards.push_back(asio::make_work_guard(*io));
  asio::post(*st.ios[0], [&st]() { st.Accept(); });
  std::vector<std::thread> threads;
  for (auto& io : st.ios) threads.emplace_back([io = io.get()]() { io->run(); });

  // Shutdown cancels stop once it has finished.
  auto [stop_ctx, stop] = base::WithCancel(ctx);
  {
    base::MutexLock lock(st.mu);
    st.stop_serving = stop;
    // Shutdown may have finished before stop was stored and so have cancelled an empty Canceler;
    // the flag under the same lock covers that.
    if (st.stopped) stop.Cancel();
  }
  stop_ctx.Wait();
  bool by_ctx;
  {
    base::MutexLock lock(st.mu);
    by_ctx = !st.stopped;
    if (by_ctx) st.closed = true;
  }
  if (by_ctx) st.CutAll();
  {
    // A Shutdown that is still under way needs the I/O threads to finish.
    base::MutexLock lock(st.mu);
    st.cv.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(st.mu) { return !st.shutdown_running; });
    // From here a later Shutdown takes the path without I/O threads and does not post to contexts
    // that are about to stop.
    st.serving = false;
  }
  guards.clear();
  for (auto& io : st.ios) io->stop();
  for (std::thread& t : threads) t.join();
  return by_ctx ? ctx.Err() : base::Status(kErrServerClosed);
}

base::Status Server::ListenAndServe(const base::Context& ctx) {
  ORVEL_RETURN_IF_ERROR(Listen());
  return Serve(ctx);
}

// The first call does the work; a later one returns at once, without waiting for the first.
base::Status Server::Shutdown(const base::Context& ctx) {
  State& st = *state_;
  bool serving;
  {
    base::MutexLock lock(st.mu);
    if (st.shutdown_begun) return base::OkStatus();
    st.shutdown_begun = true;
    st.closed = true;
    serving = st.serving;
    // Set under the lock that read serving, so Serve cannot stop its threads between the two.
    st.shutdown_running = serving;
  }
  st.core.shutting_down = true;
  if (!serving) {
    // No I/O thread runs, so nothing else touches the acceptor.
    ErrorCode ignored;
    if (st.acceptor) st.acceptor->close(ignored);
    {
      base::MutexLock lock(st.mu);
      st.stopped = true;
    }
    st.cv.NotifyAll();
    return base::OkStatus();
  }
  st.CloseAcceptor();
  st.ForEachConn(&Conn::BeginShutdown);
  base::Status result;
  // The context ended with connections left: they are cut, and its error is the result.
  if (!st.WaitForConns(ctx)) {
    st.CutAll();
    result = ctx.Err();
  }
  {
    base::MutexLock lock(st.mu);
    // Set before the cancel wakes Serve, which tells a Shutdown from an ended ctx by this flag.
    st.stopped = true;
    st.shutdown_running = false;
    st.stop_serving.Cancel();
  }
  st.cv.NotifyAll();
  return result;
}

http::Addr Server::Addr() const {
  base::MutexLock lock(state_->mu);
  return state_->bound;
}

base::Result<std::unique_ptr<Server>> NewServer(std::string address,
                                                std::shared_ptr<Handler> handler,
                                                ServerOptions options) {
  if (!handler) return base::Error("http: nil handler");
  if (options.read_header_timeout <= absl::ZeroDuration()) {
    return base::Error("http: read_header_timeout must be positive");
  }
  if (options.max_header_bytes == 0) return base::Error("http: max_header_bytes must be positive");
  if (options.max_handler_threads < 1) {
    return base::Error("http: max_handler_threads must be at least 1");
  }
  // Reports a malformed address here already; Listen splits it again for use.
  ORVEL_RETURN_IF_ERROR(SplitAddress(address));
  return std::unique_ptr<Server>(new Server(
      std::make_unique<Server::State>(std::move(address), std::move(handler), std::move(options))));
}

}  // namespace orvel::platform::http
