/*
 * Takes two sinks through start, refusal, recovery and removal on a fake clock, checking the
 * problem list, the log and the observer calls at the end. Time moves only when the test advances
 * it, so the expected start of a refusal is exact.
 */
#include "sink/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clock/fake.h"
#include "sink/sink.h"
#include "sink/test_helpers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace sink = orvel::sink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Records each call in order, repeats included, so the test can also show that no extra call was
// made.
class Gauges final : public sink::HealthObserver {
 public:
  void ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) override {
    seen.emplace_back(std::string(sink), misconfigured);
  }
  std::vector<std::pair<std::string, bool>> seen;
};

base::Error Refusal(std::string_view what) {
  return base::Error::Wrapping(std::string(what), {sink::kErrMisconfigured});
}

TEST(Health, ListsRefusedSinksUntilTheyDeliver) {
  auto clk = std::make_shared<clock::Fake>(sink::testing::kAt);
  auto log = std::make_shared<base::log::MemorySink>();
  auto gauges = std::make_shared<Gauges>();
  sink::Health h(clk, base::log::NewLogger(log), gauges);
  h.Started("rw");
  h.Started("otel");
  h.Delivered("otel");  // healthy all along: nothing to say
  EXPECT_TRUE(log->Text().empty());

  h.Refused("rw", Refusal("status 404 from http://p/api/v1/writ"));
  clk->Advance(absl::Seconds(5));
  h.Refused("otel", Refusal("status 301 from http://c//v1/metrics"));
  // Five seconds after the first refusal of this sink: too soon for a second log line, yet the
  // stored error is replaced.
  h.Refused("rw", Refusal("status 404 again"));
  ASSERT_EQ(h.Problems().size(), 2u);
  EXPECT_EQ(h.Problems()[0].sink, "otel");
  EXPECT_EQ(h.Problems()[1].sink, "rw");
  EXPECT_EQ(h.Problems()[1].error, "status 404 again") << "the latest refusal";
  EXPECT_EQ(h.Problems()[1].since, sink::testing::kAt) << "since the first";

  h.Delivered("rw");
  ASSERT_EQ(h.Problems().size(), 1u);
  EXPECT_EQ(h.Problems()[0].sink, "otel");
  EXPECT_THAT(log->Lines().back(), HasSubstr(R"(level=INFO msg="sink delivers again" sink=rw)"));
  h.Forget("otel");
  EXPECT_TRUE(h.Problems().empty());
  // Two starts, two first refusals, one delivery, one forget. The repeated refusal and the success
  // of a healthy sink add no call.
  EXPECT_THAT(gauges->seen,
              ElementsAre(Pair("rw", false), Pair("otel", false), Pair("rw", true),
                          Pair("otel", true), Pair("rw", false), Pair("otel", false)));
}

}  // namespace
