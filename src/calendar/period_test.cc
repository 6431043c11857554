/*
 * Builds periods from rule text, queries them at chosen instants and compares the answers as text
 * in each answer's own zone. The helpers feed one another: P parses entries into rules and makes
 * the period, Daily repeats one set of hours over the week, L turns a wall clock into an instant,
 * and Show prints the result. Check puts the four queries to a period at one instant, so a row of
 * expectations has to be consistent in itself. The later tests add exclusions, foreign zones,
 * search horizons and clock changes to the same pattern.
 */
#include "calendar/period.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "calendar/rule.h"

namespace {

absl::CivilDay D(int y, int m, int d) { return absl::CivilDay(y, m, d); }

namespace base = orvel::base;
namespace calendar = orvel::calendar;
using calendar::PeriodPtr;
using calendar::Range;

absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone z;
  // This is EXPECT, not ASSERT, because gtest's fatal assertions need a function that returns
  // void. When the name is not found, LoadTimeZone leaves UTC in z, so the test carries on and has
  // already failed with the name printed.
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// A period of "expr=ranges" entries, in list order.
std::shared_ptr<calendar::Period> P(absl::TimeZone zone,
                                    std::vector<std::pair<std::string, std::string>> entries) {
  std::vector<calendar::Rule> rules;
  for (const auto& [expr, ranges] : entries) {
    auto r = calendar::ParseRule(expr, ranges);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    // A rejected entry is reported above and then left out, since reading *r without a value would
    // be an error of its own. List order is kept because it settles ties between rules of one
    // kind.
    if (r.ok()) rules.push_back(*r);
  }
  return calendar::NewPeriod("p", zone, std::move(rules));
}

// Every day of the week with the same hours.
std::shared_ptr<calendar::Period> Daily(absl::TimeZone zone, const std::string& ranges) {
  // Seven entries are needed because a plain weekday rule takes no range of days. These are also
  // the rules of lowest precedence, so hours built here would give way to a dated rule.
  return P(zone, {{"sunday", ranges},
                  {"monday", ranges},
                  {"tuesday", ranges},
                  {"wednesday", ranges},
                  {"thursday", ranges},
                  {"friday", ranges},
                  {"saturday", ranges}});
}

// Local wall-clock time in zone, as an instant shown in that zone.
base::Time L(absl::TimeZone zone, int y, int mo, int d, int h, int mi, int s = 0) {
  // FromCivil maps a skipped wall-clock time to the instant of the change and a repeated one to
  // its first pass. The second pass therefore cannot be named through L, and the daylight saving
  // tests start from UTC instead.
  return base::Time(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), zone), zone);
}

// Answers are compared as text in their own zone, so a wrong offset shows.
std::string Show(const base::Time& t) {
  if (t.IsZero()) return "zero";
  // %E*S prints as many fractional digits as the instant has, so an answer that is off by a
  // nanosecond differs in the text. %Ez adds the offset, which tells the two passes of a repeated
  // hour apart.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t.instant(), t.zone());
}

Range R(int h1, int m1, int h2, int m2) {
  return {absl::Hours(h1) + absl::Minutes(m1), absl::Hours(h2) + absl::Minutes(m2)};
}

const absl::TimeZone kUTC = absl::UTCTimeZone();

TEST(Period, NullIsAlwaysOpen) {
  const PeriodPtr none;
  const base::Time t = L(kUTC, 2024, 5, 6, 12, 0);
  EXPECT_TRUE(calendar::Contains(none, t));
  EXPECT_EQ(Show(calendar::NextOpen(none, t)), Show(t));
  // With no edge in either direction there is nothing to report: the period neither closes later
  // nor opened at some moment, so both answers are zero although t is open.
  EXPECT_TRUE(calendar::NextClose(none, t).IsZero());
  EXPECT_TRUE(calendar::OpenedAt(none, t).IsZero());
}

