/*
 * Answers livestatus requests on a TCP address, a Unix socket or both, with one accepting thread
 * per listener, one epoll thread and a fixed set of workers. An accepted connection becomes a
 * session that the epoll thread registers, reads until a request's end is buffered and then
 * queues; a worker serves the request, writes the reply and parks the session for more bytes or
 * for room to write. A session's atomic state says which side may touch it, while mu_ guards the
 * session map, the two queues and the stopping flag. Shutdown ends the accepting threads first,
 * then the epoll thread, then the workers, and closes what is left once nothing else runs.
 */
#include "livestatus/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/mutex.h"
#include "livestatus/line_reader.h"
#include "livestatus/request.h"

namespace orvel::livestatus {
namespace {

// Measured on clk_, so connections turned away in a burst produce one warning rather than one
// each.
constexpr absl::Duration kCapWarningEvery = absl::Minutes(1);
// How often the event loop looks for connections past their time-outs.
constexpr absl::Duration kExpireEvery = absl::Milliseconds(50);
// Descriptors left to the rest of the process (logs, stores, sockets of
// other services) when the connection bound is lowered to fit the limit.
constexpr size_t kReservedFds = 256;
// The epoll tag of the eventfd. Sessions are tagged with their id in the same field, so a session
// must not get this value: its events would be taken for wakes.
constexpr uint64_t kWakeID = 0;

// Removes a socket file at path that nothing answers on; a live socket and
// any other kind of file stay, for the listen to fail on.
base::Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link at path counts as "not a socket" and is left
  // alone even if it points to one.
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::OkStatus();
  base::Result<std::unique_ptr<base::net::Conn>> probe = base::net::DialUnix(path);
  if (probe.ok()) {
    (*probe)->Close().IgnoreError();
    return base::OkStatus();
  }
  // Only a refused connection shows that the file has no listener. Other failures, such as missing
  // permission, prove nothing, so the file stays.
  if (!base::Is(probe.error(), base::net::kErrConnectionRefused)) return base::OkStatus();
  // ENOENT means that the file went away after the lstat, which is the wanted outcome.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathError("remove", path, errno),
                      absl::StrCat("livestatus: remove stale unix socket ", path));
  }
  return base::OkStatus();
}

// The connection bound within the descriptors this process may open.
size_t FitToDescriptors(size_t wanted) {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  const auto soft = static_cast<size_t>(lim.rlim_cur);
  // With a soft limit of 1024 the room is 1024 - 256 = 768; with 400, which is not above 512, it
  // is half, 200. The two branches meet near 512, so the bound does not jump there.
  const size_t room = soft > 2 * kReservedFds ? soft - kReservedFds : soft / 2;
  // A soft limit of 1 gives a room of 0; the floor of 1 still lets one connection in.
  return std::max<size_t>(1, std::min(wanted, room));
}

}  // namespace

// One connection. The event loop owns it while it is parked (waiting for
// bytes or for room to write), a worker while it runs; the state says
// which, and only the owner touches the rest.
struct Server::Session {
  // A new session starts as kBusy, which keeps it out of expiry and eviction until AdmitWaiting
  // parks it. kClosed is final: Close does its work once, on the first move into it.
  enum State : uint8_t { kParkedRead, kParkedWrite, kBusy, kClosed };

  // Reads that never wait: a request's bytes are all in before a worker
  // parses it, and the event loop reads what it was told arrived.
  class Source final : public ByteReader {
   public:
    explicit Source(base::net::Conn& conn) : conn_(conn) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      // With the deadline already past, a read that finds no bytes returns kErrTimeout instead of
      // blocking. ReadReady takes that error as "nothing more now", not as a failure.
      conn_.SetReadDeadline(absl::InfinitePast());
      return conn_.Read(buf);
    }

