#pragma once
// Downtimes: the fixed, flexible and triggered records that silence an
// object's notifications, their identifiers, and the occurrences of a
// configured recurring downtime.
//
// All are plain values. When and for how long a flexible or triggered
// downtime begins is the engine's decision; these records only hold the
// interval they were given.

#include <optional>
#include <string>
#include <variant>

#include "absl/time/time.h"
#include "base/time.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::notify {

// "db1/disk|2024-05-01T10:00:00Z|2024-05-01T12:30:00.5Z" for a downtime
// scheduled by command, "db1/disk|recurring|nightly" for a recurring one.
using DowntimeID = std::string;

struct DowntimeMeta {
  DowntimeID id;
  std::string author;
  std::string comment;

  friend bool operator==(const DowntimeMeta&, const DowntimeMeta&) = default;
};

inline DowntimeMeta NewDowntimeMeta(DowntimeID id, std::string author, std::string comment) {
  return {std::move(id), std::move(author), std::move(comment)};
}

// [from, until). The zero interval (both zero) means not set.
struct Interval {
  base::Time from;
  base::Time until;

  bool Contains(const base::Time& t) const { return from <= t && t < until; }
  bool IsZero() const { return from.IsZero() && until.IsZero(); }

  friend bool operator==(const Interval&, const Interval&) = default;
};

inline Interval NewInterval(base::Time from, base::Time until) { return {from, until}; }

// Silences from start until end. A zero end means no end: the downtime is
// active from start on and never expires (a zero start counts from the
// earliest instant). Commands never schedule such a downtime; recurring
// occurrences do when their period does not close within its horizon.
struct FixedDowntime {
  DowntimeMeta meta;
  base::Time start;
  base::Time end;

  bool IsActive(const base::Time& t) const { return start <= t && (end.IsZero() || t < end); }
  const DowntimeMeta& Meta() const { return meta; }
  Interval Window() const { return {start, end}; }
  // Whether it can be dropped from an object's list.
  bool Expired(const base::Time& t) const { return !end.IsZero() && t >= end; }

  friend bool operator==(const FixedDowntime&, const FixedDowntime&) = default;
};

// May begin between start and end, at the first problem result in that
// window; lasts `duration` from then, even past end.
struct FlexibleDowntime {
  DowntimeMeta meta;
  base::Time start;
  base::Time end;
  absl::Duration duration;
  Interval active;  // zero until it begins

  bool Pending() const { return active.IsZero(); }
  bool IsActive(const base::Time& t) const { return !Pending() && active.Contains(t); }
  const DowntimeMeta& Meta() const { return meta; }
  Interval Window() const { return {start, end}; }
  bool Expired(const base::Time& t) const { return Pending() ? t >= end : t >= active.until; }

  friend bool operator==(const FlexibleDowntime&, const FlexibleDowntime&) = default;
};

// Begins when the downtime `by` begins.
struct TriggeredDowntime {
  DowntimeMeta meta;
  DowntimeID by;
  base::Time start;
  base::Time end;
  Interval active;  // zero until it begins

  bool Pending() const { return active.IsZero(); }
  bool IsActive(const base::Time& t) const { return !Pending() && active.Contains(t); }
  const DowntimeMeta& Meta() const { return meta; }
  Interval Window() const { return {start, end}; }
  bool Expired(const base::Time& t) const { return Pending() ? t >= end : t >= active.until; }

  friend bool operator==(const TriggeredDowntime&, const TriggeredDowntime&) = default;
};

using Downtime = std::variant<FixedDowntime, FlexibleDowntime, TriggeredDowntime>;

// The operations every kind shares, on the closed set.
bool IsActive(const Downtime& d, const base::Time& t);
const DowntimeMeta& Meta(const Downtime& d);
Interval Window(const Downtime& d);
bool Expired(const Downtime& d, const base::Time& t);

inline FixedDowntime NewFixedDowntime(DowntimeMeta meta, base::Time start, base::Time end) {
  return {std::move(meta), start, end};
}
inline FlexibleDowntime NewFlexibleDowntime(DowntimeMeta meta, base::Time start, base::Time end,
                                            absl::Duration duration) {
  return {std::move(meta), start, end, duration, Interval{}};
}
inline TriggeredDowntime NewTriggeredDowntime(DowntimeMeta meta, DowntimeID by, base::Time start,
                                              base::Time end) {
  return {std::move(meta), std::move(by), start, end, Interval{}};
}

// The object's text, start and end joined by "|", each time as RFC 3339
// with nanoseconds in its own zone ("2024-05-01T12:30:00.5Z").
DowntimeID NewDowntimeID(const state::ObjectID& object, const base::Time& start,
                         const base::Time& end);
// The object's text, "recurring" and the name joined by "|"; every
// occurrence of one recurring downtime shares it.
DowntimeID NewRecurringDowntimeID(const state::ObjectID& object, const std::string& name);

// The current occurrence of `recurring` at `now` (the open stretch of its
// period that holds now) or else its next one, as a fixed downtime by
// "config". None when the period does not open within its horizon. A
// stretch open for longer than the period's look-back gives a zero start;
// one that does not close within its horizon, or a null period, a zero
// end, so that the occurrence is active whenever the period is open.
std::optional<FixedDowntime> NewRecurringOccurrence(const state::ObjectID& object,
                                                    const base::Time& now,
                                                    const state::RecurringDowntime& recurring);

}  // namespace orvel::notify
