#pragma once
// Period: a named schedule in one time zone, the rules that open civil days
// for some hours, minus the times of the periods it excludes.
//
// Periods are built once when a configuration loads (NewPeriod, then
// AddExclude) and are read-only afterwards; consumers hold them as PeriodPtr
// and may query one from any thread at once. A null PeriodPtr is always
// open: use the free functions below, which accept it.
//
//   auto hours = calendar::NewPeriod("workhours", zone, {*ParseRule("monday", "09:00-17:00")});
//   if (!calendar::Contains(hours, now)) next = calendar::NextOpen(hours, now);
//
// Every search is bounded: NextOpen looks at the civil day of t and the 365
// days after it, NextClose 366 days ahead, OpenedAt 366 days back. An answer
// beyond the horizon is the zero base::Time, which callers test with IsZero.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "calendar/rule.h"

namespace orvel::calendar {

class Period;
using PeriodPtr = std::shared_ptr<const Period>;

class Period {
 public:
  // Prefer NewPeriod.
  Period(std::string name, absl::TimeZone location, std::vector<Rule> rules);

  const std::string& name() const { return name_; }
  absl::TimeZone location() const { return location_; }
  const std::vector<Rule>& rules() const { return rules_; }
  const std::vector<PeriodPtr>& excludes() const { return excludes_; }

  // Takes the times of `other` out of this period. Only while building: the
  // exclusion graph must have no cycles (the configuration refuses them),
  // and a published period is never changed.
  void AddExclude(PeriodPtr other) { excludes_.push_back(std::move(other)); }

  // The open hours of civil day `day` before exclusions: the ranges of the
  // one rule that decides the day. Dated kinds come first, in the order
  // CalendarDate, MonthDate, MonthDay, MonthWeekDay, WeekDay, each in list
  // order; a plain weekday rule only when none of them matches. A deciding
  // rule with no ranges closes the day. Empty when no rule selects the day.
  std::span<const Range> RangesOn(absl::CivilDay day) const;

  // Whether t lies in a range of its civil day (in this period's zone) and
  // in none of the excluded periods (each in its own zone).
  bool Contains(base::Time t) const;
  // t when open; else the first open instant after t, or zero.
  base::Time NextOpen(base::Time t) const;
  // t when closed; else the first closed instant after t, or zero.
  base::Time NextClose(base::Time t) const;
  // Zero when closed; else the first instant of the open stretch holding t,
  // or zero when it opened more than 366 days before t.
  base::Time OpenedAt(base::Time t) const;

 private:
  struct Block {
    bool blocked = false;
    std::optional<absl::Time> end;  // none: blocked past every horizon
  };

  int Decider(absl::CivilDay day) const;
  absl::Time At(absl::CivilDay day, absl::Duration offset) const;
  bool ContainsAt(absl::Time t) const;
  Block ExcludeBlock(absl::Time a) const;
  std::optional<absl::Time> OpenFrom(absl::Time t, absl::Time bound) const;
  std::optional<absl::Time> SearchOpen(absl::Time t, absl::Time bound) const;
  std::optional<absl::Time> CloseFrom(absl::Time t, absl::Time limit) const;
  std::optional<absl::Time> OpenedFrom(absl::Time t, absl::Time limit) const;
  absl::Time ExcludeCutoff(absl::Time s, absl::Time cur) const;

  std::string name_;
  absl::TimeZone location_;
  std::vector<Rule> rules_;
  std::vector<PeriodPtr> excludes_;

  // Indexes into rules_: the dated kinds in precedence order, the first
  // plain-weekday rule of each weekday (-1 when none), and each rule's
  // ranges sorted by start (stable), which NextOpen walks.
  std::array<std::vector<int>, 5> dated_;
  std::array<int, 7> weekly_;
  std::vector<std::vector<Range>> by_start_;
};

// A period with the given rules and no exclusions. The zone is required;
// absl::TimeZone has no null value, so there is nothing to check.
std::shared_ptr<Period> NewPeriod(std::string name, absl::TimeZone location,
                                  std::vector<Rule> rules);

// The queries of a period that may be null; null means always open.
bool Contains(const PeriodPtr& p, base::Time t);         // null: true
base::Time NextOpen(const PeriodPtr& p, base::Time t);   // null: t
base::Time NextClose(const PeriodPtr& p, base::Time t);  // null: zero (stays open)
base::Time OpenedAt(const PeriodPtr& p, base::Time t);   // null: zero

}  // namespace orvel::calendar
