/*
 * Wraps the NATS C client in owning C++ types and turns its status codes into base::Error values.
 * Connections, subscriptions and messages share reference-counted state, so a message keeps alive
 * what it came from, and the client's objects are destroyed with the last holder. Reads go through
 * NextMsg, which polls in short slices to notice a cancelled context and, for an ordered consumer
 * the client gave up, subscribes again from the next sequence. The client's callbacks run on its
 * own threads with a plain pointer to the connection state, so that state waits for the close
 * report before it goes.
 */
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
#include "base/mutex.h"
#include "platform/nats/detail.h"
#include "platform/nats/jetstream.h"

// The client keeps the version from the server's greeting and exports this
// test of it, but its public header does not declare it.
extern "C" bool natsConn_srvVersionAtLeast(natsConnection* nc, int major, int minor, int update);

namespace orvel::nats {

// Tells retry loops such as RestartOrdered whether to try again. Errors that ErrorFrom maps to a
// fixed value are matched first; the rest are judged by the status, code and text in their
// ClientError.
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
  // Text without the whole "(...): " prefix is returned as it is. The result is a view of the
  // argument.
  if (text.starts_with('(')) {
    const size_t end = text.find("): ");
    if (end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return text;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Call this right after the failed client call, on the same thread, because it reads the client's
// last error, which is kept per thread. The JetStream code is looked at before the status, so a
// missing stream or consumer is recognised whatever status came with it. Failures without a fixed
// error value carry a ClientError with status, code and detail.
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
  // The last error may be left from an earlier call, so it counts only when its status is the one
  // being reported.
  if (last != nullptr && last_status == s) detail = std::string(StripPlace(last));
  // When the client's text adds nothing to the status, the status text is used, in lower case like
  // the other messages.
  if (detail.empty() || Lower(detail) == Lower(natsStatus_GetText(s))) {
    detail = Lower(natsStatus_GetText(s));
  }
  std::string text = "nats: " + detail;
  if (code != 0) absl::StrAppendFormat(&text, " (jetstream error %d)", code);
  return base::WithPayload(std::move(text), ClientError{static_cast<int>(s), code, detail});
}

// A deadline replaces the fallback even when it is further away, so callers that need a cap apply
// their own. 0 is returned only for a deadline that has passed. Otherwise the wait is rounded up,
// so that 0.2 ms left gives 1 and 1.5 ms gives 2, and is never cut to nothing.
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
    // nc is set only after a successful connect, so this part is skipped for a state whose connect
    // failed.
    natsConnection_Close(nc);
    // The client reports the close on a thread of its own, which must be
    // done with this state before it goes away.
    base::MutexLock lock(mu);
    closed_cv.WaitFor(lock, std::chrono::seconds(10),
                      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return closed; });
    lock.Unlock();
    natsConnection_Destroy(nc);
  }
  if (opts != nullptr) natsOptions_Destroy(opts);
}

// The entry in conn->ordered goes before the subscription is destroyed, so the map never holds the
// address of a freed one, which a new subscription could be given.
SubState::~SubState() {
  if (ordered != nullptr && conn != nullptr) {
    base::MutexLock lock(conn->ordered_mu);
    conn->ordered.erase(sub);
  }
  if (sub != nullptr) natsSubscription_Destroy(sub);
  base::MutexLock lock(mu);
  // Replaced subscriptions are kept until here because Info uses the pointer after it has let go
  // of the lock.
  for (natsSubscription* old : retired) natsSubscription_Destroy(old);
}

base::Status SubState::Stop() {
  // Under the lock, so that a restart of an ordered consumer cannot put
  // another subscription in place meanwhile.
  base::MutexLock lock(mu);
  // stopped is set before the client is called, so later calls return OK without a second
  // unsubscribe, whatever the first one gave.
  if (stopped) return base::OkStatus();
  stopped = true;
  const natsStatus s = natsSubscription_Unsubscribe(sub);
  // An invalid subscription or a closed connection means that there is nothing left to
  // unsubscribe, which is what the caller wanted.
  if (s == NATS_OK || s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
    return base::OkStatus();
  }
  return ErrorFrom(s);
}

