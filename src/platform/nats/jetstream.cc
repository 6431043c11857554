/*
 * Turns stream, consumer, publish and fetch requests into calls of the NATS C client and copies
 * the answers into value types, so that the client's own replies can be freed before a method
 * returns. The stream and consumer methods share one path: OptionsFor turns the context into a
 * wait, RetryNoResponders repeats the call while nobody serves it, and ErrorFrom translates a
 * failure on the same thread. Subscriptions instead keep a SubState, shared by the handle and the
 * messages taken from it. Pull subscriptions bind to an existing consumer; ordered ones register
 * with the connection so that a lost consumer can be started again.
 */
#include "platform/nats/jetstream.h"

#include <nats/nats.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/nats/detail.h"
#include "platform/nats/kv.h"
#include "platform/nats/location.h"

namespace orvel::nats {
namespace {

// The starting value of each error code handed to the client. A call that fails before JetStream
// has answered leaves it at 0, which ErrorFrom takes as "no server code".
constexpr jsErrCode kNoJSError = static_cast<jsErrCode>(0);

// A fetch that gives up while its pull request is still being answered lets
// that answer land after the next slice's request went out, and the two
// hand out more than the caller asked for. A slice longer than a delivery
// under any sane load keeps that from happening; a context's end is noticed
// at the next slice.
constexpr absl::Duration kFetchSlice = absl::Seconds(1);

// jsOptions whose API wait is bounded by ctx; ctx.Err() or kErrTimeout when
// nothing is left of it.
base::Result<jsOptions> OptionsFor(const base::Context& ctx) {
  // Checked before the wait is computed, so that a cancelled context gives its own error and not a
  // time-out.
  if (ctx.Done()) return ctx.Err().error();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = detail::WaitMillis(ctx, detail::kDefaultWait);
  // The deadline can pass between the check above and this point; WaitMillis then gives 0, which
  // must not reach the client as a wait.
  if (o.Wait == 0) return kErrTimeout;
  return o;
}

// A jsStreamConfig that points into a StreamConfig, which must outlive it.
struct RawStreamConfig {
  // Copies pointers, not text: the name and subjects stay in c, so c must stay unchanged until the
  // last retry of the call that uses raw.
  explicit RawStreamConfig(const StreamConfig& c) {
    jsStreamConfig_Init(&raw);
    raw.Name = c.name.c_str();
    for (const std::string& s : c.subjects) subjects.push_back(s.c_str());
    // Taken only after the loop has added the last subject, since a push_back that grows the
    // vector would move its array and leave this pointer dangling.
    raw.Subjects = subjects.data();
    raw.SubjectsLen = static_cast<int>(subjects.size());
    switch (c.retention) {
      case Retention::kLimits:
        raw.Retention = js_LimitsPolicy;
        break;
      case Retention::kInterest:
        raw.Retention = js_InterestPolicy;
        break;
      case Retention::kWorkQueue:
        raw.Retention = js_WorkQueuePolicy;
        break;
    }
    raw.Storage = c.storage == Storage::kMemory ? js_MemoryStorage : js_FileStorage;
    raw.Discard = c.discard == Discard::kNew ? js_DiscardNew : js_DiscardOld;
    raw.Replicas = c.replicas;
    // A limit of 0 means "not set" here and keeps what jsStreamConfig_Init chose. The same holds
    // for max_bytes and max_msgs_per_subject below, while the other fields are written as they
    // are.
    if (c.max_msgs != 0) raw.MaxMsgs = c.max_msgs;
    if (c.max_bytes != 0) raw.MaxBytes = c.max_bytes;
    // The client counts durations in nanoseconds: a max_age of 2 s is sent as 2,000,000,000.
    raw.MaxAge = absl::ToInt64Nanoseconds(c.max_age);
    if (c.max_msgs_per_subject != 0) raw.MaxMsgsPerSubject = c.max_msgs_per_subject;
    raw.Duplicates = absl::ToInt64Nanoseconds(c.duplicates);
    raw.AllowRollup = c.allow_rollup;
    raw.DenyDelete = c.deny_delete;
    raw.AllowDirect = c.allow_direct;
  }
  // A copy's raw.Subjects would still point at the array of the object it was copied from, so
  // copying is ruled out.
  RawStreamConfig(const RawStreamConfig&) = delete;
  RawStreamConfig& operator=(const RawStreamConfig&) = delete;