TEST(Period, OneRuleDecidesEachDay) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Entries entries;
    absl::CivilDay day;  // 2024-05-06 is a Monday
    std::vector<Range> want;
  };
  // 2024-05-06 is a Monday, the first Monday of May, day 6 and may 6, so one date can be selected
  // by rules of all six kinds. Where two kinds compete, the losing entry is listed first, so
  // taking the first match in the list would fail the case.
  const Case cases[] = {
      {"calendar date closes a weekday",
       {{"monday", "09:00-17:00"}, {"2024-05-06", ""}},
       D(2024, 5, 6),
       {}},
      {"weekday rule on other mondays",
       {{"monday", "09:00-17:00"}, {"2024-05-06", ""}},
       D(2024, 5, 13),
       {R(9, 0, 17, 0)}},
      {"month date beats month day whatever the order",
       {{"day 6", "10:00-11:00"}, {"may 6", "12:00-13:00"}},
       D(2024, 5, 6),
       {R(12, 0, 13, 0)}},
      {"calendar date beats month date",
       {{"may 6", "12:00-13:00"}, {"2024-05-06", "14:00-15:00"}},
       D(2024, 5, 6),
       {R(14, 0, 15, 0)}},
      {"month day beats nth weekday of a month",
       {{"monday 1 may", "08:00-09:00"}, {"day 6", "10:00-11:00"}},
       D(2024, 5, 6),
       {R(10, 0, 11, 0)}},
      {"nth weekday of a month beats nth weekday",
       {{"monday 1", "08:00-09:00"}, {"monday 1 may", "10:00-11:00"}},
       D(2024, 5, 6),
       {R(10, 0, 11, 0)}},
      {"nth weekday beats plain weekday",
       {{"monday", "08:00-09:00"}, {"monday 1", "10:00-11:00"}},
       D(2024, 5, 6),
       {R(10, 0, 11, 0)}},
      {"first of two plain weekdays wins",
       {{"monday", "08:00-09:00"}, {"monday", "10:00-11:00"}},
       D(2024, 5, 6),
       {R(8, 0, 9, 0)}},
      {"first of two dated rules of one kind wins",
       {{"day 1 - 10", "08:00-09:00"}, {"day 6", "10:00-11:00"}},
       D(2024, 5, 6),
       {R(8, 0, 9, 0)}},
      {"rules are never merged",
       {{"monday", "08:00-09:00"}, {"day 6", "10:00-11:00, 06:00-07:00"}},
       D(2024, 5, 6),
       {R(10, 0, 11, 0), R(6, 0, 7, 0)}},
      {"no rule selects the day", {{"tuesday", "08:00-09:00"}}, D(2024, 5, 6), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = P(kUTC, c.entries);
    // The matcher compares element by element, so the ranges must come back in the order of the
    // text: 10:00-11:00 stays ahead of 06:00-07:00. An empty want covers both a day closed by its
    // rule and a day that no rule selects.
    EXPECT_THAT(p->RangesOn(c.day), testing::ElementsAreArray(c.want));
  }

  // A closed calendar date keeps the weekday rule from opening that Monday.
  auto holiday = P(kUTC, {{"monday", "09:00-17:00"}, {"2024-05-06", ""}});
  EXPECT_FALSE(holiday->Contains(L(kUTC, 2024, 5, 6, 12, 0)));
  // The search passes over the whole closed Monday and takes the next one, seven days later, where
  // the weekday rule decides again.
  EXPECT_EQ(Show(holiday->NextOpen(L(kUTC, 2024, 5, 6, 12, 0))), "2024-05-13T09:00:00+00:00");
}

// Expectations for one instant. They hang together: when contains is true, next_open is the
// instant itself; when it is false, next_close is the instant itself and opened_at is "zero".
struct Query {
  std::string name;
  base::Time at;
  bool contains;
  std::string next_open, next_close, opened_at;
};

void Check(const calendar::Period& p, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name + " at " + Show(q.at));
    EXPECT_EQ(p.Contains(q.at), q.contains);
    EXPECT_EQ(Show(p.NextOpen(q.at)), q.next_open);
    EXPECT_EQ(Show(p.NextClose(q.at)), q.next_close);
    EXPECT_EQ(Show(p.OpenedAt(q.at)), q.opened_at);
  }
}

