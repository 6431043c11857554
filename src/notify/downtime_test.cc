/*
 * Checks downtimes at the edges of their intervals, the exact text of their identifiers, and the
 * occurrences derived from calendar periods. Small helpers build UTC times and periods, and tables
 * of named cases run through the same assertions. The intervals of begun downtimes are set by
 * hand, because the records only store them. The recurring test also compares each occurrence with
 * the period itself, so the two must agree on whether now is covered.
 */
#include "notify/downtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace {

namespace base = orvel::base;
namespace calendar = orvel::calendar;
namespace notify = orvel::notify;
namespace state = orvel::state;

// Reads the fields as UTC, so that the expected strings end in Z whatever zone the machine running
// the test uses.
base::Time At(int y, int mo, int d, int h, int mi, int s = 0) {
  return base::Time(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()));
}
// Fixes the day to 1 May 2024, so tests that need another day call At directly.
base::Time T(int h, int mi, int s = 0) { return At(2024, 5, 1, h, mi, s); }

// The step used to probe half-open intervals: 11:00 less one nanosecond is still inside a downtime
// ending at 11:00, while 11:00 itself is outside.
const absl::Duration kNs = absl::Nanoseconds(1);

// Gives the zero time a readable name, so that a table can state an absent start or end as plain
// text beside real timestamps.
std::string Show(const base::Time& t) { return t.IsZero() ? "zero" : base::FormatRFC3339Nano(t); }

TEST(Downtime, ActiveAndExpiredByKind) {
  const notify::DowntimeMeta meta = notify::NewDowntimeMeta("id", "ann", "");
  const notify::Downtime fixed = notify::NewFixedDowntime(meta, T(10, 0), T(11, 0));
  const notify::Downtime open_ended = notify::NewFixedDowntime(meta, T(10, 0), base::Time());
  const notify::Downtime pending =
      notify::NewFlexibleDowntime(meta, T(10, 0), T(11, 0), absl::Hours(2));
  notify::FlexibleDowntime begun =
      notify::NewFlexibleDowntime(meta, T(10, 0), T(11, 0), absl::Hours(2));
  // Two hours from a beginning at 10:30 run to 12:30, past the window's end at 11:00. Expiry must
  // therefore follow this interval and no longer the window.
  begun.active = notify::NewInterval(T(10, 30), T(12, 30));
  const notify::Downtime waiting = notify::NewTriggeredDowntime(meta, "other", T(10, 0), T(11, 0));
  notify::TriggeredDowntime triggered =
      notify::NewTriggeredDowntime(meta, "other", T(10, 0), T(11, 0));
  triggered.active = notify::NewInterval(T(10, 45), T(11, 30));

  struct Case {
    std::string name;
    notify::Downtime d;
    base::Time t;
    bool active, expired;
  };
  // Active and expired are not opposites: before its start, or while it waits inside its window, a
  // downtime is neither. A pending one expires at the window's end, 11:00, without ever having
  // been active.
  const Case cases[] = {
      {"fixed before", fixed, T(10, 0) - kNs, false, false},
      {"fixed at start", fixed, T(10, 0), true, false},
      {"fixed last instant", fixed, T(11, 0) - kNs, true, false},
      {"fixed at end", fixed, T(11, 0), false, true},
      {"open-ended before", open_ended, T(10, 0) - kNs, false, false},
      {"open-ended a year on", open_ended, At(2025, 5, 1, 0, 0), true, false},
      {"flexible never begun, in window", pending, T(10, 30), false, false},
      {"flexible never begun, at end", pending, T(11, 0), false, true},
      {"flexible begun, before", begun, T(10, 30) - kNs, false, false},
      {"flexible begun", begun, T(10, 30), true, false},
      {"flexible begun, past its window", begun, T(12, 30) - kNs, true, false},
      {"flexible begun, over", begun, T(12, 30), false, true},
      {"triggered waiting", waiting, T(10, 50), false, false},
      {"triggered waiting, at end", waiting, T(11, 0), false, true},
      {"triggered begun, past its window", triggered, T(11, 15), true, false},
      {"triggered begun, over", triggered, T(11, 30), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notify::IsActive(c.d, c.t), c.active);
    EXPECT_EQ(notify::Expired(c.d, c.t), c.expired);
  }
  // The window is the scheduled one, not the interval a downtime began in.
  EXPECT_EQ(notify::Window(begun), notify::NewInterval(T(10, 0), T(11, 0)));
  EXPECT_EQ(notify::Window(triggered), notify::NewInterval(T(10, 0), T(11, 0)));
}

