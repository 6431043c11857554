// The NATS store: the key-value bucket "orvel-coordination", keys named as
// coordination/nats_key.h says. The lock guards only the closed flag and the
// list of open watches; bucket calls run concurrently through the client.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "coordination/kv.h"
#include "coordination/nats_key.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"
#include "platform/nats/location.h"

namespace orvel::coordination {
namespace {

constexpr absl::Duration kSetupTimeout = absl::Seconds(10);
constexpr absl::Duration kDrainTimeout = absl::Seconds(5);

std::string SubjectPrefix() { return absl::StrCat("$KV.", base::ToAbsl(kBucket), "."); }

base::Error Wrapped(const base::Error& cause, std::string_view what, std::string_view name) {
  base::Error err =
      base::Wrap(cause, absl::StrFormat("coordination: nats: %s %s", what, base::Quote(name)));
  if (!nats::IsTransient(cause)) return err;
  return base::Error::Wrapping(err.Text(), {err, kErrUnavailable});
}

class NATSWatcher final : public Stream<Entry> {
 public:
  explicit NATSWatcher(std::shared_ptr<nats::KVWatcher> w) : w_(std::move(w)) {}
  ~NATSWatcher() override { w_->Stop().IgnoreError(); }

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    base::Result<nats::KVEntry> got = w_->Next(ctx);
    if (got.ok()) {
      current_.key = DecodeNATSKey(got->key);
      current_.revision = got->revision;
      if (got->op == nats::KVOp::kPut) {
        current_.value = std::move(got->value);
      } else {
        current_.value.reset();
      }
      return true;
    }
    if (ctx.Done()) {
      err_ = ctx.Err();
    } else if (!base::Is(got.error(), nats::kErrInvalidSubscription) &&
               !base::Is(got.error(), nats::kErrConnectionClosed)) {
      err_ = base::Wrap(got.error(), "coordination: nats: watch next");
    }
    return false;
  }

  const Entry& Data() const override { return current_; }
  base::Status Err() const override { return err_; }

  base::Status Close() override {
    base::Status st = w_->Stop();
    if (st.ok() || base::Is(st, nats::kErrInvalidSubscription) ||
        base::Is(st, nats::kErrConsumerNotFound)) {
      return base::OkStatus();
    }
    return base::Wrap(st, "coordination: nats: watch stop");
  }

 private:
  const std::shared_ptr<nats::KVWatcher> w_;
  Entry current_;
  base::Status err_;
};

class NATSKV final : public KV {
 public:
  NATSKV(std::unique_ptr<nats::Connection> conn, std::unique_ptr<nats::JetStream> js,
         std::unique_ptr<nats::KeyValue> kv)
      : conn_(std::move(conn)), js_(std::move(js)), kv_(std::move(kv)) {}

