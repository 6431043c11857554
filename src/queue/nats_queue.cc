// The NATS backend: broadcast subjects are plain NATS subjects, group
// subjects live in the work-queue stream "ORVEL_WORK" and are read through
// one durable pull consumer per group and subject, shared by every member in
// any process.

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "queue/queue.h"

namespace orvel::queue {
namespace {

// The consumer settings of every group.
constexpr absl::Duration kAckWait = absl::Seconds(30);
constexpr int64_t kMaxDeliver = 5;
// The most messages one fetch asks for.
constexpr int kMaxBatch = 256;
// How long a fetch waits on the server before asking again; a Close wakes it
// at once.
constexpr absl::Duration kFetchWait = absl::Seconds(5);
constexpr absl::Duration kSetupTimeout = absl::Seconds(10);
constexpr absl::Duration kDrainTimeout = absl::Seconds(5);
constexpr absl::Duration kNakFlushTimeout = absl::Seconds(2);
constexpr absl::Duration kTransientPause = absl::Milliseconds(200);

nats::StreamConfig WorkStreamConfig(int64_t replicas) {
  return {.name = std::string(kWorkStream),
          .subjects = {std::string(kWorkSubjectPrefix) + ">"},
          .retention = nats::Retention::kWorkQueue,
          .replicas = replicas};
}

std::string DurableName(std::string_view group, std::string_view subject) {
  std::string name = absl::StrFormat("%s-%s", group, subject);
  std::replace(name.begin() + static_cast<std::ptrdiff_t>(group.size()), name.end(), '.', '_');
  return name;
}

base::Result<nats::StreamInfo> EnsureWorkStream(const base::Context& ctx, nats::JetStream& js,
                                                int replicas, const base::log::Logger& logger) {
  base::Result<nats::StreamInfo> info = js.GetStreamInfo(ctx, kWorkStream);
  if (!info.ok()) {
    if (!base::Is(info.error(), nats::kErrStreamNotFound)) {
      return base::Wrap(info.error(), "queue: nats: lookup stream");
    }
    base::Result<nats::StreamInfo> created = js.AddStream(ctx, WorkStreamConfig(replicas));
    if (!created.ok()) return base::Wrap(created.error(), "queue: nats: create stream");
    return created;
  }
  const int64_t have = std::max<int64_t>(1, info->config.replicas);
  if (replicas > 1 && !info->clustered) {
    nats::ReportReplicas(logger, kWorkStream, 1, replicas, nats::kErrNotClustered);
    replicas = static_cast<int>(have);
  }
  base::Result<nats::StreamInfo> updated = js.UpdateStream(ctx, WorkStreamConfig(replicas));
  if (updated.ok()) {
    if (have != replicas) {
      logger.Info(
          "nats: stream replicas changed",
          {{"stream", kWorkStream}, {"from", have}, {"to", static_cast<int64_t>(replicas)}});
    }
    return updated;
  }
  if (have == replicas) return base::Wrap(updated.error(), "queue: nats: update stream");
  // A cluster that cannot take the replicas asked for keeps the stream as
  // it was.
  nats::ReportReplicas(logger, kWorkStream, have, replicas, updated.error());
  updated = js.UpdateStream(ctx, WorkStreamConfig(have));
  if (!updated.ok()) return base::Wrap(updated.error(), "queue: nats: update stream");
  return updated;
}

class BroadcastStream final : public Subscription {
 public:
  explicit BroadcastStream(std::unique_ptr<nats::Subscription> sub) : sub_(std::move(sub)) {}
  ~BroadcastStream() override { Close().IgnoreError(); }

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    base::Result<nats::Msg> m = sub_->Next(ctx);
    if (!m.ok()) {
      if (base::Is(m.error(), nats::kErrConnectionClosed) ||
          base::Is(m.error(), nats::kErrInvalidSubscription)) {
        return false;
      }
      err_ = base::Wrap(m.error(), "queue: nats: next");
      return false;
    }
    current_ = Message{std::string(m->Subject()), std::string(m->Data()), 1, nullptr};
    return true;
  }
  const Message& Data() const override { return current_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override { return sub_->Unsubscribe(); }

 private:
  const std::unique_ptr<nats::Subscription> sub_;
  Message current_;
  base::Status err_;
};

// The messages a group member holds: fetched, and neither acknowledged nor
// refused. Shared with the acknowledgers, which give the room back.
struct Credit {
  explicit Credit(int limit) : limit(limit) {}
  const int limit;  // 0: unbounded
  base::Mutex mu;
  base::CondVar room;
  int held ABSL_GUARDED_BY(mu) = 0;

