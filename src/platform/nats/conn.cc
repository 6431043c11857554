#include "platform/nats/conn.h"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "platform/nats/detail.h"
#include "platform/nats/jetstream.h"

// The client keeps the version from the server's greeting and exports this
// test of it, but its public header does not declare it.
extern "C" bool natsConn_srvVersionAtLeast(natsConnection* nc, int major, int minor, int update);

namespace orvel::nats {

bool IsTransient(const base::Error& err) {
  if (base::Is(err, kErrNotConnected) || base::Is(err, kErrTimeout) ||
      base::Is(err, kErrNoResponders)) {
    return true;
  }
  const ClientError* c = base::As<ClientError>(err);
  if (c == nullptr) return false;
  // 10008: "JetStream system temporarily unavailable". A pull request that
  // meets a consumer moving to another server ends with the server's 409
  // "Leadership Change", which the client gives only as text.
  return c->status == NATS_CONNECTION_DISCONNECTED || c->status == NATS_NOT_YET_CONNECTED ||
         c->js_code == 10008 ||
         absl::AsciiStrToLower(c->detail).find("leadership change") != std::string::npos;
}

namespace detail {
namespace {

// The client prefixes its last error with the place it was raised:
// "(jsm.c:1033): stream name already in use".
std::string_view StripPlace(std::string_view text) {
  if (text.starts_with('(')) {
    const size_t end = text.find("): ");
    if (end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return text;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Error ErrorFrom(natsStatus s, jsErrCode js_code) {
  const int code = static_cast<int>(js_code);
  if (code == JSStreamNotFoundErr) return kErrStreamNotFound;
  if (code == JSConsumerNotFoundErr) return kErrConsumerNotFound;
  switch (s) {
    case NATS_TIMEOUT:
      return kErrTimeout;
    case NATS_CONNECTION_CLOSED:
      return kErrConnectionClosed;
    case NATS_INVALID_SUBSCRIPTION:
      return kErrInvalidSubscription;
    case NATS_NO_RESPONDERS:
      return kErrNoResponders;
    default:
      break;
  }
  natsStatus last_status = NATS_OK;
  const char* last = nats_GetLastError(&last_status);
  std::string detail;
  if (last != nullptr && last_status == s) detail = std::string(StripPlace(last));
  if (detail.empty() || Lower(detail) == Lower(natsStatus_GetText(s))) {
    detail = Lower(natsStatus_GetText(s));
  }
  std::string text = "nats: " + detail;
  if (code != 0) absl::StrAppendFormat(&text, " (jetstream error %d)", code);
  return base::WithPayload(std::move(text), ClientError{static_cast<int>(s), code, detail});
}

int64_t WaitMillis(const base::Context& ctx, absl::Duration fallback) {
  absl::Duration wait = fallback;
  if (std::optional<absl::Time> deadline = ctx.Deadline()) {
    wait = *deadline - absl::Now();
    if (wait <= absl::ZeroDuration()) return 0;
  }
  return std::max<int64_t>(1, absl::ToInt64Milliseconds(absl::Ceil(wait, absl::Milliseconds(1))));
}

ConnState::~ConnState() {
  if (nc != nullptr) {
    natsConnection_Close(nc);
    // The client reports the close on a thread of its own, which must be
    // done with this state before it goes away.
    std::unique_lock lock(mu);
    closed_cv.wait_for(lock, std::chrono::seconds(10),
                       [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return closed; });
    lock.unlock();
    natsConnection_Destroy(nc);
  }
  if (opts != nullptr) natsOptions_Destroy(opts);
}

SubState::~SubState() {
  if (sub != nullptr) natsSubscription_Destroy(sub);
}

base::Status SubState::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return base::OkStatus();
    stopped = true;
  }
  const natsStatus s = natsSubscription_Unsubscribe(sub);
  if (s == NATS_OK || s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
    return base::OkStatus();
  }
  return ErrorFrom(s);
}

MsgRep::~MsgRep() {
  if (msg != nullptr) natsMsg_Destroy(msg);
}

Msg MsgRep::Make(std::shared_ptr<ConnState> conn, std::shared_ptr<SubState> sub, natsMsg* m) {
  auto rep = std::make_shared<MsgRep>();
  rep->conn = std::move(conn);
  rep->sub = std::move(sub);
  rep->msg = m;
  return Msg(std::move(rep));
}

base::Result<natsMsg*> NextMsg(SubState& sub, const base::Context& ctx, absl::Duration timeout) {
  const absl::Time until = absl::Now() + timeout;
  for (;;) {
    if (ctx.Done()) return ctx.Err().error();
    absl::Duration slice = std::min(kPollSlice, until - absl::Now());
    if (std::optional<absl::Time> deadline = ctx.Deadline()) {
      slice = std::min(slice, *deadline - absl::Now());
    }
    const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(slice));
    natsMsg* m = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&m, sub.sub, ms);
    if (s == NATS_OK) return m;
    if (s != NATS_TIMEOUT) return ErrorFrom(s);
    if (absl::Now() >= until) return static_cast<natsMsg*>(nullptr);
  }
}

ConsumerInfo ConsumerInfoFrom(const jsConsumerInfo& ci) {
  ConsumerInfo out;
  if (ci.Stream != nullptr) out.stream = ci.Stream;
  if (ci.Name != nullptr) out.name = ci.Name;
  out.num_pending = ci.NumPending;
  out.num_ack_pending = ci.NumAckPending;
  out.num_redelivered = ci.NumRedelivered;
  out.delivered_stream_seq = ci.Delivered.Stream;
  out.delivered_consumer_seq = ci.Delivered.Consumer;
  if (ci.Config != nullptr) {
    if (ci.Config->FilterSubject != nullptr) out.filter_subject = ci.Config->FilterSubject;
    out.ack_wait = absl::Nanoseconds(ci.Config->AckWait);
    out.max_deliver = ci.Config->MaxDeliver;
  }
  return out;
}

JSState::~JSState() {
  if (js != nullptr) jsCtx_Destroy(js);
}

}  // namespace detail

namespace {

void OnClosed(natsConnection*, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  std::lock_guard lock(s->mu);
  s->closed = true;
  s->closed_cv.notify_all();
}

void OnDisconnected(natsConnection*, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  s->logger.Warn("nats: disconnected", {{"location", s->masked}});
}

void OnReconnected(natsConnection*, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  s->logger.Info("nats: reconnected", {{"location", s->masked}});
}

// The subscription named here may already be destroyed by the time the
// client reports (a drain that timed out), so it is not looked at.
void OnAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  s->logger.Error("nats: asynchronous error",
                  {{"location", s->masked}, {"error", natsStatus_GetText(err)}});
}

base::Status Check(natsStatus s) {
  if (s == NATS_OK) return base::OkStatus();
  return detail::ErrorFrom(s);
}

}  // namespace

