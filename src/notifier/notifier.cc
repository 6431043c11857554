#include "notifier/notifier.h"

#include <xxhash.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "base/time.h"
#include "eventlog/payload.h"

namespace orvel::notifier {
namespace {

// How often a consumer that has not caught up asks how far its follower has
// read.
constexpr absl::Duration kProgressPoll = absl::Milliseconds(20);

}  // namespace

ConsumerOption WithShards(int n) {
  return {[n](Consumer& c) { c.shards_ = n; }};
}
ConsumerOption WithQueueSize(int n) {
  return {[n](Consumer& c) { c.queue_size_ = n; }};
}
ConsumerOption WithOwnership(std::shared_ptr<Ownership> ownership) {
  return {[o = std::move(ownership)](Consumer& c) { c.ownership_ = o; }};
}
ConsumerOption WithObserver(std::shared_ptr<Observer> observer) {
  return {[o = std::move(observer)](Consumer& c) { c.observer_ = o; }};
}
ConsumerOption WithMacros(Macros macros) {
  return {[m = std::move(macros)](Consumer& c) {
    base::MutexLock lock(c.mu_);
    c.macros_ = m;
  }};
}
ConsumerOption WithLogger(base::log::Logger logger) {
  return {[l = std::move(logger)](Consumer& c) { c.logger_ = l; }};
}
ConsumerOption WithRenotifyIntervals(RenotifyIntervals intervals) {
  return {[i = std::move(intervals)](Consumer& c) {
    base::MutexLock lock(c.mu_);
    c.intervals_ = i;
  }};
}
ConsumerOption WithClock(std::shared_ptr<const clock::Clock> clk) {
  return {[k = std::move(clk)](Consumer& c) { c.clk_ = k; }};
}
ConsumerOption WithProgress(std::function<uint64_t()> progress) {
  return {[p = std::move(progress)](Consumer& c) { c.progress_ = p; }};
}

std::unique_ptr<Consumer> NewConsumer(Dispatcher& d, uint64_t head_seq,
                                      std::initializer_list<ConsumerOption> options) {
  std::unique_ptr<Consumer> c(new Consumer(d, head_seq));
  {
    base::MutexLock lock(c->mu_);
    c->flushed_ = head_seq == 0;
  }
  for (const ConsumerOption& o : options) o.apply(*c);
  const int shards = std::max(c->shards_, 1);
  c->chans_.reserve(shards);
  for (int i = 0; i < shards; ++i) {
    c->chans_.emplace_back(static_cast<size_t>(std::max(c->queue_size_, 1)));
  }
  return c;
}

size_t ShardFor(std::string_view key, size_t n) {
  return static_cast<size_t>(XXH64(key.data(), key.size(), 0) % static_cast<uint64_t>(n));
}

base::Status Consumer::Apply(const base::Context& ctx, const eventlog::Event& event) {
  if (event.payload == nullptr) return base::OkStatus();
  std::vector<EnqueueItem> items;
  {
    base::MutexLock lock(mu_);
    if (const auto* r = std::get_if<eventlog::NotificationRequested>(event.payload.get())) {
      // Raised before anything else: a request that makes no entry still
      // fences the members that have not seen its epoch.
      seen_epoch_ = std::max(seen_epoch_, event.epoch);
      std::vector<std::string> contacts = r->contacts.value_or(std::vector<std::string>{});
      absl::flat_hash_set<std::string> open(contacts.begin(), contacts.end());
      if (!open.empty()) {
        auto e = std::make_unique<Entry>();
        e->key = r->id.String();
        e->open = std::move(open);
        e->order = ++applied_requests_;
        e->max_age = MaxAgeLocked(r->id, r->level);
        deliver::Pending& p = e->pending;
        p.object_id = r->id;
        p.notification_id = r->notification_id;
        p.kind = r->kind;
        p.level = static_cast<int>(r->level);
        p.number = static_cast<int>(r->number);
        p.contacts = std::move(contacts);
        p.at = r->at;
        if (auto m = macros_.find(r->id); m != macros_.end()) p.macro = m->second;
        p.status = r->status;
        p.output = r->output;
        p.perfdata = r->perfdata;
        p.problem_since = r->problem_since;
        p.author = r->author;
        p.comment = r->comment;
        const std::string key = e->key;
        const uint64_t order = e->order;
        pending_[r->notification_id] = std::move(e);
        if (flushed_ && MayEnqueueLocked(key)) items.push_back({key, r->notification_id, order});
      }
    } else if (const auto* s = std::get_if<eventlog::NotificationSent>(event.payload.get())) {
      CloseLocked(s->notification_id, s->contact);
    } else if (const auto* f = std::get_if<eventlog::NotificationFailed>(event.payload.get())) {
      if (f->terminal) CloseLocked(f->notification_id, f->contact);
    } else {
      return base::OkStatus();
    }
    observer_->ObserveNotifierPending(static_cast<int>(pending_.size()));
    if (!flushed_ && event.seq >= head_seq_) {
      // After the event itself was folded, so a request at the head is included.
      flushed_ = true;
      items = CollectLocked();
    }
    for (const EnqueueItem& item : items) {
      if (auto it = pending_.find(item.id); it != pending_.end()) it->second->inflight = true;
    }
  }
  for (const EnqueueItem& item : items) ORVEL_RETURN_IF_ERROR(Enqueue(ctx, item));
  return base::OkStatus();
}

void Consumer::CloseLocked(const std::string& id, const std::string& contact) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->open.erase(contact);
  if (it->second->open.empty()) pending_.erase(it);
}

