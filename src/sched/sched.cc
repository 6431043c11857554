/*
 * Implements the check schedule and the engine timers on one indexed heap, plus the arithmetic for
 * grid points and first-check offsets. Heap and TimerQueue each pair the heap with an index from
 * identity to handle, and every change must update both: an entry's index record is dropped while
 * the item is still in place, then the item is removed. CompareText settles ties between equal
 * instants.
 */
#include "sched/sched.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/hash.h"

namespace orvel::sched {

std::string_view String(TimerKind kind) {
  switch (kind) {
    case TimerKind::kReNotify:
      return "re_notify";
    case TimerKind::kPeriodReopen:
      return "period_reopen";
    case TimerKind::kDowntimeStart:
      return "downtime_start";
    case TimerKind::kDowntimeEnd:
      return "downtime_end";
    case TimerKind::kRecurringDowntimeStart:
      return "recurring_downtime_start";
    case TimerKind::kRecurringDowntimeEnd:
      return "recurring_downtime_end";
  }
  // Reached only by a value cast from outside the enumerators, such as 6.
  return "unknown";
}

namespace detail {

namespace {

// An identity text as up to three pieces ("bp:" and the name; the host; or
// the host, "/" and the service), without building it.
struct TextPieces {
  // The pieces are views into id, which must outlive them. Pieces that are not needed stay empty,
  // and CompareText skips those.
  explicit TextPieces(const state::ObjectID& id) {
    if (id.IsProcess()) {
      piece[0] = "bp:";
      piece[1] = id.host;
    } else if (id.service.empty()) {
      piece[0] = id.host;
    } else {
      piece[0] = id.host;
      piece[1] = "/";
      piece[2] = id.service;
    }
  }
  std::string_view piece[3];
};

}  // namespace

// Walks both piece lists at once, comparing the overlap of the current pieces. For "app/cpu"
// against "app-x", the first round matches "app" on both sides; the next compares "/" with the "-"
// of "-x" and gives 1.
int CompareText(const state::ObjectID& a, const state::ObjectID& b) {
  const TextPieces x(a), y(b);
  size_t i = 0, j = 0;
  std::string_view p = x.piece[0], q = y.piece[0];
  for (;;) {
    while (p.empty() && i < 2) p = x.piece[++i];
    while (q.empty() && j < 2) q = y.piece[++j];
    // A piece still empty here means that text has run out.
    if (p.empty() || q.empty()) break;
    const size_t n = std::min(p.size(), q.size());
    if (const int c = p.substr(0, n).compare(q.substr(0, n)); c != 0) return c < 0 ? -1 : 1;
    p.remove_prefix(n);
    q.remove_prefix(n);
  }
  // The text with bytes left is the longer one, so a prefix sorts first: "app" before "app/cpu".
  if (!p.empty()) return 1;
  if (!q.empty()) return -1;
  // One text, two ids: a host named "bp:x" and the process "x".
  return a.Compare(b);
}

}  // namespace detail

// A slot past the end of by_slot_ has never been scheduled, so it counts as absent.
uint32_t Heap::Find(const state::ObjectID& id, uint32_t slot) const {
  if (slot != kNoSlot) return slot < by_slot_.size() ? by_slot_[slot] : kNone;
  auto it = by_id_.find(id);
  return it == by_id_.end() ? kNone : it->second;
}

// Reads the entry to learn which index holds it, so it has to run before heap_.Remove moves the
// entry out.
void Heap::Unindex(uint32_t h) {
  const Entry& e = heap_.At(h);
  if (e.slot != kNoSlot) {
    by_slot_[e.slot] = kNone;
  } else {
    by_id_.erase(e.id);
  }
}

void Heap::Cancel(const state::ObjectID& id, uint32_t slot) {
  const uint32_t h = Find(id, slot);
  if (h == kNone) return;
  Unindex(h);
  heap_.Remove(h);
}

std::optional<Entry> Heap::Peek() const {
  const uint32_t h = heap_.Head();
  if (h == kNone) return std::nullopt;
  return heap_.At(h);
}

std::optional<Entry> Heap::PopDue(const base::Time& now) {
  const uint32_t h = heap_.Head();
  // Compares the exact instants rather than the heap's rounded nanoseconds, so an entry is not
  // popped a fraction early.
  if (h == kNone || heap_.At(h).at.instant() > now.instant()) return std::nullopt;
  Unindex(h);
  return heap_.Remove(h);
}

void Heap::Schedule(Entry entry) {
  uint32_t* h;
  if (entry.slot != kNoSlot) {
    // The table grows to the largest slot used and does not shrink: slot 7 alone takes 8 cells,
    // seven of them kNone.
    if (entry.slot >= by_slot_.size()) by_slot_.resize(size_t{entry.slot} + 1, kNone);
    h = &by_slot_[entry.slot];
  } else {
    h = &by_id_.try_emplace(entry.id, kNone).first->second;
  }
  // h points into an index, and stays valid because neither index changes between taking it and
  // writing through it. A fresh cell holds kNone; otherwise the queued entry keeps its handle and
  // only its place in the heap changes.
  if (*h == kNone) {
    *h = heap_.Insert(std::move(entry));
  } else {
    heap_.Replace(*h, std::move(entry));
  }
}

bool Heap::Consistent() const {
  if (!heap_.Ordered()) return false;
  size_t indexed = by_id_.size();
  for (uint32_t h : by_slot_) indexed += h == kNone ? 0 : 1;
  // Equal counts, together with each queued entry being found at its own handle, leave no room for
  // a stale index record.
  bool exact = indexed == heap_.Len();
  heap_.ForEach([&](uint32_t h, const Entry& e) { exact = exact && Find(e.id, e.slot) == h; });
  return exact;
}

void TimerQueue::Schedule(Timer timer) {
  // The key is copied out of timer here, before either branch moves timer away.
  auto [it, inserted] = index_.try_emplace(KeyOf(timer), Timers::kNone);
  if (inserted) {
    it->second = heap_.Insert(std::move(timer));
  } else {
    heap_.Replace(it->second, std::move(timer));
  }
}

void TimerQueue::Cancel(const state::ObjectID& id) {
  // Handles are collected first because Remove reorders the nodes that ForEach walks. The
  // collected ones stay valid, since removing one item leaves the handles of the others alone.
  std::vector<uint32_t> of;
  heap_.ForEach([&](uint32_t h, const Timer& t) {
    if (t.id == id) of.push_back(h);
  });
  for (uint32_t h : of) {
    index_.erase(KeyOf(heap_.At(h)));
    heap_.Remove(h);
  }
}

std::optional<Timer> TimerQueue::Peek() const {
  const uint32_t h = heap_.Head();
  if (h == Timers::kNone) return std::nullopt;
  return heap_.At(h);
}

std::optional<Timer> TimerQueue::PopDue(const base::Time& now) {
  const uint32_t h = heap_.Head();
  if (h == Timers::kNone || heap_.At(h).at.instant() > now.instant()) return std::nullopt;
  index_.erase(KeyOf(heap_.At(h)));
  return heap_.Remove(h);
}

bool TimerQueue::Consistent() const {
  if (!heap_.Ordered() || index_.size() != heap_.Len()) return false;
  bool exact = true;
  heap_.ForEach([&](uint32_t h, const Timer& t) {
    auto it = index_.find(KeyOf(t));
    exact = exact && it != index_.end() && it->second == h;
  });
  return exact;
}

// With anchor 0 s, interval 60 s and now 150 s, k is 150 / 60 + 1 = 3 and the result 180 s. With
// now at 180 s, k is 4 and the result 240 s, strictly later.
base::Time NextAt(const base::Time& anchor, absl::Duration interval, const base::Time& now) {
  if (interval <= absl::ZeroDuration()) return now;
  const base::Time first = anchor + interval;
  // Also covers an anchor in the future, so the span below is never negative.
  if (first.instant() > now.instant()) return first;
  // The grid is counted in int64 nanoseconds; a span beyond that range
  // (a zero anchor is two thousand years back) saturates, and the product
  // then overflows, which falls back to now + interval.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const absl::Duration span = now - anchor;
  const int64_t span_ns = span >= absl::Nanoseconds(kMax) ? kMax : absl::ToInt64Nanoseconds(span);
  const int64_t step_ns = absl::ToInt64Nanoseconds(interval);
  const int64_t k = span_ns / step_ns + 1;
  int64_t offset_ns = 0;
  // k * step_ns is greater than span_ns, so a span saturated at kMax cannot pass this check.
  if (!__builtin_mul_overflow(k, step_ns, &offset_ns)) {
    const base::Time next = anchor + absl::Nanoseconds(offset_ns);
    if (next.instant() > now.instant()) return next;
  }
  return now + interval;
}

absl::Duration Jitter(std::string_view id_text, absl::Duration interval) {
  if (interval <= absl::ZeroDuration()) return absl::ZeroDuration();
  const uint64_t step = static_cast<uint64_t>(absl::ToInt64Nanoseconds(interval));
  // The remainder is below step, which came from an int64, so the cast back keeps its value.
  return absl::Nanoseconds(static_cast<int64_t>(base::FNV1a64(id_text) % step));
}

}  // namespace orvel::sched