bool SubState::Stopped() {
  base::MutexLock lock(mu);
  return stopped;
}

// Takes ownership of fresh only when it returns true; on false, after a Stop, the caller must
// destroy it. mu is taken before ordered_mu, an order other code that holds both must keep.
bool SubState::Replace(natsSubscription* fresh) {
  base::MutexLock lock(mu);
  if (stopped) return false;
  natsSubscription_Unsubscribe(sub);
  // Unsubscribed but not destroyed, as Info may still be using the pointer.
  retired.push_back(sub);
  {
    base::MutexLock reg(conn->ordered_mu);
    conn->ordered.erase(sub);
    conn->ordered[fresh] = this;
  }
  sub = fresh;
  lost.store(false);
  return true;
}

MsgRep::~MsgRep() {
  if (msg != nullptr) natsMsg_Destroy(msg);
}

// Takes ownership of m, which is destroyed with the last copy of the Msg. sub is null for a reply
// to Request, which belongs to no subscription.
Msg MsgRep::Make(std::shared_ptr<ConnState> conn, std::shared_ptr<SubState> sub, natsMsg* m) {
  auto rep = std::make_shared<MsgRep>();
  rep->conn = std::move(conn);
  rep->sub = std::move(sub);
  rep->msg = m;
  return Msg(std::move(rep));
}

