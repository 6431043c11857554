/*
 * Keeps a key-value bucket in a stream: a key is a subject under the bucket's prefix, a value is a
 * message there, and its revision is the message's stream sequence. Writes go through
 * PublishValue, which can make them conditional on the key's newest sequence, and that is what
 * Create and Update build on. Removal is itself a message, marked by a header, so readers check
 * the marker before they trust a value. CreateOrUpdateKeyValue looks up or creates the stream and
 * builds the KVState that the other methods share. Watch opens an ordered subscription whose
 * messages KVWatcher::Next turns into entries.
 */
#include "platform/nats/kv.h"

#include <nats/nats.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/strings.h"
#include "platform/nats/detail.h"
#include "platform/nats/jetstream.h"

namespace orvel::nats {

namespace detail {

// Filled once by CreateOrUpdateKeyValue. The prefix ends in a dot, so a key is appended as it
// stands: bucket "cfg" and key "a.b" give the subject "$KV.cfg.a.b".
struct KVState {
  std::shared_ptr<JSState> js;
  std::string bucket;
  std::string stream;  // "KV_" + bucket
  std::string prefix;  // "$KV." + bucket + "."
};

// Next strips prefix from a subject to get the key back. Empty patterns mean that the server's
// filter was enough and nothing more is checked.
struct WatchState {
  std::shared_ptr<SubState> sub;
  std::string prefix;
  // Matched here when the server could take only one filter.
  std::vector<std::string> patterns;
};

}  // namespace detail

namespace {

constexpr jsErrCode kNoJSError = static_cast<jsErrCode>(0);
// Marks deletes and purges; a put carries none.
constexpr const char* kOperationHeader = "KV-Operation";
constexpr std::string_view kOpDelete = "DEL";
// Handed to the C client through data(), so it must stay a literal with its terminating null.
constexpr std::string_view kOpPurge = "PURGE";
// Duplicate detection longer than the TTL is refused by the server.
constexpr absl::Duration kMaxDuplicates = absl::Minutes(2);

// Whether subject matches pattern, token by token ("*" one token, ">" the
// rest, at least one token).
bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  const std::vector<absl::string_view> p = absl::StrSplit(base::ToAbsl(pattern), '.');
  const std::vector<absl::string_view> s = absl::StrSplit(base::ToAbsl(subject), '.');
  for (size_t i = 0; i < p.size(); ++i) {
    // With "a.>" the ">" is at i = 1: "a.b" has 2 tokens and matches, "a" has 1 and does not.
    if (p[i] == ">") return s.size() > i;
    if (i >= s.size()) return false;
    if (p[i] != "*" && p[i] != s[i]) return false;
  }
  // The loop stops at the end of the pattern, so a longer subject is refused here: "a.*" against
  // "a.b.c" is 2 tokens against 3.
  return p.size() == s.size();
}

// Anything but the exact text of the two markers counts as a put.
KVOp OpOf(std::string_view header) {
  if (header == kOpDelete) return KVOp::kDelete;
  if (header == kOpPurge) return KVOp::kPurge;
  return KVOp::kPut;
}

// Conditions on a publish; the defaults ask for none. A sequence of 0 means "not set" to the
// client, so "the subject has no message yet" needs its own flag.
struct Expect {
  bool no_message = false;
  uint64_t last_subject_seq = 0;
};

// Publishes one value (or marker) of the bucket; the server's error code
// comes back with the error for the callers that branch on it.
base::Result<uint64_t> PublishValue(detail::JSState& js, const base::Context& ctx,
                                    const std::string& subject, std::string_view value,
                                    const char* op, Expect expect, jsErrCode* ec) {
  *ec = kNoJSError;
  if (ctx.Done()) return ctx.Err().error();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = detail::WaitMillis(ctx, detail::kDefaultWait);
  // The client takes a zero wait as its own default, not as no time left, so it must not get that
  // far.
  if (po.MaxWait == 0) return kErrTimeout;
  po.ExpectNoMessage = expect.no_message;
  po.ExpectLastSubjectSeq = expect.last_subject_seq;
  natsMsg* m = nullptr;
  natsStatus s =
      natsMsg_Create(&m, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size()));
  if (s == NATS_OK && op != nullptr) {
    s = natsMsgHeader_Set(m, kOperationHeader, op);
    if (s == NATS_OK && std::string_view(op) == kOpPurge) {
      // Makes the server drop the subject's earlier messages and keep this marker alone. The
      // stream must allow rollups.
      s = natsMsgHeader_Set(m, "Nats-Rollup", "sub");
    }
  }
  jsPubAck* pa = nullptr;
  if (s == NATS_OK) {
    // Each attempt sends the same message with the wait that is left, so the message is destroyed
    // only after the last one.
    s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
      po.MaxWait = ms;
      return js_PublishMsg(&pa, js.js, m, &po, ec);
    });
  }
  if (m != nullptr) natsMsg_Destroy(m);
  if (s != NATS_OK) {
    // Both conditions in Expect fail with this code, so a stale revision given to Update also
    // comes back as kErrKeyExists.
    if (*ec == JSStreamWrongLastSequenceErr) return kErrKeyExists;
    return detail::ErrorFrom(s, *ec);
  }
  const uint64_t seq = pa->Sequence;
  jsPubAck_Destroy(pa);
  return seq;
}

