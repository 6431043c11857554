/*
 * Turns the text of a schedule rule into one of six rule kinds and tells whether a rule selects a
 * civil day. ParseRule reads the time ranges, takes the every clause and the part after the dash
 * off the date expression, and lets the first word choose the parser for the rest. Matches goes
 * the other way: it dispatches on the kind, works out the first and last day of the selection
 * around the day asked about, and tests that day against them. Both sides are free of shared
 * state, and the day tests work on civil days without a time zone.
 */
#include "calendar/rule.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/error.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::calendar {
namespace {

using base::Error;
using base::Quote;
using base::Result;

// ---- Matching ----

// Day numbers, nths and years have no limit in the text; clamping them this
// far out (about three billion years) keeps every date computation inside
// int64 without changing which real day a rule selects.
constexpr int64_t kFarDays = int64_t{1} << 40;
int64_t Clamp(int64_t v) { return std::clamp(v, -kFarDays, kFarDays); }

// Sunday 0 to Saturday 6.
int64_t WeekdayOf(absl::CivilDay d) {
  return (static_cast<int64_t>(absl::GetWeekday(d)) + 1) % 7;  // absl counts from Monday
}

// A rule without an every clause stores 0, which has to become 1 before it is used as a divisor.
int64_t EveryOrOne(int64_t every) { return every <= 0 ? 1 : every; }

// Both ends are inclusive and the step is counted from s, not from the start of a month or year.
// From the 9th to the 13th with every 2, the 9th, 11th and 13th match. An end before the start
// selects nothing.
bool InStep(absl::CivilDay s, absl::CivilDay d, absl::CivilDay e, int64_t every) {
  return s <= d && d <= e && (d - s) % EveryOrOne(every) == 0;
}

// The nth given weekday of a month, counted from its end when n is negative; 0 counts as 1. May
// 2024 starts on a Wednesday, so for Monday the offset is (1 - 3 + 7) % 7 = 5 and n = 1 gives the
// 6th. The result is not held inside the month: n = 5 gives June 3.
absl::CivilDay Nth(int64_t year, int month, int weekday, int64_t n) {
  n = Clamp(n);
  if (n >= 0) {
    if (n == 0) n = 1;
    absl::CivilDay first(year, month, 1);
    return first + (int64_t{weekday} - WeekdayOf(first) + 7) % 7 + (n - 1) * 7;
  }
  // Month 13 is normalized to January of the next year, so this also finds December's last day.
  // For May 2024 that is Friday the 31st: Monday lies (5 - 1 + 7) % 7 = 4 days earlier, so n = -1
  // gives the 27th and n = -2 the 20th.
  absl::CivilDay last = absl::CivilDay(year, int64_t{month} + 1, 1) - 1;
  return last - (WeekdayOf(last) - weekday + 7) % 7 + (n + 1) * 7;
}

bool MatchesWeekly(const Weekly& r, absl::CivilDay d) { return WeekdayOf(d) == r.weekday; }

bool MatchesCalendarDate(const CalendarDate& r, absl::CivilDay d) {
  absl::CivilDay from(Clamp(r.from.year), r.from.month, r.from.day);
  absl::CivilDay to(Clamp(r.to.year), r.to.month, r.to.day);
  return InStep(from, d, to, r.every);
}

bool MatchesMonthDate(const MonthDate& r, absl::CivilDay d) {
  const int64_t from_day = Clamp(r.from_day);
  const int64_t to_day = Clamp(r.to_day);
  int64_t s_year = d.year();
  int64_t e_year = d.year();
  // Both lambdas read the year variables by reference, so each call below gives the date for the
  // years as they stand at that point.
  auto s = [&] { return absl::CivilDay(s_year, r.from_month, from_day); };
  auto e = [&] { return absl::CivilDay(e_year, r.to_month, to_day); };
  if (e() < s()) ++e_year;  // spans the new year
  // The day may belong to the stretch that began last year. For december 20 - january 5 and
  // 2024-01-03, the first try is 2024-12-20 to 2025-01-05; moved back a year it is 2023-12-20 to
  // 2024-01-05, which holds the day.
  if (d < s()) {
    --s_year;
    --e_year;
  }
  return InStep(s(), d, e(), r.every);
}

bool MatchesMonthDay(const MonthDay& r, absl::CivilDay d) {
  const int64_t n =
      absl::CivilDay(d.year(), d.month() + 1, 1) - absl::CivilDay(d.year(), d.month(), 1);
  int64_t from = Clamp(r.from_day);
  int64_t to = Clamp(r.to_day);
  // Negative days count from the month's end: in February 2024 n is 29, so -1 becomes 29 and -3
  // becomes 27. The conversion depends on the month, so it is done per day asked and not when
  // parsing.
  if (from < 0) from += n + 1;
  if (to < 0) to += n + 1;
  return from <= d.day() && d.day() <= to && (d.day() - from) % EveryOrOne(r.every) == 0;
}

bool MatchesWeekDay(const WeekDay& r, absl::CivilDay d) {
  // Both ends are computed in the month of d. A monday 1 - friday 2 rule covers May 6 to May 10 in
  // 2024, while an nth that runs past the month's end selects no day of that month.
  absl::CivilDay s = Nth(d.year(), d.month(), r.from_weekday, r.from_nth);
  absl::CivilDay e = Nth(d.year(), d.month(), r.to_weekday, r.to_nth);
  return InStep(s, d, e, r.every);
}

bool MatchesMonthWeekDay(const MonthWeekDay& r, absl::CivilDay d) {
  const int64_t y = d.year();
  auto from = [&](int64_t year) { return Nth(year, r.from_month, r.from_weekday, r.from_nth); };
  auto to = [&](int64_t year) { return Nth(year, r.to_month, r.to_weekday, r.to_nth); };
  absl::CivilDay s = from(y);
  absl::CivilDay e = to(y);
  if (e < s) e = to(y + 1);
  // As with month dates, a day before this year's start is tried against last year's stretch. The
  // ends are computed anew for each year because an nth weekday falls on a different date each
  // time, so shifting by a fixed number of days would be wrong.
  if (d < s) {
    s = from(y - 1);
    e = to(y - 1);
    if (e < s) e = to(y);
  }
  return InStep(s, d, e, r.every);
}

// ---- Text ----

// s cut at every `sep`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The pieces are views, so the text behind s must outlive them. Empty pieces are kept, which
  // lets the callers notice a stray comma or a missing date field.
  std::vector<std::string_view> out;
  for (absl::string_view part : absl::StrSplit(base::ToAbsl(s), sep)) {
    out.push_back(base::FromAbsl(part));
  }
  return out;
}