   private:
    base::net::Conn& conn_;
  };

  Session(uint64_t id, std::unique_ptr<base::net::Conn> c)
      : id(id), conn(std::move(c)), source(*conn), lines(source) {}

  // Whether the buffered bytes begin a request: anything but line ends.
  bool Midway() const {
    // A client that has sent nothing but blank lines therefore still counts as idle: it gets the
    // idle time-out and may be evicted.
    return lines.buffered().find_first_not_of("\r\n") != std::string_view::npos;
  }

  const uint64_t id;
  // conn, source and lines must stay declared in this order: source refers to *conn and lines to
  // source, and members are built in declaration order and destroyed in reverse.
  const std::unique_ptr<base::net::Conn> conn;
  Source source;
  LineReader lines;
  // Passed to each FindRequestEnd call for the same request and replaced once that request is
  // served, together with end.
  RequestScan scan;
  std::optional<size_t> end;   // of the buffered request, once found
  std::optional<Reply> reply;  // being written
  // Counts head and body as one run of bytes, so a reply can be resumed in the middle of either.
  size_t written = 0;          // bytes of reply written
  absl::Time reply_since;      // when reply was made
  // Release stores paired with acquire loads hand the plain fields over between threads: whoever
  // sees a parked state also sees the deadline and reply set before it.
  std::atomic<uint8_t> state{kBusy};
  absl::Time deadline;    // of the parked state
  absl::Time idle_since;  // when it last parked without a request begun
};

// Returns when ctx ends or the listener is closed. Any other accept error is logged and retried
// after a wait that doubles up to kAcceptBackoffMax, so a lasting failure, such as running out of
// descriptors, does not spin; one success sets the wait back to the first step.
void AcceptLoop(const base::Context& ctx, base::net::Listener& listener, const clock::Clock& clk,
                const base::log::Logger& logger,
                const std::function<void(std::unique_ptr<base::net::Conn>)>& serve) {
  absl::Duration wait = kAcceptBackoffFirst;
  for (;;) {
    base::Result<std::unique_ptr<base::net::Conn>> conn = listener.Accept(ctx);
    if (!conn.ok()) {
      if (ctx.Done() || base::Is(conn.error(), base::net::kErrClosed)) return;
      logger.Warn("livestatus: accept", {{"error", conn.error()}});
      const base::Chan<base::Time> due = clk.After(wait);
      wait = std::min(wait * 2, kAcceptBackoffMax);
      // The wait ends early with ctx, so a long back-off does not hold up shutdown.
      if (!due.Recv(ctx).ok()) return;
      continue;
    }
    wait = kAcceptBackoffFirst;
    serve(std::move(conn).value());
  }
}

std::unique_ptr<Server> NewServer(std::string tcp_addr, std::string unix_path,
                                  std::shared_ptr<Handler> handler,
                                  std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                                  Observer& observer) {
  return std::unique_ptr<Server>(new Server(std::move(tcp_addr), std::move(unix_path),
                                            std::move(handler), std::move(clk), std::move(logger),
                                            observer));
}

// max_connections_ is computed from the member handler_, as the parameter has been moved from by
// then; handler_ must therefore be declared before it in the class.
Server::Server(std::string tcp_addr, std::string unix_path, std::shared_ptr<Handler> handler,
               std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
               Observer& observer)
    : tcp_addr_(std::move(tcp_addr)),
      unix_path_(std::move(unix_path)),
      handler_(std::move(handler)),
      clk_(std::move(clk)),
      logger_(std::move(logger)),
      obs_(observer),
      max_connections_(FitToDescriptors(handler_->limits().max_connections)) {}

Server::~Server() = default;

// Either every configured listener opens or none stays open. With both addresses empty the result
// is an empty list, not an error, and RunLoop then just waits for ctx.
base::Result<std::vector<std::unique_ptr<base::net::Listener>>> Server::Listen() {
  std::vector<std::unique_ptr<base::net::Listener>> out;
  if (!tcp_addr_.empty()) {
    base::Result<std::unique_ptr<base::net::Listener>> l = base::net::ListenTCP(tcp_addr_);
    if (!l.ok()) return base::Wrap(l.error(), absl::StrCat("livestatus: listen tcp ", tcp_addr_));
    out.push_back(std::move(l).value());
  }
  if (!unix_path_.empty()) {
    // Must come before the listen, since binding a Unix socket fails when its path already exists.
    ORVEL_RETURN_IF_ERROR(RemoveStaleSocket(unix_path_));
    base::Result<std::unique_ptr<base::net::Listener>> l =
        base::net::ListenUnix(unix_path_, kUnixSocketMode);
    if (!l.ok()) {
      // The TCP listener opened before closes as `out` goes.
      return base::Wrap(l.error(), absl::StrCat("livestatus: listen unix ", unix_path_));
    }
    out.push_back(std::move(l).value());
  }
  for (const auto& l : out) {
    logger_.Info("livestatus server listening",
                 {{"network", std::string(l->network())}, {"addr", l->Addr()}});
  }
  return out;
}