  void Release() {
    if (limit == 0) return;
    {
      base::MutexLock lock(mu);
      --held;
    }
    room.NotifyOne();
  }
};

class GroupAck final : public Acknowledger {
 public:
  GroupAck(nats::Msg msg, std::shared_ptr<Credit> credit)
      : msg_(std::move(msg)), credit_(std::move(credit)) {}

  base::Status Ack() override {
    base::Status st = msg_.Ack();
    Done();
    return st;
  }

  base::Status Nak() override {
    // Flushed so that the redelivery it asks for does not wait for other
    // traffic of the connection.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kNakFlushTimeout);
    base::Status st = msg_.NakAndFlush(ctx);
    cancel();
    Done();
    return st;
  }

 private:
  void Done() {
    if (!released_.exchange(true)) credit_->Release();
  }

  const nats::Msg msg_;
  const std::shared_ptr<Credit> credit_;
  std::atomic<bool> released_{false};
};

class GroupStream final : public Subscription {
 public:
  GroupStream(std::string subject, std::unique_ptr<nats::PullSubscription> pull, int limit)
      : subject_(std::move(subject)),
        pull_(std::move(pull)),
        credit_(std::make_shared<Credit>(limit)) {}
  ~GroupStream() override { Close().IgnoreError(); }

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    while (buffer_.empty()) {
      base::Result<int> want = Room(ctx);
      if (!want.ok()) {
        err_ = base::Wrap(want.error(), "queue: nats: next");
        return false;
      }
      base::Result<std::vector<nats::Msg>> got = pull_->Fetch(ctx, *want, kFetchWait);
      if (!got.ok()) {
        if (base::Is(got.error(), nats::kErrConnectionClosed) ||
            base::Is(got.error(), nats::kErrInvalidSubscription)) {
          return false;
        }
        // A lost server of a cluster, or its consumer between leaders:
        // asked again shortly, rather than ending the subscriber.
        if (nats::IsTransient(got.error()) && !ctx.Done()) {
          (void)ctx.WaitFor(kTransientPause);
          continue;
        }
        err_ = base::Wrap(got.error(), "queue: nats: next");
        return false;
      }
      if (credit_->limit > 0) {
        base::MutexLock lock(credit_->mu);
        credit_->held += static_cast<int>(got->size());
      }
      for (nats::Msg& m : *got) buffer_.push_back(std::move(m));
    }
    nats::Msg m = std::move(buffer_.front());
    buffer_.pop_front();
    base::Result<nats::MsgMetadata> md = m.Metadata();
    if (!md.ok()) {
      err_ = base::Wrap(md.error(), "queue: nats: message metadata");
      return false;
    }
    std::string data(m.Data());
    auto ack = std::make_shared<GroupAck>(std::move(m), credit_);
    current_ =
        Message{subject_, std::move(data), static_cast<int>(md->num_delivered), std::move(ack)};
    return true;
  }

  const Message& Data() const override { return current_; }
  base::Status Err() const override { return err_; }

  base::Status Close() override {
    pull_->Stop().IgnoreError();
    return base::OkStatus();
  }

 private:
  // How many messages the next fetch may take, waiting while none.
  base::Result<int> Room(const base::Context& ctx) {
    if (credit_->limit == 0) return kMaxBatch;
    base::MutexLock lock(credit_->mu);
    for (;;) {
      if (ctx.Done()) return ctx.Err().error();
      const int room = credit_->limit - credit_->held;
      if (room > 0) return std::min(room, kMaxBatch);
      // A release notifies; the slice only bounds how late an ended ctx is seen.
      credit_->room.WaitFor(lock, std::chrono::milliseconds(100));
    }
  }

