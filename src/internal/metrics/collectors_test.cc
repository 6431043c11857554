/*
 * Tests both collectors through a real registry, so registration, Describe and Collect are
 * exercised together. The lag tests drive a fake log tip and followers with fixed positions; the
 * object tests fill a projection table. Read flattens each gathered result into a sorted map of
 * text to value, which the tests compare as a whole or look up by key.
 */
#include "internal/metrics/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "platform/metrics/registry.h"
#include "projection/object.h"
#include "projection/table.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace lifecycle = orvel::lifecycle;
namespace metrics = orvel::metrics;
namespace pm = orvel::platform::metrics;
namespace projection = orvel::projection;
namespace state = orvel::state;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Every series of a read as `name{value,...}` -> value.
std::map<std::string, double> Read(const pm::Registry& registry) {
  // A std::map sorts by series text, and the ElementsAre expectations below depend on that order.
  std::map<std::string, double> out;
  base::Result<std::vector<pm::MetricFamily>> families = registry.Gather();
  EXPECT_TRUE(families.ok()) << families.error().Text();
  // EXPECT_TRUE records a failure but carries on, so this return keeps the loop from dereferencing
  // a failed result.
  if (!families.ok()) return out;
  for (const pm::MetricFamily& f : *families) {
    // Both collectors yield gauges only, so another type here means a sample was built wrongly.
    EXPECT_EQ(f.type, pm::MetricType::kGauge) << f.name;
    for (const pm::Metric& m : f.metrics) {
      // Only label values are kept, in descriptor order, so kind host with state OK reads as
      // orvel_objects{host,OK}. A series without labels keeps its bare name.
      const std::string labels =
          m.label_values.empty() ? "" : "{" + absl::StrJoin(m.label_values, ",") + "}";
      out[f.name + labels] = m.value;
    }
  }
  return out;
}

// Plays the event log with a sequence number and a failure switch that a test sets directly. The
// switch is checked first, so seq has no effect while fail is on.
class FakeTip final : public lifecycle::LogTip {
 public:
  base::Result<uint64_t> LastSeq(const base::Context&) override {
    if (fail.load()) return base::Error("eventlog: last seq: closed");
    return seq.load();
  }
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> fail{false};
};

// Reports a fixed applied position. It does not derive from AppliedAtSource, so a plain Follower
// gets a lag series but no timestamp.
class Follower : public lifecycle::Drainer {
 public:
  explicit Follower(uint64_t applied) : applied_(applied) {}
  uint64_t AppliedSeq() const override { return applied_; }

 private:
  uint64_t applied_;
};

// Derives from both interfaces, which is what lets the collector get from its Drainer pointer to
// AppliedAt.
class TimedFollower final : public Follower, public metrics::AppliedAtSource {
 public:
  TimedFollower(uint64_t applied, base::Time at) : Follower(applied), at_(at) {}
  base::Time AppliedAt() const override { return at_; }

 private:
  base::Time at_;
};

// The collector shares tip_ with the test, so a change to it shows at the next read. tip_ has to
// be declared before lag_, whose initializer uses it.
class LagCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_.MustRegister(lag_); }

  std::shared_ptr<FakeTip> tip_ = std::make_shared<FakeTip>();
  std::shared_ptr<metrics::EventlogLagCollector> lag_ = metrics::NewEventlogLagCollector(tip_);
  pm::Registry registry_;
};

TEST_F(LagCollectorTest, WithoutFollowersOnlyTheLastSeqIsYielded) {
  tip_->seq = 41;
  EXPECT_THAT(Read(registry_), ElementsAre(Pair("orvel_eventlog_last_seq", 41)));
}

// A follower is registered so that the empty result comes from the failed log read and not from an
// empty follower map. Read itself checks that the gather succeeded.
TEST_F(LagCollectorTest, UnreadableLogYieldsNothingAndTheReadStillSucceeds) {
  Follower f(3);
  lag_->RegisterFollower("ui", f);
  tip_->fail = true;
  EXPECT_THAT(Read(registry_), IsEmpty());
}