// The two TCP cases stay silent without a TCP address, as their messages would describe peers that
// cannot connect.
void Server::LogCommandSurface() const {
  switch (handler_->surface()) {
    case CommandSurface::kNone:
      logger_.Info("livestatus: no commands (-read-only)");
      return;
    case CommandSurface::kLoopbackTCP:
      if (!tcp_addr_.empty())
        logger_.Info("livestatus: commands accepted from loopback peers only");
      return;
    case CommandSurface::kAnyPeer:
      if (!tcp_addr_.empty()) {
        logger_.Warn("livestatus: COMMAND lines accepted from any TCP peer, without authentication",
                     {{"addr", tcp_addr_}});
      }
      return;
  }
}

// Blocks until ctx ends and all threads are joined. Every early return for a failed setup comes
// before the first thread starts, so none needs joining there.
base::Status Server::RunLoop(base::Context ctx) {
  epoll_ = base::net::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return base::Error(absl::StrCat("livestatus: epoll: ", strerror(errno)));
  wake_ = base::net::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return base::Error(absl::StrCat("livestatus: eventfd: ", strerror(errno)));
  epoll_event wake{};
  // Registered without EPOLLONESHOT, unlike the connections: it stays armed, and Poll must drain
  // it or epoll_wait would keep returning at once.
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeID;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) {
    return base::Error(absl::StrCat("livestatus: epoll: ", strerror(errno)));
  }
  ORVEL_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<base::net::Listener>> listeners, Listen());
  if (!listeners.empty()) LogCommandSurface();
  if (max_connections_ < handler_->limits().max_connections) {
    logger_.Info("livestatus: connections bounded by the open-file limit",
                 {{"max_connections", max_connections_}});
  }

  std::thread poller([this] { Poll(); });
  std::vector<std::thread> workers;
  const size_t n = std::max<size_t>(1, handler_->limits().workers);
  for (size_t i = 0; i < n; ++i) workers.emplace_back([this, &ctx] { Work(ctx); });
  std::vector<std::thread> accepting;
  for (const auto& l : listeners) {
    // The threads borrow the listener and ctx; both outlive them because the joins below come
    // before listeners.clear() and the return.
    accepting.emplace_back([this, &ctx, listener = l.get()] {
      AcceptLoop(ctx, *listener, *clk_, logger_,
                 [this](std::unique_ptr<base::net::Conn> c) { Admit(std::move(c)); });
    });
  }

  ctx.Wait();
  logger_.Info("livestatus server shutting down");
  for (const auto& l : listeners) {
    if (base::Status st = l->Close(); !st.ok() && !base::Is(st, base::net::kErrClosed)) {
      logger_.Debug("livestatus: close listener", {{"error", st}});
    }
  }
  // Once these are joined nothing calls Admit any more, so no new session can appear behind the
  // final sweep.
  for (std::thread& t : accepting) t.join();
  {
    base::MutexLock lock(mu_);
    // Set under mu_, so a worker cannot test the flag, miss the change and then sleep through the
    // notification.
    stopping_ = true;
  }
  work_.NotifyAll();
  // Gets the poller out of epoll_wait now rather than at its next tick.
  Wake();
  poller.join();
  // Requests being answered finish; queued ones are closed unanswered.
  for (std::thread& t : workers) t.join();
  // Sessions still in admitting_ are not in sessions_ yet, so both are gathered. They are closed
  // outside the lock, since Close takes mu_ itself and erases from the map being walked here.
  std::vector<SessionPtr> left;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, s] : sessions_) left.push_back(s);
    for (SessionPtr& s : admitting_) left.push_back(std::move(s));
    admitting_.clear();
  }
  for (const SessionPtr& s : left) Close(s);
  listeners.clear();
  return RemoveUnixSocket();
}

// Runs on the accepting threads and only queues the connection; the bound, eviction and epoll
// registration are left to the poller, which alone does them.
void Server::Admit(std::unique_ptr<base::net::Conn> conn) {
  {
    base::MutexLock lock(mu_);
    if (stopping_) {
      conn->Close().IgnoreError();
      return;
    }
    admitting_.push_back(std::make_shared<Session>(next_id_++, std::move(conn)));
  }
  Wake();
}

void Server::Wake() {
  // An eventfd takes an 8-byte integer, which is added to its counter.
  const uint64_t one = 1;
  // A full counter still wakes the loop.
  (void)!write(wake_.get(), &one, sizeof one);
}