namespace {

// The stream sequence a JetStream message's reply subject carries, 0 when
// it carries none:
//   $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>
// or, from newer servers, with a domain and an account hash after "ACK" and
// a token of their own at the end.
uint64_t StreamSeqOf(const char* reply) {
  // For "$JS.ACK.ORDERS.c1.1.42.7.1700000000.3" there are 9 tokens, and index 5 gives 42. A domain
  // and an account hash move the sequence to index 7. Other token counts, and a sequence token
  // with a character that is not a digit, give 0, which NextMsg takes as unknown.
  if (reply == nullptr) return 0;
  std::string_view r(reply);
  if (!r.starts_with("$JS.ACK.")) return 0;
  std::vector<std::string_view> tokens;
  for (size_t start = 0;;) {
    const size_t dot = r.find('.', start);
    tokens.push_back(r.substr(start, dot == std::string_view::npos ? r.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t at = 0;
  if (tokens.size() == 9) {
    at = 5;
  } else if (tokens.size() >= 12) {
    at = 7;
  } else {
    return 0;
  }
  uint64_t seq = 0;
  for (char c : tokens[at]) {
    if (c < '0' || c > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(c - '0');
  }
  return seq;
}

// Starts a lost ordered consumer again from the next message to hand out,
// trying again while the failure passes (a server gone, a stream between
// leaders). kErrInvalidSubscription once stopped; ctx.Err(); or a failure
// that does not pass.
base::Status RestartOrdered(SubState& sub, const base::Context& ctx) {
  OrderedResume& o = *sub.ordered;
  // Short enough that a Stop meanwhile is noticed soon.
  constexpr absl::Duration kTryWait = absl::Seconds(2);
  constexpr absl::Duration kMaxPause = absl::Seconds(2);
  sub.conn->logger.Warn("nats: ordered consumer lost, starting it again",
                        {{"location", sub.conn->masked},
                         {"stream", o.stream},
                         {"seq", static_cast<int64_t>(o.next_seq)}});
  absl::Duration pause = absl::Milliseconds(100);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (sub.Stopped()) return kErrInvalidSubscription;
    jsOptions jo;
    jsOptions_Init(&jo);
    // The cap is needed because WaitMillis prefers the context's deadline: with 30 s left it
    // returns 30000, which becomes 2000 here. A 0 for a passed deadline survives the min.
    jo.Wait = std::min(WaitMillis(ctx, kTryWait), absl::ToInt64Milliseconds(kTryWait));
    // The deadline can pass just before the context reports it, so a time-out stands in while
    // ctx.Err() is still OK.
    if (jo.Wait == 0) return ctx.Err().ok() ? base::Status(kErrTimeout) : ctx.Err();
    // Built again for each try, and it borrows strings from o, which must stay unchanged during
    // the call.
    jsSubOptions so = OrderedOptions(o);
    natsSubscription* fresh = nullptr;
    jsErrCode ec = static_cast<jsErrCode>(0);
    const natsStatus s = js_SubscribeSync(&fresh, o.js->js, o.filter.c_str(), &jo, &so, &ec);
    if (s == NATS_OK) {
      // A Stop came while the subscribe was under way. Replace did not take fresh, so it is
      // released here.
      if (!sub.Replace(fresh)) {
        natsSubscription_Unsubscribe(fresh);
        natsSubscription_Destroy(fresh);
        return kErrInvalidSubscription;
      }
      sub.conn->logger.Info("nats: ordered consumer started again",
                            {{"stream", o.stream}, {"seq", static_cast<int64_t>(o.next_seq)}});
      return base::OkStatus();
    }
    const base::Error err = ErrorFrom(s, ec);
    if (!IsTransient(err)) return err;
    const absl::Time until = absl::Now() + pause;
    // The pause is slept in slices, so that a Stop is noticed within about one slice and not at
    // the end of the pause.
    while (absl::Now() < until) {
      if (ctx.WaitFor(std::min(kPollSlice, until - absl::Now()))) return ctx.Err();
      if (sub.Stopped()) return kErrInvalidSubscription;
    }
    // The pauses run 100, 200, 400, 800 and 1600 ms, then stay at 2 s.
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace

// The result points into o.stream, so o must outlive it.
jsSubOptions OrderedOptions(const OrderedResume& o) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = o.stream.c_str();
  so.Ordered = true;
  so.Config.Heartbeat = absl::ToInt64Nanoseconds(kOrderedHeartbeat);
  // next_seq is the first sequence not yet handed out. At 0 or 1 nothing has been, so delivery
  // starts at the beginning; at 43 it starts with message 43.
  if (o.next_seq > 1) {
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = o.next_seq;
  } else {
    so.Config.DeliverPolicy = js_DeliverAll;
  }
  return so;
}

// Returns a message the caller owns, or a null pointer when timeout runs out, which is not an
// error. An ordered subscription must have one reader at a time, since next_seq and the
// subscription pointer are used here without a lock.
base::Result<natsMsg*> NextMsg(SubState& sub, const base::Context& ctx, absl::Duration timeout) {
  const absl::Time until = absl::Now() + timeout;
  for (;;) {
    if (ctx.Done()) return ctx.Err().error();
    // A lost consumer is started again before the next read; the loop then goes round to read from
    // the new subscription.
    if (sub.ordered != nullptr && sub.lost.load()) {
      ORVEL_RETURN_IF_ERROR(RestartOrdered(sub, ctx));
      continue;
    }
    absl::Duration slice = std::min(kPollSlice, until - absl::Now());
    if (std::optional<absl::Time> deadline = ctx.Deadline()) {
      slice = std::min(slice, *deadline - absl::Now());
    }
    // At least 1 ms even when the time is up, so a zero timeout still polls once and can pick up a
    // message already waiting.
    const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(slice));
    natsMsg* m = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&m, sub.sub, ms);
    if (s == NATS_OK) {
      if (sub.ordered == nullptr) return m;
      const uint64_t seq = StreamSeqOf(natsMsg_GetReply(m));
      // Handed out already, before the consumer was started again.
      if (seq != 0 && seq < sub.ordered->next_seq) {
        natsMsg_Destroy(m);
        continue;
      }
      if (seq != 0) sub.ordered->next_seq = seq + 1;
      return m;
    }
    // The client unsubscribes an ordered consumer that it could not make
    // again after a gap or a reconnect (as during an election).
    if (s == NATS_INVALID_SUBSCRIPTION && sub.ordered != nullptr) {
      base::Error err = ErrorFrom(s);
      // The same status follows a Stop by the caller, which must end the read and not start the
      // consumer again.
      if (sub.Stopped()) return err;
      sub.lost.store(true);
      continue;
    }
    // A time-out ends just this slice. The loop goes on until the whole timeout is used up,
    // checking the context on each turn.
    if (s != NATS_TIMEOUT) return ErrorFrom(s);
    if (absl::Now() >= until) return static_cast<natsMsg*>(nullptr);
  }
}

// Copies the strings, so the caller may destroy ci afterwards. Null pointers leave the fields at
// their defaults.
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
  // The body runs before the members are released, so the connection that js belongs to still
  // exists here.
  if (js != nullptr) jsCtx_Destroy(js);
}

}  // namespace detail

namespace {

void OnClosed(natsConnection*, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  base::MutexLock lock(s->mu);
  s->closed = true;
  // Notified with the lock held: ~ConnState may be the waiter, and once it gets the lock it goes
  // on to free this state, the condition variable included.
  s->closed_cv.NotifyAll();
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
// client reports (a drain that timed out), so it is only looked up, never
// looked at. A missed heartbeat does not make an ordered consumer lost: the
// client starts it again on its own thread, and unsubscribing it meanwhile
// reads what that thread frees. Only the client giving up (the reader's
// invalid subscription) hands the restart to us.
void OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  auto* s = static_cast<detail::ConnState*>(closure);
  bool ordered = false;
  // sub can be null, for an error that concerns the connection and no single subscription.
  if (sub != nullptr) {
    base::MutexLock lock(s->ordered_mu);
    ordered = s->ordered.contains(sub);
  }
  s->logger.Error(
      "nats: asynchronous error",
      {{"location", s->masked}, {"error", natsStatus_GetText(err)}, {"ordered", ordered}});
}

base::Status Check(natsStatus s) {
  if (s == NATS_OK) return base::OkStatus();
  return detail::ErrorFrom(s);
}

}  // namespace

// The view points into the client's message and stays valid while some copy of this Msg exists. An
// empty Msg gives an empty view, as do Reply, Data and Header.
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
  // The length comes from the client and not from a terminator, so payloads with zero bytes come
  // through whole.
  if (d == nullptr || n <= 0) return {};
  return std::string_view(d, static_cast<size_t>(n));
}