  jsStreamConfig raw;
  // The pointer array behind raw.Subjects; it has to live as long as raw is in use.
  std::vector<const char*> subjects;
};

// Deep-copies the client's answer: names and subjects become strings of their own, so the caller
// may destroy si right afterwards. Without a Config in the answer, the config part keeps its
// defaults and only the state is filled in.
StreamInfo InfoFrom(const jsStreamInfo& si) {
  StreamInfo out;
  if (const jsStreamConfig* c = si.Config) {
    if (c->Name != nullptr) out.config.name = c->Name;
    for (int i = 0; i < c->SubjectsLen; ++i) out.config.subjects.emplace_back(c->Subjects[i]);
    switch (c->Retention) {
      case js_InterestPolicy:
        out.config.retention = Retention::kInterest;
        break;
      case js_WorkQueuePolicy:
        out.config.retention = Retention::kWorkQueue;
        break;
      // Limits retention lands here, and so does a policy this switch does not know.
      default:
        out.config.retention = Retention::kLimits;
        break;
    }
    out.config.storage = c->Storage == js_MemoryStorage ? Storage::kMemory : Storage::kFile;
    out.config.discard = c->Discard == js_DiscardNew ? Discard::kNew : Discard::kOld;
    out.config.replicas = c->Replicas;
    // Limits are reported as the server holds them, so one that was sent as 0, and thus left at
    // the client's default, need not come back as 0.
    out.config.max_msgs = c->MaxMsgs;
    out.config.max_bytes = c->MaxBytes;
    out.config.max_age = absl::Nanoseconds(c->MaxAge);
    out.config.max_msgs_per_subject = c->MaxMsgsPerSubject;
    out.config.duplicates = absl::Nanoseconds(c->Duplicates);
    out.config.allow_rollup = c->AllowRollup;
    out.config.deny_delete = c->DenyDelete;
    out.config.allow_direct = c->AllowDirect;
  }
  // Both a missing cluster section and one with a null or empty name count as a server outside a
  // cluster.
  out.clustered = si.Cluster != nullptr && si.Cluster->Name != nullptr && *si.Cluster->Name != '\0';
  out.state.msgs = si.State.Msgs;
  out.state.bytes = si.State.Bytes;
  out.state.first_seq = si.State.FirstSeq;
  out.state.last_seq = si.State.LastSeq;
  out.state.consumers = si.State.Consumers;
  // Present only when the request carried a subjects filter; otherwise the map stays empty. Each
  // entry gives the number of messages the stream holds on that subject.
  if (const jsStreamStateSubjects* subjects = si.State.Subjects) {
    for (int i = 0; i < subjects->Count; ++i) {
      out.state.subjects[subjects->List[i].Subject] = subjects->List[i].Msgs;
    }
  }
  return out;
}

jsDeliverPolicy RawDeliver(DeliverPolicy p) {
  switch (p) {
    case DeliverPolicy::kAll:
      return js_DeliverAll;
    case DeliverPolicy::kLast:
      return js_DeliverLast;
    case DeliverPolicy::kNew:
      return js_DeliverNew;
    case DeliverPolicy::kByStartSequence:
      return js_DeliverByStartSequence;
    case DeliverPolicy::kLastPerSubject:
      return js_DeliverLastPerSubject;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return js_DeliverAll;
}

jsAckPolicy RawAck(AckPolicy p) {
  switch (p) {
    case AckPolicy::kNone:
      return js_AckNone;
    case AckPolicy::kAll:
      return js_AckAll;
    case AckPolicy::kExplicit:
      return js_AckExplicit;
  }
  return js_AckExplicit;
}

// Takes over ci and frees it once copied. On failure ci is not touched, so it may be null.
// ErrorFrom reads the client's last error of this thread, so call this right after the client
// call, with no other client call in between.
base::Result<ConsumerInfo> TakeConsumerInfo(natsStatus s, jsConsumerInfo* ci, jsErrCode ec) {
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  ConsumerInfo out = detail::ConsumerInfoFrom(*ci);
  jsConsumerInfo_Destroy(ci);
  return out;
}

}  // namespace

// A destructor has no way to report a failed stop, so the status is dropped. Messages already
// fetched stay usable, because each holds the shared SubState itself.
PullSubscription::~PullSubscription() { s_->Stop().IgnoreError(); }

// Waits in slices so that the end of ctx is noticed. With max_wait 2.5 s and nothing arriving, the
// slices are 1 s, 1 s and about 0.5 s, and the result is an empty vector, not an error. The first
// slice that brings messages ends the call, even with fewer than batch. If ctx ends before
// max_wait, its error is returned instead.
base::Result<std::vector<Msg>> PullSubscription::Fetch(const base::Context& ctx, int batch,
                                                       absl::Duration max_wait) {
  const absl::Time until = absl::Now() + max_wait;
  std::vector<Msg> out;
  for (;;) {
    if (ctx.Done()) return ctx.Err().error();
    absl::Duration slice = std::min(kFetchSlice, until - absl::Now());
    if (std::optional<absl::Time> deadline = ctx.Deadline()) {
      slice = std::min(slice, *deadline - absl::Now());
    }
    // What is left may be below a millisecond or already negative, so at least 1 ms is asked for.
    // A max_wait of 0 therefore still makes one short try.
    const int64_t ms = std::max<int64_t>(1, absl::ToInt64Milliseconds(slice));
    natsMsgList list{};
    jsErrCode ec = kNoJSError;
    // A batch below 1 is treated as 1.
    const natsStatus s = natsSubscription_Fetch(&list, s_->sub, std::max(1, batch), ms, &ec);
    if (s == NATS_OK) {
      out.reserve(static_cast<size_t>(list.Count));
      for (int i = 0; i < list.Count; ++i) {
        out.push_back(detail::MsgRep::Make(s_->conn, s_, list.Msgs[i]));
        // The message now belongs to the MsgRep. Clearing the slot keeps natsMsgList_Destroy from
        // freeing it a second time.
        list.Msgs[i] = nullptr;
      }
      natsMsgList_Destroy(&list);
      return out;
    }
    // Only a time-out leads to another slice; other failures, such as a closed connection or a
    // stopped subscription, end the fetch at once.
    if (s != NATS_TIMEOUT) return detail::ErrorFrom(s, ec);
    if (absl::Now() >= until) return out;
  }
}

base::Status PullSubscription::Stop() { return s_->Stop(); }

JetStream::~JetStream() = default;

base::Result<StreamInfo> JetStream::GetStreamInfo(const base::Context& ctx, std::string_view name,
                                                  std::string_view subjects_filter) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  // A string_view need not end in a NUL, which the client's C strings require, hence the copies.
  // They must outlive the retries, as o keeps a pointer into filter.
  const std::string n(name);
  const std::string filter(subjects_filter);
  if (!filter.empty()) o.Stream.Info.SubjectsFilter = filter.c_str();
  jsStreamInfo* si = nullptr;
  jsErrCode ec = kNoJSError;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    // Each try gets only the time still left, so retries do not stretch the total. With a 3 s
    // deadline and 1 s already spent, the next try waits at most 2 s.
    o.Wait = ms;
    return js_GetStreamInfo(&si, s_->js, n.c_str(), &o, &ec);
  });
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  StreamInfo out = InfoFrom(*si);
  jsStreamInfo_Destroy(si);
  return out;
}