// The event loop, on its own thread. It is the one place that takes parked sessions out of that
// state for reading, writing, eviction or expiry, so those steps do not race with each other.
void Server::Poll() {
  epoll_event events[256];
  absl::Time last_expire = absl::Now();
  for (;;) {
    const int timeout = static_cast<int>(absl::ToInt64Milliseconds(kExpireEvery));
    // The time-out lets expiry run even when no descriptor becomes ready. On EINTR or another
    // error n is -1, so the event loop below is skipped and the rest of the pass still runs.
    const int n = epoll_wait(epoll_.get(), events, 256, timeout);
    if (n < 0 && errno != EINTR) {
      logger_.Warn("livestatus: epoll_wait", {{"error", std::string(strerror(errno))}});
    }
    {
      base::MutexLock lock(mu_);
      if (stopping_) return;
    }
    const absl::Time now = absl::Now();
    for (int i = 0; i < n; ++i) {
      // Events carry an id rather than a pointer, so one that was fetched before its session
      // closed finds nothing in the map instead of freed memory.
      const uint64_t id = events[i].data.u64;
      if (id == kWakeID) {
        // One read sets the counter to zero, so several wakes fold into a single pass.
        uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);
        continue;
      }
      SessionPtr s;
      {
        base::MutexLock lock(mu_);
        const auto it = sessions_.find(id);
        if (it != sessions_.end()) s = it->second;
      }
      if (!s) continue;
      const uint8_t state = s->state.load(std::memory_order_acquire);
      // An error or hang-up arrives here too, and shows up as the result of the read or write that
      // follows.
      if (state == Session::kParkedRead) {
        ReadReady(s, now);
      } else if (state == Session::kParkedWrite) {
        Queue(s);
      }
    }
    AdmitWaiting(now);
    // Under load epoll_wait may return far more often than the tick; this keeps the walk over all
    // sessions to once per interval.
    if (now - last_expire >= kExpireEvery) {
      Expire(now);
      last_expire = now;
    }
  }
}

void Server::AdmitWaiting(absl::Time now) {
  std::deque<SessionPtr> waiting;
  {
    base::MutexLock lock(mu_);
    // Taking the whole queue in one swap keeps Admit from waiting while the connections are set
    // up.
    waiting.swap(admitting_);
  }
  for (SessionPtr& s : waiting) {
    SessionPtr evict;
    bool full = false;
    {
      base::MutexLock lock(mu_);
      if (sessions_.size() >= max_connections_) {
        // The connection idle longest makes room; one that started a
        // request, or is being answered, keeps its place.
        for (const auto& [id, other] : sessions_) {
          // The state is tested first because the input buffer of a busy session belongs to a
          // worker and must not be read here.
          if (other->state.load(std::memory_order_acquire) != Session::kParkedRead ||
              other->Midway()) {
            continue;
          }
          // With idle times starting at 10:05, 10:00 and 10:10, the one from 10:00 is closed.
          if (!evict || other->idle_since < evict->idle_since) evict = other;
        }
        full = evict == nullptr;
        if (full) {
          const base::Time t = clk_->Now();
          if (last_cap_warning_.IsZero() || t - last_cap_warning_ >= kCapWarningEvery) {
            last_cap_warning_ = t;
            logger_.Warn("livestatus: connection limit reached; closing new connections",
                         {{"limit", max_connections_}});
          }
        }
      }
      // The victim is still in the map, so it holds one session above the bound until Close below,
      // which needs mu_ and so has to wait for this lock to be released.
      if (!full) sessions_.emplace(s->id, s);
    }
    if (full) {
      s->conn->Close().IgnoreError();
      continue;
    }
    if (evict) {
      logger_.Debug("livestatus: closing the longest idle connection for a new one",
                    {{"limit", max_connections_}});
      Close(evict);
    }
    obs_.ObserveConnection();
    if (Activity* a = handler_->activity()) a->Add(Activity::kConnections);
    s->idle_since = now;
    s->deadline = now + handler_->limits().idle_timeout;
    s->state.store(Session::kParkedRead, std::memory_order_release);
    epoll_event ev{};
    // One event disarms the descriptor until Park arms it again, so the loop hears nothing while a
    // worker has the session. Bytes that came before this call still raise an event.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = s->id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->conn->fd(), &ev) != 0) {
      logger_.Debug("livestatus: epoll add", {{"error", std::string(strerror(errno))}});
      Close(s);
    }
  }
}