TEST(Period, RangesJoinAcrossMidnight) {
  auto p = P(kUTC,
             {{"monday", "22:00-24:00"}, {"tuesday", "00:00-06:00"}, {"wednesday", "10:00-10:00"}});
  const std::string mon22 = "2024-05-06T22:00:00+00:00";
  const std::string tue06 = "2024-05-07T06:00:00+00:00";
  // Monday's 24:00 and Tuesday's 00:00 are the same instant, so the two ranges form one stretch.
  // From 23:00 the close is Tuesday 06:00, and from Tuesday the opening is Monday 22:00. Range
  // ends are exclusive, which is why 06:00 itself is already closed.
  Check(*p, {
                {"monday noon", L(kUTC, 2024, 5, 6, 12, 0), false, mon22,
                 Show(L(kUTC, 2024, 5, 6, 12, 0)), "zero"},
                {"monday 23:00", L(kUTC, 2024, 5, 6, 23, 0), true, Show(L(kUTC, 2024, 5, 6, 23, 0)),
                 tue06, mon22},
                {"tuesday midnight", L(kUTC, 2024, 5, 7, 0, 0), true, "2024-05-07T00:00:00+00:00",
                 tue06, mon22},
                {"tuesday 05:59:59", L(kUTC, 2024, 5, 7, 5, 59, 59), true,
                 "2024-05-07T05:59:59+00:00", tue06, mon22},
                {"tuesday 06:00", L(kUTC, 2024, 5, 7, 6, 0), false, "2024-05-13T22:00:00+00:00",
                 "2024-05-07T06:00:00+00:00", "zero"},
                // 10:00-10:00 is an empty range: Wednesday never opens.
                {"wednesday 10:00", L(kUTC, 2024, 5, 8, 10, 0), false, "2024-05-13T22:00:00+00:00",
                 "2024-05-08T10:00:00+00:00", "zero"},
            });
  // The start is inclusive to the nanosecond, so the instant just before 22:00 must still be
  // closed; rounding to whole seconds would hide a mistake here.
  EXPECT_FALSE(p->Contains(L(kUTC, 2024, 5, 6, 22, 0) - absl::Nanoseconds(1)));
}

TEST(Period, FullDayReachesTheNextMidnight) {
  auto p = P(kUTC, {{"monday", "00:00-24:00"}});
  // 24:00 has to resolve to midnight of the following day, not to the last second of Monday.
  EXPECT_EQ(Show(p->NextClose(L(kUTC, 2024, 5, 6, 10, 0))), "2024-05-07T00:00:00+00:00");
  EXPECT_TRUE(p->Contains(L(kUTC, 2024, 5, 7, 0, 0) - absl::Nanoseconds(1)));
}

TEST(Period, SearchesStopAtTheirHorizon) {
  const base::Time t = L(kUTC, 2024, 5, 6, 12, 0);
  auto never = P(kUTC, {{"monday", ""}});
  EXPECT_TRUE(never->NextOpen(t).IsZero());
  auto always = Daily(kUTC, "00:00-24:00");
  // Each day's range touches the next one, so no edge exists in either direction and both searches
  // run out at their limits.
  EXPECT_TRUE(always->NextClose(t).IsZero());
  EXPECT_TRUE(always->OpenedAt(t).IsZero());

  // The last day NextOpen looks at is the 365th after the day of t.
  auto once = P(kUTC, {{"2025-05-06", "23:00-23:30"}});
  EXPECT_EQ(Show(once->NextOpen(L(kUTC, 2024, 5, 6, 23, 59))), "2025-05-06T23:00:00+00:00");
  // Starting one day earlier, the 365th day after is 2025-05-05, one short of the dated rule. Days
  // are counted by the calendar, so the late hour of t gains nothing.
  EXPECT_TRUE(once->NextOpen(L(kUTC, 2024, 5, 5, 23, 59)).IsZero());

  // A year and a day of open time closes 366 days after t at the latest.
  auto long_stretch = P(kUTC, {{"2024-01-01 - 2025-12-31", "00:00-24:00"}});
  EXPECT_EQ(Show(long_stretch->NextClose(L(kUTC, 2025, 1, 1, 0, 0))), "2026-01-01T00:00:00+00:00");
  // The stretch closes at 2026-01-01. From 2025-01-01 that is 365 days ahead and is found, but
  // from 2024-12-30 it is 367 days, one past the limit.
  EXPECT_TRUE(long_stretch->NextClose(L(kUTC, 2024, 12, 30, 0, 0)).IsZero());
  EXPECT_EQ(Show(long_stretch->OpenedAt(L(kUTC, 2024, 12, 31, 0, 0))), "2024-01-01T00:00:00+00:00");
  // Looking back, 2024-12-31 is 365 days after the opening and finds it, while 2025-01-02 is 367
  // days after it and gives zero.
  EXPECT_TRUE(long_stretch->OpenedAt(L(kUTC, 2025, 1, 2, 0, 0)).IsZero());
}

