/*
 * Checks the snapshot JSON at two levels. The WriteSnapshots tests fill a projection table, write
 * it to an in-memory writer and compare the whole text with a golden file, an empty array or an
 * expected error. The downtime test converts one flexible downtime before and after it has begun,
 * and looks for its exact JSON inside an encoded object. Times derive from one fixed instant, so
 * the output does not depend on the clock.
 */
#include "internal/ui/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "absl/time/time.h"
#include "notify/downtime.h"
#include "projection/table.h"
#include "state/object_id.h"
#include "testutil/paths.h"

namespace {

namespace base = orvel::base;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
namespace ui = orvel::internal::ui;

class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    // Fails before storing anything, with a fixed text that the prefix test can match in full.
    if (fail) return base::Error("write: no space left on device");
    text.append(data);
    return base::OkStatus();
  }
  std::string text;
  bool fail = false;
};

// 2026-03-01T12:00:00Z in the zone given.
base::Time At(absl::Duration after, int offset_seconds = 0) {
  // The offset changes the zone and not the instant: At(absl::Hours(1), 7200) is 13:00 UTC, which
  // reads 15:00 in that zone.
  return base::Time(
      absl::FromUnixSeconds(1772366400) + after,
      offset_seconds == 0 ? absl::UTCTimeZone() : absl::FixedTimeZone(offset_seconds));
}

std::string Golden(const std::string& name) {
  // Binary mode keeps line ends as stored. A file that can't be opened gives an empty string, so
  // the comparison fails instead of the read.
  std::ifstream in(orvel::testutil::TestData(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

notify::FlexibleDowntime Flexible(bool started) {
  // The planned length is 5400.7 seconds; the extra 700 ms shows that the snapshot cuts to whole
  // seconds, 5400.
  notify::FlexibleDowntime d = notify::NewFlexibleDowntime(
      notify::NewDowntimeMeta("checkout|flex", "ops", "patching"), At(absl::Hours(1)),
      At(absl::Hours(3)), absl::Minutes(90) + absl::Milliseconds(700));
  if (started)
    d.active = notify::NewInterval(At(absl::Hours(2)), At(absl::Hours(3) + absl::Minutes(30)));
  return d;
}

// A host that never changed, a service with a fixed downtime, a comment and
// times in +02:00, a process with a flexible downtime not yet begun and a
// triggered one that has.
std::vector<projection::Object> Fixture() {
  projection::Object host = projection::NewObject(state::NewHostID("db1"));

  projection::Object svc = projection::NewObject(state::NewServiceID("db1", "disk"));
  svc.state.status = state::Status::kCritical;
  svc.state.type = state::StateType::kHard;
  // The 250 ms put a fraction of a second into the golden text.
  svc.state.last_change = At(absl::Milliseconds(250), 7200);
  // Markup characters show how the encoder writes them inside a string; the golden file fixes the
  // expected form.
  svc.output = "DISK CRITICAL - <img src=x onerror=alert(1)>";
  svc.reachable = false;
  svc.ack_author = "alice";
  svc.ack_comment = "on it";
  svc.suppression = svc.suppression.SetAck(true);
  svc.suppression.downtimes.push_back(
      notify::NewFixedDowntime(notify::NewDowntimeMeta("db1/disk|fixed", "bob", "disk swap"),
                               At(absl::Hours(-1), 7200), At(absl::Hours(1), 7200)));
  // The quotes inside the comment have to be escaped in the JSON.
  svc.comments.push_back(
      projection::NewComment("c1", "carol", "watch \"it\"", At(absl::Seconds(5))));

  projection::Object proc = projection::NewObject(state::NewProcessID("checkout"));
  proc.state.status = state::Status::kOk;
  proc.state.flapping = true;
  proc.suppression.downtimes.push_back(Flexible(false));
  // Its trigger is the id of the flexible downtime above, and its empty comment exercises a member
  // that is written even when empty.
  notify::TriggeredDowntime t =
      notify::NewTriggeredDowntime(notify::NewDowntimeMeta("checkout|trig", "ops", ""),
                                   "checkout|flex", At(absl::Hours(1)), At(absl::Hours(3)));
  t.active = notify::NewInterval(At(absl::Hours(2)), At(absl::Hours(3)));
  proc.suppression.downtimes.push_back(t);
  // Listed out of id order on purpose of the sorting test: the golden text has to come out sorted
  // whatever order Restore is given.
  return {proc, svc, host};
}

TEST(WriteSnapshots, WritesEveryObjectSortedAndIndented) {
  projection::Table table;
  table.Restore(Fixture());
  StringWriter out;
  ASSERT_TRUE(ui::WriteSnapshots(out, table).ok());
  EXPECT_EQ(out.text, Golden("snapshot.golden.json"));
}

TEST(WriteSnapshots, EmptyTableIsAnEmptyArray) {
  projection::Table table;
  StringWriter out;
  ASSERT_TRUE(ui::WriteSnapshots(out, table).ok());
  EXPECT_EQ(out.text, "[]\n");
}

TEST(WriteSnapshots, WriteFailureIsPrefixed) {
  projection::Table table;
  StringWriter out;
  // With an empty table nothing is written inside the object loop, so the error comes from the
  // final write of "[]" and the line feed.
  out.fail = true;
  base::Status st = ui::WriteSnapshots(out, table);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "ui: write: no space left on device");
}

TEST(NewDowntimeSnapshot, FlexibleGainsItsActiveIntervalOnceStarted) {
  // Each json text runs to the closing brace. In the first case the brace directly follows
  // duration_seconds, so the match also proves that the active interval is left out.
  struct Case {
    const char* name;
    notify::Downtime d;
    std::string json;
  } cases[] = {
      {"flexible, not begun", Flexible(false),
       R"({"id":"checkout|flex","author":"ops","comment":"patching",)"
       R"("start":"2026-03-01T13:00:00Z","end":"2026-03-01T15:00:00Z","kind":"flexible",)"
       R"("duration_seconds":5400})"},
      {"flexible, begun", Flexible(true),
       R"({"id":"checkout|flex","author":"ops","comment":"patching",)"
       R"("start":"2026-03-01T13:00:00Z","end":"2026-03-01T15:00:00Z","kind":"flexible",)"
       R"("duration_seconds":5400,"active_from":"2026-03-01T14:00:00Z",)"
       R"("active_until":"2026-03-01T15:30:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::DowntimeSnapshot s = ui::NewDowntimeSnapshot(c.d);
    EXPECT_EQ(s.kind, "flexible");
    EXPECT_EQ(s.duration_seconds, 5400);
    // The same record inside an object, compacted, shows the member rules.
    projection::Object o = projection::NewObject(state::NewProcessID("checkout"));
    o.suppression.downtimes.push_back(c.d);
    std::string text;
    ASSERT_TRUE(ui::AppendSnapshotsJSON(text, {ui::NewSnapshot(o)}).ok());
    std::string compact;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char ch = text[i];
      // A quote opens or closes a string unless a backslash stands before it. Blanks and line
      // feeds are dropped only outside strings, so "comment": "disk swap" would become
      // "comment":"disk swap" with its inner blank kept.
      if (ch == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
      if (!in_string && (ch == ' ' || ch == '\n')) continue;
      compact.push_back(ch);
    }
    EXPECT_THAT(compact, testing::HasSubstr(c.json));
  }
}

}  // namespace