base::Result<StreamInfo> JetStream::AddStream(const base::Context& ctx,
                                              const StreamConfig& config) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  // Declared outside the retry lambda because the same raw configuration is sent again on each
  // try.
  RawStreamConfig raw(config);
  jsStreamInfo* si = nullptr;
  jsErrCode ec = kNoJSError;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_AddStream(&si, s_->js, &raw.raw, &o, &ec);
  });
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  StreamInfo out = InfoFrom(*si);
  jsStreamInfo_Destroy(si);
  return out;
}

base::Result<StreamInfo> JetStream::UpdateStream(const base::Context& ctx,
                                                 const StreamConfig& config) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  RawStreamConfig raw(config);
  jsStreamInfo* si = nullptr;
  jsErrCode ec = kNoJSError;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_UpdateStream(&si, s_->js, &raw.raw, &o, &ec);
  });
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  // Built from the server's reply, so the caller sees the settings the server now holds, which may
  // differ from those in config.
  StreamInfo out = InfoFrom(*si);
  jsStreamInfo_Destroy(si);
  return out;
}

base::Result<PubAck> JetStream::Publish(
    const base::Context& ctx, std::string_view subject, std::string_view data,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (ctx.Done()) return ctx.Err().error();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (po.MaxWait == 0) return kErrTimeout;
  const std::string subj(subject);
  jsPubAck* pa = nullptr;
  jsErrCode ec = kNoJSError;
  natsMsg* m = nullptr;
  // The length is passed explicitly, so data may hold NUL bytes and needs no terminator. A failure
  // here skips both the headers and the publish and falls through to the common cleanup.
  natsStatus s =
      natsMsg_Create(&m, subj.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  for (size_t i = 0; s == NATS_OK && i < headers.size(); ++i) {
    s = natsMsgHeader_Set(m, headers[i].first.c_str(), headers[i].second.c_str());
  }
  if (s == NATS_OK) {
    // Sending the same message again makes no duplicate here: a retry happens only when no
    // responder took the request.
    s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
      po.MaxWait = ms;
      return js_PublishMsg(&pa, s_->js, m, &po, &ec);
    });
  }
  // The synchronous publish leaves the message with the caller, so it is freed here on success and
  // on failure alike. It can still be null if its creation failed.
  if (m != nullptr) natsMsg_Destroy(m);
  if (s != NATS_OK) return detail::ErrorFrom(s, ec);
  PubAck out;
  if (pa->Stream != nullptr) out.stream = pa->Stream;
  out.seq = pa->Sequence;
  // Set when the server recognised the message as one it had already stored within the stream's
  // duplicate window; the publish still counts as a success.
  out.duplicate = pa->Duplicate;
  jsPubAck_Destroy(pa);
  return out;
}

