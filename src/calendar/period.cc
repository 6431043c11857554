#include "calendar/period.h"

#include <algorithm>
#include <utility>

namespace orvel::calendar {
namespace {

constexpr int kHorizonDays = 366;

// Go's t.AddDate(0, 0, days): the same wall-clock time `days` civil days
// later in t's own zone.
absl::Time AddDays(const base::Time& t, int days) {
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant()));
  const absl::CivilSecond cs = absl::ToCivilSecond(t.instant(), t.zone());
  const absl::CivilSecond moved(cs.year(), cs.month(), cs.day() + days, cs.hour(), cs.minute(),
                                cs.second());
  return absl::FromCivil(moved, t.zone()) + (t.instant() - whole);
}

// The dated kinds' slots in precedence order; Rule's variant index runs the
// other way (Weekly 0 ... CalendarDate 5).
int DatedSlot(const Rule& r) { return 5 - static_cast<int>(r.index()); }

}  // namespace

Period::Period(std::string name, absl::TimeZone location, std::vector<Rule> rules)
    : name_(std::move(name)), location_(location), rules_(std::move(rules)) {
  weekly_.fill(-1);
  by_start_.reserve(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    if (const auto* w = std::get_if<Weekly>(&r)) {
      if (w->weekday >= 0 && w->weekday < 7 && weekly_[w->weekday] < 0) {
        weekly_[w->weekday] = static_cast<int>(i);
      }
    } else {
      dated_[DatedSlot(r)].push_back(static_cast<int>(i));
    }
    std::span<const Range> times = Ranges(r);
    std::vector<Range> sorted(times.begin(), times.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Range& a, const Range& b) { return a.start < b.start; });
    by_start_.push_back(std::move(sorted));
  }
}

std::shared_ptr<Period> NewPeriod(std::string name, absl::TimeZone location,
                                  std::vector<Rule> rules) {
  return std::make_shared<Period>(std::move(name), location, std::move(rules));
}

int Period::Decider(absl::CivilDay day) const {
  for (const std::vector<int>& slot : dated_) {
    for (int i : slot) {
      if (Matches(rules_[i], day)) return i;
    }
  }
  const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
  return weekly_[weekday];
}

std::span<const Range> Period::RangesOn(absl::CivilDay day) const {
  const int i = Decider(day);
  return i < 0 ? std::span<const Range>() : Ranges(rules_[i]);
}

absl::Time Period::At(absl::CivilDay day, absl::Duration offset) const {
  // Whole seconds go through the civil clock, so 24:00 is the next local
  // midnight whatever the day's length. FromCivil maps a wall-clock time
  // skipped by a change of offset to the instant of the change and a
  // repeated one to its first pass, so instants keep the wall-clock order.
  absl::Duration rest;
  const int64_t seconds = absl::IDivDuration(offset, absl::Seconds(1), &rest);
  return absl::FromCivil(absl::CivilSecond(day) + seconds, location_) + rest;
}

bool Period::ContainsAt(absl::Time t) const {
  const absl::CivilDay day = absl::ToCivilDay(t, location_);
  const int i = Decider(day);
  if (i < 0) return false;
  bool inside = false;
  for (const Range& r : Ranges(rules_[i])) {
    if (At(day, r.start) <= t && t < At(day, r.end)) {
      inside = true;
      break;
    }
  }
  if (!inside) return false;
  for (const PeriodPtr& ex : excludes_) {
    if (ex->ContainsAt(t)) return false;
  }
  return true;
}

Period::Block Period::ExcludeBlock(absl::Time a) const {
  Block b;
  absl::Time latest = absl::InfinitePast();
  for (const PeriodPtr& ex : excludes_) {
    if (!ex->ContainsAt(a)) continue;
    b.blocked = true;
    std::optional<absl::Time> close =
        ex->CloseFrom(a, AddDays(base::Time(a, ex->location_), kHorizonDays));
    if (!close) return b;
    latest = std::max(latest, *close);
  }
  if (b.blocked) b.end = latest;
  return b;
}

std::optional<absl::Time> Period::OpenFrom(absl::Time t, absl::Time bound) const {
  if (ContainsAt(t)) return t;
  return SearchOpen(t, bound);
}