TEST(Period, ExclusionsCutTheOpenHours) {
  auto day = Daily(kUTC, "08:00-18:00");
  auto lunch = Daily(kUTC, "12:00-13:00");
  auto evening = Daily(kUTC, "17:00-19:00");
  day->AddExclude(lunch);
  day->AddExclude(evening);
  // Lunch splits the day and evening trims its end, leaving 08:00-12:00 and 13:00-17:00. An edge
  // may therefore come from an exclusion rather than from the day's own range: at 14:00 the
  // stretch began at 13:00 and ends at 17:00.
  Check(*day, {
                  {"in the lunch break", L(kUTC, 2024, 5, 6, 12, 15), false,
                   "2024-05-06T13:00:00+00:00", "2024-05-06T12:15:00+00:00", "zero"},
                  {"before lunch", L(kUTC, 2024, 5, 6, 10, 0), true, "2024-05-06T10:00:00+00:00",
                   "2024-05-06T12:00:00+00:00", "2024-05-06T08:00:00+00:00"},
                  {"after lunch", L(kUTC, 2024, 5, 6, 14, 0), true, "2024-05-06T14:00:00+00:00",
                   "2024-05-06T17:00:00+00:00", "2024-05-06T13:00:00+00:00"},
                  // The exclusion outlasts the range: the next day's range opens.
                  {"in the evening", L(kUTC, 2024, 5, 6, 17, 30), false,
                   "2024-05-07T08:00:00+00:00", "2024-05-06T17:30:00+00:00", "zero"},
              });

  auto morning = Daily(kUTC, "08:00-18:00");
  morning->AddExclude(Daily(kUTC, "09:00-09:30"));
  // The stretch holding 10:00 starts where the exclusion ends, so the walk back must stop at 09:30
  // and not go on to the range's start at 08:00.
  EXPECT_EQ(Show(morning->OpenedAt(L(kUTC, 2024, 5, 6, 10, 0))), "2024-05-06T09:30:00+00:00");
}

TEST(Period, ThreeLevelsOfExclusion) {
  // Open: 08:00-12:00, 12:30-12:40, 12:50-13:00, 14:00-18:00 on weekdays.
  auto work = P(kUTC, {{"monday", "08:00-18:00"},
                       {"tuesday", "08:00-18:00"},
                       {"wednesday", "08:00-18:00"},
                       {"thursday", "08:00-18:00"},
                       {"friday", "08:00-18:00"}});
  auto lunch = Daily(kUTC, "12:00-14:00");
  auto standup = Daily(kUTC, "12:30-13:00");
  auto call = Daily(kUTC, "12:40-12:50");
  // Each level removes time from the one above, so the effect alternates. Without call, standup is
  // 12:30-12:40 and 12:50-13:00; lunch without those is 12:00-12:30, 12:40-12:50 and 13:00-14:00,
  // and that is what work loses. The periods are linked by shared pointers, so the order of these
  // three calls makes no difference.
  standup->AddExclude(call);
  lunch->AddExclude(standup);
  work->AddExclude(lunch);
  auto at = [](int h, int m) { return L(kUTC, 2024, 5, 6, h, m); };
  auto s = [&](int h, int m) { return Show(at(h, m)); };
  Check(*work, {
                   {"morning", at(9, 0), true, s(9, 0), s(12, 0), s(8, 0)},
                   {"lunch", at(12, 10), false, s(12, 30), s(12, 10), "zero"},
                   {"standup", at(12, 35), true, s(12, 35), s(12, 40), s(12, 30)},
                   {"call", at(12, 45), false, s(12, 50), s(12, 45), "zero"},
                   {"after the call", at(12, 55), true, s(12, 55), s(13, 0), s(12, 50)},
                   {"late lunch", at(13, 30), false, s(14, 0), s(13, 30), "zero"},
                   {"afternoon", at(15, 0), true, s(15, 0), s(18, 0), s(14, 0)},
                   {"friday night", L(kUTC, 2024, 5, 10, 20, 0), false, "2024-05-13T08:00:00+00:00",
                    "2024-05-10T20:00:00+00:00", "zero"},
               });
}