// Tries a create first and turns to an update only when the server answers that the name is taken
// by a consumer it will not change that way. Other failures are returned as they are. The strings
// in cc point into config, which must stay alive through both rounds.
base::Result<ConsumerInfo> JetStream::AddOrUpdateConsumer(const base::Context& ctx,
                                                          std::string_view stream,
                                                          const ConsumerConfig& config) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  const std::string st(stream);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = config.durable.c_str();
  // Left unset when empty, so that the consumer takes all subjects of the stream.
  if (!config.filter_subject.empty()) cc.FilterSubject = config.filter_subject.c_str();
  cc.DeliverPolicy = RawDeliver(config.deliver);
  cc.OptStartSeq = config.opt_start_seq;
  cc.AckPolicy = RawAck(config.ack);
  cc.AckWait = absl::ToInt64Nanoseconds(config.ack_wait);
  cc.MaxDeliver = config.max_deliver;
  cc.MaxAckPending = config.max_ack_pending;
  cc.ReplayPolicy = js_ReplayInstant;
  jsConsumerInfo* ci = nullptr;
  jsErrCode ec = kNoJSError;
  natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_AddConsumer(&ci, s_->js, st.c_str(), &cc, &o, &ec);
  });
  // Servers that refuse to change a durable on create want an update instead.
  if (s != NATS_OK && (ec == JSConsumerNameExistErr || ec == JSConsumerExistingActiveErr ||
                       ec == JSConsumerReplacementWithDifferentNameErr)) {
    // Cleared so that a failed update is not reported with the code of the refused create.
    ec = kNoJSError;
    // Under a deadline this round has only what the create left over; without one it starts a
    // fresh kDefaultWait.
    s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
      o.Wait = ms;
      return js_UpdateConsumer(&ci, s_->js, st.c_str(), &cc, &o, &ec);
    });
  }
  return TakeConsumerInfo(s, ci, ec);
}