// The index is the weekday number and must agree with WeekdayOf, Sunday being 0. Lookup is exact,
// so neither capitals nor short forms are recognized.
constexpr std::string_view kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};
constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};

std::optional<int> WeekdayNumber(std::string_view s) {
  for (int i = 0; i < 7; ++i) {
    if (kWeekdays[i] == s) return i;
  }
  return std::nullopt;
}

std::optional<int> MonthNumber(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == s) return i + 1;
  }
  return std::nullopt;
}

enum class ClockMode { kStart, kEnd };

Result<absl::Duration> ParseClock(std::string_view text, ClockMode mode) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Error("invalid time " + Quote(text));
  const std::string prefix = "invalid time " + Quote(text);
  Result<int64_t> hour = base::ParseInt64(text.substr(0, colon));
  if (!hour.ok()) return base::Wrap(hour.error(), prefix);
  Result<int64_t> minute = base::ParseInt64(text.substr(colon + 1));
  if (!minute.ok()) return base::Wrap(minute.error(), prefix);
  if (*minute < 0 || *minute > 59) return Error(prefix + ": minute out of range");
  const int64_t max_hour = mode == ClockMode::kStart ? 23 : 24;
  // An end may be 24:00, the midnight that closes the day, but not 24:01; a start stops at 23:59.
  if (*hour < 0 || *hour > max_hour || (*hour == 24 && *minute != 0)) {
    return Error(prefix + ": hour out of range");
  }
  return absl::Hours(*hour) + absl::Minutes(*minute);
}

