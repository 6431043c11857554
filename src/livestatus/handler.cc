#include "livestatus/handler.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audit/log.h"
#include "command/reply.h"
#include "livestatus/answer.h"
#include "livestatus/line_reader.h"
#include "livestatus/query.h"
#include "livestatus/request.h"

namespace orvel::livestatus {
namespace {

// The connection as the request reader's source. Between requests a read
// may wait the idle time-out; once a request's first bytes came, each read
// may wait the request time-out.
class ConnReader final : public ByteReader {
 public:
  ConnReader(base::net::Conn& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  // A new request may begin with the next read.
  void AwaitRequest() { idle_ = true; }
  // Whether the last read timed out before a request began.
  bool idle() const { return idle_; }

  // ByteReader
  base::Result<size_t> Read(std::span<char> buf) override {
    conn_.SetReadDeadline(absl::Now() + (idle_ ? limits_.idle_timeout : limits_.request_timeout));
    base::Result<size_t> n = conn_.Read(buf);
    if (n.ok() && *n > 0) idle_ = false;
    return n;
  }

 private:
  base::net::Conn& conn_;
  const Limits& limits_;
  bool idle_ = true;
};

// The connection as the answer writer's sink; every answer must be taken
// within the write time-out.
class ConnWriter final : public ByteWriter {
 public:
  ConnWriter(base::net::Conn& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  void BeginAnswer() { conn_.SetWriteDeadline(absl::Now() + limits_.write_timeout); }

  // ByteWriter
  base::Status Write(std::string_view bytes) override { return conn_.Write(bytes); }

 private:
  base::net::Conn& conn_;
  const Limits& limits_;
};

// Writes one answer; false, logged as `failure`, when it could not be.
bool Answer(ConnWriter& out, const base::log::Logger& logger, ResponseHeader header, int status,
            std::string_view body, std::string_view failure) {
  out.BeginAnswer();
  base::Status st = WriteFramed(out, header, status, body);
  if (st.ok()) return true;
  logger.Debug(failure, {{"error", st}});
  return false;
}

}  // namespace

HandlerOption WithCommandSink(CommandSink& sink) {
  return {[&sink](Handler& h) { h.sink_ = &sink; }};
}

HandlerOption WithCommandsFromAnyPeer() {
  return {[](Handler& h) { h.any_peer_ = true; }};
}

HandlerOption WithLimits(Limits limits) {
  return {[limits](Handler& h) { h.limits_ = limits; }};
}

std::unique_ptr<Handler> NewHandler(Tables tables, base::log::Logger logger, Observer& observer,
                                    std::vector<HandlerOption> options) {
  std::unique_ptr<Handler> h(new Handler(std::move(tables), std::move(logger), observer));
  for (const HandlerOption& o : options) o.apply(*h);
  return h;
}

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

void Handler::HandleConn(const base::Context& ctx, base::net::Conn& conn) {
  ConnReader in(conn, limits_);
  ConnWriter out(conn, limits_);
  LineReader lines(in);
  for (;;) {
    in.AwaitRequest();
    base::Result<std::optional<Request>> req = ParseRequest(lines);
    if (!req.ok()) {
      if (base::Is(req.error(), base::net::kErrTimeout)) {
        // A stalled client gets no answer it would not read either.
        if (!in.idle()) logger_.Debug("livestatus: request timed out", {{"error", req.error()}});
        break;
      }
      logger_.Debug("livestatus: request parse error", {{"error", req.error()}});
      obs_.ObserveQuery("bad_request");
      Answer(out, logger_, ResponseHeader::kOff, 400, req.error().Text(),
             "livestatus: write 400 response failed");
      break;
    }
    if (!*req) break;
    if (const BadRequest* bad = std::get_if<BadRequest>(&**req)) {
      logger_.Debug("livestatus: request parse error", {{"error", bad->error}});
      obs_.ObserveQuery("bad_request");
      if (!Answer(out, logger_, bad->response_header, 400, bad->error.Text(),
                  "livestatus: write 400 response failed") ||
          !bad->keep_alive) {
        break;
      }
      continue;
    }
    if (const Command* cmd = std::get_if<Command>(&**req)) {
      if (HandleCommand(ctx, conn, cmd->line)) break;
      continue;
    }
    const Query& query = std::get<Query>(**req);
    base::Result<std::string> body = Respond(tables_, query);
    if (!body.ok()) {
      obs_.ObserveQuery("not_found");
      if (!Answer(out, logger_, query.response_header, 404, body.error().Text(),
                  "livestatus: write 404 response failed")) {
        break;
      }
    } else {
      if (!Answer(out, logger_, query.response_header, 200, *body,
                  "livestatus: write 200 response failed")) {
        obs_.ObserveQuery("write_error");
        break;
      }
      obs_.ObserveQuery("ok");
    }
    if (!query.keep_alive) break;
  }
  if (base::Status st = conn.Close(); !st.ok() && !base::Is(st, base::net::kErrClosed)) {
    logger_.Debug("livestatus: close connection", {{"error", st}});
  }
}

bool Handler::HandleCommand(const base::Context& ctx, base::net::Conn& conn,
                            std::string_view line) {
  ConnWriter out(conn, limits_);
  if (sink_ == nullptr) {
    obs_.ObserveCommand("refused");
    return !Answer(out, logger_, ResponseHeader::kOff, 403, kReadOnlyText,
                   "livestatus: write 403 response failed");
  }
  if (!any_peer_ && conn.network() == "tcp" && !IsLoopbackPeer(conn.remote())) {
    obs_.ObserveCommand("refused");
    return !Answer(out, logger_, ResponseHeader::kOff, 403, kRemoteCommandText,
                   "livestatus: write 403 response failed");
  }
  base::Status st = sink_->Submit(ctx, conn.remote(), line);
  if (st.ok()) {
    obs_.ObserveCommand("accepted");
    return false;
  }
  if (base::Is(st, audit::kErrLogUnavailable) || base::Is(st, command::kErrUnavailable)) {
    obs_.ObserveCommand("unavailable");
    return !Answer(out, logger_, ResponseHeader::kOff, 503, st.error().Text(),
                   "livestatus: write 503 response failed");
  }
  obs_.ObserveCommand("rejected");
  return !Answer(out, logger_, ResponseHeader::kOff, 400, st.error().Text(),
                 "livestatus: write 400 response failed");
}

}  // namespace orvel::livestatus