std::string_view Msg::Header(std::string_view key) const {
  if (!rep_) return {};
  // The client needs a terminated key, which a string_view does not promise. The value returned
  // points into the message, not into this copy.
  const std::string k(key);
  const char* value = nullptr;
  if (natsMsgHeader_Get(rep_->msg, k.c_str(), &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// Works for messages delivered by JetStream, whose reply subject carries these values; for others
// the client's error is returned. The strings are copied because md is freed before returning.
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
  // Sends the acknowledgement without waiting for the server to confirm it, so OK does not mean
  // that the server has it.
  return Check(natsMsg_Ack(rep_->msg, nullptr));
}

base::Status Msg::Nak() const {
  if (!rep_) return base::Error("nats: empty message");
  return Check(natsMsg_Nak(rep_->msg, nullptr));
}

// A Nak alone may still sit in the client's buffer when it returns. The flush waits for the
// server's answer to a ping sent after it, so the Nak has reached the server by then.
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
    // The 24 hours are just the length of one round. A null message means that the round ended
    // empty, and the loop starts another, so Next returns on a message, an error or the end of the
    // context.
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
  natsSubscription* sub;
  {
    // The pointer is copied under the lock and used without it, so a Stop does not have to wait
    // for the server's answer to this request.
    base::MutexLock lock(s_->mu);
    sub = s_->sub;
  }
  jsConsumerInfo* ci = nullptr;
  jsErrCode ec = static_cast<jsErrCode>(0);
  const natsStatus s = natsSubscription_GetConsumerInfo(&ci, sub, &o, &ec);
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  ConsumerInfo out = detail::ConsumerInfoFrom(*ci);
  jsConsumerInfo_Destroy(ci);
  return out;
}

// Closes the connection at once, though subscriptions and messages may still share the state; nc
// itself is destroyed when the last of them lets go.
Connection::~Connection() { Close(); }

base::Status Connection::Publish(std::string_view subject, std::string_view data) {
  // Copied to get a terminated string for the client; data needs no copy, as its length is passed
  // along.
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
    // Set back to null, so that ~SubState does not destroy whatever the failed call left here.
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

// Lets the subscriptions finish what they have and closes the connection, waiting for that close.
// A connection already closed counts as drained, and a drain already under way is waited for and
// not refused.
base::Status Connection::Drain(absl::Duration timeout) {
  const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(timeout));
  const natsStatus s = natsConnection_DrainTimeout(s_->nc, ms);
  if (s == NATS_CONNECTION_CLOSED) return base::OkStatus();
  if (s != NATS_OK && s != NATS_DRAINING) return detail::ErrorFrom(s);
  bool closed;
  {
    base::MutexLock lock(s_->mu);
    // The client gives up on its own at the time-out; the margin covers the
    // report of its close.
    closed = s_->closed_cv.WaitFor(
        lock, absl::ToChronoNanoseconds(timeout + absl::Seconds(1)),
        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) { return s_->closed; });
  }
  if (!closed) {
    natsConnection_Close(s_->nc);
    return kErrTimeout;
  }
  // The close is reported after a complete drain and after one cut short; the connection's last
  // error tells them apart.
  const char* text = nullptr;
  if (natsConnection_GetLastError(s_->nc, &text) == NATS_TIMEOUT) return kErrTimeout;
  return base::OkStatus();
}