// The first open instant after t that lies before bound (InfiniteFuture for
// the plain search). A bound only lets the walk stop early: whatever it
// finds before the bound is what the unbounded walk finds.
std::optional<absl::Time> Period::SearchOpen(absl::Time t, absl::Time bound) const {
  const absl::CivilDay first = absl::ToCivilDay(t, location_);
  for (int i = 0; i < kHorizonDays; ++i) {
    const absl::CivilDay day = first + i;
    // Nothing on this day or later opens before its midnight; a day of
    // slack covers ranges built with offsets outside the day.
    if (bound != absl::InfiniteFuture() &&
        At(day, absl::ZeroDuration()) - absl::Hours(24) >= bound) {
      return std::nullopt;
    }
    const int rule = Decider(day);
    if (rule < 0) continue;
    for (const Range& r : by_start_[rule]) {
      absl::Time a = At(day, r.start);
      const absl::Time end = At(day, r.end);
      if (i == 0 && t > a) a = t;
      while (a < end) {
        const Block b = ExcludeBlock(a);
        if (!b.blocked) {
          if (a < bound) return a;
          return std::nullopt;
        }
        if (!b.end) break;  // excluded past the horizon: try the next range
        a = *b.end;
      }
    }
  }
  return std::nullopt;
}

// Precondition: ContainsAt(t).
std::optional<absl::Time> Period::CloseFrom(absl::Time t, absl::Time limit) const {
  absl::Time cur = t;
  while (cur < limit) {
    const absl::CivilDay day = absl::ToCivilDay(cur, location_);
    const int rule = Decider(day);
    if (rule < 0) return cur;
    const Range* hit = nullptr;
    absl::Time start, end;
    for (const Range& r : Ranges(rules_[rule])) {
      start = At(day, r.start);
      end = At(day, r.end);
      if (start <= cur && cur < end) {
        hit = &r;
        break;
      }
    }
    if (hit == nullptr) return cur;
    for (const PeriodPtr& ex : excludes_) {
      std::optional<absl::Time> o = ex->OpenFrom(cur, end);
      if (o && *o >= start && *o < end) end = *o;
    }
    // cur is open, so no exclusion holds it: end lies after cur.
    if (!ContainsAt(end)) return end;
    cur = end;
  }
  return std::nullopt;
}

// The latest end of an excluded stretch that lies within [s, cur], or s.
absl::Time Period::ExcludeCutoff(absl::Time s, absl::Time cur) const {
  absl::Time cut = s;
  for (const PeriodPtr& ex : excludes_) {
    absl::Time from = s;
    while (true) {
      std::optional<absl::Time> o = ex->OpenFrom(from, cur);
      if (!o || *o >= cur) break;
      // Only a close at or before cur matters, so the walk may stop past it.
      const absl::Time limit = std::min(AddDays(base::Time(*o, ex->location_), kHorizonDays),
                                        cur + absl::Nanoseconds(1));
      std::optional<absl::Time> c = ex->CloseFrom(*o, limit);
      if (!c || *c > cur) break;
      cut = std::max(cut, *c);
      from = *c;
    }
  }
  return cut;
}

// Precondition: ContainsAt(t).
std::optional<absl::Time> Period::OpenedFrom(absl::Time t, absl::Time limit) const {
  absl::Time cur = t;
  while (cur > limit) {
    const absl::CivilDay day = absl::ToCivilDay(cur, location_);
    const int rule = Decider(day);
    if (rule < 0) return cur;
    std::optional<absl::Time> start;
    for (const Range& r : Ranges(rules_[rule])) {
      const absl::Time s = At(day, r.start);
      if (s <= cur && cur < At(day, r.end)) {
        start = s;
        break;
      }
    }
    if (!start) return cur;
    const absl::Time open = ExcludeCutoff(*start, cur);
    const absl::Time before = open - absl::Nanoseconds(1);
    if (!ContainsAt(before)) return open;
    cur = before;
  }
  return std::nullopt;
}

bool Period::Contains(base::Time t) const { return ContainsAt(t.instant()); }

base::Time Period::NextOpen(base::Time t) const {
  if (ContainsAt(t.instant())) return t;
  std::optional<absl::Time> open = SearchOpen(t.instant(), absl::InfiniteFuture());
  return open ? base::Time(*open, location_) : base::Time();
}

base::Time Period::NextClose(base::Time t) const {
  if (!ContainsAt(t.instant())) return t;
  std::optional<absl::Time> close = CloseFrom(t.instant(), AddDays(t, kHorizonDays));
  return close ? base::Time(*close, location_) : base::Time();
}

base::Time Period::OpenedAt(base::Time t) const {
  if (!ContainsAt(t.instant())) return base::Time();
  std::optional<absl::Time> opened = OpenedFrom(t.instant(), AddDays(t, -kHorizonDays));
  return opened ? base::Time(*opened, location_) : base::Time();
}

bool Contains(const PeriodPtr& p, base::Time t) { return p == nullptr || p->Contains(t); }
base::Time NextOpen(const PeriodPtr& p, base::Time t) { return p == nullptr ? t : p->NextOpen(t); }
base::Time NextClose(const PeriodPtr& p, base::Time t) {
  return p == nullptr ? base::Time() : p->NextClose(t);
}
base::Time OpenedAt(const PeriodPtr& p, base::Time t) {
  return p == nullptr ? base::Time() : p->OpenedAt(t);
}

}  // namespace orvel::calendar