std::vector<Consumer::EnqueueItem> Consumer::CollectLocked() {
  std::vector<EnqueueItem> items;
  for (const auto& [id, e] : pending_) {
    if (!e->inflight && MayEnqueueLocked(e->key)) {
      e->inflight = true;
      items.push_back({e->key, id, e->order});
    }
  }
  // The table has no order; one object's notifications must go out as they
  // were requested.
  std::sort(items.begin(), items.end(),
            [](const EnqueueItem& a, const EnqueueItem& b) { return a.order < b.order; });
  return items;
}

absl::Duration Consumer::MaxAgeLocked(const state::ObjectID& id, int64_t level) const {
  auto it = intervals_.find(id);
  if (it == intervals_.end() || level < 0 || static_cast<size_t>(level) >= it->second.size()) {
    return absl::InfiniteDuration();
  }
  return it->second[static_cast<size_t>(level)];
}

bool Consumer::MayEnqueueLocked(std::string_view key) {
  if (!ownership_->Owns(key)) return false;
  if (ownership_->Epoch() >= seen_epoch_) return true;
  observer_->ObserveNotifierFenced();
  return false;
}

void Consumer::OwnershipChanged() { reown_.TrySend(std::monostate{}); }

void Consumer::Reload(Macros macros) {
  base::MutexLock lock(mu_);
  macros_ = std::move(macros);
}

void Consumer::ReloadRenotifyIntervals(RenotifyIntervals intervals) {
  base::MutexLock lock(mu_);
  intervals_ = std::move(intervals);
}

base::Status Consumer::Enqueue(const base::Context& ctx, const EnqueueItem& item) {
  const base::Chan<std::string>& queue = chans_[ShardFor(item.obj, chans_.size())];
  if (queue.TrySend(item.id)) return base::OkStatus();
  observer_->ObserveNotifierBlocked();
  return queue.Send(ctx, item.id);
}

void Consumer::RunReown(const base::Context& ctx) {
  for (;;) {
    bool flushed;
    {
      base::MutexLock lock(mu_);
      flushed = flushed_;
    }
    if (flushed || !progress_) {
      if (!reown_.Recv(ctx).ok()) return;
    } else {
      // Until caught up, also look now and then whether the follower has
      // read past the head without a notification event to show it.
      const base::Chan<base::Time> tick = clk_->After(kProgressPoll);
      if (!base::Select(ctx, base::OnRecv(reown_, [](std::optional<std::monostate>) {}),
                        base::OnRecv(tick, [](std::optional<base::Time>) {}))
               .ok()) {
        return;
      }
    }
    // Read outside the lock: the follower's own lock comes after it.
    const bool read_to_head = progress_ && progress_() >= head_seq_;
    std::vector<EnqueueItem> items;
    {
      base::MutexLock lock(mu_);
      if (!flushed_ && read_to_head) flushed_ = true;
      // With progress known, a pass before the catch-up would send again
      // what later events show as delivered.
      if (flushed_ || !progress_) items = CollectLocked();
    }
    for (const EnqueueItem& item : items) {
      if (!Enqueue(ctx, item).ok()) return;
    }
  }
}

void Consumer::RunShard(const base::Context& ctx, const base::Chan<std::string>& queue) {
  // What was queued before the stop still goes out, whatever the stop.
  const base::Context uncancelled;
  for (;;) {
    base::Result<std::string> id = queue.Recv(ctx);
    if (!id.ok()) break;
    // A ready id wins over the stop in Recv; it belongs to the drain.
    if (ctx.Done()) {
      DispatchOne(uncancelled, *id);
      break;
    }
    DispatchOne(ctx, *id);
  }
  while (std::optional<std::string> id = queue.TryRecv()) DispatchOne(uncancelled, *id);
}

void Consumer::DispatchOne(const base::Context& ctx, const std::string& id) {
  deliver::Pending copy;
  std::string key;
  absl::Duration max_age;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const Entry& e = *it->second;
    copy = e.pending;
    key = e.key;
    max_age = e.max_age;
    copy.contacts.clear();
    for (const std::string& c : e.pending.contacts) {
      if (e.open.contains(c)) copy.contacts.push_back(c);
    }
  }
  base::Status st;
  // The zero instant is no time at all, so such a request has no age.
  if (const absl::Duration age = clk_->Now() - copy.at; !copy.at.IsZero() && age > max_age) {
    const std::string reason = absl::StrFormat(
        "notifier: expired: requested %s ago, longer than its renotification interval %s",
        base::FormatDuration(absl::Trunc(age, absl::Seconds(1))), base::FormatDuration(max_age));
    logger_.Warn("notifier: notification expired",
                 {{"object", key}, {"notification_id", id}, {"reason", reason}});
    st = d_.Expire(ctx, copy, reason);
  } else {
    st = d_.Dispatch(ctx, copy);
  }
  if (st.ok()) return;  // the contacts close when their outcomes come back through the log
  {
    base::MutexLock lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) it->second->inflight = false;
  }
  // Each attempt is already in the log; without this line a notification
  // that waits for an ownership change that may never come (one member)
  // would wait silently.
  if (!ctx.Done()) {
    logger_.Warn("notifier: dispatch failed",
                 {{"object", key}, {"notification_id", id}, {"error", st}});
  }
}

base::Status Consumer::RunLoop(base::Context ctx) {
  {
    std::vector<std::jthread> shards;
    shards.reserve(chans_.size());
    for (const base::Chan<std::string>& queue : chans_) {
      shards.emplace_back([this, ctx, &queue] { RunShard(ctx, queue); });
    }
    std::jthread reown([this, ctx] { RunReown(ctx); });
    ctx.Wait();
    for (std::jthread& t : shards) t.join();
    reown.join();
  }
  return base::OkStatus();
}

}  // namespace orvel::notifier