TEST(Downtime, IDs) {
  const state::ObjectID disk = state::NewServiceID("db1", "disk");
  // Fractions lose their trailing zeros, so 500 milliseconds print as .5 and a whole second prints
  // no fraction at all.
  EXPECT_EQ(notify::NewDowntimeID(disk, T(10, 0), T(12, 30) + absl::Milliseconds(500)),
            "db1/disk|2024-05-01T10:00:00Z|2024-05-01T12:30:00.5Z");
  // Each time in its own zone.
  const base::Time berlin = T(10, 0).In(absl::FixedTimeZone(2 * 3600));
  // The same instant gives different identifiers in different zones: 10:00 UTC appears here as
  // 12:00+02:00. Ten nanoseconds keep eight decimals, since only the ninth is a trailing zero.
  EXPECT_EQ(
      notify::NewDowntimeID(state::NewHostID("db1"), berlin, T(11, 0) + absl::Nanoseconds(10)),
      "db1|2024-05-01T12:00:00+02:00|2024-05-01T11:00:00.00000001Z");
  EXPECT_EQ(notify::NewRecurringDowntimeID(disk, "nightly"), "db1/disk|recurring|nightly");
  EXPECT_EQ(notify::NewRecurringDowntimeID(state::NewProcessID("shop"), "x"),
            "bp:shop|recurring|x");
}

calendar::PeriodPtr Period(std::vector<std::pair<std::string, std::string>> entries) {
  std::vector<calendar::Rule> rules;
  for (const auto& [expr, ranges] : entries) {
    // A rule that does not parse fails the test but does not stop it; the check below keeps the
    // failed result from being dereferenced.
    auto r = calendar::ParseRule(expr, ranges);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r.ok()) rules.push_back(*r);
  }
  return calendar::NewPeriod("p", absl::UTCTimeZone(), std::move(rules));
}

TEST(RecurringOccurrence, CurrentOrNextStretchOfThePeriod) {
  const std::vector<std::string> weekdays = {"monday", "tuesday", "wednesday", "thursday",
                                             "friday"};
  std::vector<std::pair<std::string, std::string>> office;
  for (const std::string& d : weekdays) office.emplace_back(d, "08:00-18:00");
  const calendar::PeriodPtr work = Period(office);
  // Each day's 24:00 meets the next day's 00:00, so the stretches join into one with no opening or
  // closing to find, and both ends come out zero.
  const calendar::PeriodPtr always = Period({{"sunday", "00:00-24:00"},
                                             {"monday", "00:00-24:00"},
                                             {"tuesday", "00:00-24:00"},
                                             {"wednesday", "00:00-24:00"},
                                             {"thursday", "00:00-24:00"},
                                             {"friday", "00:00-24:00"},
                                             {"saturday", "00:00-24:00"}});

  struct Case {
    std::string name;
    calendar::PeriodPtr period;
    base::Time now;  // 2024-05-01 is a Wednesday
    std::string start, end;
    bool active_now;
  };
  // From Friday 3 May at 19:00 the next opening skips the weekend to Monday 6 May at 08:00. A date
  // range includes its last day, so the one ending on 1 May closes at midnight on 2 May.
  const Case cases[] = {
      {"inside", work, T(12, 0), "2024-05-01T08:00:00Z", "2024-05-01T18:00:00Z", true},
      {"after hours", work, T(19, 0), "2024-05-02T08:00:00Z", "2024-05-02T18:00:00Z", false},
      {"friday night", work, At(2024, 5, 3, 19, 0), "2024-05-06T08:00:00Z", "2024-05-06T18:00:00Z",
       false},
      // Open longer than the look-back: from the earliest instant.
      {"long open", Period({{"2020-01-01 - 2024-05-01", "00:00-24:00"}}), T(12, 0), "zero",
       "2024-05-02T00:00:00Z", true},
      // No close within the horizon: open-ended, so it silences whenever the
      // period is open, as the notification gate does.
      {"opens for good", Period({{"2024-05-02 - 2026-01-01", "00:00-24:00"}}), T(12, 0),
       "2024-05-02T00:00:00Z", "zero", false},
      {"always open", always, T(12, 0), "zero", "zero", true},
      {"no period", nullptr, T(12, 0), "zero", "zero", true},
  };
  const state::ObjectID web = state::NewHostID("web1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<notify::FixedDowntime> d = notify::NewRecurringOccurrence(
        web, c.now, state::NewRecurringDowntime("nightly", "backup", c.period));
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(d.has_value());
    // The same for each row, as neither now nor the stretch found enters the identifier or the
    // comment.
    EXPECT_EQ(d->meta, notify::NewDowntimeMeta("web1|recurring|nightly", "config", "backup"));
    EXPECT_EQ(Show(d->start), c.start);
    EXPECT_EQ(Show(d->end), c.end);
    EXPECT_EQ(d->IsActive(c.now), c.active_now);
    // Ties the occurrence to its source: it is active at now exactly when the period contains now,
    // including for a null period.
    EXPECT_EQ(d->IsActive(c.now), calendar::Contains(c.period, c.now));
    EXPECT_FALSE(d->Expired(c.now));
  }

  // The case with no next opening: the function returns no value instead of a downtime with a zero
  // start, which would count as active.
  EXPECT_FALSE(notify::NewRecurringOccurrence(
                   web, T(12, 0), state::NewRecurringDowntime("x", "", Period({{"monday", ""}})))
                   .has_value());
}

}  // namespace