Result<std::vector<Range>> ParseRanges(std::string_view text) {
  std::vector<Range> out;
  text = base::TrimSpace(text);
  // Blank text is valid and gives a rule without ranges, which closes the days it selects. A blank
  // item between commas is an error instead.
  if (text.empty()) return out;
  for (std::string_view item : Split(text, ',')) {
    item = base::TrimSpace(item);
    if (item.empty()) return Error("empty time range");
    const std::string prefix = "time range " + Quote(item);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) return Error(prefix + ": missing '-'");
    Result<absl::Duration> start = ParseClock(item.substr(0, dash), ClockMode::kStart);
    if (!start.ok()) return base::Wrap(start.error(), prefix + ": start");
    Result<absl::Duration> end = ParseClock(item.substr(dash + 1), ClockMode::kEnd);
    if (!end.ok()) return base::Wrap(end.error(), prefix + ": end");
    // Hours over midnight therefore need two rules, one ending at 24:00 and one starting at 00:00
    // the next day. Equal start and end pass and make an empty range.
    if (*end < *start) return Error(prefix + ": end before start");
    out.push_back(Range{*start, *end});
  }
  return out;
}

Result<Date> ParseDateToken(std::string_view token) {
  std::vector<std::string_view> parts = Split(token, '-');
  if (parts.size() != 3) return Error("unknown date expression " + Quote(token));
  const std::string prefix = "date " + Quote(token);
  Result<int64_t> year = base::ParseInt64(parts[0]);
  if (!year.ok()) return base::Wrap(year.error(), prefix);
  Result<int64_t> month = base::ParseInt64(parts[1]);
  if (!month.ok() || *month < 1 || *month > 12) return Error(prefix + ": invalid month");
  Result<int64_t> day = base::ParseInt64(parts[2]);
  // The limit is 31 whatever the month; CivilDay later carries an excess day forward, so
  // 2024-02-31 is read as March 2.
  if (!day.ok() || *day < 1 || *day > 31) return Error(prefix + ": invalid day");
  return Date{*year, static_cast<int>(*month), static_cast<int>(*day)};
}

using FieldList = std::vector<std::string_view>;

// The parts of a date expression once the every clause is taken off.
struct DateParts {
  std::string q;  // the quoted expression, every message's prefix
  FieldList from;
  std::optional<FieldList> to;  // present when the text has a "-", even with no fields
  int64_t every = 0;
  bool has_every = false;
};

Error Fail(const DateParts& p, std::string_view what) {
  return Error(p.q + ": " + std::string(what));
}
Error Wrapped(const DateParts& p, const Error& cause, std::string_view what) {
  return base::Wrap(cause, p.q + ": " + std::string(what));
}

Result<Rule> ParseMonthDay(const DateParts& p, std::vector<Range> times) {
  if (p.from.size() != 2) return Fail(p, "day: expected 'day n'");
  auto day = [&](std::string_view s) -> Result<int64_t> {
    Result<int64_t> n = base::ParseInt64(s);
    if (!n.ok()) return Wrapped(p, n.error(), "day");
    // Days count from 1 forwards or from -1 backwards, which leaves no meaning for 0.
    if (*n == 0) return Fail(p, "day: 0 is not a valid day");
    return n;
  };
  ORVEL_ASSIGN_OR_RETURN(int64_t from, day(p.from[1]));
  int64_t to = from;
  if (p.to) {
    if (p.to->size() != 1) return Fail(p, "day: expected a single day number after '-'");
    ORVEL_ASSIGN_OR_RETURN(to, day((*p.to)[0]));
  }
  return MonthDay{from, to, p.every, std::move(times)};
}