  const std::string subject_;
  const std::unique_ptr<nats::PullSubscription> pull_;
  const std::shared_ptr<Credit> credit_;
  std::deque<nats::Msg> buffer_;  // fetched, not yet handed out
  Message current_;
  base::Status err_;
};

class NATSQueue final : public Queue {
 public:
  NATSQueue(std::unique_ptr<nats::Connection> conn, std::unique_ptr<nats::JetStream> js,
            base::log::Logger logger)
      : conn_(std::move(conn)), js_(std::move(js)), logger_(std::move(logger)) {}

  base::Status Close() override {
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::OkStatus();
      closed_ = true;
    }
    return conn_->Drain(kDrainTimeout);
  }

  base::Status Publish(const base::Context& ctx, std::string_view subject,
                       std::string_view data) override {
    if (IsClosed()) return kErrQueueClosed;
    base::Status st;
    if (subject.starts_with(kWorkSubjectPrefix)) {
      st = js_->Publish(ctx, subject, data).status();
    } else {
      st = conn_->Publish(subject, data);
    }
    if (!st.ok()) {
      return base::Wrap(st.error(),
                        absl::StrFormat("queue: nats: publish %s", base::Quote(subject)));
    }
    return base::OkStatus();
  }

 protected:
  base::Result<std::unique_ptr<Subscription>> OpenSubscription(
      const base::Context& ctx, std::string_view subject, std::string_view group,
      const SubscribeOptions& options) override {
    if (IsClosed()) return kErrQueueClosed;
    if (group.empty()) {
      base::Result<std::unique_ptr<nats::Subscription>> sub = conn_->Subscribe(subject);
      if (!sub.ok()) {
        return base::Wrap(sub.error(),
                          absl::StrFormat("queue: nats: subscribe %s", base::Quote(subject)));
      }
      return std::unique_ptr<Subscription>(new BroadcastStream(std::move(sub).value()));
    }
    if (!subject.starts_with(kWorkSubjectPrefix)) {
      return base::Error("queue: group subscriptions must be under orvel.work.>");
    }
    const std::string durable = DurableName(group, subject);
    const nats::ConsumerConfig cc{.durable = durable,
                                  .filter_subject = std::string(subject),
                                  .deliver = nats::DeliverPolicy::kAll,
                                  .ack = nats::AckPolicy::kExplicit,
                                  .ack_wait = kAckWait,
                                  .max_deliver = kMaxDeliver};
    base::Result<nats::ConsumerInfo> ci = js_->AddOrUpdateConsumer(ctx, kWorkStream, cc);
    if (!ci.ok()) {
      return base::Wrap(ci.error(),
                        absl::StrFormat("queue: nats: consumer %s", base::Quote(durable)));
    }
    base::Result<std::unique_ptr<nats::PullSubscription>> pull =
        js_->BindPull(ctx, kWorkStream, durable);
    if (!pull.ok()) {
      return base::Wrap(pull.error(),
                        absl::StrFormat("queue: nats: messages %s", base::Quote(durable)));
    }
    return std::unique_ptr<Subscription>(new GroupStream(
        std::string(subject), std::move(pull).value(), std::max(0, options.max_in_flight)));
  }

 private:
  bool IsClosed() {
    base::MutexLock lock(mu_);
    return closed_;
  }

  const std::unique_ptr<nats::Connection> conn_;
  const std::unique_ptr<nats::JetStream> js_;
  const base::log::Logger logger_;
  base::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<Queue>> NewNATSQueue(const base::Context& ctx, std::string_view url,
                                                  base::log::Logger logger, int replicas) {
  ORVEL_ASSIGN_OR_RETURN(nats::JetStreamConnection c,
                         nats::ConnectJetStream("queue", url, {.name = "orvel", .logger = logger}));
  auto [setup, cancel] = base::WithTimeout(ctx, kSetupTimeout);
  base::Result<nats::StreamInfo> stream = EnsureWorkStream(setup, *c.js, replicas, logger);
  cancel();
  if (!stream.ok()) {
    c.conn->Close();
    return stream.error();
  }
  return std::unique_ptr<Queue>(
      new NATSQueue(std::move(c.conn), std::move(c.js), std::move(logger)));
}

}  // namespace orvel::queue
