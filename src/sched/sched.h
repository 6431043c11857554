#pragma once
// The engine's two ordered queues and their arithmetic: Heap, the check
// schedule (one due time per object), TimerQueue (one due time per object,
// timer kind and key), NextAt (the next point of an object's check grid)
// and Jitter (the spread of an object's first check). Ties between equal
// instants break on the bytes of the object's identity text, so the pop
// order never depends on insertion order. No locks: the engine loop's
// thread is the only user.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "state/object_id.h"

namespace orvel::sched {

// The number of no slot: see Entry.
inline constexpr uint32_t kNoSlot = UINT32_MAX;

// One scheduled check or freshness deadline.
struct Entry {
  state::ObjectID id;
  base::Time at;
  // The caller's own small number for the object (an index it keeps per
  // object), which spares the heap a look-up of id; kNoSlot when it has
  // none. A number names one object: the caller schedules an object always
  // under its number, or always without one.
  uint32_t slot = kNoSlot;
  friend bool operator==(const Entry&, const Entry&) = default;
};

enum class TimerKind : int {
  kReNotify = 0,
  kPeriodReopen = 1,
  kDowntimeStart = 2,
  kDowntimeEnd = 3,
  kRecurringDowntimeStart = 4,
  kRecurringDowntimeEnd = 5,
};

// "re_notify", "period_reopen", "downtime_start", "downtime_end",
// "recurring_downtime_start", "recurring_downtime_end"; "unknown" for any
// other value.
std::string_view String(TimerKind kind);

// One engine timer. Its identity is (id, kind, key): scheduling a timer with
// the identity of a queued one replaces it.
struct Timer {
  state::ObjectID id;
  TimerKind kind = TimerKind::kReNotify;
  std::string key;  // a downtime id or recurring downtime name; empty for notification timers
  base::Time at;
  friend bool operator==(const Timer&, const Timer&) = default;
};

namespace detail {

// -1, 0 or +1: the bytes of a's identity text against b's, compared
// without making either text; ids of one text by ObjectID::Compare.
int CompareText(const state::ObjectID& a, const state::ObjectID& b);

// A binary min-heap over items held in numbered places (handles) that stay
// put while the item is queued. The heap orders small nodes (the item's
// instant and its handle), so moving a node never moves the item; keys are
// the owner's affair. Order::Nanos(item) gives the item's instant in whole
// nanoseconds, and Order::Less(a, b) orders items of one such instant (a
// strict total order over the owner's distinct keys).
template <class Item, class Order>
class IndexedHeap {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t Len() const { return nodes_.size(); }
  // The head's handle; kNone when empty.
  uint32_t Head() const { return nodes_.empty() ? kNone : nodes_.front().handle; }
  const Item& At(uint32_t h) const { return items_[h]; }
  // Queues item and returns its handle.
  uint32_t Insert(Item item) {
    uint32_t h;
    if (free_.empty()) {
      h = static_cast<uint32_t>(items_.size());
      items_.push_back(std::move(item));
      pos_.push_back(0);
    } else {
      h = free_.back();
      free_.pop_back();
      items_[h] = std::move(item);
    }
    pos_[h] = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({Order::Nanos(items_[h]), h});
    Up(nodes_.size() - 1);
    return h;
  }
  // Overwrites the item at h and restores the order from there.
  void Replace(uint32_t h, Item item) {
    items_[h] = std::move(item);
    nodes_[pos_[h]].at = Order::Nanos(items_[h]);
    Fix(pos_[h]);
  }
  // Takes the item at h out of the heap; h is free afterwards.
  Item Remove(uint32_t h) {
    Item item = std::move(items_[h]);
    free_.push_back(h);
    const size_t i = pos_[h];
    const size_t last = nodes_.size() - 1;
    if (i != last) {
      nodes_[i] = nodes_[last];
      pos_[nodes_[i].handle] = static_cast<uint32_t>(i);
    }
    nodes_.pop_back();
    if (i < nodes_.size()) Fix(i);
    return item;
  }
  // Calls f(handle, item) for every queued item, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Node& n : nodes_) f(n.handle, items_[n.handle]);
  }
  // Whether every node is not after its parent, carries its item's instant,
  // and every position points at its own node (for tests of the structure).
  bool Ordered() const {
    if (items_.size() != nodes_.size() + free_.size()) return false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const uint32_t h = nodes_[i].handle;
      if (h >= items_.size() || pos_[h] != i) return false;
      if (nodes_[i].at != Order::Nanos(items_[h])) return false;
      if (i > 0 && Before(i, (i - 1) / 2)) return false;
    }
    return true;
  }

 private:
  // The instant in whole nanoseconds keeps a node at 16 bytes; instants
  // that it rounds together are ordered by Less.
  struct Node {
    int64_t at;
    uint32_t handle;
  };