// May be called more than once, as the destructor calls it again; closing a closed connection does
// nothing.
void Connection::Close() { natsConnection_Close(s_->nc); }

bool Connection::IsClosed() const { return natsConnection_IsClosed(s_->nc); }

bool Connection::IsConnected() const {
  return natsConnection_Status(s_->nc) == NATS_CONN_STATUS_CONNECTED;
}

const std::string& Connection::MaskedLocation() const { return s_->masked; }

bool Connection::ServerVersionAtLeast(int major, int minor, int patch) const {
  // A closed connection answers false for every version, so false does not prove that the server
  // is old.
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
  // From here the state owns what the client creates, so each early return frees it through
  // ~ConnState.
  auto state = std::make_shared<detail::ConnState>();
  // Log lines use this masked form, so the location's credentials do not end up in them.
  state->masked = MaskLocation(location);
  state->logger = options.logger;

  natsStatus s = natsOptions_Create(&state->opts);
  if (s != NATS_OK) {
    state->opts = nullptr;
    return detail::ErrorFrom(s);
  }
  natsOptions* o = state->opts;
  // Borrows the strings of loc, which must stay in place until the client has copied them in the
  // next call.
  std::vector<const char*> servers;
  servers.reserve(loc.servers.size());
  for (const std::string& server : loc.servers) servers.push_back(server.c_str());
  s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  // From here each option is set only while s is still OK, so the first failure skips the rest and
  // is returned after the last of them.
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
  // A negative count means no limit, so a connection that is lost keeps trying until it is closed.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) {
    const int64_t wait = std::max<int64_t>(1, absl::ToInt64Milliseconds(options.reconnect_wait));
    s = natsOptions_SetReconnectWait(o, wait);
    // Up to a tenth of the wait is added at random, so that many clients do not come back at the
    // same moment: 2000 ms gets up to 200 ms more. The two arguments are for plain and TLS
    // connections.
    if (s == NATS_OK) s = natsOptions_SetReconnectJitter(o, wait / 10, wait / 10);
  }
  // Zero or less leaves the client's default size in force, and likewise its default ping interval
  // below.
  if (s == NATS_OK && options.reconnect_buffer > 0) {
    s = natsOptions_SetReconnectBufSize(o, options.reconnect_buffer);
  }
  if (s == NATS_OK && options.ping_interval > absl::ZeroDuration()) {
    s = natsOptions_SetPingInterval(
        o, std::max<int64_t>(1, absl::ToInt64Milliseconds(options.ping_interval)));
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  }
  // The callbacks get a plain pointer, because a shared one held by the state's own options would
  // keep the state alive for good. It stays valid as ~ConnState waits for OnClosed.
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, OnClosed, state.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, OnDisconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, OnReconnected, state.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, OnAsyncError, state.get());
  if (s != NATS_OK) return detail::ErrorFrom(s);

  s = natsConnection_Connect(&state->nc, o);
  if (s != NATS_OK) {
    base::Error err = detail::ErrorFrom(s);
    // With nc null, ~ConnState does not wait for a close report on a connection that was never
    // made. The error is read first, before cleanup calls the client again.
    state->nc = nullptr;
    return err;
  }
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

}  // namespace orvel::nats
