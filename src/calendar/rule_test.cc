/*
 * Runs configured rule text through ParseRule and checks what comes out, one table row at a time.
 * A good entry is compared as a whole Rule, read back through Ranges, or passed with a civil day
 * to Matches; a bad entry must give an exact error text. No row builds a Rule by hand for Ranges
 * or Matches, so a parser regression can also show up in those tests. Each row parses afresh and
 * shares no state with the others, so their order does not matter. The success check always comes
 * before the result or its error is read.
 */
#include "calendar/rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// CivilDay normalises out-of-range fields, so a mistyped D(2023, 2, 29) would quietly become March
// 1 and test another day. Rows should name real dates.
absl::CivilDay D(int y, int m, int d) { return absl::CivilDay(y, m, d); }

namespace calendar = orvel::calendar;
using calendar::CalendarDate;
using calendar::Date;
using calendar::MonthDate;
using calendar::MonthDay;
using calendar::MonthWeekDay;
using calendar::Range;
using calendar::Rule;
using calendar::WeekDay;
using calendar::Weekly;

// Takes the start as hour and minute, then the end, so R(9, 0, 17, 0) is 09:00 to 17:00. It does
// no checking: R(0, 0, 24, 0) gives an end of exactly 24 hours, the form that reaches the next
// midnight.
Range R(int h1, int m1, int h2, int m2) {
  return {absl::Hours(h1) + absl::Minutes(m1), absl::Hours(h2) + absl::Minutes(m2)};
}