std::string_view Msg::Subject() const {
  if (!rep_) return {};
  const char* s = natsMsg_GetSubject(rep_->msg);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

std::string_view Msg::Reply() const {
  if (!rep_) return {};
  const char* s = natsMsg_GetReply(rep_->msg);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

std::string_view Msg::Data() const {
  if (!rep_) return {};
  const char* d = natsMsg_GetData(rep_->msg);
  const int n = natsMsg_GetDataLength(rep_->msg);
  if (d == nullptr || n <= 0) return {};
  return std::string_view(d, static_cast<size_t>(n));
}

std::string_view Msg::Header(std::string_view key) const {
  if (!rep_) return {};
  const std::string k(key);
  const char* value = nullptr;
  if (natsMsgHeader_Get(rep_->msg, k.c_str(), &value) != NATS_OK || value == nullptr) return {};
  return value;
}

base::Result<MsgMetadata> Msg::Metadata() const {
  if (!rep_) return base::Error("nats: empty message");
  jsMsgMetaData* md = nullptr;
  const natsStatus s = natsMsg_GetMetaData(&md, rep_->msg);
  if (s != NATS_OK) return detail::ErrorFrom(s);
  MsgMetadata out;
  if (md->Stream != nullptr) out.stream = md->Stream;
  if (md->Consumer != nullptr) out.consumer = md->Consumer;
  out.stream_seq = md->Sequence.Stream;
  out.consumer_seq = md->Sequence.Consumer;
  out.num_delivered = md->NumDelivered;
  out.num_pending = md->NumPending;
  out.timestamp = base::Time::FromUnixNanos(md->Timestamp);
  jsMsgMetaData_Destroy(md);
  return out;
}

base::Status Msg::Ack() const {
  if (!rep_) return base::Error("nats: empty message");
  return Check(natsMsg_Ack(rep_->msg, nullptr));
}

base::Status Msg::Nak() const {
  if (!rep_) return base::Error("nats: empty message");
  return Check(natsMsg_Nak(rep_->msg, nullptr));
}

base::Status Msg::NakAndFlush(const base::Context& ctx) const {
  ORVEL_RETURN_IF_ERROR(Nak());
  if (ctx.Done()) return ctx.Err();
  const int64_t ms = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (ms == 0) return kErrTimeout;
  return Check(natsConnection_FlushTimeout(rep_->conn->nc, ms));
}

Subscription::~Subscription() { s_->Stop().IgnoreError(); }

base::Result<Msg> Subscription::Next(const base::Context& ctx) {
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(natsMsg * m, detail::NextMsg(*s_, ctx, absl::Hours(24)));
    if (m != nullptr) return detail::MsgRep::Make(s_->conn, s_, m);
  }
}

base::Status Subscription::Unsubscribe() { return s_->Stop(); }

base::Result<ConsumerInfo> Subscription::Info(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err().error();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = detail::WaitMillis(ctx, detail::kDefaultWait);
  jsConsumerInfo* ci = nullptr;
  jsErrCode ec = static_cast<jsErrCode>(0);
  const natsStatus s = natsSubscription_GetConsumerInfo(&ci, s_->sub, &o, &ec);
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  ConsumerInfo out = detail::ConsumerInfoFrom(*ci);
  jsConsumerInfo_Destroy(ci);
  return out;
}

Connection::~Connection() { Close(); }

base::Status Connection::Publish(std::string_view subject, std::string_view data) {
  const std::string subj(subject);
  return Check(
      natsConnection_Publish(s_->nc, subj.c_str(), data.data(), static_cast<int>(data.size())));
}

base::Status Connection::Flush(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const int64_t ms = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (ms == 0) return ctx.Err().ok() ? base::Status(kErrTimeout) : ctx.Err();
  return Check(natsConnection_FlushTimeout(s_->nc, ms));
}

base::Result<Msg> Connection::Request(const base::Context& ctx, std::string_view subject,
                                      std::string_view data) {
  if (ctx.Done()) return ctx.Err().error();
  const int64_t ms = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (ms == 0) return kErrTimeout;
  const std::string subj(subject);
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, s_->nc, subj.c_str(), data.data(),
                                              static_cast<int>(data.size()), ms);
  if (s != NATS_OK) return detail::ErrorFrom(s);
  return detail::MsgRep::Make(s_, nullptr, reply);
}

