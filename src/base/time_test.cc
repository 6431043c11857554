/*
 * Checks the time, duration and calendar functions of base/time.h against tables of inputs paired
 * with their exact text, value or error. Instants are built from a nanosecond count or from
 * wall-clock fields, then formatted, parsed or both, and compared with literals. Writers and
 * parsers are also run against each other, so a change to one text form usually has to be made on
 * both sides. The tests share no mutable state and run in any order, but the named zones must be
 * loadable where they run.
 */
#include "base/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "absl/time/civil_time.h"

namespace {

namespace base = orvel::base;
using base::Time;

// The check is EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns
// a value. On failure Abseil leaves tz as UTC, so the caller carries on and its offset comparisons
// may fail as well.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// The zone changes only how the instant is shown, not which instant it is.
Time At(int64_t unix_nanos, absl::TimeZone zone = absl::UTCTimeZone()) {
  return Time(absl::FromUnixNanos(unix_nanos), zone);
}

// The zone is used twice: to turn the wall-clock fields into an instant and to keep for display.
// Years such as 10000, 0 and -1 have to come through here, since 64-bit nanoseconds reach only
// from about 1677 to 2262.
Time Civil(int64_t y, int mo, int d, int h, int mi, int s, absl::TimeZone zone) {
  return Time(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), zone), zone);
}

// 2026-03-01T12:00:00Z
constexpr int64_t kNoon = 1772366400'000000000;

TEST(FormatRFC3339Nano, WritesTheInstantInItsOwnZone) {
  struct Case {
    Time t;
    const char* want;
  };
  // The Berlin pair covers both sides of a clock change: 120 days after 1 March is 29 June, when
  // the offset is +02:00 and noon UTC reads 14:00. At(-1) needs the seconds rounded down, not
  // toward zero, to give 23:59:59 with a fraction of 999999999. A fixed zone of offset 0 must
  // still print "Z".
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {At(kNoon), "2026-03-01T12:00:00Z"},
      {At(kNoon + 500'000'000), "2026-03-01T12:00:00.5Z"},
      {At(kNoon + 123'456'789), "2026-03-01T12:00:00.123456789Z"},
      {At(kNoon + 100), "2026-03-01T12:00:00.0000001Z"},
      {At(kNoon + 1), "2026-03-01T12:00:00.000000001Z"},
      {At(kNoon + 500'000'000, absl::FixedTimeZone(2 * 3600)), "2026-03-01T14:00:00.5+02:00"},
      {At(kNoon, absl::FixedTimeZone(-(5 * 3600 + 30 * 60))), "2026-03-01T06:30:00-05:30"},
      {At(kNoon, absl::FixedTimeZone(0)), "2026-03-01T12:00:00Z"},
      {At(kNoon, Zone("Asia/Kathmandu")), "2026-03-01T17:45:00+05:45"},
      {At(kNoon, Zone("Europe/Berlin")), "2026-03-01T13:00:00+01:00"},
      {At(kNoon + int64_t{120} * 86400 * 1'000'000'000, Zone("Europe/Berlin")),
       "2026-06-29T14:00:00+02:00"},
      {At(-1), "1969-12-31T23:59:59.999999999Z"},
      // Outside four-digit years the text is still written, as Go's Format does.
      {Civil(10000, 1, 1, 0, 0, 0, absl::UTCTimeZone()), "10000-01-01T00:00:00Z"},
      {Civil(-1, 12, 31, 23, 59, 59, absl::UTCTimeZone()), "-0001-12-31T23:59:59Z"},
      {Civil(0, 1, 1, 0, 0, 0, absl::UTCTimeZone()), "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // Adds the case's text to the message of a failure inside this pass, which would otherwise
    // show only the line.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatRFC3339Nano(c.t), c.want);
    EXPECT_EQ(base::FormatLayout(c.t, base::kRFC3339Nano), c.want);
    // The buffer starts non-empty so that a writer that clears or overwrites it fails.
    std::string appended = "x";
    base::AppendRFC3339Nano(appended, c.t);
    EXPECT_EQ(appended, std::string("x") + c.want);
  }
}

TEST(ParseRFC3339, RoundTripsWithTrimmedFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
    int offset;
  };
  // Offsets are signed seconds: +05:45 is 5 * 3600 + 45 * 60 = 20700 and -05:30 is -19800. The
  // instant is the local time less the offset, so 14:00:00.25+02:00 is kNoon plus a quarter
  // second. In the year 1 row UnixNanos saturates on both sides, so that row shows the offset and
  // the text; the exact instant is checked by ReadsTheZeroTimeAsZero.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", kNoon, 0},
      {"2026-03-01T12:00:00.5Z", kNoon + 500'000'000, 0},
      {"2026-03-01T12:00:00.123456789Z", kNoon + 123'456'789, 0},
      {"2026-03-01T12:00:00.000000001Z", kNoon + 1, 0},
      {"2026-03-01T14:00:00.25+02:00", kNoon + 250'000'000, 7200},
      {"2026-03-01T06:30:00-05:30", kNoon, -19800},
      {"2026-03-01T17:45:00+05:45", kNoon, 20700},
      {"2026-03-01T00:00:00-12:00", kNoon, -43200},
      {"2024-02-29T23:59:59.999999999+14:00", 1709200799'999999999, 50400},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"0001-01-01T00:00:00Z", Time().UnixNanos(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Time> t = base::ParseRFC3339(c.text);
    // ASSERT, not EXPECT, because the lines below read the value; a failed parse ends the whole
    // test, not just this case.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->UnixNanos(), c.unix_nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    // Holds only if the parser keeps the offset as the zone: the instant alone would be written
    // back with "Z".
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.text);
  }
}

