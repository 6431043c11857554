/*
 * Tests the metric kinds, the registry, the text writer and the process collector together. Most
 * expected results are whole strings or exact numbers: metrics are updated, registered, read
 * through Gather and, by way of Scrape, written as text. FillTestRegistry feeds both the golden
 * text and the promtool check, while FakeCollector lets a test describe one thing and collect
 * another. The concurrency tests choose amounts whose sums are exact in a double, so lost or
 * half-seen updates show up as plain inequalities.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "base/context.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace metrics = orvel::platform::metrics;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A collector whose descriptions and series the test gives.
class FakeCollector final : public metrics::Collector {
 public:
  using CollectFunc = std::function<base::Status(std::vector<metrics::ConstMetric>&)>;
  // The descriptions and the collect function are independent, so a test can make them contradict
  // each other, which the built-in metrics do not.
  FakeCollector(std::vector<metrics::Desc> descs, CollectFunc collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}

  void Describe(std::vector<metrics::Desc>& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  base::Status Collect(std::vector<metrics::ConstMetric>& out) const override {
    // The function's status is passed on as it is, so a case can make the read of the registry
    // fail.
    return collect_(out);
  }

 private:
  std::vector<metrics::Desc> descs_;
  CollectFunc collect_;
};

std::string Scrape(const metrics::Registry& registry) {
  base::Result<std::vector<metrics::MetricFamily>> families = registry.Gather();
  // The message is evaluated only when the check fails, so error() is not asked of a good result.
  // A failed read then gives an empty string.
  EXPECT_TRUE(families.ok()) << families.error().Text();
  std::string out;
  if (families.ok()) metrics::WriteText(*families, out);
  return out;
}

// Every kind of metric, with help texts and label values that need escaping.
void FillTestRegistry(metrics::Registry& r) {
  // 3 first fits under 4, and 20 is above every bound, so the cumulative counts are 0, 1, 1 and 2
  // for +Inf, with a sum of 23.
  auto rows = metrics::NewHistogramVec(
      {.name = "orvel_write_rows", .help = "Rows per write.", .buckets = {1, 4, 16}}, {"sink"});
  rows->WithLabelValues("ch").Observe(3);
  rows->WithLabelValues("ch").Observe(20);
  r.MustRegister(rows);

  auto seconds = metrics::NewHistogram(
      {.name = "orvel_wait_seconds", .help = "Wall time.", .buckets = {0.1, 1, 2.5}});
  // 1.0 equals a bound and belongs to that bucket. The cumulative counts are 0, 2, 2 and 3, and
  // the sum is 4.25.
  for (double v : {0.25, 1.0, 3.0}) seconds->Observe(v);
  r.MustRegister(seconds);

  // The help text has a line feed, a backslash and quotes. The first two are escaped in a HELP
  // line and the quotes are not, whereas label values need all three escaped.
  auto values = metrics::NewGaugeVec(
      {.name = "orvel_tricky", .help = "Line one\nline \\two \"quoted\"."}, {"v"});
  values->WithLabelValues("back\\slash").Set(NAN);
  values->WithLabelValues("quote\"d").Set(INFINITY);
  values->WithLabelValues("line\nfeed").Set(-INFINITY);
  // The byte 0xff cannot occur in UTF-8; the expected text has the replacement character, bytes ef
  // bf bd, in its place.
  values
      ->WithLabelValues(
          "bad\xff"
          "utf8")
      .Set(0.1);
  // Valid multi-byte text must pass through unchanged, and the small value is written with an
  // exponent, as 1e-07.
  values->WithLabelValues("\xc3\xbcml\xc3\xa4ut").Set(1e-7);
  r.MustRegister(values);

  auto requests = metrics::NewCounterVec(
      {.name = "orvel_requests_total", .help = "Requests, by zone and outcome."},
      {"zone", "outcome"});
  // The children are made out of label order, so that the golden text shows them being sorted. 1e6
  // also shows where large values switch to an exponent.
  requests->WithLabelValues("west", "ok").Add(3);
  requests->WithLabelValues("east", "ok").Add(1e6);
  requests->WithLabelValues("east", "error").Add(1.5);
  // An empty label value is a value like any other and sorts first.
  requests->WithLabelValues("", "ok").Inc();
  r.MustRegister(requests);

  auto depth = metrics::NewGauge({.name = "orvel_depth", .help = "Queue depth."});
  depth->Set(-2.5);
  r.MustRegister(depth);

  // A family without children yields no series, so not even its HELP and TYPE lines may appear.
  r.MustRegister(
      metrics::NewCounterVec({.name = "orvel_zz_unused_total", .help = "Never counted."}, {"x"}));
}

// Families come out by name, not in order of registration: orvel_write_rows is registered first
// and written last. Series sort by bytes, so "back" comes before "bad" and the value starting with
// 0xc3 comes after the ASCII ones.
TEST(WriteText, GoldenSmallRegistry) {
  metrics::Registry r;
  FillTestRegistry(r);
  EXPECT_EQ(Scrape(r),
            "# HELP orvel_depth Queue depth.\n"
            "# TYPE orvel_depth gauge\n"
            "orvel_depth -2.5\n"
            "# HELP orvel_requests_total Requests, by zone and outcome.\n"
            "# TYPE orvel_requests_total counter\n"
            "orvel_requests_total{zone=\"\",outcome=\"ok\"} 1\n"
            "orvel_requests_total{zone=\"east\",outcome=\"error\"} 1.5\n"
            "orvel_requests_total{zone=\"east\",outcome=\"ok\"} 1e+06\n"
            "orvel_requests_total{zone=\"west\",outcome=\"ok\"} 3\n"
            "# HELP orvel_tricky Line one\\nline \\\\two \"quoted\".\n"
            "# TYPE orvel_tricky gauge\n"
            "orvel_tricky{v=\"back\\\\slash\"} NaN\n"
            "orvel_tricky{v=\"bad\xef\xbf\xbdutf8\"} 0.1\n"
            "orvel_tricky{v=\"line\\nfeed\"} -Inf\n"
            "orvel_tricky{v=\"quote\\\"d\"} +Inf\n"
            "orvel_tricky{v=\"\xc3\xbcml\xc3\xa4ut\"} 1e-07\n"
            "# HELP orvel_wait_seconds Wall time.\n"
            "# TYPE orvel_wait_seconds histogram\n"
            "orvel_wait_seconds_bucket{le=\"0.1\"} 0\n"
            "orvel_wait_seconds_bucket{le=\"1\"} 2\n"
            "orvel_wait_seconds_bucket{le=\"2.5\"} 2\n"
            "orvel_wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "orvel_wait_seconds_sum 4.25\n"
            "orvel_wait_seconds_count 3\n"
            "# HELP orvel_write_rows Rows per write.\n"
            "# TYPE orvel_write_rows histogram\n"
            "orvel_write_rows_bucket{sink=\"ch\",le=\"1\"} 0\n"
            "orvel_write_rows_bucket{sink=\"ch\",le=\"4\"} 1\n"
            "orvel_write_rows_bucket{sink=\"ch\",le=\"16\"} 1\n"
            "orvel_write_rows_bucket{sink=\"ch\",le=\"+Inf\"} 2\n"
            "orvel_write_rows_sum{sink=\"ch\"} 23\n"
            "orvel_write_rows_count{sink=\"ch\"} 2\n");
}

TEST(WriteText, PromtoolFindsNothingToComplainAbout) {
  ORVEL_FIND_PROGRAM_OR_SKIP(promtool, "promtool");
  metrics::Registry r;
  FillTestRegistry(r);
  // Added here and not in FillTestRegistry, because its values differ from run to run and could
  // not be part of a golden text.
  r.MustRegister(metrics::NewProcessCollector());
  const std::string text = Scrape(r);
  testutil::RunResult result = testutil::RunWithInput(promtool, {"check", "metrics"}, text);
  EXPECT_EQ(result.exit_code, 0) << result.output << "\n" << text;
  EXPECT_EQ(result.output, "");

  // The check does look: a counter without "_total" is a complaint.
  result = testutil::RunWithInput(promtool, {"check", "metrics"},
                                  "# HELP orvel_x A counter.\n# TYPE orvel_x counter\norvel_x 1\n");
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.output, HasSubstr("_total"));
}

// Offers each bad collector to one registry that already holds orvel_taken_total, and checks both
// the text of the refusal and its cause.
TEST(Registry, RegistrationErrorsNameTheMetric) {
  struct Case {
    std::string name;
    std::shared_ptr<metrics::Collector> collector;
    std::string error;
    // Points at one of the global errors in desc.h. The cause is matched apart from the text, as a
    // caller would do it.
    const base::Error* cause;
  };
  // The factories accept bad names, labels and buckets and keep the problem in the Desc, which is
  // why such collectors can be built in a table and fail only at Register. The first case shows
  // that a name is taken whatever the metric type: a gauge cannot reuse a counter's name.
  const Case cases[] = {
      {"taken name", metrics::NewGauge({.name = "orvel_taken_total", .help = "A gauge now."}),
       "metrics: metric \"orvel_taken_total\": already registered",
       &metrics::kErrAlreadyRegistered},
      {"name taken within one collector",
       std::make_shared<FakeCollector>(
           std::vector<metrics::Desc>{{"orvel_twice", "One."}, {"orvel_twice", "Two."}},
           [](auto&) { return base::OkStatus(); }),
       "metrics: metric \"orvel_twice\": already registered", &metrics::kErrAlreadyRegistered},
      {"le on a histogram",
       metrics::NewHistogramVec({.name = "orvel_h_seconds", .help = "H.", .buckets = {1}},
                                {"zone", "le"}),
       "metrics: metric \"orvel_h_seconds\": label name \"le\" is reserved in a histogram",
       &metrics::kErrInvalidDesc},
      {"dash in the name", metrics::NewCounter({.name = "orvel-requests_total", .help = "C."}),
       "metrics: metric \"orvel-requests_total\": invalid name", &metrics::kErrInvalidDesc},
      {"empty name", metrics::NewGauge({.name = "", .help = "G."}),
       "metrics: metric \"\": invalid name", &metrics::kErrInvalidDesc},
      {"leading digit", metrics::NewGauge({.name = "1orvel", .help = "G."}),
       "metrics: metric \"1orvel\": invalid name", &metrics::kErrInvalidDesc},
      {"invalid label name",
       metrics::NewCounterVec({.name = "orvel_x_total", .help = "C."}, {"1zone"}),
       "metrics: metric \"orvel_x_total\": invalid label name \"1zone\"",
       &metrics::kErrInvalidDesc},
      {"colon in a label name",
       metrics::NewCounterVec({.name = "orvel:x_total", .help = "C."}, {"a:b"}),
       "metrics: metric \"orvel:x_total\": invalid label name \"a:b\"", &metrics::kErrInvalidDesc},
      {"reserved label name", metrics::NewGaugeVec({.name = "orvel_g", .help = "G."}, {"__name"}),
       "metrics: metric \"orvel_g\": label name \"__name\" is reserved", &metrics::kErrInvalidDesc},
      {"repeated label name",
       metrics::NewGaugeVec({.name = "orvel_g", .help = "G."}, {"zone", "kind", "zone"}),
       "metrics: metric \"orvel_g\": duplicate label name \"zone\"", &metrics::kErrInvalidDesc},
      {"buckets out of order",
       metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {1, 0.5}}),
       "metrics: metric \"orvel_h\": histogram buckets must be in increasing order",
       &metrics::kErrInvalidDesc},
      {"repeated bucket",
       metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {1, 1}}),
       "metrics: metric \"orvel_h\": histogram buckets must be in increasing order",
       &metrics::kErrInvalidDesc},
      {"NaN bucket", metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {NAN}}),
       "metrics: metric \"orvel_h\": histogram buckets must be in increasing order",
       &metrics::kErrInvalidDesc},
  };
  metrics::Registry r;
  ORVEL_ASSERT_OK(r.Register(metrics::NewCounter({.name = "orvel_taken_total", .help = "C."})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = r.Register(c.collector);
    // Fatal, because the next line asks the status for its error.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(base::Is(st, *c.cause));
  }
  // Nothing of the refused collectors was kept.
  EXPECT_EQ(Scrape(r),
            "# HELP orvel_taken_total C.\n# TYPE orvel_taken_total counter\n"
            "orvel_taken_total 0\n");
}

TEST(Registry, RefusedCollectorLeavesNoneOfItsNamesTaken) {
  metrics::Registry r;
  ORVEL_ASSERT_OK(r.Register(metrics::NewGauge({.name = "orvel_taken", .help = "G."})));
  // The free name is described first and the taken one second, so a registry that kept names as it
  // went would be left holding orvel_new.
  auto both = std::make_shared<FakeCollector>(
      std::vector<metrics::Desc>{{"orvel_new", "N."}, {"orvel_taken", "T."}},
      [](auto&) { return base::OkStatus(); });
  EXPECT_TRUE(base::Is(r.Register(both), metrics::kErrAlreadyRegistered));
  // Succeeds only if the refusal above released orvel_new.
  ORVEL_EXPECT_OK(r.Register(metrics::NewGauge({.name = "orvel_new", .help = "N."})));
  EXPECT_FALSE(r.Register(nullptr).ok());
}

TEST(RegistryDeathTest, MustRegisterEndsTheProcessWithStatusOne) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of carrying on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  metrics::Registry r;
  r.MustRegister(metrics::NewGauge({.name = "orvel_x", .help = "G."}));
  // ExitedWithCode accepts a normal exit with status 1 and not a death by signal; the pattern is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(r.MustRegister(metrics::NewGauge({.name = "orvel_x", .help = "Again."})),
              ::testing::ExitedWithCode(1), "^metrics: metric \"orvel_x\": already registered\n$");
}

TEST(Registry, GatherRefusesWhatWouldBreakTheExposition) {
  // Registered in every case below with the single label "k"; each case then collects something
  // that conflicts with it or with its registration.
  const metrics::Desc g("orvel_g", "G.", {"k"});
  using Out = std::vector<metrics::ConstMetric>;
  struct Case {
    std::string name;
    FakeCollector::CollectFunc collect;
    std::string error;
  };
  const Case cases[] = {
      {"collector error", [](Out&) { return base::Error("lag: last seq: store closed"); },
       "lag: last seq: store closed"},
      {"not described",
       [](Out& out) {
         out.push_back({.desc = metrics::Desc("orvel_other", "O.")});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_other\": collected but not described by its collector"},
      {"described by another collector",
       [](Out& out) {
         // This name is in the registry, but through the gauge registered in the loop below. A
         // collector may yield only what it described itself.
         out.push_back({.desc = metrics::Desc("orvel_mine", "M.")});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_mine\": collected but not described by its collector"},
      {"another description",
       [](Out& out) {
         // The name and label names agree and the help text differs, which is enough to make two
         // Descs unequal.
         out.push_back(
             {.desc = metrics::Desc("orvel_g", "Other help.", {"k"}), .label_values = {"a"}});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_g\": collected with a description other than the one registered"},
      {"label count",
       [g](Out& out) {
         out.push_back({.desc = g, .label_values = {"a", "b"}});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_g\": 2 label values for 1 label names"},
      {"series twice",
       [g](Out& out) {
         // The repeated series are kept apart by another one, so comparing each series with the
         // one collected just before it would miss them. The quote in the value also checks the
         // escaping in the message.
         out.push_back({.desc = g, .label_values = {"a\"b"}, .value = 1});
         out.push_back({.desc = g, .label_values = {"c"}, .value = 2});
         out.push_back({.desc = g, .label_values = {"a\"b"}, .value = 3});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_g\": series {k=\"a\\\"b\"} collected twice"},
      {"two types",
       [g](Out& out) {
         // The first series takes ConstMetric's default type, gauge, so the second disagrees with
         // it within one family.
         out.push_back({.desc = g, .label_values = {"a"}});
         out.push_back({.desc = g, .type = metrics::MetricType::kCounter, .label_values = {"b"}});
         return base::OkStatus();
       },
       "metrics: metric \"orvel_g\": collected as gauge and as counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, since a collector that fails the read would also fail it for
    // the cases after it.
    metrics::Registry r;
    r.MustRegister(metrics::NewGauge({.name = "orvel_mine", .help = "M."}));
    r.MustRegister(std::make_shared<FakeCollector>(std::vector<metrics::Desc>{g}, c.collect));
    base::Result<std::vector<metrics::MetricFamily>> got = r.Gather();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Registry, CollectorMayYieldNothing) {
  metrics::Registry r;
  // Flipped between two reads of one registry, to show that series are computed at each read and
  // not at registration.
  std::atomic<bool> yield{false};
  const metrics::Desc lag("orvel_lag", "Lag.", {"follower"});
  r.MustRegister(std::make_shared<FakeCollector>(
      std::vector<metrics::Desc>{lag}, [&](std::vector<metrics::ConstMetric>& out) {
        if (yield) out.push_back({.desc = lag, .label_values = {"ui"}, .value = 4});
        return base::OkStatus();
      }));
  // A described family without series leaves no trace in the text.
  EXPECT_EQ(Scrape(r), "");
  yield = true;
  EXPECT_EQ(Scrape(r),
            "# HELP orvel_lag Lag.\n# TYPE orvel_lag gauge\norvel_lag{follower=\"ui\"} 4\n");
}

// 1 + 0.25 + 2 gives 3.25; the negative, NaN and -Inf amounts are ignored. Adding 1e300 then
// swallows the 3.25, which is far below the precision of a double that large.
TEST(Counter, AddsWholeNumbersAndFractionsButNeverGoesDown) {
  auto c = metrics::NewCounter({.name = "orvel_c_total", .help = "C."});
  c->Inc();
  c->Add(0.25);
  c->Add(2);
  c->Add(-1);
  c->Add(NAN);
  c->Add(-INFINITY);
  EXPECT_EQ(c->Value(), 3.25);
  c->Add(1e300);
  EXPECT_EQ(c->Value(), 1e300);
}

// 5 + 1 - 1 - 1 - 0.5 gives 3.5, and the final Set replaces that value instead of adding to it.
TEST(Gauge, SetsAndAdds) {
  auto g = metrics::NewGauge({.name = "orvel_g", .help = "G."});
  EXPECT_EQ(g->Value(), 0);
  g->Set(5);
  g->Inc();
  g->Dec();
  g->Dec();
  g->Add(-0.5);
  EXPECT_EQ(g->Value(), 3.5);
  g->Set(-1e9);
  EXPECT_EQ(g->Value(), -1e9);
}

TEST(Histogram, CountsEachObservationInTheLowestBucketThatHoldsIt) {
  struct Case {
    double observed;
    std::vector<uint64_t> cumulative;  // le=1, le=2
  };
  // The counts are cumulative, so a value at or below 1 shows in both buckets and 1.5 only in the
  // second. Values on a bound belong to it; 2.0000001 is just past the last one and shows in
  // neither, like +Inf and NaN.
  const Case cases[] = {
      {-5, {1, 1}},        {1, {1, 1}},        {1.5, {0, 1}}, {2, {0, 1}},
      {2.0000001, {0, 0}}, {INFINITY, {0, 0}}, {NAN, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.observed);
    // A last +Inf bound is the +Inf bucket, not a second one.
    auto h = metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {1, 2, INFINITY}});
    // Each case has a fresh histogram, so the count is 1 and the sum is the observed value itself.
    h->Observe(c.observed);
    const metrics::HistogramValue v = h->Value();
    ASSERT_EQ(v.buckets.size(), 2u);
    EXPECT_EQ(v.buckets[0].upper_bound, 1);
    EXPECT_EQ(v.buckets[1].upper_bound, 2);
    EXPECT_EQ(v.buckets[0].cumulative_count, c.cumulative[0]);
    EXPECT_EQ(v.buckets[1].cumulative_count, c.cumulative[1]);
    EXPECT_EQ(v.count, 1u);
    // NaN is unequal to itself, so EXPECT_EQ could not check this sum.
    if (std::isnan(c.observed)) {
      EXPECT_TRUE(std::isnan(v.sum));
    } else {
      EXPECT_EQ(v.sum, c.observed);
    }
  }
}

TEST(Histogram, ReadsKeepEverythingObservedBefore) {
  auto h = metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {1}});
  // Every read swaps the two halves, so four reads use each as the cold one twice, and anything
  // dropped while folding would show. Each round adds 2 to the count, 1 to the bucket and 3.5 to
  // the sum: the third read gives 6, 3 and 10.5.
  for (int read = 1; read <= 4; ++read) {
    SCOPED_TRACE(read);
    h->Observe(0.5);
    h->Observe(3);
    const metrics::HistogramValue v = h->Value();
    EXPECT_EQ(v.count, 2u * read);
    EXPECT_EQ(v.buckets[0].cumulative_count, static_cast<uint64_t>(read));
    EXPECT_EQ(v.sum, 3.5 * read);
  }
  // Without bounds there is just the +Inf bucket, which HistogramValue leaves out of buckets and
  // reports as count.
  auto none = metrics::NewHistogram({.name = "orvel_none", .help = "H."});
  none->Observe(7);
  EXPECT_TRUE(none->Value().buckets.empty());
  EXPECT_EQ(none->Value().count, 1u);
}

TEST(CounterVec, OneChildPerLabelValuesAndKeptHandlesStayLive) {
  metrics::Registry r;
  auto vec = metrics::NewCounterVec({.name = "orvel_v_total", .help = "V."}, {"a", "b"});
  r.MustRegister(vec);
  metrics::Counter& kept = vec->WithLabelValues("x", "y");
  // Strings, string views and a list must lead to the same child, so the lookup depends on the
  // text and not on the argument types.
  EXPECT_EQ(&kept, &vec->WithLabelValues(std::string("x"), std::string_view("y")));
  const std::vector<std::string_view> list = {"x", "y"};
  EXPECT_EQ(&kept, &vec->WithLabelValues(list));
  EXPECT_NE(&kept, &vec->WithLabelValues("y", "x"));
  // Joining the values without a separator would make this the same child as ("x", "y").
  EXPECT_NE(&kept, &vec->WithLabelValues("xy", ""));
  // Many more children rehash the family's map; the handle must not move.
  for (int i = 0; i < 2000; ++i) vec->WithLabelValues(std::to_string(i), "n").Inc();
  kept.Add(5);
  base::Result<std::vector<metrics::MetricFamily>> got = r.Gather();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const std::vector<metrics::Metric>& series = (*got)[0].metrics;
  // The 2000 numbered children and the three made by the lookups above: ("x", "y"), ("y", "x") and
  // ("xy", "").
  ASSERT_EQ(series.size(), 2003u);
  // Digits sort before letters, so the numbered children fill indexes 0 to 1999 and the lettered
  // ones follow.
  EXPECT_THAT(series.front().label_values, ElementsAre("0", "n"));
  // Values compare one label at a time: ("x","y") before ("xy","").
  EXPECT_THAT(series[2000].label_values, ElementsAre("x", "y"));
  EXPECT_EQ(series[2000].value, 5);
  EXPECT_THAT(series[2001].label_values, ElementsAre("xy", ""));
}

TEST(VecDeathTest, WrongNumberOfLabelValuesNamesTheFamily) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto vec = metrics::NewGaugeVec({.name = "orvel_g", .help = "G."}, {"a", "b"});
  // A wrong number of values ends the process instead of returning an error, and the message must
  // say which family was misused.
  EXPECT_DEATH(vec->WithLabelValues("only"), "orvel_g");
}

// The amounts are multiples of 0.5 and the totals are small, so the double sums are exact in
// whatever order the threads add, and a single lost update breaks an equality.
TEST(Concurrency, UpdatesFromEightThreadsAddUpExactly) {
  constexpr int kThreads = 8, kRounds = 20000;
  metrics::Registry r;
  auto kept = metrics::NewCounter({.name = "orvel_kept_total", .help = "K."});
  auto vec = metrics::NewCounterVec({.name = "orvel_vec_total", .help = "V."}, {"zone"});
  auto gauge = metrics::NewGauge({.name = "orvel_g", .help = "G."});
  auto hist = metrics::NewHistogramVec({.name = "orvel_h", .help = "H.", .buckets = {1}}, {"z"});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const std::string zone = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kRounds; ++i) {
        kept->Inc();
        kept->Add(0.5);
        // Looked up anew each round, so that threads also compete to create and find the same
        // child.
        vec->WithLabelValues(zone).Inc();
        gauge->Add(t % 2 == 0 ? 1.5 : -0.5);
        hist->WithLabelValues("all").Observe(i % 2 == 0 ? 0.5 : 2);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 * 20000 = 160000 rounds. kept gains 1.5 in each, 240000 in all. The gauge gets 4 * 20000 *
  // 1.5 = 120000 from the even threads and loses 40000 to the odd ones, leaving 80000, half of
  // kTotal.
  constexpr double kTotal = double{kThreads} * kRounds;
  EXPECT_EQ(kept->Value(), kTotal * 1.5);
  EXPECT_EQ(vec->WithLabelValues("even").Value(), kTotal / 2);
  EXPECT_EQ(vec->WithLabelValues("odd").Value(), kTotal / 2);
  EXPECT_EQ(gauge->Value(), kTotal / 2);
  const metrics::HistogramValue h = hist->WithLabelValues("all").Value();
  EXPECT_EQ(h.count, kThreads * kRounds);
  // Even rounds observe 0.5, within the bound of 1, and odd ones 2, above it, so 80000 fall on
  // each side and the sum is 40000 + 160000.
  EXPECT_EQ(h.buckets[0].cumulative_count, kThreads * kRounds / 2);
  EXPECT_EQ(h.sum, kTotal / 2 * 0.5 + kTotal / 2 * 2);
}

// Reads the registry over and over while eight threads observe, and checks that count, bucket and
// sum of every read describe the same set of observations.
TEST(Concurrency, ScrapeDuringUpdatesSeesWholeHistograms) {
  constexpr int kThreads = 8, kRounds = 20000;
  metrics::Registry r;
  auto hist = metrics::NewHistogram({.name = "orvel_h", .help = "H.", .buckets = {2}});
  r.MustRegister(hist);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // 1 falls in le=2, 3 only in +Inf: the sum tells how many of each.
      for (int i = 0; i < kRounds; ++i) hist->Observe(i % 3 == 0 ? 3 : 1);
      // Comes after the thread's last Observe, so 0 means that every observation has been made.
      running.fetch_sub(1);
    });
  }
  uint64_t last_count = 0;
  int reads = 0;
  for (bool done = false; !done;) {
    // Taken before the read, not after: once it is true, the Gather that follows sees the finished
    // totals, and the loop ends on a complete read.
    done = running.load() == 0;
    base::Result<std::vector<metrics::MetricFamily>> got = r.Gather();
    ASSERT_TRUE(got.ok());
    const metrics::HistogramValue& v = (*got)[0].metrics[0].histogram;
    const uint64_t low = v.buckets[0].cumulative_count;
    ASSERT_LE(low, v.count);
    // Holds only for a whole snapshot. Rounds 0, 1 and 2 observe 3, 1 and 1, which gives low 2,
    // count 3 and sum 2 + 3 * 1 = 5; a read that had the count but not yet the sum of one
    // observation would fail.
    ASSERT_EQ(v.sum, static_cast<double>(low) + 3.0 * static_cast<double>(v.count - low))
        << "count " << v.count << " le=2 " << low;
    // The halves change places at each read, and the total must still not go backwards.
    ASSERT_GE(v.count, last_count);
    last_count = v.count;
    ++reads;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(last_count, uint64_t{kThreads} * kRounds);
  // Each read but the last began with a writer still running, so more than one shows that reads
  // and updates did overlap.
  EXPECT_GT(reads, 1);
}

TEST(ProcessCollector, ReportsThisProcess) {
  metrics::Registry r;
  r.MustRegister(metrics::NewProcessCollector());
  // Reads the registry into a map and checks on the way that each family has one series and the
  // right type. CPU time is the one counter, as it cannot fall; the rest are gauges.
  auto read = [&r] {
    std::map<std::string, std::pair<std::string, double>> got;  // name -> help, value
    base::Result<std::vector<metrics::MetricFamily>> families = r.Gather();
    EXPECT_TRUE(families.ok());
    if (!families.ok()) return got;
    for (const metrics::MetricFamily& f : *families) {
      EXPECT_EQ(f.metrics.size(), 1u) << f.name;
      EXPECT_EQ(f.type, f.name == "process_cpu_seconds_total" ? metrics::MetricType::kCounter
                                                              : metrics::MetricType::kGauge)
          << f.name;
      got[f.name] = {f.help, f.metrics[0].value};
    }
    return got;
  };
  // Taken before the test opens descriptors or burns processor time, as the baseline for both
  // comparisons below.
  auto before = read();
  const std::map<std::string, std::string> help = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."},
      {"process_max_fds", "Maximum number of open file descriptors."},
      {"process_open_fds", "Number of open file descriptors."},
      {"process_resident_memory_bytes", "Resident memory size in bytes."},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds."},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes."},
  };
  // Equal sizes, together with finding each expected name below, rule out any extra family.
  ASSERT_EQ(before.size(), help.size());
  for (const auto& [name, text] : help) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.contains(name));
    EXPECT_EQ(before[name].first, text);
  }

  int fds[3];
  // The three stay open across the second read, so the count must rise by exactly 3 whatever else
  // the process has open.
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto after = read();
  for (int fd : fds) close(fd);
  EXPECT_EQ(after["process_open_fds"].second, before["process_open_fds"].second + 3);

  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // rlim_cur is the soft limit, the one in force, and not the hard ceiling in rlim_max.
  EXPECT_EQ(before["process_max_fds"].second, static_cast<double>(lim.rlim_cur));
  // 1 << 20 is 1 MiB, a floor that exposes a wrong unit: 20 MiB given in kilobytes would read
  // 20480 and fail.
  EXPECT_GT(before["process_resident_memory_bytes"].second, 1 << 20);
  // Resident pages are part of the virtual size, so the order holds without knowing either value.
  EXPECT_GE(before["process_virtual_memory_bytes"].second,
            before["process_resident_memory_bytes"].second);
  EXPECT_GE(before["process_virtual_memory_max_bytes"].second,
            before["process_virtual_memory_bytes"].second);
  // Burn a fifth of a second of processor time; at least half of it must show.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // Spins instead of sleeping, because a sleeping process uses no processor time and the counter
  // would hardly move.
  for (const double start = cpu(); cpu() - start < 0.2;) {
  }
  EXPECT_GE(read()["process_cpu_seconds_total"].second,
            before["process_cpu_seconds_total"].second + 0.1);
  // This test binary started moments ago (the clock ticks are 10 ms).
  const double now = absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch());
  EXPECT_LE(before["process_start_time_seconds"].second, now + 2);
  // A start time counted from boot instead of the epoch would fall far below this limit.
  EXPECT_GT(before["process_start_time_seconds"].second, now - 600);
}

}  // namespace