base::Result<std::unique_ptr<Subscription>> Connection::Subscribe(std::string_view subject) {
  const std::string subj(subject);
  auto state = std::make_shared<detail::SubState>();
  state->conn = s_;
  const natsStatus s = natsConnection_SubscribeSync(&state->sub, s_->nc, subj.c_str());
  if (s != NATS_OK) {
    state->sub = nullptr;
    return detail::ErrorFrom(s);
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(state)));
}

base::Result<std::unique_ptr<JetStream>> Connection::NewJetStream() {
  auto state = std::make_shared<detail::JSState>();
  state->conn = s_;
  const natsStatus s = natsConnection_JetStream(&state->js, s_->nc, nullptr);
  if (s != NATS_OK) {
    state->js = nullptr;
    return detail::ErrorFrom(s);
  }
  return std::unique_ptr<JetStream>(new JetStream(std::move(state)));
}

base::Status Connection::Drain(absl::Duration timeout) {
  const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(timeout));
  const natsStatus s = natsConnection_DrainTimeout(s_->nc, ms);
  if (s == NATS_CONNECTION_CLOSED) return base::OkStatus();
  if (s != NATS_OK && s != NATS_DRAINING) return detail::ErrorFrom(s);
  bool closed;
  {
    std::unique_lock lock(s_->mu);
    // The client gives up on its own at the time-out; the margin covers the
    // report of its close.
    closed = s_->closed_cv.wait_for(lock, absl::ToChronoNanoseconds(timeout + absl::Seconds(1)),
                                    [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return s_->closed; });
  }
  if (!closed) {
    natsConnection_Close(s_->nc);
    return kErrTimeout;
  }
  const char* text = nullptr;
  if (natsConnection_GetLastError(s_->nc, &text) == NATS_TIMEOUT) return kErrTimeout;
  return base::OkStatus();
}