struct Last {
  Msg msg;
  uint64_t seq = 0;
};

// The newest message of a key, markers included; kErrKeyNotFound when the
// key has none.
base::Result<Last> LastOf(detail::KVState& kv, const base::Context& ctx,
                          const std::string& subject) {
  if (ctx.Done()) return ctx.Err().error();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (o.Wait == 0) return kErrTimeout;
  natsMsg* m = nullptr;
  jsErrCode ec = kNoJSError;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_GetLastMsg(&m, kv.js->js, kv.stream.c_str(), subject.c_str(), &o, &ec);
  });
  if (s != NATS_OK) {
    if (ec == JSNoMessageFoundErr || s == NATS_NOT_FOUND) return kErrKeyNotFound;
    return detail::ErrorFrom(s, ec);
  }
  const uint64_t seq = natsMsg_GetSequence(m);
  // The message answers a request, so there is no subscription to pass along.
  return Last{detail::MsgRep::Make(kv.js->conn, nullptr, m), seq};
}

}  // namespace

KVWatcher::~KVWatcher() { s_->sub->Stop().IgnoreError(); }

// Loops until an entry passes the filters or an error ends the call. A null message only means
// another round of waiting, so the 24 hours are not a limit the caller sees.
base::Result<KVEntry> KVWatcher::Next(const base::Context& ctx) {
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(natsMsg * raw, detail::NextMsg(*s_->sub, ctx, absl::Hours(24)));
    if (raw == nullptr) continue;
    const Msg m = detail::MsgRep::Make(s_->sub->conn, s_->sub, raw);
    const std::string_view subject = m.Subject();
    if (!subject.starts_with(s_->prefix)) continue;
    const std::string_view key = subject.substr(s_->prefix.size());
    if (!s_->patterns.empty()) {
      bool any = false;
      for (const std::string& p : s_->patterns) any = any || SubjectMatches(p, key);
      if (!any) continue;
    }
    ORVEL_ASSIGN_OR_RETURN(MsgMetadata md, m.Metadata());
    KVEntry e;
    // The entry takes its own copies, since m ends with this pass of the loop.
    e.key = std::string(key);
    e.op = OpOf(m.Header(kOperationHeader));
    if (e.op == KVOp::kPut) e.value = std::string(m.Data());
    // The same number a write returns, so it can be given to Update as last.
    e.revision = md.stream_seq;
    return e;
  }
}

base::Status KVWatcher::Stop() { return s_->sub->Stop(); }

KeyValue::~KeyValue() = default;

const std::string& KeyValue::Bucket() const { return s_->bucket; }
std::string KeyValue::StreamName() const { return s_->stream; }
// The key is not checked or changed, so patterns work too: Watch passes ">" to cover the whole
// bucket.
std::string KeyValue::KeySubject(std::string_view key) const {
  return absl::StrCat(s_->prefix, base::ToAbsl(key));
}

base::Result<uint64_t> KeyValue::Put(const base::Context& ctx, std::string_view key,
                                     std::string_view value) {
  // Needs no initial value: PublishValue clears it before its first return.
  jsErrCode ec;
  return PublishValue(*s_->js, ctx, KeySubject(key), value, nullptr, {}, &ec);
}

base::Result<uint64_t> KeyValue::Create(const base::Context& ctx, std::string_view key,
                                        std::string_view value) {
  const std::string subject = KeySubject(key);
  jsErrCode ec;
  base::Result<uint64_t> rev =
      PublishValue(*s_->js, ctx, subject, value, nullptr, {.no_message = true}, &ec);
  if (rev.ok() || !base::Is(rev.error(), kErrKeyExists)) return rev;
  // A key whose newest message is a delete or purge marker holds no value
  // and may be created again, on the marker's revision.
  base::Result<Last> last = LastOf(*s_, ctx, subject);
  if (!last.ok()) {
    // The message that blocked the publish has gone in the meantime, for instance by age. The
    // answer is still kErrKeyExists, without a second try.
    if (base::Is(last.error(), kErrKeyNotFound)) return kErrKeyExists;
    return last.error();
  }
  if (OpOf(last->msg.Header(kOperationHeader)) == KVOp::kPut) return kErrKeyExists;
  // Tied to the marker's sequence so that only one creator wins: if two both read marker 7, the
  // first writes 8 and the second, still expecting 7, gets kErrKeyExists.
  return Update(ctx, key, value, last->seq);
}