Result<Rule> ParseWeekdayKinds(const DateParts& p, int weekday, std::vector<Range> times) {
  auto nth = [&](std::string_view s) -> Result<int64_t> {
    Result<int64_t> n = base::ParseInt64(s);
    if (!n.ok()) return Wrapped(p, n.error(), "weekday");
    return n;
  };
  auto month = [&](std::string_view s) -> Result<int> {
    std::optional<int> m = MonthNumber(s);
    if (!m) return Fail(p, "weekday: unknown month " + Quote(s));
    return *m;
  };
  // The number of fields before the dash picks the kind: monday is weekly, monday 1 recurs in each
  // month, and monday 1 may recurs once a year.
  switch (p.from.size()) {
    case 1:
      if (p.to || p.has_every) return Fail(p, "weekday: a plain weekday takes no range or every");
      return Weekly{weekday, std::move(times)};
    case 2: {
      ORVEL_ASSIGN_OR_RETURN(int64_t from_nth, nth(p.from[1]));
      // The end starts as a copy of the start, so a rule without a dash selects a single day; a
      // dash overwrites only the end.
      WeekDay r{weekday, from_nth, weekday, from_nth, p.every, std::move(times)};
      if (p.to) {
        std::optional<int> to_weekday;
        // The field count is checked before the name is read, and to_weekday stays empty when
        // either is wrong, so one message serves both.
        if (p.to->size() == 2) to_weekday = WeekdayNumber((*p.to)[0]);
        if (!to_weekday) return Fail(p, "weekday: expected 'weekday n' after '-'");
        r.to_weekday = *to_weekday;
        ORVEL_ASSIGN_OR_RETURN(r.to_nth, nth((*p.to)[1]));
      }
      return r;
    }
    case 3: {
      ORVEL_ASSIGN_OR_RETURN(int64_t from_nth, nth(p.from[1]));
      ORVEL_ASSIGN_OR_RETURN(int from_month, month(p.from[2]));
      MonthWeekDay r{weekday,  from_nth,   from_month, weekday,
                     from_nth, from_month, p.every,    std::move(times)};
      if (p.to) {
        std::optional<int> to_weekday;
        if (p.to->size() == 3) to_weekday = WeekdayNumber((*p.to)[0]);
        if (!to_weekday) return Fail(p, "weekday: expected 'weekday n month' after '-'");
        r.to_weekday = *to_weekday;
        ORVEL_ASSIGN_OR_RETURN(r.to_nth, nth((*p.to)[1]));
        ORVEL_ASSIGN_OR_RETURN(r.to_month, month((*p.to)[2]));
      }
      return r;
    }
    default:
      return Fail(p, "weekday: too many fields");
  }
}

Result<Rule> ParseMonthDate(const DateParts& p, int month, std::vector<Range> times) {
  if (p.from.size() != 2) return Fail(p, "month date: expected 'month day'");
  auto day = [&](std::string_view s) -> Result<int64_t> {
    Result<int64_t> n = base::ParseInt64(s);
    if (!n.ok()) return Wrapped(p, n.error(), "month date");
    return n;
  };
  ORVEL_ASSIGN_OR_RETURN(int64_t from_day, day(p.from[1]));
  // Day numbers are not limited here. CivilDay carries them over when matching, so february 30
  // means March 1 in a leap year and March 2 otherwise.
  MonthDate r{month, from_day, month, from_day, p.every, std::move(times)};
  if (p.to) {
    if (p.to->size() != 2) return Fail(p, "month date: expected 'month day' after '-'");
    std::optional<int> to_month = MonthNumber((*p.to)[0]);
    if (!to_month) return Fail(p, "month date: unknown month " + Quote((*p.to)[0]));
    r.to_month = *to_month;
    ORVEL_ASSIGN_OR_RETURN(r.to_day, day((*p.to)[1]));
  }
  return r;
}