base::Result<ConsumerInfo> JetStream::GetConsumerInfo(const base::Context& ctx,
                                                      std::string_view stream,
                                                      std::string_view durable) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  const std::string st(stream);
  const std::string d(durable);
  jsConsumerInfo* ci = nullptr;
  jsErrCode ec = kNoJSError;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_GetConsumerInfo(&ci, s_->js, st.c_str(), d.c_str(), &o, &ec);
  });
  return TakeConsumerInfo(s, ci, ec);
}

base::Result<std::unique_ptr<PullSubscription>> JetStream::BindPull(const base::Context& ctx,
                                                                    std::string_view stream,
                                                                    std::string_view durable) {
  // Looks the consumer up first: a missing one fails here with the server's error, and the
  // subscription below needs the consumer's own filter.
  ORVEL_ASSIGN_OR_RETURN(ConsumerInfo info, GetConsumerInfo(ctx, stream, durable));
  // Computed after the lookup, so the time that request took is already deducted from the wait.
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  const std::string st(stream);
  const std::string d(durable);
  // The subject of a pull subscription has to agree with the consumer's filter. A consumer without
  // one covers the whole stream, which ">" expresses.
  const std::string filter = info.filter_subject.empty() ? ">" : info.filter_subject;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  // Naming both the stream and the consumer binds to the existing consumer rather than setting one
  // up.
  so.Stream = st.c_str();
  so.Consumer = d.c_str();
  auto state = std::make_shared<detail::SubState>();
  state->conn = s_->conn;
  jsErrCode ec = kNoJSError;
  const natsStatus s =
      js_PullSubscribe(&state->sub, s_->js, filter.c_str(), d.c_str(), &o, &so, &ec);
  if (s != NATS_OK) {
    // The state is dropped on return, and its destructor must find no subscription to clean up.
    state->sub = nullptr;
    return detail::ErrorFrom(s, ec);
  }
  return std::unique_ptr<PullSubscription>(new PullSubscription(std::move(state)));
}

base::Result<std::unique_ptr<Subscription>> JetStream::SubscribeOrdered(const base::Context& ctx,
                                                                        std::string_view stream,
                                                                        uint64_t start_seq) {
  // ">" takes every subject of the stream.
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<detail::SubState> state,
                         detail::SubscribeOrdered(s_, ctx, std::string(stream), ">", start_seq));
  return std::unique_ptr<Subscription>(new Subscription(std::move(state)));
}