TEST(Period, ExclusionsUseTheirOwnZone) {
  const absl::TimeZone berlin = Zone("Europe/Berlin");
  const absl::TimeZone new_york = Zone("America/New_York");
  auto p = Daily(berlin, "00:00-24:00");
  // The Berlin period is open around the clock, so the edges checked below can come only from the
  // exclusion, read on New York's clock.
  p->AddExclude(P(new_york, {{"monday", "09:00-10:00"}}));
  // 09:00 in New York is 15:00 in Berlin in May.
  EXPECT_TRUE(p->Contains(L(berlin, 2024, 5, 6, 14, 59)));
  EXPECT_FALSE(p->Contains(L(berlin, 2024, 5, 6, 15, 0)));
  EXPECT_EQ(Show(p->NextClose(L(berlin, 2024, 5, 6, 12, 0))), "2024-05-06T15:00:00+02:00");
  EXPECT_EQ(Show(p->NextOpen(L(berlin, 2024, 5, 6, 15, 30))), "2024-05-06T16:00:00+02:00");
  EXPECT_EQ(Show(p->OpenedAt(L(berlin, 2024, 5, 6, 18, 0))), "2024-05-06T16:00:00+02:00");
}

TEST(Period, AnExclusionThatNeverClosesHoldsToTheHorizon) {
  auto p = P(kUTC, {{"monday", "08:00-10:00"}});
  p->AddExclude(P(kUTC, {{"2024-01-01 - 2025-12-31", "00:00-24:00"}}));
  // From 2024-06-01 the exclusion ends 579 days later, beyond the horizon, so the Mondays inside
  // it cannot open. From 2025-03-01 the end is 306 days away, and the search can go on to the
  // Monday after it.
  EXPECT_TRUE(p->NextOpen(L(kUTC, 2024, 6, 1, 0, 0)).IsZero());
  // Once the exclusion's end is in sight, the first Monday after it opens.
  EXPECT_EQ(Show(p->NextOpen(L(kUTC, 2025, 3, 1, 0, 0))), "2026-01-05T08:00:00+00:00");
}

TEST(Period, DaylightSavingChangesInBerlin) {
  // 2024-03-31 02:00 CET jumps to 03:00 CEST; 2024-10-27 03:00 CEST falls back to 02:00 CET.
  const absl::TimeZone z = Zone("Europe/Berlin");
  // Takes a UTC clock reading and shows it in z. UTC has no gaps or repeats, so both passes of
  // 02:30 in October get a name of their own: 00:30 and 01:30.
  auto utc = [&](int mo, int d, int h, int mi) {
    return base::Time(absl::FromCivil(absl::CivilSecond(2024, mo, d, h, mi, 0), kUTC), z);
  };

  auto sundays = P(z, {{"sunday", "00:00-24:00"}});
  // Day ends must come from the calendar, not from adding 24 hours to local midnight: on
  // 2024-03-31 that would give 01:00 on Monday, and on 2024-10-27 it would give 23:00 on the same
  // Sunday.
  Check(*sundays, {
                      {"23-hour day", utc(3, 31, 10, 0), true, "2024-03-31T12:00:00+02:00",
                       "2024-04-01T00:00:00+02:00", "2024-03-31T00:00:00+01:00"},
                      {"25-hour day", utc(10, 27, 10, 0), true, "2024-10-27T11:00:00+01:00",
                       "2024-10-28T00:00:00+01:00", "2024-10-27T00:00:00+02:00"},
                  });

  // A wall-clock time inside the gap is the instant of the change, so a range
  // starting there opens at 03:00 CEST, and one wholly inside holds no instant.
  auto gap = P(z, {{"2024-03-31", "02:30-04:00"}});
  EXPECT_EQ(Show(gap->NextOpen(utc(3, 30, 23, 0))), "2024-03-31T03:00:00+02:00");
  EXPECT_EQ(Show(gap->NextClose(utc(3, 31, 1, 45))), "2024-03-31T04:00:00+02:00");
  auto lost = P(z, {{"2024-03-31", "02:00-03:00"}});
  // 02:00 is skipped and resolves to the change at 01:00 UTC, and 03:00 CEST is that same instant.
  // Start and end coincide, and a dated rule has no later day to offer.
  EXPECT_TRUE(lost->NextOpen(utc(3, 30, 23, 0)).IsZero());

  // A range over the repeated hour covers both of its passes.
  auto twice = P(z, {{"2024-10-27", "02:00-03:00"}});
  // The start takes the first 02:00, at 00:00 UTC, and 03:00 occurs once, at 02:00 UTC. The range
  // thus lasts two hours, and both 02:30s share one opening and one close.
  Check(*twice,
        {
            {"first 02:30", utc(10, 27, 0, 30), true, "2024-10-27T02:30:00+02:00",
             "2024-10-27T03:00:00+01:00", "2024-10-27T02:00:00+02:00"},
            {"second 02:30", utc(10, 27, 1, 30), true, "2024-10-27T02:30:00+01:00",
             "2024-10-27T03:00:00+01:00", "2024-10-27T02:00:00+02:00"},
            {"03:00 CET", utc(10, 27, 2, 0), false, "zero", "2024-10-27T03:00:00+01:00", "zero"},
        });

  // Across midnight into the short day.
  auto night = P(z, {{"saturday", "22:00-24:00"}, {"sunday", "00:00-06:00"}});
  // The night runs from 21:00 UTC to 04:00 UTC, seven hours for eight on the clock, and its two
  // edges carry different offsets.
  EXPECT_EQ(Show(night->NextClose(utc(3, 30, 22, 0))), "2024-03-31T06:00:00+02:00");
  EXPECT_EQ(Show(night->OpenedAt(utc(3, 31, 3, 0))), "2024-03-30T22:00:00+01:00");
}