base::Result<uint64_t> KeyValue::Update(const base::Context& ctx, std::string_view key,
                                        std::string_view value, uint64_t last) {
  jsErrCode ec;
  Expect expect;
  // Passing 0 on as a sequence would switch the check off and overwrite whatever is there.
  if (last == 0) {
    expect.no_message = true;
  } else {
    expect.last_subject_seq = last;
  }
  return PublishValue(*s_->js, ctx, KeySubject(key), value, nullptr, expect, &ec);
}

base::Result<KVEntry> KeyValue::Get(const base::Context& ctx, std::string_view key) {
  ORVEL_ASSIGN_OR_RETURN(Last last, LastOf(*s_, ctx, KeySubject(key)));
  const KVOp op = OpOf(last.msg.Header(kOperationHeader));
  // A marker is the key's newest message but holds no value, so the key counts as missing.
  if (op != KVOp::kPut) return kErrKeyNotFound;
  KVEntry e;
  e.key = std::string(key);
  e.value = std::string(last.msg.Data());
  e.op = op;
  e.revision = last.seq;
  return e;
}

// Unlike Get, this may be answered by a replica other than the stream's leader, so it can lag
// behind a recent write. The stream must allow direct gets.
base::Result<KVEntry> KeyValue::GetDirect(const base::Context& ctx, std::string_view key) {
  if (ctx.Done()) return ctx.Err().error();
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (o.Wait == 0) return kErrTimeout;
  // Kept in a local because dg holds only a pointer to its characters until the call is done.
  const std::string subject = KeySubject(key);
  jsDirectGetMsgOptions dg;
  jsDirectGetMsgOptions_Init(&dg);
  dg.LastBySubject = subject.c_str();
  natsMsg* m = nullptr;
  const natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_DirectGetMsg(&m, s_->js->js, s_->stream.c_str(), &o, &dg);
  });
  // The direct call reports no JetStream error code, so the status alone tells a missing key from
  // a failure.
  if (s == NATS_NOT_FOUND) return kErrKeyNotFound;
  if (s != NATS_OK) return detail::ErrorFrom(s);
  const Msg msg = detail::MsgRep::Make(s_->js->conn, nullptr, m);
  const KVOp op = OpOf(msg.Header(kOperationHeader));
  if (op != KVOp::kPut) return kErrKeyNotFound;
  KVEntry e;
  e.key = std::string(key);
  e.value = std::string(msg.Data());
  e.op = op;
  e.revision = natsMsg_GetSequence(m);
  return e;
}

// The marker stays as the key's newest message: Get then finds no value, and Create succeeds by
// way of the marker's revision.
base::Status KeyValue::Purge(const base::Context& ctx, std::string_view key) {
  jsErrCode ec;
  return PublishValue(*s_->js, ctx, KeySubject(key), {}, kOpPurge.data(), {}, &ec).status();
}

base::Result<std::unique_ptr<KVWatcher>> KeyValue::Watch(const base::Context& ctx,
                                                         const std::vector<std::string>& patterns) {
  // An empty list would otherwise fall into the branch for several patterns and watch the whole
  // bucket unfiltered.
  if (patterns.empty()) return base::Error("nats: watch: no key pattern");
  auto state = std::make_shared<detail::WatchState>();
  state->prefix = s_->prefix;
  std::string filter;
  if (patterns.size() == 1) {
    filter = KeySubject(patterns[0]);
  } else {
    // Several patterns share one subscription to the whole bucket, and Next drops the keys that
    // match none of them.
    filter = KeySubject(">");
    state->patterns = patterns;
  }
  ORVEL_ASSIGN_OR_RETURN(
      state->sub, detail::SubscribeOrdered(s_->js, ctx, s_->stream, filter, detail::kFromNext));
  return std::unique_ptr<KVWatcher>(new KVWatcher(std::move(state)));
}