// Covers each alternative of the variant, with and without a "-" part or an every clause. The
// hours are the same in each row so that only the date expression varies.
TEST(ParseRule, ReadsEveryKind) {
  // Not empty, so a kind that lost its times while being parsed would fail the comparison.
  const std::vector<Range> nine_to_five = {R(9, 0, 17, 0)};
  struct Case {
    std::string expr;
    // Held as the variant, so the struct written in a row also fixes which alternative the parser
    // must choose.
    Rule want;
  };
  const Case cases[] = {
      {"monday", Weekly{1, nine_to_five}},
      {"sunday", Weekly{0, nine_to_five}},
      {"tuesday 2", WeekDay{2, 2, 2, 2, 0, nine_to_five}},
      {"monday 1 - friday -1 / 2", WeekDay{1, 1, 5, -1, 2, nine_to_five}},
      {"thursday 4 november", MonthWeekDay{4, 4, 11, 4, 4, 11, 0, nine_to_five}},
      {"monday 1 september - friday -1 june / 3", MonthWeekDay{1, 1, 9, 5, -1, 6, 3, nine_to_five}},
      {"day -1", MonthDay{-1, -1, 0, nine_to_five}},
      {"day +1 - 15 / 5", MonthDay{1, 15, 5, nine_to_five}},
      {"december 25", MonthDate{12, 25, 12, 25, 0, nine_to_five}},
      {"december 24 - january 6", MonthDate{12, 24, 1, 6, 0, nine_to_five}},
      {"2024-12-24", CalendarDate{{2024, 12, 24}, {2024, 12, 24}, 0, nine_to_five}},
      {"2024-12-24 - 2025-01-06 / 2", CalendarDate{{2024, 12, 24}, {2025, 1, 6}, 2, nine_to_five}},
      // Fields are split at any run of Unicode space.
      {"\tmonday\u00a01 \u3000- friday\u20031  ", WeekDay{1, 1, 5, 1, 0, nine_to_five}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = calendar::ParseRule(c.expr, "09:00-17:00");
    // ASSERT leaves the whole test, not just this row, so got is not dereferenced when it holds an
    // error. The rows after a failing one are then not run.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Variant equality compares the alternative before the fields, so "tuesday 2" read as a Weekly
    // would fail even with the right weekday.
    EXPECT_EQ(*got, c.want);
  }
}

// Pins down that ranges are neither sorted nor merged: 13:00 stays ahead of 08:00, and 08:05-09:00
// stays separate from the overlapping 08:30-23:59. Blank text gives no ranges rather than an
// error, single digits are accepted ("8:5" is 08:05), and an empty range such as 10:00-10:00 is
// kept.
TEST(ParseRule, ReadsTimeRangesInTextOrder) {
  struct Case {
    std::string text;
    std::vector<Range> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {" 13:00-17:30 , 08:00-12:00", {R(13, 0, 17, 30), R(8, 0, 12, 0)}},
      {"00:00-24:00", {R(0, 0, 24, 0)}},
      {"10:00-10:00", {R(10, 0, 10, 0)}},
      {"8:5-09:00,08:30-23:59", {R(8, 5, 9, 0), R(8, 30, 23, 59)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = calendar::ParseRule("monday", c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Compares length as well as order, so the blank rows require an empty span. A span does not
    // own its elements, so it is read while got is still in scope.
    EXPECT_THAT(calendar::Ranges(*got), testing::ElementsAreArray(c.want));
  }
}

// Compares complete messages, so any change of wording, quoting or order of checks in the parser
// has to be matched here.
TEST(ParseRule, ReportsTheFirstProblem) {
  struct Case {
    std::string expr, ranges, want;
  };
  const Case cases[] = {
      // Time ranges are read first.
      {"", "bad", R"(ranges[""]: time range "bad": missing '-')"},
      {"monday", "08:00-12:00,", R"(ranges["monday"]: empty time range)"},
      {"monday", "08:00-10:00, ,11:00-12:00", R"(ranges["monday"]: empty time range)"},
      {"monday", "08:00 - 17:00",
       R"(ranges["monday"]: time range "08:00 - 17:00": start: invalid time "08:00 ": strconv: parsing "00 ": invalid syntax)"},
      {"monday", "0800-1700",
       R"(ranges["monday"]: time range "0800-1700": start: invalid time "0800")"},
      {"monday", "xx:00-10:00",
       R"(ranges["monday"]: time range "xx:00-10:00": start: invalid time "xx:00": strconv: parsing "xx": invalid syntax)"},
      {"monday", "08:60-10:00",
       R"(ranges["monday"]: time range "08:60-10:00": start: invalid time "08:60": minute out of range)"},
      {"monday", "25:99-26:00",
       R"(ranges["monday"]: time range "25:99-26:00": start: invalid time "25:99": minute out of range)"},
      {"monday", "24:00-24:00",
       R"(ranges["monday"]: time range "24:00-24:00": start: invalid time "24:00": hour out of range)"},
      {"monday", "-1:00-02:00",
       R"(ranges["monday"]: time range "-1:00-02:00": start: invalid time "")"},
      {"monday", "08:00-24:30",
       R"(ranges["monday"]: time range "08:00-24:30": end: invalid time "24:30": hour out of range)"},
      {"monday", "08:00-25:00",
       R"(ranges["monday"]: time range "08:00-25:00": end: invalid time "25:00": hour out of range)"},
      {"monday", "08:00-9", R"(ranges["monday"]: time range "08:00-9": end: invalid time "9")"},
      {"monday", "12:00-08:00", R"(ranges["monday"]: time range "12:00-08:00": end before start)"},
      // The every clause.
      {"", "", R"("": empty date expression)"},
      {" \u00a0 ", "", R"(" \u00a0 ": empty date expression)"},
      {"monday / 2 3", "", R"("monday / 2 3": malformed every clause)"},
      {"day 1 /", "", R"("day 1 /": malformed every clause)"},
      {"day 1 / x", "", R"("day 1 / x": every: strconv: parsing "x": invalid syntax)"},
      {"day 1 / 0", "", R"("day 1 / 0": every must be >= 1)"},
      {"day 1 / -2", "", R"("day 1 / -2": every must be >= 1)"},
      {"/ 2", "", R"("/ 2": empty date expression)"},
      {"- day 5", "", R"("- day 5": empty date expression)"},
      // Days of the month.
      {"day", "", R"("day": day: expected 'day n')"},
      {"day 1 2", "", R"("day 1 2": day: expected 'day n')"},
      {"day 1-15", "", R"("day 1-15": day: strconv: parsing "1-15": invalid syntax)"},
      {"day 0", "", R"("day 0": day: 0 is not a valid day)"},
      {"day 99999999999999999999", "",
       R"("day 99999999999999999999": day: strconv: parsing "99999999999999999999": value out of range)"},
      {"day 1 -", "", R"("day 1 -": day: expected a single day number after '-')"},
      {"day 1 - 2 3", "", R"("day 1 - 2 3": day: expected a single day number after '-')"},
      {"day 1 - y", "", R"("day 1 - y": day: strconv: parsing "y": invalid syntax)"},
      {"day 1 - 0", "", R"("day 1 - 0": day: 0 is not a valid day)"},
      // Weekdays.
      {"monday - friday", "",
       R"("monday - friday": weekday: a plain weekday takes no range or every)"},
      {"monday / 2", "", R"("monday / 2": weekday: a plain weekday takes no range or every)"},
      {"monday x", "", R"("monday x": weekday: strconv: parsing "x": invalid syntax)"},
      {"monday 1 - friday", "", R"("monday 1 - friday": weekday: expected 'weekday n' after '-')"},
      {"monday 1 - june 2", "", R"("monday 1 - june 2": weekday: expected 'weekday n' after '-')"},
      {"monday 1 - friday z", "",
       R"("monday 1 - friday z": weekday: strconv: parsing "z": invalid syntax)"},
      {"monday y may", "", R"("monday y may": weekday: strconv: parsing "y": invalid syntax)"},
      {"monday 1 x", "", R"("monday 1 x": weekday: unknown month "x")"},
      {"monday 1 may - friday 1", "",
       R"("monday 1 may - friday 1": weekday: expected 'weekday n month' after '-')"},
      {"monday 1 may - friday q may", "",
       R"("monday 1 may - friday q may": weekday: strconv: parsing "q": invalid syntax)"},
      {"monday 1 may - friday 1 maybe", "",
       R"("monday 1 may - friday 1 maybe": weekday: unknown month "maybe")"},
      {"monday 1 may june", "", R"("monday 1 may june": weekday: too many fields)"},
      // Month dates.
      {"december", "", R"("december": month date: expected 'month day')"},
      {"december 25 26", "", R"("december 25 26": month date: expected 'month day')"},
      {"december x", "", R"("december x": month date: strconv: parsing "x": invalid syntax)"},
      {"december 24 - 6", "", R"("december 24 - 6": month date: expected 'month day' after '-')"},
      {"december 24 - janvier 6", "",
       R"("december 24 - janvier 6": month date: unknown month "janvier")"},
      {"december 24 - january x", "",
       R"("december 24 - january x": month date: strconv: parsing "x": invalid syntax)"},
      // Calendar dates, and names in the wrong case, which are read as one.
      {"Monday", "", R"("Monday": unknown date expression "Monday")"},
      {"Monday 1", "", R"("Monday 1": unknown date expression)"},
      {"December 25", "", R"("December 25": unknown date expression)"},
      {"2024-01", "", R"("2024-01": unknown date expression "2024-01")"},
      {"20x4-01-01", "",
       R"("20x4-01-01": date "20x4-01-01": strconv: parsing "20x4": invalid syntax)"},
      {"2024-13-01", "", R"("2024-13-01": date "2024-13-01": invalid month)"},
      {"2024-00-01", "", R"("2024-00-01": date "2024-00-01": invalid month)"},
      {"2024-xx-01", "", R"("2024-xx-01": date "2024-xx-01": invalid month)"},
      {"2024-02-32", "", R"("2024-02-32": date "2024-02-32": invalid day)"},
      {"2024-02-0", "", R"("2024-02-0": date "2024-02-0": invalid day)"},
      {"2024-01-01 -", "", R"("2024-01-01 -": calendar date: expected a single date after '-')"},
      {"2024-01-01 - 2024-01-02 2024-01-03", "",
       R"("2024-01-01 - 2024-01-02 2024-01-03": calendar date: expected a single date after '-')"},
      {"2024-01-01 - 2024-01-32", "",
       R"("2024-01-01 - 2024-01-32": date "2024-01-32": invalid day)"},
      {"2024-01-01 - x", "", R"("2024-01-01 - x": unknown date expression "x")"},
  };
  for (const Case& c : cases) {
    // Many rows share the expression "monday", so the hours text is needed to tell them apart.
    SCOPED_TRACE(c.expr + " | " + c.ranges);
    auto got = calendar::ParseRule(c.expr, c.ranges);
    // Must precede error(), since an entry that parsed by mistake has no error to read.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Checks selection on both sides of a boundary where it can: the last selected day and the one
// after it, or a day on the step and one beside it.
TEST(Matches, SelectsTheDaysOfEachKind) {
  struct Case {
    std::string expr;
    absl::CivilDay day;
    bool want;
  };
  // In May 2024 the first Friday (3) comes before the first Monday (6), so "monday 1 - friday 1"
  // is empty there, while in June it runs from 3 to 7. Steps count from the range's first day:
  // "day 1 - 15 / 5" gives 1, 6 and 11, and the one from 2024-12-24 by 2 reaches January 5 but not
  // 6. January 15 matches "monday 1 december - friday 1 february" only through a range begun the
  // year before. In the last row the range starts far before May 2024 and ends far after it, so
  // the day is selected.
  const Case cases[] = {
      {"monday", D(2024, 5, 6), true},
      {"monday", D(2024, 5, 7), false},
      // Negative days count from the month's end; no wrap into the next month.
      {"day -1", D(2024, 2, 29), true},
      {"day -1", D(2024, 2, 28), false},
      {"day -1", D(2023, 2, 28), true},
      {"day -1", D(2024, 4, 30), true},
      {"day 31", D(2024, 4, 30), false},
      {"day 31", D(2024, 5, 1), false},
      {"day 31", D(2024, 5, 31), true},
      {"day 20 - 5", D(2024, 5, 20), false},
      {"day 20 - 5", D(2024, 5, 3), false},
      {"day -3 - -1", D(2024, 4, 28), true},
      {"day -3 - -1", D(2024, 4, 27), false},
      {"day 1 - 15 / 5", D(2024, 5, 11), true},
      {"day 1 - 15 / 5", D(2024, 5, 12), false},
      {"day 1 - 15 / 5", D(2024, 5, 16), false},
      // Nth weekdays; 0 reads as 1, a fifth that does not exist falls in the
      // next month and so selects nothing in either.
      {"monday 1", D(2024, 5, 6), true},
      {"monday 1", D(2024, 5, 13), false},
      {"monday 0", D(2024, 5, 6), true},
      {"friday -1", D(2024, 5, 31), true},
      {"friday -1", D(2024, 5, 24), false},
      {"monday 5", D(2024, 7, 29), true},
      {"monday 5", D(2024, 6, 3), false},
      {"monday 1 - friday 1", D(2024, 5, 4), false},
      {"monday 1 - friday 1", D(2024, 6, 5), true},
      {"monday 1 - sunday -1 / 7", D(2024, 6, 24), true},
      {"monday 1 - sunday -1 / 7", D(2024, 6, 25), false},
      // Nth weekdays of a month, across the new year.
      {"thursday 4 november", D(2024, 11, 28), true},
      {"thursday 4 november", D(2024, 11, 21), false},
      {"monday 1 december - friday 1 february", D(2024, 12, 1), false},
      {"monday 1 december - friday 1 february", D(2024, 12, 2), true},
      {"monday 1 december - friday 1 february", D(2025, 1, 15), true},
      {"monday 1 december - friday 1 february", D(2025, 2, 7), true},
      {"monday 1 december - friday 1 february", D(2025, 2, 8), false},
      // Month dates normalise like calendar arithmetic and may span the new year.
      {"december 24 - january 6", D(2024, 12, 31), true},
      {"december 24 - january 6", D(2025, 1, 6), true},
      {"december 24 - january 6", D(2025, 1, 7), false},
      {"december 24 - january 6", D(2024, 12, 23), false},
      {"february 29", D(2023, 3, 1), true},
      {"february 29", D(2023, 2, 28), false},
      {"march 0", D(2024, 2, 29), true},
      {"january 1 - january 10 / 3", D(2024, 1, 10), true},
      {"january 1 - january 10 / 3", D(2024, 1, 2), false},
      // Calendar dates: the first day of a stepped range always counts.
      {"2024-12-24 - 2025-01-06 / 2", D(2024, 12, 24), true},
      {"2024-12-24 - 2025-01-06 / 2", D(2024, 12, 25), false},
      {"2024-12-24 - 2025-01-06 / 2", D(2024, 12, 26), true},
      {"2024-12-24 - 2025-01-06 / 2", D(2025, 1, 5), true},
      {"2024-12-24 - 2025-01-06 / 2", D(2025, 1, 6), false},
      {"2024-12-24 - 2025-01-06 / 2", D(2025, 1, 7), false},
      {"2024-04-31", D(2024, 5, 1), true},
      {"2024-04-31", D(2024, 4, 30), false},
      // Numbers far out of any real range select nothing and do not overflow.
      {"day -9223372036854775808", D(2024, 5, 1), false},
      {"monday 9223372036854775807 - friday -9223372036854775808", D(2024, 5, 1), false},
      {"december -9223372036854775808 - january 9223372036854775807", D(2024, 5, 1), true},
  };
  for (const Case& c : cases) {
    // The same expression is tried on several days, so the trace carries the day too.
    SCOPED_TRACE(c.expr + " on " + absl::FormatCivilTime(c.day));
    // Empty hours make each rule a closed one, which shows that Matches selects days whether or
    // not they have open hours.
    auto rule = calendar::ParseRule(c.expr, "");
    ASSERT_TRUE(rule.ok()) << rule.error().Text();
    EXPECT_EQ(calendar::Matches(*rule, c.day), c.want);
  }
}

}  // namespace
