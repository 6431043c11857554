/*
 * Runs NewRows on events built from performance data text and checks the rows that come out. One
 * table covers units and aliases; the other tests cover scaled thresholds, origins and object
 * texts, and input that gives no row. RowsOf wraps a text in a check of one fixed service, so that
 * most cases need to state just the text.
 */
#include "sink/row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"

namespace {

namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace state = orvel::state;
using sink::testing::Check;
using sink::testing::kAt;
using ::testing::ElementsAre;
using ::testing::Field;

// The fixed seq 9 and service web1/disk reappear in the expected row of the threshold test.
std::vector<sink::Row> RowsOf(std::string perfdata,
                              eventlog::Origin origin = eventlog::Origin::kActive) {
  return sink::NewRows(
      eventlog::NewEvent(9, {}, Check(state::NewServiceID("web1", "disk"), perfdata, origin)));
}

TEST(NewRows, NormalisesEveryUnitAndAlias) {
  // item is parsed as written, uom is the text the row must keep, and value and unit are the
  // normalised results.
  struct Case {
    std::string item;
    std::string uom;
    double value;
    std::string unit;
    std::string kind;
  };
  const Case cases[] = {
      // Read through the alias table first; the written unit stays in UOM.
      {"x=3b", "b", 3, "By", "gauge"},
      {"x=2kb", "kb", 2048, "By", "gauge"},
      {"x=1mb", "mb", 1048576, "By", "gauge"},
      {"x=1gb", "gb", 1073741824, "By", "gauge"},
      {"x=1tb", "tb", 1099511627776, "By", "gauge"},
      {"x=5", "", 5, "1", "gauge"},
      {"x=3s", "s", 3, "s", "gauge"},
      {"x=250ms", "ms", 0.25, "s", "gauge"},
      {"x=5us", "us", 0.000005, "s", "gauge"},
      {"x=7ns", "ns", 0.000000007, "s", "gauge"},
      {"x=10B", "B", 10, "By", "gauge"},
      {"x=2KB", "KB", 2048, "By", "gauge"},
      {"x=3MB", "MB", 3145728, "By", "gauge"},
      {"x=1GB", "GB", 1073741824, "By", "gauge"},
      {"x=1TB", "TB", 1099511627776, "By", "gauge"},
      {"x=1PB", "PB", 1125899906842624, "By", "gauge"},
      {"x=2KiB", "KiB", 2048, "By", "gauge"},
      {"x=3MiB", "MiB", 3145728, "By", "gauge"},
      {"x=1GiB", "GiB", 1073741824, "By", "gauge"},
      {"x=1TiB", "TiB", 1099511627776, "By", "gauge"},
      {"x=50%", "%", 50, "%", "gauge"},
      {"x=9c", "c", 9, "1", "counter"},
      // Units neither table knows keep their text, factor 1.
      {"x=4pb", "pb", 4, "pb", "gauge"},
      {"x=4PiB", "PiB", 4, "PiB", "gauge"},
      {"x=4kB", "kB", 4, "kB", "gauge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::vector<sink::Row> rows = RowsOf(c.item);
    // This has to be an assertion, because the lines below index the first row.
    ASSERT_EQ(rows.size(), 1u);
    // Scaling by factors such as 0.000001 can round, so the comparison allows the few last-place
    // units of EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(rows[0].value, c.value);
    EXPECT_EQ(rows[0].unit, c.unit);
    EXPECT_EQ(rows[0].kind, c.kind);
    EXPECT_EQ(rows[0].uom, c.uom);
    // substr(2) drops "x=" and stod stops at the unit, so "x=250ms" gives 250. No factor applies
    // to raw_value, hence the exact comparison.
    EXPECT_EQ(rows[0].raw_value, std::stod(c.item.substr(2)));
  }
}

// The first item has a quoted label with a space and all its optional parts; the second has
// thresholds but no bounds; the third leaves both thresholds empty but gives a minimum.
TEST(NewRows, FillsEveryFieldAndScalesThresholds) {
  const std::vector<sink::Row> rows =
      RowsOf("'disk used'=250ms;0:100;@10:20;0;1000 free=3KB;~:1;5: bare=1;;;0");
  ASSERT_EQ(rows.size(), 3u);
  // In ms, 0:100 becomes 0:0.1, @10:20 becomes @0.01:0.02 and the maximum 1000 becomes 1. The "@"
  // must survive the scaling.
  const sink::Row want{.seq = 9,
                       .object_id = "web1/disk",
                       .at = kAt,
                       .origin = "active",
                       .label = "disk used",
                       .value = 0.25,
                       .uom = "ms",
                       .unit = "s",
                       .kind = "gauge",
                       .raw_value = 250,
                       .warn = "0:0.1",
                       .crit = "@0.01:0.02",
                       .min = 0,
                       .max = 1};
  // Row's defaulted equality compares all fields, so a field added to Row is checked here as well.
  EXPECT_EQ(rows[0], want);
  // An open end stays open when scaled: with factor 1024, "~:1" turns into "~:1024" and "5:" into
  // "5120:".
  EXPECT_EQ(rows[1].warn, "~:1024");
  EXPECT_EQ(rows[1].crit, "5120:");
  EXPECT_EQ(rows[1].min, std::nullopt);
  EXPECT_EQ(rows[1].max, std::nullopt);
  // No thresholds: empty texts; a minimum of 0 is present, the maximum absent.
  EXPECT_EQ(rows[2].warn, "");
  EXPECT_EQ(rows[2].crit, "");
  EXPECT_EQ(rows[2].min, std::optional<double>(0));
  EXPECT_EQ(rows[2].max, std::nullopt);
}

TEST(NewRows, OriginsAndObjectTexts) {
  // The cast value 7 lies outside the named origins and must read as "unknown" instead of failing.
  const std::pair<eventlog::Origin, std::string> origins[] = {
      {eventlog::Origin::kActive, "active"},
      {eventlog::Origin::kPassive, "passive"},
      {eventlog::Origin::kStale, "stale"},
      {static_cast<eventlog::Origin>(7), "unknown"},
  };
  for (const auto& [origin, text] : origins) {
    SCOPED_TRACE(text);
    EXPECT_THAT(RowsOf("a=1", origin), ElementsAre(Field(&sink::Row::origin, text)));
  }
  // Host, service and process each have their own text form. The service name "disk /" shows that
  // spaces and slashes pass through unchanged.
  const std::pair<state::ObjectID, std::string> objects[] = {
      {state::NewHostID("web1"), "web1"},
      {state::NewServiceID("web1", "disk /"), "web1/disk /"},
      {state::NewProcessID("shop"), "bp:shop"},
  };
  for (const auto& [id, text] : objects) {
    SCOPED_TRACE(text);
    EXPECT_THAT(sink::NewRows(eventlog::NewEvent(1, {}, Check(id, "a=1"))),
                ElementsAre(Field(&sink::Row::object_id, text)));
  }
}

TEST(NewRows, SkipsWhatGivesNoRow) {
  EXPECT_TRUE(RowsOf("").empty());
  // "broken" has no value and "b=x" no number. Both are dropped without ending the parse, so "c"
  // after them still gives a row.
  EXPECT_THAT(RowsOf("a=1 broken b=x c=2"),
              ElementsAre(Field(&sink::Row::label, "a"), Field(&sink::Row::label, "c")));
  // A payload of another kind gives no rows; the default event after it has no payload at all.
  EXPECT_TRUE(sink::NewRows(
                  eventlog::NewEvent(1, {}, eventlog::NewObjectRetired(state::NewHostID("a"), kAt)))
                  .empty());
  EXPECT_TRUE(sink::NewRows(eventlog::Event{}).empty());
}

}  // namespace