TEST(ParseRFC3339, ReadsTheZeroTimeAsZero) {
  base::Result<Time> t = base::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
  // Stricter than IsZero, which looks at the instant alone: == also requires an offset of 0.
  EXPECT_EQ(*t, Time());
}

TEST(ParseRFC3339, AcceptsWhatTheWriterWouldWriteDifferently) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Inputs that parse but come back in the writer's one form: trailing fraction zeros go, either
  // sign of a zero offset becomes "Z", and a one-digit hour gains its zero. Only the hour is this
  // lenient; a one-digit month is an error in the next test.
  const Case cases[] = {
      {"2026-03-01T12:00:00.500Z", "2026-03-01T12:00:00.5Z"},
      {"2026-03-01T12:00:00.000Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00-00:00", "2026-03-01T12:00:00Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-03-01T12:00:00.1234567899Z", "2026-03-01T12:00:00.123456789Z"},
      {"2026-03-01T9:00:00Z", "2026-03-01T09:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Time> t = base::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.written);
  }
}

TEST(ParseRFC3339, ErrorsNameTheText) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Errors take three shapes. A mismatch names the layout, the unread rest of the text and the
  // element expected there: in "2026/03/01..." the year is consumed, so the rest starts at "/". A
  // well-formed number outside its range gives only the field, as with day 29 in February 2026 or
  // second 60. Input left after a complete time is "extra text", so "+02:00:00" stops after
  // "+02:00". Quoted text is escaped: the raw literal's \n is a backslash and an n.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2026/03/01T12:00:00Z",
       R"(parsing time "2026/03/01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/03/01T12:00:00Z" as "-")"},
      {"2026-3-01T12:00:00Z",
       R"(parsing time "2026-3-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-01T12:00:00Z" as "01")"},
      {"2026-03-01 12:00:00Z",
       R"(parsing time "2026-03-01 12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:00:00Z" as "T")"},
      {"2026-03-01t12:00:00Z",
       R"(parsing time "2026-03-01t12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:00:00Z" as "T")"},
      {"2026-03-01T12:00:00",
       R"(parsing time "2026-03-01T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-03-01T12:00:00z",
       R"(parsing time "2026-03-01T12:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-03-01T12:00:00+0200",
       R"(parsing time "2026-03-01T12:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2026-03-01T12:00:00.Z",
       R"(parsing time "2026-03-01T12:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-03-01T12:00:00,5Z",
       R"(parsing time "2026-03-01T12:00:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")"},
      {"2026-13-01T12:00:00Z", R"(parsing time "2026-13-01T12:00:00Z": month out of range)"},
      {"2026-02-29T12:00:00Z", R"(parsing time "2026-02-29T12:00:00Z": day out of range)"},
      {"2026-04-00T12:00:00Z", R"(parsing time "2026-04-00T12:00:00Z": day out of range)"},
      {"2026-03-01T24:00:00Z", R"(parsing time "2026-03-01T24:00:00Z": hour out of range)"},
      {"2026-03-01T12:60:00Z", R"(parsing time "2026-03-01T12:60:00Z": minute out of range)"},
      {"2026-03-01T12:00:60Z", R"(parsing time "2026-03-01T12:00:60Z": second out of range)"},
      {"2026-03-01T12:00:00+24:00",
       R"(parsing time "2026-03-01T12:00:00+24:00": time zone offset hour out of range)"},
      {"2026-03-01T12:00:00Z ", R"(parsing time "2026-03-01T12:00:00Z ": extra text: " ")"},
      {"2026-03-01T12:00:00+02:00:00",
       R"(parsing time "2026-03-01T12:00:00+02:00:00": extra text: ":00")"},
      {"2026-03-01T12:00:00Z\n", R"(parsing time "2026-03-01T12:00:00Z\n": extra text: "\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Time> t = base::ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

// Go's own examples for Duration.String.
TEST(FormatDuration, WritesGoDurationText) {
  struct Case {
    absl::Duration d;
    const char* want;
  };
  // Below one second a single unit is used, with a fraction: 1100ns is 1.1µs. From one second up
  // the text is in h, m and s, and once a larger unit appears the smaller ones stay even at zero,
  // as in "1h0m0s". The minimum is a case of its own because its magnitude, 9223372036854775808,
  // does not fit in int64_t and cannot simply be negated.
  const Case cases[] = {
      {absl::ZeroDuration(), "0s"},
      {absl::Nanoseconds(1), "1ns"},
      {absl::Nanoseconds(1100), "1.1\xc2\xb5s"},
      {absl::Nanoseconds(1500), "1.5\xc2\xb5s"},
      {absl::Microseconds(2200), "2.2ms"},
      {absl::Milliseconds(3300), "3.3s"},
      {absl::Minutes(4) + absl::Seconds(5), "4m5s"},
      {absl::Minutes(4) + absl::Milliseconds(5001), "4m5.001s"},
      {absl::Hours(5) + absl::Minutes(6) + absl::Milliseconds(7001), "5h6m7.001s"},
      {absl::Minutes(8) + absl::Nanoseconds(1), "8m0.000000001s"},
      {absl::Seconds(1) + absl::Nanoseconds(1), "1.000000001s"},
      {absl::Seconds(90), "1m30s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Hours(1) + absl::Minutes(30), "1h30m0s"},
      {absl::Minutes(-2), "-2m0s"},
      {absl::Nanoseconds(-1), "-1ns"},
      {absl::Nanoseconds(999), "999ns"},
      {absl::Nanoseconds(999'999), "999.999\xc2\xb5s"},
      {absl::Nanoseconds(999'999'999), "999.999999ms"},
      {absl::Nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {absl::Nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {absl::InfiniteDuration(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatDuration(c.d), c.want);
  }
}

// Go's own examples for ParseDuration.
TEST(ParseDuration, ReadsGoDurationText) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // Units may come in any order and add up: "10.5s4m" is 10.5 + 240 = 250.5 seconds.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole digits must stay integers.
  // The nineteen-digit third of an hour is about 0.0000001ns short of 20 minutes yet must give
  // exactly 20, so plain integer truncation of the fraction would fail. The last row has more
  // fraction digits than 64 bits can hold; the surplus must not cause an error. The kMin rows are
  // legal only with the minus sign.
  const Case cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"1.0040s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // U+00B5 MICRO SIGN
      {"12\xce\xbcs", 12'000},  // U+03BC GREEK SMALL LETTER MU
      {"1.5\xc2\xb5s", 1'500},
      {"13ms", 13'000'000},
      {"14s", 14'000'000'000},
      {"15m", 15 * 60'000'000'000},
      {"16h", 16 * 3600'000'000'000},
      {"90s", 90'000'000'000},
      {"1h30m", 5400'000'000'000},
      {"3h30m", 12600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * 60'000'000'000},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6 * 60'000'000'000},
      {"0.830103483285477580700h", 2988'372'539'827},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<absl::Duration> d = base::ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, absl::Nanoseconds(c.nanos));
  }
}

TEST(ParseDuration, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A unit runs up to the next digit or dot, so "1h 30m" reports "h " with the space. Overflow is
  // checked on the sum as well as on each part: in "9223372036854ms775us808ns" each part fits, but
  // the total is one nanosecond over the maximum. 3000000h is 1.08e19ns, also too long. The "\xff"
  // "ff" literal is split because a hex escape would otherwise take in the following f's.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<absl::Duration> d = base::ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(Duration, TextRoundTrips) {
  // Covers zero, a fraction in microseconds, a negative span just under a second, a negative one
  // with minutes and a nanosecond remainder, and both ends of the range.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1500}, int64_t{-999'999'999},
                     int64_t{5400'000'000'000}, int64_t{-123'400'000'001},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ns);
    const std::string text = base::FormatDuration(absl::Nanoseconds(ns));
    base::Result<absl::Duration> d = base::ParseDuration(text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, absl::Nanoseconds(ns));
  }
}

// Go's own layout examples, at 2009-02-04T21:00:57.0123456 in
// America/Los_Angeles.
TEST(FormatLayout, WritesReferenceLayouts) {
  // In UTC this is already 05:00:57 on 5 February, so a formatter that ignores the zone gets the
  // day wrong as well as the hour.
  const Time t = At(1233810057'012345600, Zone("America/Los_Angeles"));
  struct Case {
    const char* layout;
    const char* want;
  };
  // Fractions are cut, not rounded: .0123456 under ".000000" is .012345. Zeros in the layout keep
  // the width, while nines trim trailing zeros. "Jan" and "Mon" are not elements when a lowercase
  // letter follows, so "Janet" and "Month" are copied while "January" is replaced. An underscore
  // pads only before a day: "_2" gives " 4" and "__2" gives " 35" (31 + 4), but in "_6" it is
  // copied.
  const Case cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Wed Feb  4 21:00:57 2009"},
      {"Mon Jan _2 15:04:05 MST 2006", "Wed Feb  4 21:00:57 PST 2009"},
      {"Mon Jan 02 15:04:05 -0700 2006", "Wed Feb 04 21:00:57 -0800 2009"},
      {"02 Jan 06 15:04 MST", "04 Feb 09 21:00 PST"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Wednesday, 04-Feb-09 21:00:57 PST"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Wed, 04 Feb 2009 21:00:57 -0800"},
      {"2006-01-02T15:04:05Z07:00", "2009-02-04T21:00:57-08:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2009-02-04T21:00:57.0123456-08:00"},
      {"3:04PM", "9:00PM"},
      {"3pm", "9pm"},
      {"3PM", "9PM"},
      {"06 01 02", "09 02 04"},
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan _2 15:04:05", "Feb  4 21:00:57"},
      {"Jan _2 15:04:05.000", "Feb  4 21:00:57.012"},
      {"Jan _2 15:04:05.000000", "Feb  4 21:00:57.012345"},
      {"Jan _2 15:04:05.000000000", "Feb  4 21:00:57.012345600"},
      {"2006-01-02 15:04:05", "2009-02-04 21:00:57"},
      {"2006-01-02", "2009-02-04"},
      {"15:04:05", "21:00:57"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"2 02 _2 __2", "4 04  4  35"},
      {"Mon Monday", "Wed Wednesday"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4", "0 00 _0"},
      {"5 05 _5", "57 57 _57"},
      {"Jan 2", "Feb 4"},
      {"MST", "PST"},
      {"-07 -07:00 -070000 -07:00:00 Z07 Z0700", "-08 -08:00 -080000 -08:00:00 -08 -0800"},
      {".999 .99 ,000 ,999999 .0", ".012 .01 ,012 ,012345 .0"},
      {"05.9999999999", "57.0123456"},
      {".00x", ".01x"},
      {"5.07", "57.07"},  // a run of digits that goes on is no fraction
      {"no elements here", "no elements here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(base::FormatLayout(t, c.layout), c.want);
  }
}

TEST(FormatLayout, ZoneTextsFollowTheZone) {
  struct Case {
    Time t;
    const char* want;  // "MST Z07:00 -0700"
  };
  // A zero offset is "Z" under Z07:00 but digits under -0700. Kathmandu's "+0545" under MST is the
  // zone database's own abbreviation, not a fallback like that of the fixed zones.
  const Case cases[] = {
      {At(kNoon), "UTC Z +0000"},
      {At(kNoon, absl::FixedTimeZone(2 * 3600)), "+0200 +02:00 +0200"},
      {At(kNoon, absl::FixedTimeZone(-(9 * 3600 + 30 * 60))), "-0930 -09:30 -0930"},
      {At(kNoon, Zone("Europe/Berlin")), "CET +01:00 +0100"},
      {At(kNoon, Zone("Asia/Kathmandu")), "+0545 +05:45 +0545"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatLayout(c.t, "MST Z07:00 -0700"), c.want);
  }
  // A parsed offset yields a fixed zone with no name, so MST falls back to "+0200".
  base::Result<Time> parsed = base::ParseRFC3339("2026-03-01T14:00:00+02:00");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(base::FormatLayout(*parsed, "Jan 2 15:04 MST"), "Mar 1 14:00 +0200");
}

TEST(FormatLayout, TwelveHourClockAndDayOfYearEdges) {
  struct Case {
    Time t;
    const char* want;  // "3 03 PM 002 __2"
  };
  // On the twelve-hour clock both hour 0 and hour 12 are written 12, and only AM or PM tells them
  // apart. Day 100 is 31 + 28 + 31 + 10; day 366 exists because 2024 is a leap year.
  const Case cases[] = {
      {Civil(2026, 1, 1, 0, 5, 0, absl::UTCTimeZone()), "12 12 AM 001   1"},
      {Civil(2026, 4, 10, 12, 0, 0, absl::UTCTimeZone()), "12 12 PM 100 100"},
      {Civil(2024, 12, 31, 23, 0, 0, absl::UTCTimeZone()), "11 11 PM 366 366"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::FormatLayout(c.t, "3 03 PM 002 __2"), c.want);
  }
}

}  // namespace

namespace orvel::base {
namespace {

TEST(CivilFromDays, KnownDaysAndEveryDayOfTheTimestampRange) {
  struct Case {
    int64_t days;
    CivilDate want;
  };
  // Leap rules at century years: 2000 has a 29 February, while day -25508 is 1 March 1900, right
  // after the 28th. Day -719468 is where the function's shifted count is 0, the start of a
  // 400-year era whose years begin in March. Day 0 shifts to 719468: era 4, year 369 of the era,
  // day 306 of that year, which is 1 January, and January counts toward the next year: 1600 + 369
  // + 1 = 1970.
  const Case cases[] = {
      {0, {1970, 1, 1}},      {-1, {1969, 12, 31}},      {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}}, {11017, {2000, 3, 1}},     {-25508, {1900, 3, 1}},
      {-719162, {1, 1, 1}},   {2932896, {9999, 12, 31}}, {-719468, {0, 3, 1}},
  };
  for (const Case& c : cases) {
    const CivilDate got = CivilFromDays(c.days);
    EXPECT_EQ(got.year, c.want.year) << c.days;
    EXPECT_EQ(got.month, c.want.month) << c.days;
    EXPECT_EQ(got.day, c.want.day) << c.days;
  }
  // Every day that a protobuf timestamp can hold, against Abseil's calendar.
  absl::CivilDay day(1, 1, 1);
  // days and day must advance together; both start at 0001-01-01 and the last pass is 9999-12-31,
  // inclusive.
  for (int64_t days = -719162; days <= 2932896; ++days, ++day) {
    const CivilDate got = CivilFromDays(days);
    if (got.year != day.year() || got.month != day.month() || got.day != day.day()) {
      ADD_FAILURE() << days << " gave " << got.year << "-" << got.month << "-" << got.day
                    << ", not " << day;
      // Stops at the first mismatch, since an error in the arithmetic could repeat for millions of
      // later days and flood the log.
      break;
    }
  }
}

}  // namespace
}  // namespace orvel::base