TEST(Period, DaylightSavingChangesInNewYork) {
  // 2024-03-10 02:00 EST jumps to 03:00 EDT; 2024-11-03 02:00 EDT falls back to 01:00 EST.
  const absl::TimeZone z = Zone("America/New_York");
  auto utc = [&](int mo, int d, int h, int mi) {
    return base::Time(absl::FromCivil(absl::CivilSecond(2024, mo, d, h, mi, 0), kUTC), z);
  };

  auto sundays = P(z, {{"sunday", "00:00-24:00"}});
  Check(*sundays, {
                      {"23-hour day", utc(3, 10, 16, 0), true, "2024-03-10T12:00:00-04:00",
                       "2024-03-11T00:00:00-04:00", "2024-03-10T00:00:00-05:00"},
                      {"25-hour day", utc(11, 3, 17, 0), true, "2024-11-03T12:00:00-05:00",
                       "2024-11-04T00:00:00-05:00", "2024-11-03T00:00:00-04:00"},
                  });

  auto spring = P(z, {{"2024-03-10", "02:00-03:00, 09:00-10:00"}});
  // The first range falls into the gap and is empty, so the search must move on to the second
  // range of the same day instead of reporting 03:00 or giving the day up.
  EXPECT_EQ(Show(spring->NextOpen(utc(3, 10, 5, 0))), "2024-03-10T09:00:00-04:00");

  auto twice = P(z, {{"2024-11-03", "01:00-02:00"}});
  Check(*twice, {
                    {"first 01:30", utc(11, 3, 5, 30), true, "2024-11-03T01:30:00-04:00",
                     "2024-11-03T02:00:00-05:00", "2024-11-03T01:00:00-04:00"},
                    {"second 01:30", utc(11, 3, 6, 30), true, "2024-11-03T01:30:00-05:00",
                     "2024-11-03T02:00:00-05:00", "2024-11-03T01:00:00-04:00"},
                });

  // Every civil day counts once, however long it is.
  auto every_other = P(z, {{"2024-03-09 - 2024-03-13 / 2", "12:00-13:00"}});
  // Steps count from 9 March, selecting the 9th, 11th and 13th. Only 47 hours separate the
  // midnights of the 9th and the 11th, so dividing elapsed hours by 24 would count one day and
  // miss the 11th.
  EXPECT_FALSE(every_other->Contains(utc(3, 10, 16, 30)));
  EXPECT_TRUE(every_other->Contains(utc(3, 11, 16, 30)));
}

}  // namespace