// Every way out must park, queue or close the session: its one-shot event is spent, and a session
// left as it is would hear of nothing more.
void Server::ReadReady(const SessionPtr& s, absl::Time now) {
  for (;;) {
    base::Result<size_t> got = s->lines.Fill();
    if (!got.ok()) {
      if (base::Is(got.error(), base::net::kErrTimeout)) break;  // nothing more now
      logger_.Debug("livestatus: read failed", {{"error", got.error()}});
      Close(s);
      return;
    }
    if (*got == 0) break;
    s->end = FindRequestEnd(s->lines.buffered(), s->scan);
    // Stops at the first whole request, so a client sending many in a row cannot keep the loop
    // reading.
    if (s->end) break;
  }
  // At the end of input the session is queued even without a whole request; Serve then decides
  // what the remaining bytes mean.
  if (s->end || s->lines.at_end()) {
    Queue(s);
    return;
  }
  Park(s, false, now);
}

void Server::Expire(absl::Time now) {
  std::vector<SessionPtr> due;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      const uint8_t state = s->state.load(std::memory_order_acquire);
      // Busy sessions are passed over: their deadline belongs to an earlier wait, and a worker may
      // be changing it.
      if ((state == Session::kParkedRead || state == Session::kParkedWrite) && s->deadline <= now) {
        due.push_back(s);
      }
    }
  }
  // Closed after the lock is released, as Close takes mu_. None can turn busy in between, since
  // leaving a parked state is up to this same thread.
  for (const SessionPtr& s : due) {
    if (s->state.load(std::memory_order_acquire) == Session::kParkedWrite) {
      // reply is set here, because Run parks for writing only while it holds an unfinished one.
      logger_.Debug(s->reply->failure, {{"error", base::net::kErrTimeout}});
      if (!s->reply->unwritten.empty()) obs_.ObserveQuery(s->reply->unwritten);
    } else if (s->Midway()) {
      // A stalled client gets no answer it would not read either.
      logger_.Debug("livestatus: request timed out", {{"error", base::net::kErrTimeout}});
    }
    Close(s);
  }
}

void Server::Queue(const SessionPtr& s) {
  // Must come before the push. A worker could pick the session up and park it at once, and a later
  // store would overwrite that state, so Poll would ignore its next event.
  s->state.store(Session::kBusy, std::memory_order_release);
  {
    base::MutexLock lock(mu_);
    ready_.push_back(s);
  }
  work_.NotifyOne();
}

void Server::Work(const base::Context& ctx) {
  for (;;) {
    SessionPtr s;
    {
      base::MutexLock lock(mu_);
      work_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || !ready_.empty();
      });
      // Stopping wins over queued work; those sessions remain in sessions_, where RunLoop finds
      // and closes them.
      if (stopping_) return;
      s = std::move(ready_.front());
      ready_.pop_front();
    }
    Run(ctx, s);
  }
}

// Alternates between finishing the current reply and serving the next request until it must wait
// or close. A session parked in the middle of a write comes back through the same entry and goes
// on from written.
void Server::Run(const base::Context& ctx, const SessionPtr& s) {
  const Peer peer{s->conn->network(), s->conn->remote()};
  for (;;) {
    if (s->reply) {
      const Reply& r = *s->reply;
      const size_t total = r.head.size() + r.body.size();
      while (s->written < total) {
        // With a head of 16 bytes and a body of 100, written at 40 gives the body from offset 24.
        // Head and body go out in separate writes.
        const std::string_view rest =
            s->written < r.head.size()
                ? std::string_view(r.head).substr(s->written)
                : std::string_view(r.body).substr(s->written - r.head.size());
        base::Result<size_t> got = s->conn->WriteSome(rest);
        if (!got.ok()) {
          logger_.Debug(r.failure, {{"error", got.error()}});
          if (!r.unwritten.empty()) obs_.ObserveQuery(r.unwritten);
          Close(s);
          return;
        }
        // Nothing was accepted, so the session waits for room instead of holding the worker.
        if (*got == 0) {
          // After Park the session may already be running on another worker, so it must not be
          // touched again here.
          Park(s, true, absl::Now());
          return;
        }
        s->written += *got;
      }
      if (!r.written.empty()) obs_.ObserveQuery(r.written);
      const bool close = r.close;
      s->reply.reset();  // a large body goes now, not with the next answer
      if (close) {
        Close(s);
        return;
      }
    }
    // The buffer may already hold the next request, sent along with the last one. It has to be
    // checked before parking, since epoll reports bytes in the socket, not those already read.
    if (!s->end) s->end = FindRequestEnd(s->lines.buffered(), s->scan);
    if (!s->end && !s->lines.at_end()) {
      Park(s, false, absl::Now());
      return;
    }
    base::Result<std::optional<Reply>> served = handler_->Serve(ctx, peer, s->lines);
    // Both describe the request just served; kept, they would be applied to the next one.
    s->end.reset();
    s->scan = RequestScan();
    if (!served.ok()) {
      logger_.Debug("livestatus: request parse error", {{"error", served.error()}});
      Close(s);
      return;
    }
    if (!*served) {  // the client is done
      Close(s);
      return;
    }
    s->reply = std::move(**served);
    s->written = 0;
    s->reply_since = absl::Now();
  }
}