  bool Before(size_t a, size_t b) const {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    if (x.at != y.at) return x.at < y.at;
    return Order::Less(items_[x.handle], items_[y.handle]);
  }
  void Fix(size_t i) {
    if (i > 0 && Before(i, (i - 1) / 2)) {
      Up(i);
    } else {
      Down(i);
    }
  }
  void Up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before(i, parent)) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void Down(size_t i) {
    const size_t n = nodes_.size();
    for (;;) {
      size_t smallest = i;
      const size_t l = 2 * i + 1, r = l + 1;
      if (l < n && Before(l, smallest)) smallest = l;
      if (r < n && Before(r, smallest)) smallest = r;
      if (smallest == i) return;
      Swap(i, smallest);
      i = smallest;
    }
  }
  void Swap(size_t a, size_t b) {
    std::swap(nodes_[a], nodes_[b]);
    pos_[nodes_[a].handle] = static_cast<uint32_t>(a);
    pos_[nodes_[b].handle] = static_cast<uint32_t>(b);
  }

  std::vector<Node> nodes_;     // the heap
  std::vector<Item> items_;     // by handle; free ones hold what was moved out
  std::vector<uint32_t> pos_;   // handle -> its node
  std::vector<uint32_t> free_;  // handles to reuse
};

struct EntryOrder {
  static int64_t Nanos(const Entry& e) { return absl::ToUnixNanos(e.at.instant()); }
  static bool Less(const Entry& a, const Entry& b) {
    if (a.at.instant() != b.at.instant()) return a.at.instant() < b.at.instant();
    return CompareText(a.id, b.id) < 0;
  }
};

struct TimerKey {
  state::ObjectID id;
  TimerKind kind = TimerKind::kReNotify;
  std::string key;
  friend bool operator==(const TimerKey&, const TimerKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TimerKey& k) {
    return H::combine(std::move(h), k.id, k.kind, k.key);
  }
};
struct TimerOrder {
  static int64_t Nanos(const Timer& t) { return absl::ToUnixNanos(t.at.instant()); }
  static bool Less(const Timer& a, const Timer& b) {
    if (a.at.instant() != b.at.instant()) return a.at.instant() < b.at.instant();
    if (int c = CompareText(a.id, b.id); c != 0) return c < 0;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.key < b.key;
  }
};

}  // namespace detail

// The check schedule as the engine loop holds it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Removes the object's entry, found by slot when that is not kNoSlot (as
  // Entry::slot); nothing when it has none.
  virtual void Cancel(const state::ObjectID& id, uint32_t slot) = 0;
  virtual size_t Len() const = 0;
  // The earliest entry; nullopt when empty.
  virtual std::optional<Entry> Peek() const = 0;
  // Removes and returns the earliest entry when its instant is not after
  // now (an entry due exactly at now is due); nullopt otherwise.
  virtual std::optional<Entry> PopDue(const base::Time& now) = 0;
  // Queues entry, or moves the object's queued entry: an object is never
  // queued twice.
  virtual void Schedule(Entry entry) = 0;
};

// The check schedule: earliest instant first, then the smaller identity text.
class Heap final : public Scheduler {
 public:
  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // sched::Scheduler
  void Cancel(const state::ObjectID& id, uint32_t slot) override;
  size_t Len() const override { return heap_.Len(); }
  std::optional<Entry> Peek() const override;
  std::optional<Entry> PopDue(const base::Time& now) override;
  void Schedule(Entry entry) override;

  // As Cancel for an object scheduled without a slot.
  void Cancel(const state::ObjectID& id) { Cancel(id, kNoSlot); }

  // Whether the heap order and both key indexes hold (for tests).
  bool Consistent() const;

 private:
  using Entries = detail::IndexedHeap<Entry, detail::EntryOrder>;
  static constexpr uint32_t kNone = Entries::kNone;

  // The handle of the object's entry; kNone when it has none.
  uint32_t Find(const state::ObjectID& id, uint32_t slot) const;
  // Forgets where the entry at h is; h must be queued.
  void Unindex(uint32_t h);

  Entries heap_;
  std::vector<uint32_t> by_slot_;                         // slot -> handle, or kNone
  absl::flat_hash_map<state::ObjectID, uint32_t> by_id_;  // entries without a slot
};

// The engine timers: earliest instant first; at one instant the smaller
// identity text, and within one object the smaller kind, then the smaller key.
class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Queues timer, or replaces the one with its id, kind and key.
  void Schedule(Timer timer);
  // Removes every timer of the object, whatever its kind and key. Linear in
  // the number of timers.
  void Cancel(const state::ObjectID& id);
  size_t Len() const { return heap_.Len(); }
  std::optional<Timer> Peek() const;
  // As Scheduler::PopDue.
  std::optional<Timer> PopDue(const base::Time& now);

  bool Consistent() const;

 private:
  using Timers = detail::IndexedHeap<Timer, detail::TimerOrder>;

  static detail::TimerKey KeyOf(const Timer& t) { return {t.id, t.kind, t.key}; }

  Timers heap_;
  absl::flat_hash_map<detail::TimerKey, uint32_t> index_;  // key -> handle
};

inline std::unique_ptr<Heap> NewHeap() { return std::make_unique<Heap>(); }
inline std::unique_ptr<TimerQueue> NewTimerQueue() { return std::make_unique<TimerQueue>(); }

// The first point anchor + k*interval (k >= 1) strictly after now: missed
// points are skipped, never made up. now itself when interval is not
// positive; now + interval when the grid arithmetic overflows (a zero anchor).
base::Time NextAt(const base::Time& anchor, absl::Duration interval, const base::Time& now);

// The offset of an object's first check inside one interval: the FNV-1a 64
// hash of its identity text modulo the interval in nanoseconds; zero when
// interval is not positive. Stable across restarts and engines.
absl::Duration Jitter(std::string_view id_text, absl::Duration interval);

}  // namespace orvel::sched
