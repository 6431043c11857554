// The memory store. One mutex guards the store and the state of its
// watchers; a change is offered to each watcher's queue without waiting, so
// a slow reader never holds up a writer but is closed once its queue is full.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "coordination/kv.h"

namespace orvel::coordination {
namespace {

// Changes a watcher may leave unread before it counts as lagging.
constexpr size_t kWatchQueueSize = 64;

struct WatchState {
  explicit WatchState(std::string p) : prefix(std::move(p)), queue(kWatchQueueSize) {}

  const std::string prefix;
  const base::Chan<Entry> queue;
  // Guarded by Store::mu.
  bool closed = false;
  base::Status err;
  base::Context::AfterFuncHandle on_done;
};

struct Stored {
  Entry entry;
  absl::Time expires_at;
};

struct Store {
  using Entries = std::map<std::string, Stored, std::less<>>;

  Store(absl::Duration t, std::shared_ptr<const clock::Clock> c, uint64_t start)
      : ttl(t), clk(std::move(c)), above(start), revision(start) {}

  const absl::Duration ttl;
  const std::shared_ptr<const clock::Clock> clk;
  // Where revisions started: a listing never reports less.
  const uint64_t above;

  base::Mutex mu;
  Entries entries ABSL_GUARDED_BY(mu);
  // Never shrinks, so a listing's revision also counts deleted keys.
  std::map<std::string, uint64_t, std::less<>> last_revision ABSL_GUARDED_BY(mu);
  uint64_t revision ABSL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<WatchState>> watchers ABSL_GUARDED_BY(mu);
  bool closed ABSL_GUARDED_BY(mu) = false;

  void CloseWatchLocked(const std::shared_ptr<WatchState>& w, base::Status err)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (w->closed) return;
    w->closed = true;
    w->err = std::move(err);
    w->queue.Close();
    w->on_done.Stop();
    std::erase(watchers, w);
  }

  void NotifyLocked(const Entry& e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<std::shared_ptr<WatchState>> lagging;
    for (const std::shared_ptr<WatchState>& w : watchers) {
      if (!e.key.starts_with(w->prefix)) continue;
      if (!w->queue.TrySend(e)) lagging.push_back(w);
    }
    for (const std::shared_ptr<WatchState>& w : lagging) CloseWatchLocked(w, kErrWatcherLagged);
  }

  void RemoveLocked(Entries::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Entry gone{it->first, std::nullopt, ++revision};
    entries.erase(it);
    last_revision[gone.key] = gone.revision;
    NotifyLocked(gone);
  }

  void ExpireLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const absl::Time now = clk->Now().instant();
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->second.expires_at <= now) RemoveLocked(it);
      it = next;
    }
  }
};

class MemoryWatcher final : public Stream<Entry> {
 public:
  MemoryWatcher(std::shared_ptr<Store> store, std::shared_ptr<WatchState> w)
      : store_(std::move(store)), w_(std::move(w)) {}
  ~MemoryWatcher() override { Close().IgnoreError(); }

  bool Next(const base::Context& ctx) override {
    {
      base::MutexLock lock(store_->mu);
      if (!w_->err.ok()) return false;
    }
    base::Result<Entry> e = w_->queue.Recv(ctx);
    if (e.ok()) {
      current_ = std::move(e).value();
      return true;
    }
    if (!base::Is(e.error(), base::kErrChanClosed)) {
      base::MutexLock lock(store_->mu);
      w_->err = e.error();
    }
    return false;
  }

  const Entry& Data() const override { return current_; }

  base::Status Err() const override {
    base::MutexLock lock(store_->mu);
    return w_->err;
  }

  base::Status Close() override {
    base::MutexLock lock(store_->mu);
    store_->CloseWatchLocked(w_, base::OkStatus());
    return base::OkStatus();
  }

 private:
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<WatchState> w_;
  Entry current_;
};

class MemoryKV final : public KV {
 public:
  MemoryKV(absl::Duration ttl, std::shared_ptr<const clock::Clock> clk, uint64_t above)
      : s_(std::make_shared<Store>(ttl, std::move(clk), above)) {}

  base::Status Close() override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return base::OkStatus();
    s_->closed = true;
    const std::vector<std::shared_ptr<WatchState>> open = s_->watchers;
    for (const std::shared_ptr<WatchState>& w : open) s_->CloseWatchLocked(w, base::OkStatus());
    return base::OkStatus();
  }

  base::Status Delete(const base::Context&, std::string_view key) override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrClosed;
    auto it = s_->entries.find(key);
    if (it != s_->entries.end()) s_->RemoveLocked(it);
    return base::OkStatus();
  }

  base::Result<Listing> List(const base::Context&, std::string_view prefix) override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrClosed;
    s_->ExpireLocked();
    Listing out{.revision = s_->above};
    for (auto it = s_->entries.lower_bound(prefix);
         it != s_->entries.end() && it->first.starts_with(prefix); ++it) {
      out.entries.push_back(it->second.entry);
    }
    for (auto it = s_->last_revision.lower_bound(prefix);
         it != s_->last_revision.end() && it->first.starts_with(prefix); ++it) {
      out.revision = std::max(out.revision, it->second);
    }
    return out;
  }

  base::Result<uint64_t> Put(const base::Context&, std::string_view key,
                             std::string_view value) override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrClosed;
    Entry e{std::string(key), std::string(value), ++s_->revision};
    s_->last_revision[e.key] = e.revision;
    s_->entries.insert_or_assign(e.key, Stored{e, s_->clk->Now().instant() + s_->ttl});
    s_->NotifyLocked(e);
    return e.revision;
  }

  base::Result<std::unique_ptr<Stream<Entry>>> Watch(const base::Context& ctx,
                                                     std::string_view prefix) override {
    auto w = std::make_shared<WatchState>(std::string(prefix));
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return kErrClosed;
      s_->watchers.push_back(w);
    }
    // Registered outside the lock: the callback takes it, and runs at once
    // when ctx has ended already.
    base::Context::AfterFuncHandle h =
        ctx.AfterFunc([weak_store = std::weak_ptr<Store>(s_), weak_w = std::weak_ptr(w)] {
          const std::shared_ptr<Store> s = weak_store.lock();
          const std::shared_ptr<WatchState> ended = weak_w.lock();
          if (!s || !ended) return;
          base::MutexLock lock(s->mu);
          s->CloseWatchLocked(ended, base::OkStatus());
        });
    {
      base::MutexLock lock(s_->mu);
      if (w->closed) {
        h.Stop();
      } else {
        w->on_done = h;
      }
    }
    return std::unique_ptr<Stream<Entry>>(new MemoryWatcher(s_, std::move(w)));
  }

 private:
  const std::shared_ptr<Store> s_;
};

}  // namespace

std::unique_ptr<KV> NewMemoryKV(absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                                uint64_t above) {
  return std::make_unique<MemoryKV>(ttl, std::move(clk), above);
}

}  // namespace orvel::coordination