void Connection::Close() { natsConnection_Close(s_->nc); }

bool Connection::IsClosed() const { return natsConnection_IsClosed(s_->nc); }

bool Connection::IsConnected() const {
  return natsConnection_Status(s_->nc) == NATS_CONN_STATUS_CONNECTED;
}

const std::string& Connection::MaskedLocation() const { return s_->masked; }

bool Connection::ServerVersionAtLeast(int major, int minor, int patch) const {
  if (natsConnection_IsClosed(s_->nc)) return false;
  return natsConn_srvVersionAtLeast(s_->nc, major, minor, patch);
}

int64_t Connection::MaxPayload() const {
  if (natsConnection_IsClosed(s_->nc)) return 0;
  return natsConnection_GetMaxPayload(s_->nc);
}

base::Result<std::unique_ptr<Connection>> Connect(std::string_view location,
                                                  ConnectOptions options) {
  ORVEL_ASSIGN_OR_RETURN(Location loc, ParseLocation(location));
  auto state = std::make_shared<detail::ConnState>();
  state->masked = MaskLocation(location);
  state->logger = options.logger;

  natsStatus s = natsOptions_Create(&state->opts);
  if (s != NATS_OK) {
    state->opts = nullptr;
    return detail::ErrorFrom(s);
  }
  natsOptions* o = state->opts;
  std::vector<const char*> servers;
  servers.reserve(loc.servers.size());
  for (const std::string& server : loc.servers) servers.push_back(server.c_str());
  s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK && !loc.user.empty()) {
    s = natsOptions_SetUserInfo(o, loc.user.c_str(), loc.password.c_str());
  }
  if (s == NATS_OK && !loc.token.empty()) s = natsOptions_SetToken(o, loc.token.c_str());
  if (s == NATS_OK && loc.secure) s = natsOptions_SetSecure(o, true);
  if (s == NATS_OK && !options.name.empty()) s = natsOptions_SetName(o, options.name.c_str());
  if (s == NATS_OK) {
    s = natsOptions_SetTimeout(
        o, std::max<int64_t>(1, absl::ToInt64Milliseconds(options.connect_timeout)));
  }
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) {
    const int64_t wait = std::max<int64_t>(1, absl::ToInt64Milliseconds(options.reconnect_wait));
    s = natsOptions_SetReconnectWait(o, wait);
    if (s == NATS_OK) s = natsOptions_SetReconnectJitter(o, wait / 10, wait / 10);
  }
  if (s == NATS_OK && options.reconnect_buffer > 0) {
    s = natsOptions_SetReconnectBufSize(o, options.reconnect_buffer);
  }
  if (s == NATS_OK && options.ping_interval > absl::ZeroDuration()) {
    s = natsOptions_SetPingInterval(
        o, std::max<int64_t>(1, absl::ToInt64Milliseconds(options.ping_interval)));
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  }
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, OnClosed, state.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, OnDisconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, OnReconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, OnAsyncError, state.get());
  if (s != NATS_OK) return detail::ErrorFrom(s);

  s = natsConnection_Connect(&state->nc, o);
  if (s != NATS_OK) {
    base::Error err = detail::ErrorFrom(s);
    state->nc = nullptr;
    return err;
  }
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

}  // namespace orvel::nats