namespace detail {

base::Result<std::shared_ptr<SubState>> SubscribeOrdered(std::shared_ptr<JSState> js,
                                                         const base::Context& ctx,
                                                         const std::string& stream,
                                                         const std::string& filter,
                                                         uint64_t start_seq) {
  ORVEL_ASSIGN_OR_RETURN(jsOptions o, OptionsFor(ctx));
  auto resume = std::make_unique<OrderedResume>();
  resume->js = js;
  resume->stream = stream;
  resume->filter = filter;
  // Stream sequences start at 1, so 0 and 1 both mean the first message. For kFromNext this is
  // only a placeholder, replaced below.
  resume->next_seq = std::max<uint64_t>(1, start_seq);
  if (start_seq == kFromNext) {
    // A sequence rather than "new", so that a consumer started again later
    // resumes where this one began when it had handed out nothing yet.
    jsStreamInfo* si = nullptr;
    jsErrCode ec = kNoJSError;
    const natsStatus s = RetryNoResponders(ctx, [&](int64_t ms) {
      o.Wait = ms;
      return js_GetStreamInfo(&si, js->js, stream.c_str(), &o, &ec);
    });
    if (s != NATS_OK) return ErrorFrom(s, ec);
    // With a last sequence of 41 reading starts at 42; an empty stream reports 0 and reading
    // starts at 1.
    resume->next_seq = si->State.LastSeq + 1;
    jsStreamInfo_Destroy(si);
    // The lookup may have used up the context; this ends the call before a subscription is tried.
    ORVEL_ASSIGN_OR_RETURN(o, OptionsFor(ctx));
  }
  // These options point into *resume, so it must stay alive until the subscribe call is over.
  jsSubOptions so = OrderedOptions(*resume);
  auto state = std::make_shared<SubState>();
  state->conn = js->conn;
  jsErrCode ec = kNoJSError;
  const natsStatus s = RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_SubscribeSync(&state->sub, js->js, filter.c_str(), &o, &so, &ec);
  });
  if (s != NATS_OK) {
    state->sub = nullptr;
    return ErrorFrom(s, ec);
  }
  // Moving the unique_ptr leaves the OrderedResume at its address, so pointers into it remain
  // valid.
  state->ordered = std::move(resume);
  {
    base::MutexLock lock(state->conn->ordered_mu);
    // Entered only once the subscription exists, since its pointer is the key by which the
    // client's error callback finds the state. The map holds a plain pointer and does not keep the
    // state alive.
    state->conn->ordered[state->sub] = state.get();
  }
  return state;
}

}  // namespace detail

// Gives a command line for an operator to run; stream "orders" with 3 replicas yields: nats stream
// edit orders --replicas 3. Nothing is executed here.
std::string ReplicasFix(std::string_view stream, int replicas) {
  return absl::StrCat("nats stream edit ", base::ToAbsl(stream), " --replicas ", replicas);
}

// Only logs: the stream goes on with `have` replicas. The entry carries the server's refusal
// together with the command that would bring it to `want`.
void ReportReplicas(const base::log::Logger& logger, std::string_view stream, int64_t have,
                    int want, const base::Error& refusal) {
  logger.Error("nats: stream keeps its replicas", {{"stream", std::string(stream)},
                                                   {"replicas", have},
                                                   {"want", static_cast<int64_t>(want)},
                                                   {"error", refusal},
                                                   {"fix", ReplicasFix(stream, want)}});
}

// Opens a connection and a JetStream context on it, and gives both or neither. Errors start with
// component, so that a process with several users of NATS shows which one failed.
base::Result<JetStreamConnection> ConnectJetStream(std::string_view component,
                                                   std::string_view location,
                                                   ConnectOptions options) {
  base::Result<std::unique_ptr<Connection>> conn = Connect(location, std::move(options));
  if (!conn.ok()) {
    // The location may contain a password or token, so only its masked form goes into the message.
    return base::Wrap(conn.error(), absl::StrCat(base::ToAbsl(component), ": nats connect ",
                                                 base::Quote(MaskLocation(location))));
  }
  base::Result<std::unique_ptr<JetStream>> js = (*conn)->NewJetStream();
  if (!js.ok()) {
    (*conn)->Close();
    return base::Wrap(js.error(), absl::StrCat(base::ToAbsl(component), ": nats: jetstream"));
  }
  return JetStreamConnection{std::move(conn).value(), std::move(js).value()};
}

}  // namespace orvel::nats