TEST_F(LagCollectorTest, LagIsTheDistanceToTheTipAndNeverNegative) {
  tip_->seq = 100;
  // Against a tip of 100 these give 40, 0 and 0; the last would wrap to a huge number if the
  // subtraction were not clamped.
  Follower behind(60), level(100), ahead(130);
  lag_->RegisterFollower("notifier", behind);
  lag_->RegisterFollower("engine", level);
  lag_->RegisterFollower("snapshot", ahead);
  EXPECT_THAT(Read(registry_), ElementsAre(Pair("orvel_eventlog_consumer_lag{engine}", 0),
                                           Pair("orvel_eventlog_consumer_lag{notifier}", 40),
                                           Pair("orvel_eventlog_consumer_lag{snapshot}", 0),
                                           Pair("orvel_eventlog_last_seq", 100)));
}

TEST_F(LagCollectorTest, OnlyANonZeroAppliedAtGivesATimestampSeries) {
  tip_->seq = 5;
  // 1700000000250 ms is 1700000000.25 s, a fraction a double holds exactly, so EXPECT_EQ can
  // compare it.
  TimedFollower timed(5, base::Time(absl::FromUnixMillis(1700000000250)));
  TimedFollower zero(5, base::Time());
  Follower plain(5);
  lag_->RegisterFollower("ui", timed);
  lag_->RegisterFollower("eventdump", zero);
  lag_->RegisterFollower("livestatus", plain);
  std::map<std::string, double> got = Read(registry_);
  EXPECT_EQ(got["orvel_eventlog_consumer_last_applied_timestamp_seconds{ui}"], 1700000000.25);
  // Absence is checked with contains because operator[] would insert the missing key and spoil the
  // size check.
  EXPECT_FALSE(got.contains("orvel_eventlog_consumer_last_applied_timestamp_seconds{eventdump}"));
  EXPECT_FALSE(got.contains("orvel_eventlog_consumer_last_applied_timestamp_seconds{livestatus}"));
  EXPECT_EQ(got.size(), 5u);  // last seq, three lags, one timestamp
}

TEST_F(LagCollectorTest, RegisteringReplacesAndUnregisteringRemoves) {
  tip_->seq = 10;
  // The positions give different lags against tip 10, 9 for the first and 3 for the second, so the
  // value shows which follower was read.
  Follower old_one(1), new_one(7);
  lag_->RegisterFollower("sink/ch", old_one);
  lag_->RegisterFollower("sink/ch", new_one);
  EXPECT_EQ(Read(registry_)["orvel_eventlog_consumer_lag{sink/ch}"], 3);
  lag_->UnregisterFollower("sink/ch");
  lag_->UnregisterFollower("never-registered");
  EXPECT_THAT(Read(registry_), ElementsAre(Pair("orvel_eventlog_last_seq", 10)));
}

// Sets just the id and the status, the two parts of a row that ObjectsCollector looks at.
projection::Object Row(state::ObjectID id, state::Status status) {
  projection::Object row = projection::NewObject(std::move(id));
  row.state.status = status;
  return row;
}

TEST(ObjectsCollector, CountsRowsByKindAndStatusWritingOnlyPairsPresent) {
  auto table = std::make_shared<projection::Table>();
  table->Restore({
      Row(state::NewHostID("web1"), state::Status::kOk),
      Row(state::NewHostID("web2"), state::Status::kOk),
      Row(state::NewHostID("db"), state::Status::kPending),
      Row(state::NewServiceID("web1", "http"), state::Status::kCritical),
      Row(state::NewServiceID("web2", "http"), state::Status::kOk),
      // A business process counts as a service.
      Row(state::NewProcessID("shop"), state::Status::kWarning),
      Row(state::NewServiceID("db", "disk"), static_cast<state::Status>(9)),  // no text
  });
  pm::Registry registry;
  registry.MustRegister(metrics::NewObjectsCollector(table));
  // Seven rows make six series: web1 and web2 share host and OK, and the status value 9 is
  // expected under UNKNOWN instead of being dropped.
  EXPECT_THAT(
      Read(registry),
      ElementsAre(Pair("orvel_objects{host,OK}", 2), Pair("orvel_objects{host,PENDING}", 1),
                  Pair("orvel_objects{service,CRITICAL}", 1), Pair("orvel_objects{service,OK}", 1),
                  Pair("orvel_objects{service,UNKNOWN}", 1),
                  Pair("orvel_objects{service,WARNING}", 1)));
}

// Without rows no pair is ever counted, so the result has no series at all, not series at zero.
TEST(ObjectsCollector, EmptyTableYieldsNothing) {
  pm::Registry registry;
  registry.MustRegister(metrics::NewObjectsCollector(std::make_shared<projection::Table>()));
  EXPECT_THAT(Read(registry), IsEmpty());
}

}  // namespace
