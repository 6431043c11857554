#pragma once
// The rules of a time period: which civil days a rule selects and which
// hours of those days are open, and ParseRule, which reads one configured
// entry (a date expression and a time-ranges text) into a Rule.
//
//   ParseRule("day -1", "00:00-24:00")          the last day of every month
//   ParseRule("monday 1 - friday 1", "09:00-17:00")
//   ParseRule("2024-12-24 - 2025-01-06 / 2", "")  every other day, closed
//
// Rules are plain values; Period (calendar/period.h) decides which rule
// gives a day its hours.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/result.h"

namespace orvel::calendar {

// Offsets from local midnight covering [start, end). An end of exactly 24h
// reaches the next local midnight; start == end contains no instant. The
// parser gives whole minutes with 0 <= start <= 23:59 and start <= end <= 24:00.
struct Range {
  absl::Duration start;
  absl::Duration end;

  friend bool operator==(const Range&, const Range&) = default;
};

// A civil date without zone. Out-of-range months and days are normalised
// like calendar arithmetic when a rule is matched (April 31 is May 1).
struct Date {
  int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31 from the parser

  friend bool operator==(const Date&, const Date&) = default;
};

// Weekdays are Sunday 0 to Saturday 6. An `every` of 0 or less selects
// every day of the range; k selects the first day of the range and every
// k-th day after it. Nth values count weekdays of a month (1 the first,
// -1 the last, 0 read as 1) and may point outside the month.

// A plain weekday: "monday".
struct Weekly {
  int weekday = 0;
  std::vector<Range> times;
  friend bool operator==(const Weekly&, const Weekly&) = default;
};

// Nth weekdays of every month: "monday 1", "monday 1 - friday -1 / 2".
struct WeekDay {
  int from_weekday = 0;
  int64_t from_nth = 0;
  int to_weekday = 0;
  int64_t to_nth = 0;
  int64_t every = 0;
  std::vector<Range> times;
  friend bool operator==(const WeekDay&, const WeekDay&) = default;
};

// Nth weekdays of given months: "thursday 4 november",
// "monday 1 september - friday -1 june"; the range may span the new year.
struct MonthWeekDay {
  int from_weekday = 0;
  int64_t from_nth = 0;
  int from_month = 0;
  int to_weekday = 0;
  int64_t to_nth = 0;
  int to_month = 0;
  int64_t every = 0;
  std::vector<Range> times;
  friend bool operator==(const MonthWeekDay&, const MonthWeekDay&) = default;
};

// Days of every month: "day 1", "day 1 - 15", "day -1" (negative days count
// from the month's end); never wraps into the next month.
struct MonthDay {
  int64_t from_day = 0;
  int64_t to_day = 0;
  int64_t every = 0;
  std::vector<Range> times;
  friend bool operator==(const MonthDay&, const MonthDay&) = default;
};

// Days of the year: "december 25", "december 24 - january 6".
struct MonthDate {
  int from_month = 0;
  int64_t from_day = 0;
  int to_month = 0;
  int64_t to_day = 0;
  int64_t every = 0;
  std::vector<Range> times;
  friend bool operator==(const MonthDate&, const MonthDate&) = default;
};

// Calendar dates: "2024-12-24", "2024-12-24 - 2025-01-06 / 2".
struct CalendarDate {
  Date from;
  Date to;
  int64_t every = 0;
  std::vector<Range> times;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// One entry of a period. A rule written without a "-" part has its to
// fields equal to its from fields.
using Rule = std::variant<Weekly, WeekDay, MonthWeekDay, MonthDay, MonthDate, CalendarDate>;

// The open hours of every day the rule selects, in the order of the text
// (possibly empty: the selected days are closed).
std::span<const Range> Ranges(const Rule& rule);

// Whether the rule selects the civil day. A Weekly rule selects its weekday;
// Period consults it only after the dated kinds.
bool Matches(const Rule& rule, absl::CivilDay day);

// Reads one entry: `expr` is the date expression, `ranges` the time-ranges
// text ("08:00-12:00, 13:00-17:00"; empty for a closed day). Names are the
// exact lower-case English words. On failure nothing is built and the error
// is the first problem met, e.g.
//   "monday 1 - friday": weekday: expected 'weekday n' after '-'
//   ranges["monday"]: time range "08:00 - 17:00": start: invalid time "08:00 ": ...
// Integer errors wrap base::ParseInt64's error.
base::Result<Rule> ParseRule(std::string_view expr, std::string_view ranges);

}  // namespace orvel::calendar
