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

// One scheduled check or freshness deadline.
struct Entry {
  state::ObjectID id;
  base::Time at;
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

// A min-heap holding at most one item per key. Items stay in numbered
// slots; the heap orders small nodes (the item's instant and its slot), so
// moving a node never moves the item nor looks its key up: the key is
// hashed once per insert, pop or removal. Less must be a strict total order
// over items of distinct keys that compares InstantOf first.
template <class Key, class Item, class KeyOf, class InstantOf, class Less>
class KeyedHeap {
 public:
  size_t Len() const { return nodes_.size(); }
  const Item* Peek() const { return nodes_.empty() ? nullptr : &slots_[nodes_.front().slot]; }
  // Inserts item, or overwrites the item of its key and restores the order
  // from there.
  void Upsert(Item item) {
    auto [it, inserted] = index_.try_emplace(KeyOf{}(item), 0);
    if (!inserted) {
      const uint32_t s = it->second;
      slots_[s] = std::move(item);
      nodes_[pos_[s]].at = Nanos(slots_[s]);
      Fix(pos_[s]);
      return;
    }
    uint32_t s;
    if (free_.empty()) {
      s = static_cast<uint32_t>(slots_.size());
      slots_.push_back(std::move(item));
      pos_.push_back(0);
    } else {
      s = free_.back();
      free_.pop_back();
      slots_[s] = std::move(item);
    }
    it->second = s;
    pos_[s] = nodes_.size();
    nodes_.push_back({Nanos(slots_[s]), s});
    Up(nodes_.size() - 1);
  }
  // Removes the item of key; false when there is none.
  bool Remove(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const uint32_t s = it->second;
    index_.erase(it);
    slots_[s] = Item{};
    free_.push_back(s);
    RemoveAt(pos_[s]);
    return true;
  }
  // Removes and returns the head; precondition: not empty.
  Item Pop() {
    const uint32_t s = nodes_.front().slot;
    Item head = std::move(slots_[s]);
    slots_[s] = Item{};
    index_.erase(KeyOf{}(head));
    free_.push_back(s);
    RemoveAt(0);
    return head;
  }
  // Every key, in no particular order.
  std::vector<Key> Keys() const {
    std::vector<Key> keys;
    keys.reserve(index_.size());
    for (const auto& [k, i] : index_) keys.push_back(k);
    return keys;
  }
  // Whether every position is not after its children, each node carries
  // its item's instant, and the index and the positions point at every
  // item's own slot and node (for tests of the structure).
  bool Consistent() const {
    if (index_.size() != nodes_.size()) return false;
    if (slots_.size() != nodes_.size() + free_.size()) return false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const uint32_t s = nodes_[i].slot;
      if (s >= slots_.size() || pos_[s] != i) return false;
      if (nodes_[i].at != Nanos(slots_[s])) return false;
      auto it = index_.find(KeyOf{}(slots_[s]));
      if (it == index_.end() || it->second != s) return false;
      if (i > 0 && Before(i, (i - 1) / 2)) return false;
    }
    return true;
  }

 private:
  // The instant in whole nanoseconds keeps a node at 16 bytes; instants
  // that it rounds together are ordered by Less.
  struct Node {
    int64_t at;
    uint32_t slot;
  };

  static int64_t Nanos(const Item& item) { return absl::ToUnixNanos(InstantOf{}(item)); }

  bool Before(size_t a, size_t b) const {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    if (x.at != y.at) return x.at < y.at;
    return Less{}(slots_[x.slot], slots_[y.slot]);
  }
  // Removes the node at i, whose key has already left the index.
  void RemoveAt(size_t i) {
    const size_t last = nodes_.size() - 1;
    if (i != last) {
      nodes_[i] = nodes_[last];
      pos_[nodes_[i].slot] = i;
    }
    nodes_.pop_back();
    if (i < nodes_.size()) Fix(i);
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
    pos_[nodes_[a].slot] = a;
    pos_[nodes_[b].slot] = b;
  }

  std::vector<Node> nodes_;                   // the heap
  std::vector<Item> slots_;                   // items by slot; free ones hold Item{}
  std::vector<size_t> pos_;                   // slot -> its node
  std::vector<uint32_t> free_;                // slots to reuse
  absl::flat_hash_map<Key, uint32_t> index_;  // key -> slot
};

// A queued entry with its identity text, computed once for the tie-break.
struct HeapItem {
  Entry entry;
  std::string text;
};
struct HeapKeyOf {
  const state::ObjectID& operator()(const HeapItem& item) const { return item.entry.id; }
};
struct HeapInstantOf {
  absl::Time operator()(const HeapItem& item) const { return item.entry.at.instant(); }
};
struct HeapLess {
  bool operator()(const HeapItem& a, const HeapItem& b) const {
    if (a.entry.at.instant() != b.entry.at.instant()) return a.entry.at.instant() < b.entry.at.instant();
    return a.text < b.text;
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
struct TimerItem {
  Timer timer;
  std::string text;
};
struct TimerKeyOf {
  TimerKey operator()(const TimerItem& item) const {
    return {item.timer.id, item.timer.kind, item.timer.key};
  }
};
struct TimerInstantOf {
  absl::Time operator()(const TimerItem& item) const { return item.timer.at.instant(); }
};
struct TimerLess {
  bool operator()(const TimerItem& a, const TimerItem& b) const {
    if (a.timer.at.instant() != b.timer.at.instant()) return a.timer.at.instant() < b.timer.at.instant();
    if (a.text != b.text) return a.text < b.text;
    if (a.timer.kind != b.timer.kind) return a.timer.kind < b.timer.kind;
    return a.timer.key < b.timer.key;
  }
};

}  // namespace detail

// The check schedule as the engine loop holds it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Removes the object's entry; nothing when it has none.
  virtual void Cancel(const state::ObjectID& id) = 0;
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
  void Cancel(const state::ObjectID& id) override { heap_.Remove(id); }
  size_t Len() const override { return heap_.Len(); }
  std::optional<Entry> Peek() const override;
  std::optional<Entry> PopDue(const base::Time& now) override;
  void Schedule(Entry entry) override;

  // Whether the heap order and the key index hold (for tests).
  bool Consistent() const { return heap_.Consistent(); }

 private:
  detail::KeyedHeap<state::ObjectID, detail::HeapItem, detail::HeapKeyOf, detail::HeapInstantOf,
                    detail::HeapLess>
      heap_;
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

  bool Consistent() const { return heap_.Consistent(); }

 private:
  detail::KeyedHeap<detail::TimerKey, detail::TimerItem, detail::TimerKeyOf, detail::TimerInstantOf,
                    detail::TimerLess>
      heap_;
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