// Gives the session from a worker, or from ReadReady, back to the event loop. The caller must own
// it and must let go of it afterwards.
void Server::Park(const SessionPtr& s, bool for_write, absl::Time now) {
  {
    base::MutexLock lock(mu_);
    // The poller may be gone by now; the session stays in sessions_ for RunLoop to close after the
    // joins.
    if (stopping_) {
      s->state.store(Session::kBusy, std::memory_order_release);
      return;  // closed with the others
    }
  }
  const Limits& limits = handler_->limits();
  if (for_write) {
    // Counted from when the reply was made, not from this park, so a client that takes a few bytes
    // at a time gets no extra time. The two read time-outs start anew with each park.
    s->deadline = s->reply_since + limits.write_timeout;
  } else if (s->Midway()) {
    s->deadline = now + limits.request_timeout;
  } else {
    s->idle_since = now;
    s->deadline = now + limits.idle_timeout;
  }
  // Stored after the deadline and before the descriptor is armed. An event can fire as soon as
  // epoll_ctl runs, and Poll would drop it if it still saw kBusy, leaving the session to wait for
  // its time-out.
  s->state.store(for_write ? Session::kParkedWrite : Session::kParkedRead,
                 std::memory_order_release);
  epoll_event ev{};
  ev.events = (for_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = s->id;
#if defined(ORVEL_THREAD_SANITIZER)
  // The thread sanitizer orders a registration before the events it yields
  // only for EPOLL_CTL_ADD: without it, the worker that closes the
  // connection after the next event would seem to race with this call.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s->conn->fd(), nullptr);
  constexpr int kRearm = EPOLL_CTL_ADD;
#else
  constexpr int kRearm = EPOLL_CTL_MOD;
#endif
  if (epoll_ctl(epoll_.get(), kRearm, s->conn->fd(), &ev) != 0) {
    logger_.Debug("livestatus: epoll", {{"error", std::string(strerror(errno))}});
    s->state.store(Session::kBusy, std::memory_order_release);
    Close(s);
  }
}

// May be called more than once, and the first call does the work. It takes mu_, so callers must
// not hold it.
void Server::Close(const SessionPtr& s) {
  if (s->state.exchange(Session::kClosed) == Session::kClosed) return;
  // Taken out of epoll while the descriptor is still open, as its number can be reused right after
  // the close.
  if (s->conn->fd() >= 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s->conn->fd(), nullptr);
  if (base::Status st = s->conn->Close(); !st.ok() && !base::Is(st, base::net::kErrClosed)) {
    logger_.Debug("livestatus: close connection", {{"error", st}});
  }
  base::MutexLock lock(mu_);
  // Does nothing for a session that was never admitted, as with those swept from admitting_ at
  // shutdown.
  sessions_.erase(s->id);
}

// RunLoop's last step, whose error becomes the result of the whole run. A path that is missing or
// no longer a socket counts as success and is left alone.
base::Status Server::RemoveUnixSocket() const {
  if (unix_path_.empty()) return base::OkStatus();
  struct stat st {};
  if (lstat(unix_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::OkStatus();
  if (unlink(unix_path_.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathError("remove", unix_path_, errno),
                      absl::StrCat("livestatus: remove unix socket ", unix_path_));
  }
  return base::OkStatus();
}

}  // namespace orvel::livestatus