Result<Rule> ParseCalendarDate(const DateParts& p, std::vector<Range> times) {
  if (p.from.size() != 1) return Fail(p, "unknown date expression");
  Result<Date> from = ParseDateToken(p.from[0]);
  if (!from.ok()) return base::Wrap(from.error(), p.q);
  CalendarDate r{*from, *from, p.every, std::move(times)};
  if (p.to) {
    if (p.to->size() != 1) return Fail(p, "calendar date: expected a single date after '-'");
    Result<Date> to = ParseDateToken((*p.to)[0]);
    if (!to.ok()) return base::Wrap(to.error(), p.q);
    r.to = *to;
  }
  return r;
}

}  // namespace

std::span<const Range> Ranges(const Rule& rule) {
  // The span points into the rule's own vector, so it is good only while the rule lives and its
  // times are left alone.
  return std::visit([](const auto& r) { return std::span<const Range>(r.times); }, rule);
}

bool Matches(const Rule& rule, absl::CivilDay day) {
  // One overload for each kind, with no catch-all: a kind added to Rule does not compile until it
  // is given its matching function here.
  struct Visitor {
    absl::CivilDay d;
    bool operator()(const Weekly& r) const { return MatchesWeekly(r, d); }
    bool operator()(const WeekDay& r) const { return MatchesWeekDay(r, d); }
    bool operator()(const MonthWeekDay& r) const { return MatchesMonthWeekDay(r, d); }
    bool operator()(const MonthDay& r) const { return MatchesMonthDay(r, d); }
    bool operator()(const MonthDate& r) const { return MatchesMonthDate(r, d); }
    bool operator()(const CalendarDate& r) const { return MatchesCalendarDate(r, d); }
  };
  return std::visit(Visitor{day}, rule);
}

Result<Rule> ParseRule(std::string_view expr, std::string_view ranges) {
  Result<std::vector<Range>> times = ParseRanges(ranges);
  if (!times.ok()) return base::Wrap(times.error(), "ranges[" + Quote(expr) + "]");

  DateParts p;
  p.q = Quote(expr);
  FieldList fields = base::Fields(expr);
  if (fields.empty()) return Fail(p, "empty date expression");

  auto slash = std::find(fields.begin(), fields.end(), "/");
  if (slash != fields.end()) {
    // Exactly one field must follow the slash. The first slash is the one found, so a second slash
    // or trailing words are refused as well.
    if (slash != fields.end() - 2) return Fail(p, "malformed every clause");
    Result<int64_t> k = base::ParseInt64(fields.back());
    if (!k.ok()) return Wrapped(p, k.error(), "every");
    if (*k <= 0) return Fail(p, "every must be >= 1");
    p.every = *k;
    p.has_every = true;
    // The clause has to go before the dash is looked for, or its two fields would be counted as
    // part of the end and fail the parsers' field checks.
    fields.erase(slash, fields.end());
  }

  auto dash = std::find(fields.begin(), fields.end(), "-");
  p.from.assign(fields.begin(), dash);
  // Only a field that is exactly "-" separates the ends, so the hyphens within 2024-01-01 and the
  // sign of -1 are left alone. In day 1 - 5 - 7 the second dash stays in the end part, where the
  // field count refuses it.
  if (dash != fields.end()) p.to.emplace(dash + 1, fields.end());
  if (p.from.empty()) return Fail(p, "empty date expression");

  const std::string_view head = p.from[0];
  if (head == "day") return ParseMonthDay(p, std::move(*times));
  if (std::optional<int> w = WeekdayNumber(head))
    return ParseWeekdayKinds(p, *w, std::move(*times));
  if (std::optional<int> m = MonthNumber(head)) return ParseMonthDate(p, *m, std::move(*times));
  // Whatever starts with no known word is taken as a calendar date, so a misspelled weekday is
  // reported as an unknown date expression.
  return ParseCalendarDate(p, std::move(*times));
}

}  // namespace orvel::calendar
