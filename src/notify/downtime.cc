/*
 * Forwards the questions common to each kind of downtime to the alternative the variant holds, and
 * builds identifiers and recurring occurrences. An occurrence comes from the period's open stretch
 * around now or, failing that, the next one. Its identifier carries no times, so computing it
 * again later gives the same identifier with another interval.
 */
#include "notify/downtime.h"

#include "absl/strings/str_cat.h"
#include "calendar/period.h"

namespace orvel::notify {

bool IsActive(const Downtime& d, const base::Time& t) {
  return std::visit([&](const auto& x) { return x.IsActive(t); }, d);
}

const DowntimeMeta& Meta(const Downtime& d) {
  // The spelled-out return type keeps this a reference into d; a deduced one would copy the meta
  // and leave the caller a dangling reference.
  return std::visit([](const auto& x) -> const DowntimeMeta& { return x.Meta(); }, d);
}

Interval Window(const Downtime& d) {
  return std::visit([](const auto& x) { return x.Window(); }, d);
}

bool Expired(const Downtime& d, const base::Time& t) {
  return std::visit([&](const auto& x) { return x.Expired(t); }, d);
}

DowntimeID NewDowntimeID(const state::ObjectID& object, const base::Time& start,
                         const base::Time& end) {
  return absl::StrCat(object.String(), "|", base::FormatRFC3339Nano(start), "|",
                      base::FormatRFC3339Nano(end));
}

DowntimeID NewRecurringDowntimeID(const state::ObjectID& object, const std::string& name) {
  return absl::StrCat(object.String(), "|recurring|", name);
}

std::optional<FixedDowntime> NewRecurringOccurrence(const state::ObjectID& object,
                                                    const base::Time& now,
                                                    const state::RecurringDowntime& recurring) {
  FixedDowntime d{
      NewDowntimeMeta(NewRecurringDowntimeID(object, recurring.name), "config", recurring.comment),
      base::Time(), base::Time()};
  const calendar::PeriodPtr& period = recurring.period;
  if (calendar::Contains(period, now)) {
    d.start = calendar::OpenedAt(period, now);
    d.end = calendar::NextClose(period, now);
    return d;
  }
  const base::Time open = calendar::NextOpen(period, now);
  // Kept as a start, a zero time would make the downtime active at once.
  if (open.IsZero()) return std::nullopt;
  d.start = open;
  // Searched from the opening, not from now, so the end belongs to the stretch just found.
  d.end = calendar::NextClose(period, open);
  return d;
}

}  // namespace orvel::notify
