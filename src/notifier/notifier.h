#pragma once
// The notifier consumer: follows the notification facts of the event log,
// keeps every requested notification whose contacts are not all finished,
// and hands each one this process may deliver to the dispatcher, on a shard
// chosen by its object so that one object's notifications go out in order
// and different objects' in parallel. Two gates decide whether this process
// delivers: ownership of the object and an epoch fence against a stale
// membership view.
//
//   auto c = notifier::NewConsumer(dispatcher, head_seq,
//                                  {notifier::WithShards(4), notifier::WithObserver(recorder)});
//   auto f = eventlog::NewFollower(*log, {.seq = 0, .follow = true, .types = kinds}, *c);
//   std::jthread t([&] { c->RunLoop(ctx); });   // the shard and re-own threads
//   c->OwnershipChanged();                       // from any thread, never blocks
//
// Until the follower has read up to head_seq (the newest event when the
// owner started) requests are only stored: what comes later in the log may
// show them delivered. Then every stored one this member may deliver is
// queued, oldest request first; one that waited longer than its
// renotification interval is recorded as expired instead of sent.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "macro/macro.h"
#include "state/object_id.h"

namespace orvel::notifier {

// Delivers one requested notification to the contacts it lists; called
// from every shard thread at once.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Status Dispatch(const base::Context& ctx, const deliver::Pending& pending) = 0;
  // Records that pending goes to none of its contacts, for reason, with no
  // attempt; its contacts close as Dispatch's outcomes close them.
  virtual base::Status Expire(const base::Context& ctx, const deliver::Pending& pending,
                              std::string_view reason) = 0;
};

// Dispatches through a deliver::Dispatcher, which must outlive it.
class DeliveryDispatcher final : public Dispatcher {
 public:
  explicit DeliveryDispatcher(deliver::Dispatcher& d) : d_(d) {}
  // notifier::Dispatcher
  base::Status Dispatch(const base::Context& ctx, const deliver::Pending& pending) override {
    return d_.Dispatch(ctx, pending);
  }
  base::Status Expire(const base::Context& ctx, const deliver::Pending& pending,
                      std::string_view reason) override {
    return d_.Expire(ctx, pending, reason);
  }

 private:
  deliver::Dispatcher& d_;
};

// Which objects this member delivers for, and its membership epoch. Called
// with the consumer's lock held: an implementation must not call back into
// the consumer while holding a lock of its own.
class Ownership {
 public:
  virtual ~Ownership() = default;
  virtual uint64_t Epoch() = 0;
  // key is the object's text form, "web1/http".
  virtual bool Owns(std::string_view key) = 0;
};

// Owns every key; epoch 0.
class AlwaysOwns final : public Ownership {
 public:
  uint64_t Epoch() override { return 0; }
  bool Owns(std::string_view) override { return true; }
};

// Must not block; called with the consumer's lock held.
class Observer {
 public:
  virtual ~Observer() = default;
  // The follower waited on a full shard queue.
  virtual void ObserveNotifierBlocked() = 0;
  // An owned notification was kept back because this member's epoch is
  // below the highest epoch read on a request.
  virtual void ObserveNotifierFenced() = 0;
  // Notifications with a contact still open, after every applied event.
  virtual void ObserveNotifierPending(int n) = 0;
};

class NoopObserver final : public Observer {
 public:
  void ObserveNotifierBlocked() override {}
  void ObserveNotifierFenced() override {}
  void ObserveNotifierPending(int) override {}
};

using Macros = std::map<state::ObjectID, macro::Context>;
// Per object, the renotification interval of each escalation level, level 0
// first.
using RenotifyIntervals = absl::flat_hash_map<state::ObjectID, std::vector<absl::Duration>>;

class Consumer;

// An option of NewConsumer, applied in the order given.
struct ConsumerOption {
  std::function<void(Consumer&)> apply;
};

// The number of shards, each with a thread and a queue (default 4); at least 1.
ConsumerOption WithShards(int n);
// The ids each shard queue holds (default 64); at least 1.
ConsumerOption WithQueueSize(int n);
// Default: AlwaysOwns.
ConsumerOption WithOwnership(std::shared_ptr<Ownership> ownership);
// Default: NoopObserver.
ConsumerOption WithObserver(std::shared_ptr<Observer> observer);
// The objects' macros copied into each request as it is applied; empty by default.
ConsumerOption WithMacros(Macros macros);
// Where a failed dispatch is reported; discarded by default.
ConsumerOption WithLogger(base::log::Logger logger);
// How long a request stays worth sending: the renotification interval of its
// object's level, taken as the request is applied. One that waited longer
// (held back by a restart, a fence or a failed dispatch) is expired instead
// of dispatched: by then the engine has asked again if the problem lasts. An
// object or level not listed, an infinite interval or a request without a
// time never expires; empty by default.
ConsumerOption WithRenotifyIntervals(RenotifyIntervals intervals);
// The time that ages requests; the system clock by default.
ConsumerOption WithClock(std::shared_ptr<const clock::Clock> clk);
// How far the follower feeding the consumer has read, events its filter
// skips included (the follower's AppliedSeq). With it the consumer catches
// up as soon as that reaches head_seq, also when the newest event is no
// notification event, and a membership change before then queues nothing
// (later events may show what is stored delivered already). Without it
// catching up waits for a notification event at or past head_seq, and a
// membership change queues whatever is stored so far.
ConsumerOption WithProgress(std::function<uint64_t()> progress);

