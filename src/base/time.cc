/*
 * Reads and writes times and durations as text. RFC 3339 input is consumed from the left by a
 * parser object that lives for one call, while both time writers take the civil fields that absl
 * computes for the time's own zone. FormatLayout repeatedly asks NextChunk for the next element of
 * the layout and the literal text before it. Durations are handled as unsigned nanosecond
 * magnitudes, because the magnitude of the lowest int64 does not fit an int64, and are written
 * from the end of a buffer towards its start. The only state kept between calls is a per-thread
 * cache of one offset zone.
 */
#include "base/time.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

#include "absl/time/civil_time.h"
#include "base/strings.h"

namespace orvel::base {
namespace {

// Indexed by month - 1. The short month names are the first three letters of these, so the table
// serves both forms.
constexpr std::string_view kMonthNames[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
constexpr std::string_view kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// v must lie in 0 to 99; a larger one would push a character past '9'.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A minus sign for negative v, then at least `width` digits.
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negating the unsigned copy also works for the lowest int64, whose negation as a signed value
    // would overflow. The sign does not count towards width: -5 with width 4 gives "-0005".
    u = 0 - u;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  const int n = static_cast<int>(r.ptr - buf);
  if (n < width) out.append(static_cast<size_t>(width - n), '0');
  out.append(buf, static_cast<size_t>(n));
}

// Nanoseconds within the second; absl keeps quarter nanoseconds, which the
// wire texts drop.
int64_t SubsecondNanos(absl::Duration subsecond) {
  // The clamp guarantees at most nine digits, which the fraction writers rely on.
  return std::clamp<int64_t>(absl::ToInt64Nanoseconds(subsecond), 0, 999'999'999);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the previous year and a leap
  // day comes last. 1970-01-01 becomes year 1969, month index 10.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction yields the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4
  // and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// month must be 1 to 12, since it indexes the table. 2000 has a 29 February, 1900 does not.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Zones made from an offset are looked up under a lock inside absl; a
// decoder sees the same few offsets over and over.
absl::TimeZone OffsetZone(int seconds) {
  // Zero is answered before the cache is consulted, so the initial cached_seconds of 0 can never
  // match a request and stands for an empty cache.
  if (seconds == 0) return absl::UTCTimeZone();
  // Being per thread, the cached pair needs no lock. It holds one zone, so alternating offsets
  // replace it at each change.
  thread_local int cached_seconds = 0;
  thread_local absl::TimeZone cached_zone;
  if (cached_seconds != seconds) {
    cached_zone = absl::FixedTimeZone(seconds);
    cached_seconds = seconds;
  }
  return cached_zone;
}

// offset is in seconds and is cut to whole minutes; a colon of 0 leaves the separator out. -19800
// becomes -330 minutes and prints as "-05:30" with ':'.
void AppendOffset(std::string& out, int offset, char colon) {
  int zone = offset / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  Append2(out, zone / 60);
  if (colon) out.push_back(colon);
  Append2(out, zone % 60);
}

// --- RFC 3339 reading ---

class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse();

 private:
  // The message quotes rest_ as the place of failure, which works because Literal and Two consume
  // nothing when they fail.
  Error CannotParse(std::string_view elem) const {
    return Error("parsing time " + Quote(text_) + " as " + Quote(kRFC3339) + ": cannot parse " +
                 Quote(rest_) + " as " + Quote(elem));
  }
  Error Problem(std::string_view what) const {
    return Error("parsing time " + Quote(text_) + ": " + std::string(what));
  }
  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Exactly two digits.
  bool Two(int& v) {
    if (rest_.size() < 2 || !IsDigit(rest_[0]) || !IsDigit(rest_[1])) return false;
    v = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return true;
  }

  // text_ keeps the whole input for error messages while rest_ shrinks to what is still unread.
  // Both are views, so the input must outlive the parser.
  std::string_view text_;
  std::string_view rest_;
};

// Consumes the fields in their written order and stops at the first error. The names given to
// CannotParse are the matching pieces of the reference layout. The day is range-checked only at
// the end, after the syntax is known to be good, so a bad zone is reported before a day such as 31
// April.
Result<Time> RFC3339Parser::Parse() {
  if (rest_.size() < 4 || !IsDigit(rest_[0]) || !IsDigit(rest_[1]) || !IsDigit(rest_[2]) ||
      !IsDigit(rest_[3])) {
    return CannotParse("2006");
  }
  const int year =
      (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
  rest_.remove_prefix(4);
  int month, day, hour, minute, second;
  if (!Literal('-')) return CannotParse("-");
  if (!Two(month)) return CannotParse("01");
  if (month < 1 || month > 12) return Problem("month out of range");
  if (!Literal('-')) return CannotParse("-");
  if (!Two(day)) return CannotParse("02");
  if (!Literal('T')) return CannotParse("T");
  // The hour alone may have one digit, as Go's parser allows.
  if (rest_.empty() || !IsDigit(rest_[0])) return CannotParse("15");
  hour = rest_[0] - '0';
  rest_.remove_prefix(1);
  if (!rest_.empty() && IsDigit(rest_[0])) {
    hour = hour * 10 + (rest_[0] - '0');
    rest_.remove_prefix(1);
  }
  if (hour > 23) return Problem("hour out of range");
  if (!Literal(':')) return CannotParse(":");
  if (!Two(minute)) return CannotParse("04");
  if (minute > 59) return Problem("minute out of range");
  if (!Literal(':')) return CannotParse(":");
  if (!Two(second)) return CannotParse("05");
  if (second > 59) return Problem("second out of range");

  int64_t nanos = 0;
  // A point without a digit after it is left unread, and the zone check then rejects it.
  if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
    size_t n = 1;
    int scale = 0;
    for (; n < rest_.size() && IsDigit(rest_[n]); ++n) {
      // Digits after the ninth are consumed but ignored, so the value is truncated, not rounded,
      // and nanos cannot overflow.
      if (scale < 9) {
        nanos = nanos * 10 + (rest_[n] - '0');
        ++scale;
      }
    }
    // Scales short fractions up to nanoseconds: ".5" leaves nanos 5 and scale 1, and eight
    // multiplications make 500000000.
    for (; scale < 9; ++scale) nanos *= 10;
    rest_.remove_prefix(n);
  }

  int offset = 0;
  if (rest_.empty()) return CannotParse("Z07:00");
  if (rest_[0] == 'Z') {
    rest_.remove_prefix(1);
  } else {
    const std::string_view zone = rest_;
    // The size test comes first and covers the indexing after it. "+0530" without a colon fails
    // here, as do texts with a lower-case 'z'.
    if (zone.size() < 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !IsDigit(zone[1]) || !IsDigit(zone[2]) || !IsDigit(zone[4]) || !IsDigit(zone[5])) {
      return CannotParse("Z07:00");
    }
    const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int mm = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hh > 23) return Problem("time zone offset hour out of range");
    if (mm > 59) return Problem("time zone offset minute out of range");
    // "-05:30" gives (5 * 60 + 30) * 60 = 19800 seconds, then -19800.
    offset = (hh * 60 + mm) * 60;
    if (zone[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
  }
  if (!rest_.empty()) return Problem("extra text: " + Quote(rest_));
  if (day < 1 || day > DaysIn(month, year)) return Problem("day out of range");

  // The fields are local time, so the offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00
  // is 3600 - 3600 = 0.
  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time(absl::FromUnixSeconds(secs) + absl::Nanoseconds(nanos), OffsetZone(offset));
}

// --- duration text ---

// Writes the digits of v / 10^prec after the point into the tail of buf
// (ending at w), trailing zeros and a bare point left out; returns v / 10^prec.
uint64_t FormatFrac(char* buf, int& w, uint64_t v, int prec) {
  // Digits come out from the right, and print turns on at the first one that is not zero. For v
  // 1200000 and prec 6, five zeros are skipped, "2" and the point are written, and 1 is returned,
  // which makes "1.2".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatUint(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for 0, yet inner fields need their digit, as in "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// Bounds the magnitude while parsing. A negative duration may reach it, a positive one must stay
// one below.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;  // |int64 min|

// Returns 0 for an unknown unit; ParseDuration must test for that before dividing by the result.
// Micro has two spellings, U+00B5 and U+03BC.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return kMicrosecond;  // µs, μs
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// --- layouts ---

enum class Elem {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .000, trailing zeros kept
  kFracSecond9,            // .999, trailing zeros dropped
};

// prefix and suffix are views into the layout passed to NextChunk. The two frac fields carry
// meaning only for the fraction elements.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view suffix;  // the layout after the element
  int frac_digits = 0;
  char frac_sep = '.';
};

// Keeps ordinary words literal: in "Month" the letters "Mon" are followed by 't', so they do not
// count as a weekday.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The first layout element of layout and the text around it; elem kNone
// when there is none.
Chunk NextChunk(std::string_view layout) {
  // The len bytes of the element itself land in neither view, which is how the caller moves past
  // them.
  auto at = [&](size_t i, Elem e, size_t len) {
    return Chunk{layout.substr(0, i), e, layout.substr(i + len)};
  };
  auto has = [&](size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  // The leftmost position that starts an element wins, and bytes passed over become the prefix.
  // Where one spelling begins another, the longer is tested first, such as "January" before "Jan".
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, Elem::kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Elem::kMonth, 3);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, Elem::kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Elem::kWeekDay, 3);
        }
        if (has(i, "MST")) return at(i, Elem::kTZ, 3);
        break;
      case '0':
        // The second digit, 1 to 6, indexes kZeroX: "02" picks entry 1, the zero-padded day. "002"
        // does not match here, as its second character is '0', and is tested next.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZeroX[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                            Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return at(i, kZeroX[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, Elem::kZeroYearDay, 3);
        break;
      case '1':
        // "15" must be tried first, or it would be read as the month number 1 followed by a
        // literal 5.
        if (has(i, "15")) return at(i, Elem::kHour, 2);
        return at(i, Elem::kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, Elem::kLongYear, 4);
        return at(i, Elem::kDay, 1);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal underscore and the long year.
          if (has(i, "_2006"))
            return Chunk{layout.substr(0, i + 1), Elem::kLongYear, layout.substr(i + 5)};
          return at(i, Elem::kUnderDay, 2);
        }
        // At the first underscore of "__2" the test for "_2" fails, since another underscore
        // follows, so this form is still reached.
        if (has(i, "__2")) return at(i, Elem::kUnderYearDay, 3);
        break;
      case '3':
        return at(i, Elem::kHour12, 1);
      case '4':
        return at(i, Elem::kMinute, 1);
      case '5':
        return at(i, Elem::kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Elem::kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Elem::kpm, 2);
        break;
      case '-':
        // Order matters: "-0700" begins "-070000", "-07:00" begins "-07:00:00", and "-07" begins
        // them all. The 'Z' case follows the same order.
        if (has(i, "-070000")) return at(i, Elem::kNumSecondsTZ, 7);
        if (has(i, "-07:00:00")) return at(i, Elem::kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, Elem::kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, Elem::kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, Elem::kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, Elem::kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, Elem::kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, Elem::kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // In "15.04.05" the zero after a point is followed by another digit, so the point stays
        // literal and "04" is found as the minute on the next step.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction.
          if (j >= layout.size() || !IsDigit(layout[j])) {
            // The length j - i includes the separator and frac_digits does not: ".000" has length
            // 4 and 3 digits.
            Chunk c = at(i, ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - i - 1);
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Without an element the whole layout is the prefix, and kNone tells FormatLayout to stop after
  // copying it.
  return Chunk{layout, Elem::kNone, {}};
}

// absl gives zones built by FixedTimeZone a name with this prefix. FormatLayout prints an offset
// for them where a zone abbreviation is asked for.
bool IsOffsetOnlyZone(const absl::TimeZone& zone) { return zone.name().starts_with("Fixed/"); }

}  // namespace

void AppendRFC3339Nano(std::string& out, const Time& t) {
  // At yields the date and clock fields together with the offset in force at that instant, so the
  // text and its offset agree across daylight saving changes.
  const absl::TimeZone::CivilInfo ci = t.zone().At(t.instant());
  AppendInt(out, ci.cs.year(), 4);
  out.push_back('-');
  Append2(out, ci.cs.month());
  out.push_back('-');
  Append2(out, ci.cs.day());
  out.push_back('T');
  Append2(out, ci.cs.hour());
  out.push_back(':');
  Append2(out, ci.cs.minute());
  out.push_back(':');
  Append2(out, ci.cs.second());
  // The nine digits are filled from the right with leading zeros and the zeros at the end are
  // dropped: 500 ns becomes "000000500" and prints as ".0000005". nanos is not 0 here, so the
  // trimming loop meets another digit before the array runs out.
  if (int64_t nanos = SubsecondNanos(ci.subsecond); nanos != 0) {
    char digits[9];
    int n = 9;
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  if (ci.offset == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, ci.offset, ':');
  }
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  // 35 is the length of a text with a four-digit year, nine fraction digits and a numeric offset.
  out.reserve(35);
  AppendRFC3339Nano(out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

std::string FormatDuration(absl::Duration d) {
  // absl saturates values beyond the int64 range, infinite durations included, so these print as
  // the largest or smallest text.
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  // w is the index of the first byte written so far. The text grows from the end of buf downwards,
  // so units are written before their numbers and multi-byte characters last byte first.
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = 0 - u;
  if (u < kSecond) {
    // Under a second the unit shrinks so that the number stays short: 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    // prec is the number of decimal places between a nanosecond and the chosen unit: 1500 ns takes
    // the micro branch with 3 and prints 1.5.
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatUint(buf, w, u);
  } else {
    buf[--w] = 's';
    // Splits off the nanoseconds and leaves whole seconds in u. For 5400 s the steps write "0s",
    // then 90 % 60 as "30m", then "1h", together "1h30m0s".
    u = FormatFrac(buf, w, u, 9);
    FormatUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatUint(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatUint(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign and then a sequence of number and unit pairs, adding them up in
// nanoseconds: "1h30m" is 3600 s plus 1800 s. Units may come in any order and repeat.
Result<absl::Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign. It is tested before the
  // loop, which would report a missing unit.
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    // The whole part, which must not overflow.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Testing before the multiplication keeps v * 10 within uint64; the test after it catches
      // the last digit.
      if (v > kDurationLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kDurationLimit) return invalid();
    }
    // pre and post record whether digits stood before and after the point, so "1.s" and ".5s" both
    // pass.
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, which stops gaining precision instead of overflowing.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits beyond the precision of f are still consumed, because the unit must begin right
        // after them.
        if (overflow) continue;
        if (f > (kDurationLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kDurationLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale is ten to the number of digits kept in f, so f / scale is the fraction: ".25"
        // gives 25 and 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s"
    // The unit is whatever precedes the next point or digit, so a space becomes part of it and
    // makes it unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + Quote(text));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    }
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kDurationLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return invalid();
    }
    total += v;
    if (total > kDurationLimit) return invalid();
  }
  // Unsigned negation reaches the lowest int64 when total equals kDurationLimit, a magnitude that
  // the next line refuses for positive input.
  if (neg) return absl::Nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kDurationLimit - 1) return invalid();
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

// Copies literal text and replaces the elements with fields of t in its own zone. An element
// consumes at least one byte of the layout, so the loop ends.
std::string FormatLayout(const Time& t, std::string_view layout) {
  const absl::TimeZone::CivilInfo ci = t.zone().At(t.instant());
  const absl::CivilSecond cs = ci.cs;
  const int64_t year = cs.year();
  const int month = cs.month();
  const int day = cs.day();
  const int hour = cs.hour();
  const int offset = ci.offset;
  std::string out;
  out.reserve(layout.size() + 16);
  while (!layout.empty()) {
    const Chunk c = NextChunk(layout);
    out.append(c.prefix);
    if (c.elem == Elem::kNone) break;
    layout = c.suffix;
    switch (c.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        // The sign is removed before the remainder is taken, so two plain digits come out: 1905
        // gives "05".
        AppendInt(out, (year < 0 ? -year : year) % 100, 2);
        break;
      case Elem::kLongYear:
        AppendInt(out, year, 4);
        break;
      case Elem::kMonth:
        out.append(kMonthNames[month - 1].substr(0, 3));
        break;
      case Elem::kLongMonth:
        out.append(kMonthNames[month - 1]);
        break;
      case Elem::kNumMonth:
        // Width 0 means no padding, the difference from the zero-padded form below.
        AppendInt(out, month, 0);
        break;
      case Elem::kZeroMonth:
        AppendInt(out, month, 2);
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay: {
        // absl numbers weekdays from Monday; the names start on Sunday.
        const int wd = (static_cast<int>(absl::GetWeekday(absl::CivilDay(cs))) + 1) % 7;
        out.append(c.elem == Elem::kWeekDay ? kDayNames[wd].substr(0, 3) : kDayNames[wd]);
        break;
      }
      case Elem::kDay:
        AppendInt(out, day, 0);
        break;
      case Elem::kUnderDay:
        if (day < 10) out.push_back(' ');
        AppendInt(out, day, 0);
        break;
      case Elem::kZeroDay:
        AppendInt(out, day, 2);
        break;
      case Elem::kUnderYearDay:
      case Elem::kZeroYearDay: {
        const int yday = absl::GetYearDay(absl::CivilDay(cs));
        // Both forms are three characters wide up to day 366: day 7 is "007" here and two spaces
        // and "7" in the other branch.
        if (c.elem == Elem::kZeroYearDay) {
          AppendInt(out, yday, 3);
        } else {
          if (yday < 100) out.append(yday < 10 ? "  " : " ");
          AppendInt(out, yday, 0);
        }
        break;
      }
      case Elem::kHour:
        AppendInt(out, hour, 2);
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        // Noon is 12PM, midnight 12AM.
        AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, c.elem == Elem::kZeroHour12 ? 2 : 0);
        break;
      case Elem::kMinute:
        AppendInt(out, cs.minute(), 0);
        break;
      case Elem::kZeroMinute:
        AppendInt(out, cs.minute(), 2);
        break;
      case Elem::kSecond:
        AppendInt(out, cs.second(), 0);
        break;
      case Elem::kZeroSecond:
        AppendInt(out, cs.second(), 2);
        break;
      case Elem::kPM:
        out.append(hour >= 12 ? "PM" : "AM");
        break;
      case Elem::kpm:
        out.append(hour >= 12 ? "pm" : "am");
        break;
      case Elem::kTZ:
        // Falls back to a numeric offset without a colon, such as "+0530", when the zone has no
        // usable abbreviation.
        if (!IsOffsetOnlyZone(t.zone()) && ci.zone_abbr != nullptr && ci.zone_abbr[0] != '\0') {
          out.append(ci.zone_abbr);
        } else {
          AppendOffset(out, offset, 0);
        }
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
      case Elem::kNumTZ:
      case Elem::kNumSecondsTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ: {
        const Elem e = c.elem;
        const bool iso = e == Elem::kISO8601TZ || e == Elem::kISO8601SecondsTZ ||
                         e == Elem::kISO8601ShortTZ || e == Elem::kISO8601ColonTZ ||
                         e == Elem::kISO8601ColonSecondsTZ;
        // Only the 'Z' forms shorten a zero offset; "-0700" prints it as "+0000".
        if (offset == 0 && iso) {
          out.push_back('Z');
          break;
        }
        const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kNumColonTZ ||
                           e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
        // The short forms print hours only, so the minutes of an offset such as +05:30 do not
        // appear.
        const bool short_form = e == Elem::kNumShortTZ || e == Elem::kISO8601ShortTZ;
        const bool seconds = e == Elem::kISO8601SecondsTZ || e == Elem::kNumSecondsTZ ||
                             e == Elem::kISO8601ColonSecondsTZ || e == Elem::kNumColonSecondsTZ;
        int zone = offset / 60;
        int abs_offset = offset;
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          out.push_back('+');
        }
        Append2(out, zone / 60);
        if (colon) out.push_back(':');
        if (!short_form) Append2(out, zone % 60);
        if (seconds) {
          if (colon) out.push_back(':');
          Append2(out, abs_offset % 60);
        }
        break;
      }
      case Elem::kFracSecond0:
      case Elem::kFracSecond9: {
        const int64_t nanos = SubsecondNanos(ci.subsecond);
        const bool trim = c.elem == Elem::kFracSecond9;
        // At a whole second the trimmed form writes nothing, not even the separator, while the
        // kept form still writes its zeros.
        if (trim && nanos == 0) break;
        const size_t start = out.size();
        out.push_back(c.frac_sep);
        AppendInt(out, nanos, 9);
        // All nine digits are written first and the surplus is cut, which truncates: 123456789
        // under ".000" becomes ".123".
        if (c.frac_digits < 9) out.resize(out.size() - 9 + static_cast<size_t>(c.frac_digits));
        if (trim) {
          while (out.size() > start && out.back() == '0') out.pop_back();
          // When the kept digits were all zeros, as with 500 ns under ".999", just the separator
          // is left and goes too.
          if (out.size() == start + 1) out.pop_back();
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace orvel::base