  base::Status Close() override {
    std::vector<std::weak_ptr<nats::KVWatcher>> watches;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::OkStatus();
      closed_ = true;
      watches.swap(watches_);
    }
    // A watch left open holds the drain up to its time-out.
    for (const std::weak_ptr<nats::KVWatcher>& weak : watches) {
      if (std::shared_ptr<nats::KVWatcher> w = weak.lock()) w->Stop().IgnoreError();
    }
    return conn_->Drain(kDrainTimeout);
  }

  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    if (IsClosed()) return kErrClosed;
    base::Result<std::string> stored = EncodeNATSKey(key);
    // No bucket key names it, so it is not stored.
    if (!stored.ok()) return base::OkStatus();
    base::Status st = kv_->Purge(ctx, *stored);
    if (!st.ok()) return Wrapped(st.error(), "purge", key);
    return base::OkStatus();
  }

  base::Result<Listing> List(const base::Context& ctx, std::string_view prefix) override {
    if (IsClosed()) return kErrClosed;
    const std::string subject_prefix = SubjectPrefix();
    base::Result<nats::StreamInfo> info =
        js_->GetStreamInfo(ctx, kBucketStream, absl::StrCat(subject_prefix, ">"));
    if (!info.ok()) {
      // One call both finds the stream and lists its subjects.
      const bool missing = base::Is(info.error(), nats::kErrStreamNotFound);
      return Wrapped(info.error(), missing ? "stream" : "stream info", kBucketStream);
    }
    const std::string stored_prefix = EncodeNATSPrefix(prefix);
    Listing out;
    out.revision = info->state.last_seq;
    for (const auto& [subject, count] : info->state.subjects) {
      if (!subject.starts_with(subject_prefix)) continue;
      const std::string_view stored = std::string_view(subject).substr(subject_prefix.size());
      if (!stored.starts_with(stored_prefix)) continue;
      base::Result<nats::KVEntry> e = kv_->Get(ctx, stored);
      if (!e.ok()) {
        // Deleted, purged or aged out since the stream counted it.
        if (base::Is(e.error(), nats::kErrKeyNotFound)) continue;
        return Wrapped(e.error(), "get", stored);
      }
      out.entries.push_back({DecodeNATSKey(stored), std::move(e->value), e->revision});
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return out;
  }

  base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                             std::string_view value) override {
    if (IsClosed()) return kErrClosed;
    base::Result<std::string> stored = EncodeNATSKey(key);
    if (!stored.ok()) return Wrapped(stored.error(), "put", key);
    base::Result<uint64_t> rev = kv_->Put(ctx, *stored, value);
    if (!rev.ok()) return Wrapped(rev.error(), "put", key);
    return rev;
  }

  base::Result<std::unique_ptr<Stream<Entry>>> Watch(const base::Context& ctx,
                                                     std::string_view prefix) override {
    if (IsClosed()) return kErrClosed;
    const std::string stored = EncodeNATSPrefix(prefix);
    std::vector<std::string> patterns;
    if (stored.empty()) {
      patterns = {">"};
    } else if (stored.ends_with('.')) {
      patterns = {stored + ">"};
    } else {
      patterns = {stored, stored + ".>"};
    }
    base::Result<std::unique_ptr<nats::KVWatcher>> opened = kv_->Watch(ctx, patterns);
    if (!opened.ok()) return Wrapped(opened.error(), "watch", prefix);
    std::shared_ptr<nats::KVWatcher> w = std::move(opened).value();
    {
      base::MutexLock lock(mu_);
      if (closed_) {
        w->Stop().IgnoreError();
        return kErrClosed;
      }
      std::erase_if(watches_, [](const std::weak_ptr<nats::KVWatcher>& x) { return x.expired(); });
      watches_.push_back(w);
    }
    return std::unique_ptr<Stream<Entry>>(new NATSWatcher(std::move(w)));
  }

 private:
  bool IsClosed() {
    base::MutexLock lock(mu_);
    return closed_;
  }

  const std::unique_ptr<nats::Connection> conn_;
  const std::unique_ptr<nats::JetStream> js_;
  const std::unique_ptr<nats::KeyValue> kv_;
  base::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Stopped by Close.
  std::vector<std::weak_ptr<nats::KVWatcher>> watches_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::unique_ptr<KV>> NewNATSKV(const base::Context& ctx, std::string_view location,
                                            absl::Duration ttl, base::log::Logger logger,
                                            int replicas) {
  ORVEL_ASSIGN_OR_RETURN(nats::JetStreamConnection c,
                         nats::ConnectJetStream("coordination", location,
                                                {.name = "orvel", .logger = std::move(logger)}));
  auto [setup, cancel] = base::WithTimeout(ctx, kSetupTimeout);
  base::Result<std::unique_ptr<nats::KeyValue>> kv = c.js->CreateOrUpdateKeyValue(
      setup, {.bucket = std::string(kBucket), .history = 1, .ttl = ttl, .replicas = replicas});
  cancel();
  if (!kv.ok()) {
    c.conn->Close();
    return base::Wrap(kv.error(), "coordination: nats: key value bucket");
  }
  return std::unique_ptr<KV>(new NATSKV(std::move(c.conn), std::move(c.js), std::move(kv).value()));
}

}  // namespace orvel::coordination