base::Result<std::unique_ptr<KeyValue>> JetStream::CreateOrUpdateKeyValue(const base::Context& ctx,
                                                                          const KVConfig& config) {
  if (config.history < 1 || config.history > 64) {
    return base::Error("nats: key value bucket: history must be from 1 to 64");
  }
  if (ctx.Done()) return ctx.Err().error();
  auto kv = std::make_shared<detail::KVState>();
  kv->js = s_;
  kv->bucket = config.bucket;
  kv->stream = "KV_" + config.bucket;
  kv->prefix = "$KV." + config.bucket + ".";
  const int64_t ttl_ns = absl::ToInt64Nanoseconds(config.ttl);

  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = detail::WaitMillis(ctx, detail::kDefaultWait);
  if (o.Wait == 0) return kErrTimeout;
  jsStreamInfo* si = nullptr;
  jsErrCode ec = kNoJSError;
  natsStatus s = detail::RetryNoResponders(ctx, [&](int64_t ms) {
    o.Wait = ms;
    return js_GetStreamInfo(&si, s_->js, kv->stream.c_str(), &o, &ec);
  });
  // Only "not found" may lead on to creation. Any other failure ends here, so below a status other
  // than NATS_OK means that the stream is absent.
  if (s != NATS_OK && ec != JSStreamNotFoundErr && s != NATS_NOT_FOUND) {
    return detail::ErrorFrom(s, ec);
  }
  if (s != NATS_OK) {
    // The client writes the bucket's stream settings the way every client
    // of the bucket expects them.
    kvConfig kc;
    kvConfig_Init(&kc);
    kc.Bucket = config.bucket.c_str();
    // The range check above makes the narrowing to 8 bits lossless.
    kc.History = static_cast<uint8_t>(config.history);
    kc.TTL = ttl_ns;
    kc.Replicas = config.replicas;
    kvStore* store = nullptr;
    s = js_CreateKeyValue(&store, s_->js, &kc);
    if (s != NATS_OK) return detail::ErrorFrom(s);
    // Frees the client's handle, not the bucket; KeyValue works through the stream and subject
    // names instead.
    kvStore_Destroy(store);
    return std::unique_ptr<KeyValue>(new KeyValue(std::move(kv)));
  }
  if (si->Config->MaxMsgsPerSubject != config.history || si->Config->MaxAge != ttl_ns) {
    // A shallow copy: its strings and lists still belong to si, so si must outlive the update and
    // cfg is never destroyed itself.
    jsStreamConfig cfg = *si->Config;
    cfg.MaxMsgsPerSubject = config.history;
    cfg.MaxAge = ttl_ns;
    const int64_t max_dup = absl::ToInt64Nanoseconds(kMaxDuplicates);
    // A TTL of 30 s gives a window of 30 s; a TTL of 10 minutes, or none (0), gives 2 minutes.
    cfg.Duplicates = ttl_ns > 0 && ttl_ns < max_dup ? ttl_ns : max_dup;
    jsStreamInfo* updated = nullptr;
    ec = kNoJSError;
    s = js_UpdateStream(&updated, s_->js, &cfg, &o, &ec);
    if (s != NATS_OK) {
      base::Error err = detail::ErrorFrom(s, ec);
      jsStreamInfo_Destroy(si);
      return err;
    }
    jsStreamInfo_Destroy(updated);
  }
  const int64_t have = si->Config->Replicas < 1 ? 1 : si->Config->Replicas;
  const bool clustered =
      si->Cluster != nullptr && si->Cluster->Name != nullptr && *si->Cluster->Name != '\0';
  // Asking for 1 replica goes on to the next branch even without a cluster, as a lone server may
  // have a higher count in its settings. The count reported here is 1 because such a server holds
  // one copy whatever it has stored.
  if (config.replicas > 1 && !clustered) {
    ReportReplicas(s_->conn->logger, kv->stream, 1, config.replicas, kErrNotClustered);
  } else if (config.replicas > 0 && have != config.replicas) {
    // Scaled on its own, so that a cluster too small for the replicas asked
    // for leaves the bucket working as it was.
    jsStreamConfig cfg = *si->Config;
    // si still has the settings from before the first update, so history, TTL and duplicate window
    // are set again; otherwise this update would undo them.
    cfg.MaxMsgsPerSubject = config.history;
    cfg.MaxAge = ttl_ns;
    const int64_t max_dup = absl::ToInt64Nanoseconds(kMaxDuplicates);
    cfg.Duplicates = ttl_ns > 0 && ttl_ns < max_dup ? ttl_ns : max_dup;
    cfg.Replicas = config.replicas;
    jsStreamInfo* scaled = nullptr;
    ec = kNoJSError;
    s = js_UpdateStream(&scaled, s_->js, &cfg, &o, &ec);
    if (s != NATS_OK) {
      // The refusal is logged, not returned: the caller still gets a working bucket with its old
      // replica count.
      ReportReplicas(s_->conn->logger, kv->stream, have, config.replicas, detail::ErrorFrom(s, ec));
    } else {
      jsStreamInfo_Destroy(scaled);
      s_->conn->logger.Info(
          "nats: stream replicas changed",
          {{"stream", kv->stream}, {"from", have}, {"to", static_cast<int64_t>(config.replicas)}});
    }
  }
  // Freed last, because the copied configs and the cluster name point into it.
  jsStreamInfo_Destroy(si);
  return std::unique_ptr<KeyValue>(new KeyValue(std::move(kv)));
}

}  // namespace orvel::nats
