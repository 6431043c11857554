/*
 * Serves Livestatus requests on a connection, one after another, until the input ends, an error
 * occurs or an answer asks to close. HandleConn reads through a deadline-setting reader and passes
 * the lines to Serve, which parses one request and either answers a query from the tables or hands
 * a command to the sink. The result is a Reply with header, body, close flag and the labels to
 * count once it is written. Options are applied while the handler is built, before it serves.
 */
#include "livestatus/handler.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "audit/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "command/reply.h"
#include "livestatus/answer.h"
#include "livestatus/query.h"
#include "livestatus/request.h"

namespace orvel::livestatus {
namespace {

// A client's clock that differs from ours by less than this is taken to
// agree with it: its own rounding to whole seconds and the time the
// request spent on its way make up that much.
constexpr int64_t kClockNoise = 2;

// The status line of status for a body, when the request asked for one.
std::string Head(ResponseHeader header, int status, std::string_view body) {
  // Without a requested header the client gets the body alone, and learns of an error only from
  // its text.
  if (header != ResponseHeader::kFixed16) return "";
  // The header is 3 + 1 + 11 + 1 = 16 bytes. For status 200 and a body of 9 bytes it is "200", a
  // space, 9 padded to eleven places and a line break. The length counts bytes, not characters.
  return absl::StrFormat("%03d %11d\n", status, body.size());
}

Reply Answer(ResponseHeader header, int status, std::string body, bool close,
             std::string_view failure) {
  Reply r;
  // This has to come before the move on the next line, because the header states the body's size
  // and a moved-from string no longer has it.
  r.head = Head(header, status, body);
  r.body = std::move(body);
  r.close = close;
  r.failure = failure;
  return r;
}

// The texts are literals, so the views stay valid for as long as a Reply is around. A status
// without a case of its own falls back to the text for 400.
std::string_view FailureOf(int status) {
  switch (status) {
    case 200:
      return "livestatus: write 200 response failed";
    case 403:
      return "livestatus: write 403 response failed";
    case 404:
      return "livestatus: write 404 response failed";
    case 503:
      return "livestatus: write 503 response failed";
    default:
      return "livestatus: write 400 response failed";
  }
}

// The connection as the request reader's source. Between requests a read
// may wait the idle time-out; once a request's first bytes came, each read
// may wait the request time-out.
class ConnReader final : public ByteReader {
 public:
  // Keeps references to the connection and the limits; both must outlive the reader.
  ConnReader(base::net::Conn& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  // A new request may begin with the next read.
  void AwaitRequest() { idle_ = true; }
  // Whether the last read timed out before a request began.
  bool idle() const { return idle_; }

  // ByteReader
  base::Result<size_t> Read(std::span<char> buf) override {
    // The deadline is absolute, so it is set afresh before every read. The request time-out thus
    // bounds each wait for more bytes, not the request as a whole.
    conn_.SetReadDeadline(absl::Now() + (idle_ ? limits_.idle_timeout : limits_.request_timeout));
    base::Result<size_t> n = conn_.Read(buf);
    // Only bytes that arrived end the idle state. A time-out or the end of input leaves it set,
    // which is how HandleConn can tell a quiet connection from a request that stalled halfway.
    if (n.ok() && *n > 0) idle_ = false;
    return n;
  }

 private:
  base::net::Conn& conn_;
  const Limits& limits_;
  bool idle_ = true;
};

}  // namespace

// The sink is borrowed and must outlive the handler. Without this option every command is refused
// with 403.
HandlerOption WithCommandSink(CommandSink& sink) {
  return {[&sink](Handler& h) { h.sink_ = &sink; }};
}

HandlerOption WithCommandsFromAnyPeer() {
  return {[](Handler& h) { h.any_peer_ = true; }};
}

HandlerOption WithLimits(Limits limits) {
  return {[limits](Handler& h) { h.limits_ = limits; }};
}

// Applying the option copies the pointer rather than moving it, so the option stays whole and may
// be applied to another handler.
HandlerOption WithClock(std::shared_ptr<const clock::Clock> clock) {
  return {[clock = std::move(clock)](Handler& h) { h.clock_ = clock; }};
}

HandlerOption WithActivity(Activity& activity) {
  return {[&activity](Handler& h) { h.activity_ = &activity; }};
}

HandlerOption WithProjection(const Projection& projection) {
  return {[&projection](Handler& h) { h.projection_ = &projection; }};
}

// The system clock is the default, which WithClock replaces. The observer is kept by reference and
// must outlive the handler.
Handler::Handler(Tables tables, base::log::Logger logger, Observer& observer)
    : tables_(std::move(tables)),
      logger_(std::move(logger)),
      obs_(observer),
      clock_(std::make_shared<clock::System>()) {}

std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger, Observer& observer,
                                    std::vector<HandlerOption> options) {
  std::unique_ptr<Handler> h(new Handler(std::move(tables), std::move(logger), observer));
  // Options run in the order given, so of two that set the same field the later one wins.
  for (const HandlerOption& o : options) o.apply(*h);
  return h;
}

// The sink is tested first: letting any peer send commands means nothing when there is nowhere to
// put them.
CommandSurface Handler::surface() const {
  if (sink_ == nullptr) return CommandSurface::kNone;
  return any_peer_ ? CommandSurface::kAnyPeer : CommandSurface::kLoopbackTCP;
}

bool IsLoopbackPeer(std::string_view remote) {
  base::Result<base::net::HostPort> hp = base::net::SplitHostPort(remote);
  if (!hp.ok()) return false;
  std::optional<base::net::IPAddr> ip = base::net::ParseIP(hp->host);
  return ip && ip->IsLoopback();
}

// Handles one request. An error means that reading failed and nothing can be answered, an empty
// optional that there is no further request, and a Reply is to be written even when it reports a
// failure.
base::Result<std::optional<Reply>> Handler::Serve(const base::Context& ctx, const Peer& peer,
                                                  LineReader& lines) {
  base::Result<std::optional<Request>> req = ParseRequest(lines);
  if (!req.ok()) {
    if (base::Is(req.error(), kErrReadRequest)) return req.error();
    logger_.Debug("livestatus: request parse error", {{"error", req.error()}});
    if (activity_) activity_->Add(Activity::kRequests);
    obs_.ObserveQuery("bad_request");
    // The rest of the input is out of step: nothing after it is read.
    return Answer(ResponseHeader::kOff, 400, req.error().Text(), true, FailureOf(400));
  }
  // Tested before the counter below, so the end of a connection does not count as a request.
  if (!*req) return std::optional<Reply>();
  if (activity_) activity_->Add(Activity::kRequests);
  // Here the request's own settings are known despite the error, so the answer has the header it
  // asked for and the connection may stay open.
  if (const BadRequest* bad = std::get_if<BadRequest>(&**req)) {
    logger_.Debug("livestatus: request parse error", {{"error", bad->error}});
    obs_.ObserveQuery("bad_request");
    return Answer(bad->response_header, 400, bad->error.Text(), !bad->keep_alive, FailureOf(400));
  }
  if (const Command* cmd = std::get_if<Command>(&**req)) {
    // A command counts twice, as a request above and as a command here.
    if (activity_) activity_->Add(Activity::kCommands);
    return HandleCommand(ctx, peer, cmd->line);
  }
  Query& query = std::get<Query>(**req);
  for (const std::string& name : query.ignored_headers) {
    logger_.Debug("livestatus: header ignored", {{"header", name}, {"table", query.table}});
  }
  // The offset is the client's time less ours, rounded to whole seconds: 1700003600 against our
  // 1700000000.4 gives 3599.6, so 3600. An offset of 1 either way becomes 0, while 2 is kept.
  if (query.localtime) {
    const double now = absl::ToDoubleSeconds(clock_->Now().instant() - absl::UnixEpoch());
    const auto offset =
        static_cast<int64_t>(std::llround(static_cast<double>(*query.localtime) - now));
    query.time_offset = std::abs(offset) < kClockNoise ? 0 : offset;
  }
  base::Result<std::string> body = Respond(tables_, query);
  if (!body.ok()) {
    // Any error other than a bad query is reported as 404, as for a table that does not exist.
    const int status = base::Is(body.error(), kErrBadQuery) ? 400 : 404;
    obs_.ObserveQuery(status == 400 ? "bad_request" : "not_found");
    return Answer(query.response_header, status, body.error().Text(), !query.keep_alive,
                  FailureOf(status));
  }
  Reply r = Answer(query.response_header, 200, std::move(*body), !query.keep_alive, FailureOf(200));
  // The outcome of a good query is known only after the write, so HandleConn counts it by these
  // labels. Error answers were counted above and leave both empty, which avoids counting them
  // twice.
  r.written = "ok";
  r.unwritten = "write_error";
  return r;
}

// Puts the projection's own ID in place of the number in a downtime or comment deletion. If number
// 7 stands for d1, "[1700000000] DEL_HOST_DOWNTIME;7" becomes "[1700000000] DEL_HOST_DOWNTIME;d1".
// Whatever does not fit, including an unknown number, is passed on unchanged for the sink to
// judge.
std::string Handler::Resolve(std::string_view line) const {
  if (projection_ == nullptr) return std::string(line);
  // "[time] NAME;argument", the argument being the whole rest.
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::string(line);
  // The search starts at the bracket, so the command's name is what lies between it and the first
  // semicolon after it.
  const size_t semi = line.find(';', close);
  if (semi == std::string_view::npos) return std::string(line);
  const std::string_view name = base::TrimSpace(line.substr(close + 1, semi - close - 1));
  const std::string_view arg = line.substr(semi + 1);
  const bool downtime = name == "DEL_HOST_DOWNTIME" || name == "DEL_SVC_DOWNTIME";
  const bool comment = name == "DEL_HOST_COMMENT" || name == "DEL_SVC_COMMENT";
  if (!downtime && !comment) return std::string(line);
  const base::Result<int64_t> number = base::ParseInt64(arg);
  if (!number.ok()) return std::string(line);
  const std::optional<std::string> id =
      downtime ? projection_->DowntimeID(*number) : projection_->CommentID(*number);
  if (!id) return std::string(line);
  return absl::StrCat(base::ToAbsl(line.substr(0, semi + 1)), *id);
}

// Every answer here is without a header and leaves the connection open, so a query may follow on
// the same connection even after a refused command.
Reply Handler::HandleCommand(const base::Context& ctx, const Peer& peer, std::string_view line) {
  if (sink_ == nullptr) {
    obs_.ObserveCommand("refused");
    return Answer(ResponseHeader::kOff, 403, std::string(kReadOnlyText), false, FailureOf(403));
  }
  // Only TCP peers are checked for loopback; a peer on a Unix socket passes whatever its name.
  if (!any_peer_ && peer.network == "tcp" && !IsLoopbackPeer(peer.remote)) {
    obs_.ObserveCommand("refused");
    return Answer(ResponseHeader::kOff, 403, std::string(kRemoteCommandText), false,
                  FailureOf(403));
  }
  base::Status st = sink_->Submit(ctx, peer.remote, Resolve(line));
  if (st.ok()) {
    obs_.ObserveCommand("accepted");
    // An accepted command is answered with nothing: head and body are empty, and so are the
    // labels, as the command has been counted here.
    return Reply{};
  }
  // A log or command service that is unavailable gives 503, which tells the client that the
  // command itself was not at fault. Other errors are the command's own and give 400.
  if (base::Is(st, audit::kErrLogUnavailable) || base::Is(st, command::kErrUnavailable)) {
    obs_.ObserveCommand("unavailable");
    return Answer(ResponseHeader::kOff, 503, st.error().Text(), false, FailureOf(503));
  }
  obs_.ObserveCommand("rejected");
  return Answer(ResponseHeader::kOff, 400, st.error().Text(), false, FailureOf(400));
}

void Handler::HandleConn(const base::Context& ctx, base::net::Conn& conn) {
  ConnReader in(conn, limits_);
  // One line reader serves the whole connection. Making a new one for each request would lose the
  // bytes of a following request that had already been read along with the last one.
  LineReader lines(in);
  const Peer peer{conn.network(), conn.remote()};
  for (;;) {
    // Must come before each Serve; otherwise the wait for the next request would get the request
    // time-out instead of the idle one.
    in.AwaitRequest();
    base::Result<std::optional<Reply>> served = Serve(ctx, peer, lines);
    if (!served.ok()) {
      // A stalled client gets no answer it would not read either.
      if (!base::Is(served.error(), base::net::kErrTimeout)) {
        logger_.Debug("livestatus: request parse error", {{"error", served.error()}});
      } else if (!in.idle()) {
        logger_.Debug("livestatus: request timed out", {{"error", served.error()}});
      }
      break;
    }
    std::optional<Reply>& reply = *served;
    if (!reply) break;
    // Set once for both writes, so head and body share one time limit.
    conn.SetWriteDeadline(absl::Now() + limits_.write_timeout);
    base::Status st = conn.Write(reply->head);
    if (st.ok()) st = conn.Write(reply->body);
    if (!st.ok()) {
      // After a failed write the client may have part of an answer, and a further one could not be
      // told apart from it, so the loop ends.
      logger_.Debug(reply->failure, {{"error", st}});
      if (!reply->unwritten.empty()) obs_.ObserveQuery(reply->unwritten);
      break;
    }
    if (!reply->written.empty()) obs_.ObserveQuery(reply->written);
    if (reply->close) break;
  }
  // Every way out of the loop leads here. A connection that is already closed is an expected case
  // and is not logged.
  if (base::Status st = conn.Close(); !st.ok() && !base::Is(st, base::net::kErrClosed)) {
    logger_.Debug("livestatus: close connection", {{"error", st}});
  }
}

}  // namespace orvel::livestatus
