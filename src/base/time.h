#pragma once
// base::Time: an instant together with the zone it was read or made in, so a
// time written as "+02:00" is written back the same way. Its zero value is
// the zero instant 0001-01-01T00:00:00Z, which means "no such time".
// Also the wire texts of instants and spans: RFC 3339 with nanoseconds,
// duration text ("1h30m0s") and reference layouts ("2006-01-02 15:04").

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"

namespace orvel::base {

class Time {
 public:
  // The zero instant, in UTC.
  Time() : t_(ZeroInstant()), zone_(absl::UTCTimeZone()) {}
  // The instant t shown in zone (UTC unless given).
  explicit Time(absl::Time t, absl::TimeZone zone = absl::UTCTimeZone()) : t_(t), zone_(zone) {}

  static Time FromUnixNanos(int64_t ns) { return Time(absl::FromUnixNanos(ns)); }
  static Time FromUnixSeconds(int64_t s) { return Time(absl::FromUnixSeconds(s)); }

  absl::Time instant() const { return t_; }
  absl::TimeZone zone() const { return zone_; }
  // The UTC offset in seconds at this instant in its zone.
  int OffsetSeconds() const { return zone_.At(t_).offset; }

  bool IsZero() const { return t_ == ZeroInstant(); }
  // Nanoseconds since the Unix epoch (saturating outside int64's span).
  int64_t UnixNanos() const { return absl::ToUnixNanos(t_); }
  int64_t UnixSeconds() const { return absl::ToUnixSeconds(t_); }

  // The same instant in another zone.
  Time In(absl::TimeZone zone) const { return Time(t_, zone); }
  Time UTC() const { return Time(t_, absl::UTCTimeZone()); }

  Time Add(absl::Duration d) const { return Time(t_ + d, zone_); }
  Time operator+(absl::Duration d) const { return Add(d); }
  Time operator-(absl::Duration d) const { return Add(-d); }
  absl::Duration operator-(const Time& other) const { return t_ - other.t_; }

  bool Before(const Time& o) const { return t_ < o.t_; }
  bool After(const Time& o) const { return t_ > o.t_; }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return t_ == o.t_; }

  // Ordering is by instant; == also asks for the same UTC offset, so that a
  // round trip through text that lost the offset is caught.
  std::weak_ordering operator<=>(const Time& o) const {
    if (t_ < o.t_) return std::weak_ordering::less;
    if (t_ > o.t_) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  bool operator==(const Time& o) const {
    return t_ == o.t_ && OffsetSeconds() == o.OffsetSeconds();
  }

  static absl::Time ZeroInstant() {
    // 0001-01-01T00:00:00Z is 62135596800 seconds before the Unix epoch.
    return absl::UnixEpoch() - absl::Seconds(62135596800);
  }

 private:
  absl::Time t_;
  absl::TimeZone zone_;
};

// The layouts of RFC 3339 text, for FormatLayout.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// RFC 3339 with up to nine fraction digits, trailing zeros trimmed (no
// fraction when zero), "Z" for a zero offset, otherwise "+hh:mm", as Go's
// time.RFC3339Nano writes it: "2026-03-01T12:00:00.5+02:00".
// Years outside 0000-9999 are written as they are ("-0001", "10000").
std::string FormatRFC3339Nano(const Time& t);
// FormatRFC3339Nano appended to out, for writers that build one buffer.
void AppendRFC3339Nano(std::string& out, const Time& t);
// Reads "2006-01-02T15:04:05Z07:00" with an optional fraction of one or more
// digits after the seconds (digits past the ninth are dropped). "Z" gives
// UTC, an offset ("+02:00") a fixed zone of that offset, so the text is
// written back the same way. Errors name the text:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2026-13-01T00:00:00Z": month out of range
Result<Time> ParseRFC3339(std::string_view text);

// Go's duration text: "1h30m0s", "90s" -> "1m30s", "0s", "1.5µs", "-2m0s".
// d is taken in whole nanoseconds, truncated toward zero and saturated to
// the signed 64-bit range (an infinite duration prints as the largest).
std::string FormatDuration(absl::Duration d);
// Reads Go's duration text: a sign, then decimal numbers each with a unit
// ns, us, µs, μs, ms, s, m, h ("1h30m", "1.5s", "-2m"); "0" alone is 0.
// "", "5" and "1x" are errors, as is a span beyond the signed 64-bit
// nanosecond range:
//   time: invalid duration "--5s"   time: missing unit in duration "5"
//   time: unknown unit "x" in duration "1x"
Result<absl::Duration> ParseDuration(std::string_view text);

// Formats t with a Go reference layout ("2006-01-02 15:04:05", "Jan 2",
// "Mon", "MST", "-0700", ".000"), in t's own zone. Elements: 2006 06 01 1
// Jan January 02 2 _2 __2 002 Mon Monday 15 03 3 04 4 05 5 PM pm MST Z0700
// Z07:00 Z07 Z070000 Z07:00:00 -0700 -07:00 -07 -070000 -07:00:00 and
// fractions .0 .00 ... .9 .99 ... (or with ','); everything else is copied.
// "MST" is the zone's abbreviation ("CET", "UTC"), or the offset as
// "+0200" for a zone made from an offset alone.
std::string FormatLayout(const Time& t, std::string_view layout);

// A proleptic Gregorian date.
struct CivilDate {
  int64_t year;
  int month, day;
};

// The date that lies days after 1970-01-01 (before it, when negative).
constexpr CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

}  // namespace orvel::base
