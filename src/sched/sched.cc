#include "sched/sched.h"

#include <limits>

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
  return "unknown";
}

std::optional<Entry> Heap::Peek() const {
  const detail::HeapItem* head = heap_.Peek();
  if (head == nullptr) return std::nullopt;
  return head->entry;
}

std::optional<Entry> Heap::PopDue(const base::Time& now) {
  const detail::HeapItem* head = heap_.Peek();
  if (head == nullptr || head->entry.at.instant() > now.instant()) return std::nullopt;
  return heap_.Pop().entry;
}

void Heap::Schedule(Entry entry) {
  std::string text = entry.id.String();
  heap_.Upsert({std::move(entry), std::move(text)});
}

void TimerQueue::Schedule(Timer timer) {
  std::string text = timer.id.String();
  heap_.Upsert({std::move(timer), std::move(text)});
}

void TimerQueue::Cancel(const state::ObjectID& id) {
  for (const detail::TimerKey& key : heap_.Keys()) {
    if (key.id == id) heap_.Remove(key);
  }
}

std::optional<Timer> TimerQueue::Peek() const {
  const detail::TimerItem* head = heap_.Peek();
  if (head == nullptr) return std::nullopt;
  return head->timer;
}

std::optional<Timer> TimerQueue::PopDue(const base::Time& now) {
  const detail::TimerItem* head = heap_.Peek();
  if (head == nullptr || head->timer.at.instant() > now.instant()) return std::nullopt;
  return heap_.Pop().timer;
}

base::Time NextAt(const base::Time& anchor, absl::Duration interval, const base::Time& now) {
  if (interval <= absl::ZeroDuration()) return now;
  const base::Time first = anchor + interval;
  if (first.instant() > now.instant()) return first;
  // The grid is counted in int64 nanoseconds; a span beyond that range
  // (a zero anchor is two thousand years back) saturates, and the product
  // then overflows, which falls back to now + interval.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const absl::Duration span = now - anchor;
  const int64_t span_ns =
      span >= absl::Nanoseconds(kMax) ? kMax : absl::ToInt64Nanoseconds(span);
  const int64_t step_ns = absl::ToInt64Nanoseconds(interval);
  const int64_t k = span_ns / step_ns + 1;
  int64_t offset_ns = 0;
  if (!__builtin_mul_overflow(k, step_ns, &offset_ns)) {
    const base::Time next = anchor + absl::Nanoseconds(offset_ns);
    if (next.instant() > now.instant()) return next;
  }
  return now + interval;
}

absl::Duration Jitter(std::string_view id_text, absl::Duration interval) {
  if (interval <= absl::ZeroDuration()) return absl::ZeroDuration();
  const uint64_t step = static_cast<uint64_t>(absl::ToInt64Nanoseconds(interval));
  return absl::Nanoseconds(static_cast<int64_t>(base::FNV1a64(id_text) % step));
}

}  // namespace orvel::sched