class Consumer final : public eventlog::Applier {
 public:
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // eventlog::Applier, on the follower's thread, in sequence order. Folds
  // "notification_requested", "notification_sent" and "notification_failed"
  // (terminal ones close their contact) and ignores every other kind. Once
  // caught up, queues what it may deliver; a full shard holds the caller
  // until it takes the id, and ctx's end then gives ctx's error (the ids
  // after it stay marked in flight without being queued).
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // The membership view changed: once caught up, every pending
  // notification is looked at again on the re-own thread. Never blocks;
  // changes that arrive while a pass is waiting collapse into it.
  void OwnershipChanged();

  // Swaps the macro map for requests applied from now on.
  void Reload(Macros macros);
  // Swaps the intervals for requests applied from now on.
  void ReloadRenotifyIntervals(RenotifyIntervals intervals);

  // Runs the shard threads and the re-own thread until ctx ends. Each
  // shard then still dispatches the ids already queued, under a context
  // that is not cancelled, before this returns. A failed dispatch is
  // logged ("notifier: dispatch failed") unless ctx has ended, and the
  // notification waits for the next ownership change. An expired one is
  // logged ("notifier: notification expired"). Always ok.
  base::Status RunLoop(base::Context ctx);

 private:
  friend ConsumerOption WithShards(int);
  friend ConsumerOption WithQueueSize(int);
  friend ConsumerOption WithOwnership(std::shared_ptr<Ownership>);
  friend ConsumerOption WithObserver(std::shared_ptr<Observer>);
  friend ConsumerOption WithMacros(Macros);
  friend ConsumerOption WithLogger(base::log::Logger);
  friend ConsumerOption WithRenotifyIntervals(RenotifyIntervals);
  friend ConsumerOption WithClock(std::shared_ptr<const clock::Clock>);
  friend ConsumerOption WithProgress(std::function<uint64_t()>);
  friend std::unique_ptr<Consumer> NewConsumer(Dispatcher&, uint64_t,
                                               std::initializer_list<ConsumerOption>);

  struct Entry {
    deliver::Pending pending;
    std::string key;  // the object's text form
    absl::flat_hash_set<std::string> open;
    bool inflight = false;
    uint64_t order = 0;  // of the request among those applied
    absl::Duration max_age = absl::InfiniteDuration();
  };
  // What a pass collects under the lock and queues after releasing it.
  struct EnqueueItem {
    std::string obj;  // the object key, which chooses the shard
    std::string id;
    uint64_t order = 0;
  };

  Consumer(Dispatcher& d, uint64_t head_seq) : d_(d), head_seq_(head_seq) {}

  bool MayEnqueueLocked(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Every entry not in flight that may be queued, marked in flight, oldest
  // request first.
  std::vector<EnqueueItem> CollectLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Duration MaxAgeLocked(const state::ObjectID& id, int64_t level) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseLocked(const std::string& id, const std::string& contact)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status Enqueue(const base::Context& ctx, const EnqueueItem& item);
  void RunShard(const base::Context& ctx, const base::Chan<std::string>& queue);
  void RunReown(const base::Context& ctx);
  void DispatchOne(const base::Context& ctx, const std::string& id);

  Dispatcher& d_;
  const uint64_t head_seq_;
  int shards_ = 4;
  int queue_size_ = 64;
  std::shared_ptr<Ownership> ownership_ = std::make_shared<AlwaysOwns>();
  std::shared_ptr<Observer> observer_ = std::make_shared<NoopObserver>();
  base::log::Logger logger_;
  std::shared_ptr<const clock::Clock> clk_ = std::make_shared<clock::System>();
  std::function<uint64_t()> progress_;

  base::Mutex mu_;
  Macros macros_ ABSL_GUARDED_BY(mu_);
  RenotifyIntervals intervals_ ABSL_GUARDED_BY(mu_);
  uint64_t applied_requests_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, std::unique_ptr<Entry>> pending_ ABSL_GUARDED_BY(mu_);
  bool flushed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t seen_epoch_ ABSL_GUARDED_BY(mu_) = 0;

  std::vector<base::Chan<std::string>> chans_;  // fixed once built
  const base::Chan<std::monostate> reown_{1};
};

// A consumer over d (which must outlive it); head_seq is the sequence
// number of the newest event in the log when the owner started, 0 for an
// empty log (which starts caught up).
std::unique_ptr<Consumer> NewConsumer(Dispatcher& d, uint64_t head_seq,
                                      std::initializer_list<ConsumerOption> options = {});

// The shard of an object key: XXH64 (seed 0) of its bytes modulo n.
size_t ShardFor(std::string_view key, size_t n);

}  // namespace orvel::notifier
