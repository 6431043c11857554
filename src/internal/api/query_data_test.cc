// The data-source procedures of the query service over fake sources that
// record what they are asked and answer canned series and intervals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "config/config.h"
#include "config/output.h"
#include "datasource/datasource.h"
#include "datasource/registry.h"
#include "internal/api/api_testing.h"
#include "internal/api/query_service.h"
#include "labels/selector.h"
#include "orvel/v1/query.pb.h"
#include "platform/connect/code.h"
#include "platform/connect/envelope.h"
#include "platform/connect/error.h"
#include "projection/object.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace datasource = orvel::datasource;
namespace labels = orvel::labels;
namespace projection = orvel::projection;
namespace state = orvel::state;
namespace v1 = orvel::v1;
using api::testing::Msg;
using api::testing::SameMessage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-06-01 03:00:00 UTC.
const base::Time kNow(absl::FromCivil(absl::CivilSecond(2026, 6, 1, 3, 0, 0), absl::UTCTimeZone()));

// Milliseconds since the Unix epoch, the unit of from_ms and to_ms, so that windows compare as
// plain integers.
int64_t Ms(const base::Time& t) { return absl::ToUnixMillis(t.instant()); }
// Takes whole seconds since the epoch; tests add an absl duration where they need a fraction.
base::Time At(int64_t seconds) { return base::Time::FromUnixSeconds(seconds); }

// One configured source: answers range queries and, unless built as a
// chart-only source, state intervals; records every request.
class FakeSource : public datasource::Datasource {
 public:
  // Records the request before it looks at the context, so a cancelled call still leaves a trace.
  // Cancellation is checked before fail and wins when both apply.
  base::Result<datasource::Result> QueryRange(const base::Context& ctx,
                                              const datasource::Request& req) override {
    orvel::base::MutexLock lock(mu);
    ranges.push_back(req);
    if (!ctx.Err().ok()) return ctx.Err().error();
    if (fail) return base::Error("source: boom");
    return result;
  }
  base::Status Close() override { return base::OkStatus(); }

  // Guards the records and the canned answers while a query runs; the derived class locks the same
  // mutex. Tests touch the fields without it, before or after their calls.
  orvel::base::Mutex mu;
  std::vector<datasource::Request> ranges;
  datasource::Result result;
  // Makes range queries fail and, in the derived source, state queries too.
  bool fail = false;
};

// Adds the state history interface to the chart source. A plain FakeSource lacks it, and that is
// how the "prom" source comes to answer that it has no availability support.
class FakeStateSource final : public FakeSource, public datasource::AvailabilitySource {
 public:
  // Keeps the order of QueryRange: record, then cancellation, then the canned failure. The
  // intervals are returned whole, neither cut to the window nor filtered by the ids asked for.
  base::Result<datasource::StateIntervals> QueryStateIntervals(
      const base::Context& ctx, const datasource::StateIntervalsRequest& req) override {
    orvel::base::MutexLock lock(mu);
    states.push_back(req);
    if (!ctx.Err().ok()) return ctx.Err().error();
    if (fail) return base::Error("source: boom");
    return intervals;
  }

  std::vector<datasource::StateIntervalsRequest> states;
  datasource::StateIntervals intervals;
};

// Gives the same configuration on every read, for the tests that do not care how often it is read.
class FixedConfig final : public api::ConfigSource {
 public:
  // Shares the object instead of copying it, so a change made later through the test's own pointer
  // shows in Current() as well.
  explicit FixedConfig(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
  std::shared_ptr<const config::Config> Current() const override { return cfg_; }

 private:
  std::shared_ptr<const config::Config> cfg_;
};

// The first read gives cfg, every later one an empty configuration, so
// that an answer built from a second read shows.
class OnceConfig final : public api::ConfigSource {
 public:
  explicit OnceConfig(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
  // The post-increment gives 0 on the first read alone. The counter is mutable because Current()
  // is const, and atomic so that reads from several threads would still hand out cfg_ once.
  std::shared_ptr<const config::Config> Current() const override {
    return reads_++ == 0 ? cfg_ : std::make_shared<const config::Config>();
  }
  // Makes the next read the first again, so one service can be put through several procedures.
  void Reset() { reads_ = 0; }

 private:
  std::shared_ptr<const config::Config> cfg_;
  mutable std::atomic<int> reads_{0};
};

// A read model that knows single objects only: Get looks in the map, while the histories and Rows
// stay empty whatever the map holds.
class RowsModel final : public api::ReadModel {
 public:
  std::optional<projection::Object> Get(const state::ObjectID& id) const override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::vector<projection::HistoryEntry> History(const state::ObjectID&) const override {
    return {};
  }
  std::vector<projection::HistoryEntry> RecentHistory(int) const override { return {}; }
  std::vector<projection::Object> Rows() const override { return {}; }

  std::map<state::ObjectID, projection::Object> rows;
};

// An EXPECT does not stop the helper, so a bad selector text yields an empty selector instead of
// reading the value of a failed result.
labels::Selector Sel(std::string_view text) {
  base::Result<labels::Selector> s = labels::NewSelector(text);
  EXPECT_TRUE(s.ok()) << text;
  return s.ok() ? *s : labels::Selector();
}

// Fixes the type to "line", which the panel list then shows for each panel.
config::PanelSpec Panel(std::string ds, config::PanelQuery query, absl::Duration range) {
  return {.ds = std::move(ds), .query = std::move(query), .range = range, .type = "line"};
}

// Fills in the three required parts; period, downtime handling and down statuses keep their
// defaults until a test configuration sets them.
config::SLOSpec SLO(std::string name, std::string_view selector, double target) {
  return {.name = std::move(name), .selector = Sel(selector), .target = target};
}

// The status fixture's objects (a: env=prod, role=web; a/x: env=prod;
// b: env=dev; b/y: none) with ClickHouse "ch", Prometheus "prom", a
// ClickHouse "broken" that cannot be built, panels, availability on "ch"
// and SLOs.
std::shared_ptr<config::Config> DataConfig() {
  auto cfg = std::make_shared<config::Config>(*api::testing::QueryConfig());
  // Sorted by name, "broken" comes first. A default choice by name would therefore land on it,
  // which is why ui.datasource names "ch" below.
  cfg->datasources = {
      {"ch", config::ClickHouseDatasourceSpec{.url = "http://ch:8123", .table = "perfdata"}},
      {"prom", config::PrometheusDatasourceSpec{.url = "http://prom:9090"}},
      {"broken", config::ClickHouseDatasourceSpec{.url = "broken"}},
  };
  cfg->ui.datasource = "ch";
  // "nobody" has a selector without matches, "orphan" names a source that is not declared, and
  // "unbuilt" names one that is declared but fails to build; the rest can be answered.
  cfg->ui.panels = {
      {"load", Panel("ch", config::NewSemanticQuery(Sel("env=prod"), "env=prod", "load", "max"),
                     absl::Hours(1))},
      {"nobody",
       Panel("ch", config::NewSemanticQuery(Sel("env=staging"), "env=staging", "load", "min"),
             absl::Hours(1))},
      {"sql", Panel("ch", config::SQLQuery{"SELECT 1"}, absl::Minutes(90))},
      {"up", Panel("prom", config::PromQLQuery{"up{job=\"node\"}"}, absl::Minutes(5))},
      {"orphan", Panel("gone", config::PromQLQuery{"up"}, absl::Hours(1))},
      {"unbuilt", Panel("broken", config::SQLQuery{"SELECT 1"}, absl::Hours(1))},
  };
  cfg->ui.availability =
      std::make_shared<const config::AvailabilitySpec>(config::AvailabilitySpec{"ch", 99.5});
  config::SLOSpec web = SLO("web", "role=web", 99.9);
  // The period comes from the copied fixture configuration; at() throws if "work" is not there.
  web.period = cfg->time_periods.at("work");
  web.period_name = "work";
  web.exclude_downtimes = true;
  // Narrower than a default set would need to be: UNKNOWN is left out on purpose of the list, and
  // the report test depends on that.
  web.down_statuses = {state::Status::kCritical, state::Status::kWarning};
  cfg->slos = {{"web", std::move(web)},
               {"all", SLO("all", "!legacy", 99)},
               {"nobody", SLO("nobody", "env=staging", 99)}};
  // Set after the map is filled because the entry is made in place there. The worked-hour report
  // expects the downtime to be excluded.
  cfg->slos.at("all").exclude_downtimes = true;
  return cfg;
}

// Wires the service to fakes through a real registry: the registry calls Build, and Build hands
// out the same fakes that the test fills and inspects. The maps are declared before registry_, so
// they are destroyed after it and the callback's captured pointer never meets fakes that are
// already gone.
class QueryDataTest : public ::testing::Test {
 protected:
  QueryDataTest()
      : registry_(datasource::NewRegistry(
            [this](const config::DatasourceSpec* source) { return Build(source); })) {}

  // Turns a declaration into a fake by kind and url. built_ gets an entry on success alone, so a
  // refused build leaves no trace in it.
  base::Result<std::shared_ptr<datasource::Datasource>> Build(
      const config::DatasourceSpec* source) {
    if (source == nullptr) return base::Error("nothing declared");
    if (const auto* p = std::get_if<config::PrometheusDatasourceSpec>(source)) {
      built_.push_back(p->url);
      return std::shared_ptr<datasource::Datasource>(Chart(p->url));
    }
    // std::get throws for any other kind, so the Prometheus case has to be handled before this
    // line.
    const auto& ch = std::get<config::ClickHouseDatasourceSpec>(*source);
    if (ch.url == "broken") return base::Error("dial refused");
    built_.push_back(ch.url);
    return std::shared_ptr<datasource::Datasource>(States(ch.url));
  }

  // Makes the fake for a url on first use and gives the same one afterwards, so a test can set its
  // answers before the service has the source built.
  std::shared_ptr<FakeStateSource> States(const std::string& url) {
    auto& s = states_[url];
    if (s == nullptr) s = std::make_shared<FakeStateSource>();
    return s;
  }
  // Uses a map of its own, so a Prometheus and a ClickHouse source with the same url stay two
  // different fakes.
  std::shared_ptr<FakeSource> Chart(const std::string& url) {
    auto& s = charts_[url];
    if (s == nullptr) s = std::make_shared<FakeSource>();
    return s;
  }
  // The url has to match the one in DataConfig, or the test would fill a fake that the service
  // never asks.
  FakeStateSource& ch() { return *States("http://ch:8123"); }
  FakeSource& prom() { return *Chart("http://prom:9090"); }

  // A service over cfg_ as it is now.
  std::unique_ptr<api::QueryService> Svc() {
    // Services made one after another share the rows, the clock and the registry, so a source may
    // already be built when a later service asks for it.
    return api::NewQueryService(rows_, std::make_shared<FixedConfig>(cfg_), registry_, clk_, {});
  }

  // Stores the row under its own id and replaces an earlier row with that id. NewObject takes the
  // id before the map key is moved from it.
  void AddRow(state::ObjectID id, std::string perfdata = "") {
    projection::Object row = projection::NewObject(id);
    row.perfdata = std::move(perfdata);
    rows_->rows.insert_or_assign(std::move(id), std::move(row));
  }

  std::shared_ptr<config::Config> cfg_ = DataConfig();
  std::shared_ptr<RowsModel> rows_ = std::make_shared<RowsModel>();
  // Stands still at kNow, so a window that ends now has exact bounds.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kNow);
  std::map<std::string, std::shared_ptr<FakeStateSource>> states_;
  std::map<std::string, std::shared_ptr<FakeSource>> charts_;
  std::vector<std::string> built_;  // urls, in build order
  std::shared_ptr<datasource::Registry> registry_;
  const base::Context ctx_ = base::Context::Background();
};

// The code and message a failed call answers; "ok" for success.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  // Joins the code's name and the message, as in "not_found: object a not found", so that one
  // string comparison checks both.
  if (r.ok()) return "ok";
  const connect::Error e = connect::ErrorOf(r.error());
  return std::string(connect::CodeName(e.code)) + ": " + e.message;
}

TEST_F(QueryDataTest, EachCallReadsTheConfigurationOnce) {
  AddRow(state::NewHostID("a"));
  // With this source a second read within a call would see no panels, data sources or SLOs, and
  // the call would fail or lose its members.
  auto source = std::make_shared<OnceConfig>(cfg_);
  auto svc = api::NewQueryService(rows_, source, registry_, clk_, {});
  v1::QueryPanelRequest panel;
  panel.set_name("load");
  ORVEL_EXPECT_OK(svc->QueryPanel(ctx_, connect::Request(panel)));
  // The first call has used up the one good read, so the counter goes back before the next
  // procedure.
  source->Reset();
  v1::QueryObjectMetricRequest metric;
  metric.set_host("a");
  ORVEL_EXPECT_OK(svc->QueryObjectMetric(ctx_, connect::Request(metric)));
  source->Reset();
  v1::QuerySLOReportRequest slo;
  slo.set_slo("web");
  // from_ms stays 0, which makes a valid window of one second.
  slo.set_to_ms(1000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto report, svc->QuerySLOReport(ctx_, connect::Request(slo)));
  // Only object a carries role=web. Members looked up in a second, empty configuration would not
  // be counted.
  EXPECT_EQ(report.Msg().slo().member_count(), 1);
  source->Reset();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto slos,
                             svc->ListSLOs(ctx_, connect::Request(v1::ListSLOsRequest())));
  // The first SLO by name is "all", whose selector takes in a, a/x, b and b/y.
  EXPECT_EQ(slos.Msg().slos(0).member_count(), 4);
}

using QueryDataWindow = QueryDataTest;

// The step is the window divided by 200, rounded up to whole seconds and never below 10 s. One
// hour gives 3600 / 200 = 18 s, ten minutes would give 3 s and so gets 10 s.
TEST_F(QueryDataWindow, StepAndWindowFollowTheRequest) {
  AddRow(state::NewServiceID("a", "x"));
  const int64_t now = Ms(kNow);
  const std::string bad_range = "invalid_argument: range: time: invalid duration \"x\"";
  struct Case {
    std::string name;
    bool metric;  // QueryObjectMetric of a/x, else QueryPanel "load" (range 1h)
    int64_t from_ms, to_ms;
    std::string range;
    std::string outcome;
    int64_t want_from_ms, want_to_ms;
    absl::Duration want_step;
  };
  // The 2001 s window gives 10.005, so 11 s; one millisecond over 2000 s gives 11 s as well. A
  // range of -1h puts the start an hour after the end and falls back to the smallest step. Refused
  // cases leave the expected window at zero, as it is not compared.
  const Case cases[] = {
      {"panel range ending now", false, 0, 0, "", "ok", now - 3'600'000, now, absl::Seconds(18)},
      {"request range wins", false, 0, 0, "10m", "ok", now - 600'000, now, absl::Seconds(10)},
      {"explicit window of 2001 s", false, 1000, 2'002'000, "1h", "ok", 1000, 2'002'000,
       absl::Seconds(11)},
      {"fraction rounds up", false, 1000, 2'001'001, "", "ok", 1000, 2'001'001, absl::Seconds(11)},
      {"zero range is empty", false, 0, 0, "0", "ok", now, now, absl::Seconds(10)},
      {"negative range is reversed", false, 0, 0, "-1h", "ok", now + 3'600'000, now,
       absl::Seconds(10)},
      {"metric looks back 6 h", true, 0, 0, "", "ok", now - 21'600'000, now, absl::Seconds(108)},
      {"metric with 24 h", true, 0, 0, "24h", "ok", now - 86'400'000, now, absl::Seconds(432)},
      {"from alone", false, 1000, 0, "", "invalid_argument: from_ms and to_ms come together"},
      {"to alone", true, 0, 1000, "", "invalid_argument: from_ms and to_ms come together"},
      {"equal bounds", false, 5000, 5000, "", "invalid_argument: to_ms must be after from_ms"},
      {"reversed bounds", true, 5000, 4000, "", "invalid_argument: to_ms must be after from_ms"},
      {"bad panel range", false, 0, 0, "x", bad_range},
      {"bad metric range", true, 0, 0, "x", bad_range},
  };
  auto svc = Svc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the cases, so its record is emptied for the count below to be this
    // case's own.
    ch().ranges.clear();
    std::string outcome;
    if (c.metric) {
      v1::QueryObjectMetricRequest req;
      req.set_host("a");
      req.set_service("x");
      req.set_metric("rta");
      req.set_range(c.range);
      req.set_from_ms(c.from_ms);
      req.set_to_ms(c.to_ms);
      outcome = Outcome(svc->QueryObjectMetric(ctx_, connect::Request(req)));
    } else {
      v1::QueryPanelRequest req;
      req.set_name("load");
      req.set_range(c.range);
      req.set_from_ms(c.from_ms);
      req.set_to_ms(c.to_ms);
      outcome = Outcome(svc->QueryPanel(ctx_, connect::Request(req)));
    }
    // Stops on a mismatch, because what follows depends on whether the call was answered or
    // refused.
    ASSERT_EQ(outcome, c.outcome);
    if (c.outcome != "ok") {
      // A refused window must not reach the source.
      EXPECT_THAT(ch().ranges, IsEmpty());
      continue;
    }
    ASSERT_EQ(ch().ranges.size(), 1u);
    const datasource::Request& got = ch().ranges[0];
    EXPECT_EQ(Ms(got.from), c.want_from_ms);
    // The end is the fake clock's time where the request gives no window, and the request's own
    // to_ms otherwise, even if a range is sent with it.
    EXPECT_EQ(Ms(got.to), c.want_to_ms);
    EXPECT_EQ(got.step, c.want_step);
    // Checked before the fields behind it are read.
    ASSERT_TRUE(got.semantic.has_value());
    if (c.metric) {
      // The host and service of the request become one object text. The request names no
      // aggregate, so "avg" is the service's own choice.
      EXPECT_THAT(got.semantic->object_ids, ElementsAre("a/x"));
      EXPECT_EQ(got.semantic->metric, "rta");
      EXPECT_EQ(got.semantic->agg, "avg");
    }
  }
}

using QueryDataPanels = QueryDataTest;

// Panels whose source is undeclared or cannot be built are listed like the others, so listing
// needs no working source. The order is by name, not as DataConfig writes them, and the range text
// keeps its zero units: 5 minutes read "5m0s".
TEST_F(QueryDataPanels, ListPanelsByNameWithRangeText) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got,
                             Svc()->ListPanels(ctx_, connect::Request(v1::ListPanelsRequest())));
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::ListPanelsResponse>(R"pb(
                            panels { name: "load" type: "line" range: "1h0m0s" ds: "ch" }
                            panels { name: "nobody" type: "line" range: "1h0m0s" ds: "ch" }
                            panels { name: "orphan" type: "line" range: "1h0m0s" ds: "gone" }
                            panels { name: "sql" type: "line" range: "1h30m0s" ds: "ch" }
                            panels { name: "unbuilt" type: "line" range: "1h0m0s" ds: "broken" }
                            panels { name: "up" type: "line" range: "5m0s" ds: "prom" }
                          )pb")));
}

TEST_F(QueryDataPanels, EachQueryKindBecomesItsRequest) {
  auto svc = Svc();
  auto query = [&](const std::string& name) {
    v1::QueryPanelRequest req;
    req.set_name(name);
    return svc->QueryPanel(ctx_, connect::Request(req));
  };
  // The order of these four calls fixes the indexes used below: the first three go to "ch", the
  // last one to "prom".
  ORVEL_ASSERT_OK(query("load"));
  ORVEL_ASSERT_OK(query("nobody"));
  ORVEL_ASSERT_OK(query("sql"));
  ORVEL_ASSERT_OK(query("up"));

  ASSERT_EQ(ch().ranges.size(), 3u);
  // The selector's objects in ObjectID order, as object texts.
  ASSERT_TRUE(ch().ranges[0].semantic.has_value());
  // No row was added to the read model, so the matching objects have to come from the
  // configuration.
  EXPECT_THAT(ch().ranges[0].semantic->object_ids, ElementsAre("a", "a/x"));
  EXPECT_EQ(ch().ranges[0].semantic->metric, "load");
  EXPECT_EQ(ch().ranges[0].semantic->agg, "max");
  // A request carries either the semantic part or raw text; for a semantic query the text stays
  // empty.
  EXPECT_EQ(ch().ranges[0].raw, "");
  // A selector that matches nothing still asks, for nobody.
  ASSERT_TRUE(ch().ranges[1].semantic.has_value());
  // An empty list means that nothing matched. It must reach the source as such and not turn into a
  // query without an object filter.
  EXPECT_THAT(ch().ranges[1].semantic->object_ids, IsEmpty());
  EXPECT_FALSE(ch().ranges[2].semantic.has_value());
  EXPECT_EQ(ch().ranges[2].raw, "SELECT 1");
  // 90 minutes are 5400 s, and 5400 / 200 = 27.
  EXPECT_EQ(ch().ranges[2].step, absl::Seconds(27));

  ASSERT_EQ(prom().ranges.size(), 1u);
  EXPECT_FALSE(prom().ranges[0].semantic.has_value());
  // PromQL text goes to the source as configured, quotes included.
  EXPECT_EQ(prom().ranges[0].raw, "up{job=\"node\"}");
}

TEST_F(QueryDataPanels, SeriesBecomeMillisecondPoints) {
  // The 250 ms of the first point must survive, and the 999 µs of the second fall away:
  // 1700000018.000999 s becomes 1700000018000. The series without points has to appear in the
  // answer too.
  prom().result.series = {
      {.name = "up{job=node}",
       .points = {{At(1'700'000'000) + absl::Milliseconds(250), 1},
                  {At(1'700'000'018) + absl::Microseconds(999), -2.5}},
       .unit = "s"},
      {.name = "empty"},
  };
  v1::QueryPanelRequest req;
  req.set_name("up");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QueryPanel(ctx_, connect::Request(req)));
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::QueryPanelResponse>(R"pb(
                            series {
                              name: "up{job=node}"
                              unit: "s"
                              points { ts_ms: 1700000000250 value: 1 }
                              points { ts_ms: 1700000018000 value: -2.5 }
                            }
                            series { name: "empty" }
                          )pb")));
}

TEST_F(QueryDataPanels, FailuresInCheckOrder) {
  // Set for the whole test, yet it shows in the last case alone, because the others end before a
  // source is asked.
  ch().fail = true;
  struct Case {
    std::string panel;
    int64_t from_ms, to_ms;
    std::string outcome;
  };
  // The first case has a bad window too, but the unknown panel name is reported first. A source
  // that cannot be built answers internal, while one that fails to answer the query is
  // unavailable.
  const Case cases[] = {
      {"nope", 1000, 0, "not_found: panel \"nope\" not found"},
      // A bad window is reported before the undeclared source.
      {"orphan", 1000, 0, "invalid_argument: from_ms and to_ms come together"},
      {"orphan", 0, 0, "failed_precondition: panel \"orphan\": datasource \"gone\" not declared"},
      {"unbuilt", 0, 0, "internal: datasource: registry: build \"broken\": dial refused"},
      {"load", 0, 0, "unavailable: source: boom"},
  };
  auto svc = Svc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel + " " + c.outcome);
    v1::QueryPanelRequest req;
    req.set_name(c.panel);
    req.set_from_ms(c.from_ms);
    req.set_to_ms(c.to_ms);
    EXPECT_EQ(Outcome(svc->QueryPanel(ctx_, connect::Request(req))), c.outcome);
  }
}

TEST_F(QueryDataPanels, AbandonedCallReachesTheSource) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call starts, so nothing depends on timing.
  cancel();
  v1::QueryPanelRequest req;
  req.set_name("load");
  // The message is the context's own error as the fake returns it, and the service reports it like
  // other source failures.
  EXPECT_EQ(Outcome(Svc()->QueryPanel(ctx, connect::Request(req))),
            "unavailable: context canceled");
  // One recorded request shows that the service passed the cancelled context on instead of
  // stopping before the source.
  EXPECT_EQ(ch().ranges.size(), 1u);
}

using QueryDataMetrics = QueryDataTest;

TEST_F(QueryDataMetrics, ListObjectMetricsGivesDistinctLabelsInByteOrder) {
  // "load" and "rta" occur twice and must be listed once, and the quoted label keeps its space but
  // loses its quotes. In byte order capitals sort before small letters, so Zed comes first.
  AddRow(state::NewServiceID("a", "x"), "rta=3ms;5;10 load=1 'disk /'=5% Zed=1 load=4 rta=1ms");
  AddRow(state::NewHostID("b"));
  auto svc = Svc();
  auto list = [&](std::string host, std::string service) {
    v1::ListObjectMetricsRequest req;
    req.set_host(std::move(host));
    req.set_service(std::move(service));
    return svc->ListObjectMetrics(ctx_, connect::Request(req));
  };
  ORVEL_ASSERT_OK_AND_ASSIGN(auto ax, list("a", "x"));
  EXPECT_THAT(ax.Msg().metrics(), ElementsAre("Zed", "disk /", "load", "rta"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto b, list("b", ""));
  // An object without performance data gives an empty list, not an error.
  EXPECT_THAT(b.Msg().metrics(), IsEmpty());
  // b/y is configured but has no row, so existence is decided by the read model. Likewise a/x
  // having a row does not make its host a known.
  EXPECT_EQ(Outcome(list("b", "y")), "not_found: object b/y not found");
  EXPECT_EQ(Outcome(list("a", "")), "not_found: object a not found");
}

TEST_F(QueryDataMetrics, DefaultDatasourceChoice) {
  AddRow(state::NewHostID("a"));
  const config::DatasourceSpec ch_a = config::ClickHouseDatasourceSpec{.url = "http://a"};
  const config::DatasourceSpec ch_b = config::ClickHouseDatasourceSpec{.url = "http://b"};
  // Shares its url with ch_a, so the refusals below have to come from the kind of the source and
  // not from its address.
  const config::DatasourceSpec prom_a = config::PrometheusDatasourceSpec{.url = "http://a"};
  struct Case {
    std::string name;
    std::map<std::string, config::DatasourceSpec> declared;
    std::string ui;
    std::string host;
    int64_t from_ms;
    std::string outcome;
    std::string built;  // the url of the source asked
  };
  // The checks run in the order data source, object, window. "none declared" breaks all three
  // rules and reports the first, and "missing object" breaks the last two and reports the object.
  const Case cases[] = {
      {"first by name", {{"b", ch_b}, {"a", ch_a}}, "", "a", 0, "ok", "http://a"},
      {"the ui's choice", {{"b", ch_b}, {"a", ch_a}}, "b", "a", 0, "ok", "http://b"},
      {"first is prometheus",
       {{"b", ch_b}, {"a", prom_a}},
       "",
       "a",
       0,
       "failed_precondition: default datasource \"a\" is not clickhouse"},
      {"ui names prometheus",
       {{"b", ch_b}, {"a", prom_a}},
       "a",
       "a",
       0,
       "failed_precondition: default datasource \"a\" is not clickhouse"},
      {"none declared", {}, "", "nope", 1000, "failed_precondition: no datasource declared"},
      // A missing object is reported before a bad window.
      {"missing object", {{"a", ch_a}}, "", "nope", 1000, "not_found: object nope not found"},
      {"bad window",
       {{"a", ch_a}},
       "",
       "a",
       1000,
       "invalid_argument: from_ms and to_ms come together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is changed before the service for this case is made, so each case sees its
    // own declarations.
    cfg_->datasources = c.declared;
    cfg_->ui.datasource = c.ui;
    built_.clear();
    v1::QueryObjectMetricRequest req;
    req.set_host(c.host);
    req.set_metric("");
    // to_ms stays 0, so a from_ms of 1000 makes half a window and 0 makes none, which falls back
    // to the default range.
    req.set_from_ms(c.from_ms);
    EXPECT_EQ(Outcome(Svc()->QueryObjectMetric(ctx_, connect::Request(req))), c.outcome);
    if (c.outcome == "ok") {
      // Exactly one source is built: choosing the default must not build the other declared one.
      EXPECT_THAT(built_, ElementsAre(c.built));
      const auto& ranges = States(c.built)->ranges;
      ASSERT_FALSE(ranges.empty());
      // The metric is passed on unchecked, empty too.
      EXPECT_EQ(ranges.back().semantic->metric, "");
    } else {
      // The refused calls end before any source is built, also where a Prometheus source is the
      // default.
      EXPECT_THAT(built_, IsEmpty());
    }
  }
}

using QueryDataAvailability = QueryDataTest;

TEST_F(QueryDataAvailability, DownStatusesAndWindowChecks) {
  // a: OK for 3000 s then WARNING for 600 s.
  ch().intervals.hard = {{"a", At(0), At(3000), "OK"}, {"a", At(3000), At(3600), "WARNING"}};
  struct Case {
    std::string name;
    std::vector<int> down;
    int64_t from_ms, to_ms;
    std::string outcome;
    double uptime = 0;
  };
  // WARNING lasts 600 of 3600 s, 16.67 %, so the uptime is 83.33 % where it counts as down and 100
  // % where it does not. Naming it twice must not count it twice. Both bounds at zero are refused
  // here, unlike for a panel, where they select its range.
  const Case cases[] = {
      // Empty: the default down set, which holds WARNING.
      {"default set", {}, 0, 3'600'000, "ok", 100 - 600.0 / 3600 * 100},
      {"critical only", {v1::STATUS_CRITICAL}, 0, 3'600'000, "ok", 100},
      {"warning twice",
       {v1::STATUS_WARNING, v1::STATUS_WARNING},
       0,
       3'600'000,
       "ok",
       100 - 600.0 / 3600 * 100},
      {"pending",
       {v1::STATUS_CRITICAL, v1::STATUS_PENDING},
       0,
       3'600'000,
       "invalid_argument: down_statuses: must not include STATUS_PENDING"},
      {"out of range",
       {7},
       0,
       3'600'000,
       "invalid_argument: invalid_argument: status: out of "
       "range: 7"},
      {"negative",
       {-1},
       0,
       3'600'000,
       "invalid_argument: invalid_argument: status: out of "
       "range: -1"},
      // The statuses are read before the window.
      {"pending and bad window",
       {v1::STATUS_PENDING},
       5,
       5,
       "invalid_argument: down_statuses: must not include STATUS_PENDING"},
      {"equal bounds", {}, 5, 5, "invalid_argument: to_ms must be after from_ms"},
      {"both zero", {}, 0, 0, "invalid_argument: to_ms must be after from_ms"},
      {"reversed", {}, 3'600'000, 0, "invalid_argument: to_ms must be after from_ms"},
  };
  auto svc = Svc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that a refused case can show that no state query was made.
    ch().states.clear();
    v1::QueryAvailabilityRequest req;
    // The cast lets numbers outside the enum, such as 7 and -1, into the request, so that the
    // service has to reject them itself.
    for (int s : c.down) req.add_down_statuses(static_cast<v1::Status>(s));
    req.set_from_ms(c.from_ms);
    req.set_to_ms(c.to_ms);
    auto got = svc->QueryAvailability(ctx_, connect::Request(req));
    // Compared before the answer is opened; the rows are read only for a call that succeeded.
    ASSERT_EQ(Outcome(got), c.outcome);
    if (!got.ok()) {
      EXPECT_THAT(ch().states, IsEmpty());
      continue;
    }
    ASSERT_EQ(got->Msg().rows_size(), 1);
    // A comparison that allows rounding in the last digits, since the expected percentage is
    // computed in floating point too.
    EXPECT_DOUBLE_EQ(got->Msg().rows(0).uptime_pct(), c.uptime);
  }
}

TEST_F(QueryDataAvailability, AnswersEveryObjectWithTargetAndDataFrom) {
  // b comes before a on purpose: the answer has to be sorted by object id.
  ch().intervals.hard = {{"b", At(0), At(3600), "OK"}, {"a", At(0), At(3600), "CRITICAL"}};
  ch().intervals.unreachable = {{"b", At(100), At(400), "UNREACHABLE"}};
  ch().intervals.downtimes = {{"a", At(0), At(1800), ""}};
  // One day before the epoch plus 5 ms: -86400000 + 5 = -86399995, which shows that negative times
  // and milliseconds survive.
  ch().intervals.data_from = At(-86'400) + absl::Milliseconds(5);
  v1::QueryAvailabilityRequest req;
  req.set_to_ms(3'600'000);
  req.set_exclude_downtimes(true);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QueryAvailability(ctx_, connect::Request(req)));
  // For a, 1800 of the 3600 CRITICAL seconds lie in downtime and are forgiven: 1800 / 3600 leaves
  // 50 %, and determined_seconds stays at 3600. For b the 300 unreachable seconds are taken out of
  // OK and count as down: 3300 / 3600 is 91.67 %.
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::QueryAvailabilityResponse>(R"pb(
                            rows {
                              object_id: "a"
                              status_seconds { key: "CRITICAL" value: 3600 }
                              downtime_seconds: 1800
                              uptime_pct: 50
                              determined_seconds: 3600
                            }
                            rows {
                              object_id: "b"
                              status_seconds { key: "OK" value: 3300 }
                              status_seconds { key: "UNREACHABLE" value: 300 }
                              uptime_pct: 91.66666666666666
                              determined_seconds: 3600
                            }
                            target: 99.5
                            data_from_ms: -86399995
                          )pb")));
  ASSERT_EQ(ch().states.size(), 1u);
  EXPECT_EQ(ch().states[0].from, At(0));
  EXPECT_EQ(ch().states[0].to, At(3600));
  // An empty id list asks for all objects here, so the query is not limited to configured ones.
  EXPECT_THAT(ch().states[0].object_ids, IsEmpty());

  // No recorded state change: no rows and no start of data.
  ch().intervals = {};
  ORVEL_ASSERT_OK_AND_ASSIGN(auto empty, Svc()->QueryAvailability(ctx_, connect::Request(req)));
  // The target comes from the configuration, so it is there without any data.
  EXPECT_TRUE(SameMessage(empty.Msg(), Msg<v1::QueryAvailabilityResponse>("target: 99.5")));
}

// The three state-history procedures: the availability section is read
// first, then the source, and only then the rest of the request (the SLO
// report looks its SLO up before all of it).
TEST_F(QueryDataAvailability, SourceFailuresInOrder) {
  // Runs one of the three procedures and gives its outcome. With to_ms = 0 the window is bad as
  // well, so every request carries a mistake that must stay hidden as long as the section or the
  // source fails first.
  auto call = [&](const std::string& proc, int64_t to_ms, const std::string& slo = "web") {
    auto svc = Svc();
    if (proc == "availability") {
      v1::QueryAvailabilityRequest req;
      // Together with a bad window this shows which of the two is reported first: the statuses.
      req.add_down_statuses(v1::STATUS_PENDING);
      req.set_to_ms(to_ms);
      return Outcome(svc->QueryAvailability(ctx_, connect::Request(req)));
    }
    if (proc == "timeline") {
      v1::QueryObjectTimelineRequest req;
      req.set_object_id("a");
      req.set_to_ms(to_ms);
      return Outcome(svc->QueryObjectTimeline(ctx_, connect::Request(req)));
    }
    v1::QuerySLOReportRequest req;
    req.set_slo(slo);
    req.set_to_ms(to_ms);
    return Outcome(svc->QuerySLOReport(ctx_, connect::Request(req)));
  };
  const std::string pending = "invalid_argument: down_statuses: must not include STATUS_PENDING";
  const std::string order = "invalid_argument: to_ms must be after from_ms";
  struct Case {
    std::string name;
    std::string ds;  // the availability data source; empty: no section
    std::string availability, timeline, slo;
  };
  // A source without state history answers unavailable, one that cannot be built internal, and a
  // missing section failed_precondition. With a working source the request's own mistakes come to
  // light.
  const Case cases[] = {
      {"no section", "", "failed_precondition: availability is not configured (ui.availability)",
       "failed_precondition: availability is not configured (ui.availability)",
       "failed_precondition: availability is not configured (ui.availability)"},
      {"no state history", "prom", "unavailable: datasource: no availability support: \"prom\"",
       "unavailable: datasource: no availability support: \"prom\"",
       "unavailable: datasource: no availability support: \"prom\""},
      {"cannot build", "broken", "internal: datasource: registry: build \"broken\": dial refused",
       "internal: datasource: registry: build \"broken\": dial refused",
       "internal: datasource: registry: build \"broken\": dial refused"},
      {"request checks", "ch", pending, order, order},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for a configuration without the section. The last case leaves "ch" in
    // place, and the calls after the loop depend on that.
    cfg_->ui.availability =
        c.ds.empty()
            ? nullptr
            : std::make_shared<const config::AvailabilitySpec>(config::AvailabilitySpec{c.ds, 99});
    EXPECT_EQ(call("availability", 0), c.availability);
    EXPECT_EQ(call("timeline", 0), c.timeline);
    EXPECT_EQ(call("slo", 0), c.slo);
    // An unknown SLO is reported before everything else.
    EXPECT_EQ(call("slo", 0, "nope"), "not_found: slo \"nope\" not found");
  }
  // Not one of the refused calls, in any of the cases, got as far as a state query.
  EXPECT_THAT(ch().states, IsEmpty());

  // The query itself fails.
  ch().fail = true;
  // A to_ms of 1000 makes the window valid, so the call gets through to the failing source.
  EXPECT_EQ(call("timeline", 1000), "unavailable: source: boom");
  EXPECT_EQ(call("slo", 1000), "unavailable: source: boom");
  // Built by hand because call() adds STATUS_PENDING to its availability request, which would be
  // refused before the source is asked.
  v1::QueryAvailabilityRequest req;
  req.set_to_ms(1000);
  EXPECT_EQ(Outcome(Svc()->QueryAvailability(ctx_, connect::Request(req))),
            "unavailable: source: boom");
}

using QueryDataTimeline = QueryDataTest;

TEST_F(QueryDataTimeline, OnlyHardStretchesAsReceived) {
  // The later stretch comes first and the two overlap by 1.5 ms, so sorting, joining or trimming
  // by the service would show. The fraction of a millisecond is cut off: 600.0015 s becomes
  // 600001.
  ch().intervals.hard = {{"a/x", At(600), At(1200), "CRITICAL"},
                         {"a/x", At(0), At(600) + absl::Microseconds(1500), "OK"}};
  // Unreachable time and downtime must leave the timeline as it is; it shows the hard states
  // alone.
  ch().intervals.unreachable = {{"a/x", At(700), At(800), "UNREACHABLE"}};
  ch().intervals.downtimes = {{"a/x", At(0), At(100), ""}};
  v1::QueryObjectTimelineRequest req;
  req.set_object_id("a/x");
  // A start before the epoch is accepted and reaches the source unchanged.
  req.set_from_ms(-1000);
  req.set_to_ms(1'200'000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QueryObjectTimeline(ctx_, connect::Request(req)));
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::QueryObjectTimelineResponse>(R"pb(
                            intervals { from_ms: 600000 to_ms: 1200000 status: "CRITICAL" }
                            intervals { from_ms: 0 to_ms: 600001 status: "OK" }
                          )pb")));
  ASSERT_EQ(ch().states.size(), 1u);
  EXPECT_EQ(ch().states[0].from, base::Time(absl::FromUnixMillis(-1000)));
  EXPECT_EQ(ch().states[0].to, At(1200));
  // The query is limited to the object asked for, with its id as the request spells it.
  EXPECT_THAT(ch().states[0].object_ids, ElementsAre("a/x"));
}

using QueryDataSLO = QueryDataTest;

TEST_F(QueryDataSLO, ListSLOsWithTheirMembersNow) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got,
                             Svc()->ListSLOs(ctx_, connect::Request(v1::ListSLOsRequest())));
  // Members are counted from the configuration, as no row was added to the read model. "nobody"
  // has a count of 0, the default value, so the expected text leaves it out.
  EXPECT_TRUE(SameMessage(
      got.Msg(), Msg<v1::ListSLOsResponse>(R"pb(
        slos { name: "all" selector: "!legacy" target: 99 exclude_downtimes: true member_count: 4 }
        slos { name: "nobody" selector: "env=staging" target: 99 }
        slos {
          name: "web"
          selector: "role=web"
          target: 99.9
          period: "work"
          exclude_downtimes: true
          down_statuses: [ STATUS_CRITICAL, STATUS_WARNING ]
          member_count: 1
        }
      )pb")));
}

// The SLO arithmetic's hour: a with CRITICAL partly in downtime, a/x
// unreachable for 300 s, b PENDING throughout, b/y without history.
TEST_F(QueryDataSLO, ReportCarriesTheArithmeticEndToEnd) {
  // b is PENDING for the whole hour and b/y is left out, which covers an object with no determined
  // state and one with no history.
  ch().intervals.hard = {{"a", At(0), At(1800), "OK"},
                         {"a", At(1800), At(2400), "CRITICAL"},
                         {"a", At(2400), At(3600), "OK"},
                         {"a/x", At(0), At(3600), "OK"},
                         {"b", At(0), At(3600), "PENDING"}};
  ch().intervals.unreachable = {{"a/x", At(1000), At(1300), "UNREACHABLE"}};
  ch().intervals.downtimes = {{"a", At(2000), At(2200), ""}};
  // Five seconds before the window, given back as -5000 ms below.
  ch().intervals.data_from = At(-5);
  v1::QuerySLOReportRequest req;
  req.set_slo("all");
  req.set_to_ms(3'600'000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QuerySLOReport(ctx_, connect::Request(req)));
  // The same expected report as for a real server with these events, with the start of the data as
  // the only argument.
  EXPECT_TRUE(SameMessage(got.Msg(), api::testing::WorkedHourReport(-5000)));
  ASSERT_EQ(ch().states.size(), 1u);
  // The source is asked for the SLO's members by name, b/y among them although it has no history.
  EXPECT_THAT(ch().states[0].object_ids, ElementsAre("a", "a/x", "b", "b/y"));
}

TEST_F(QueryDataSLO, PeriodAndDownStatusesAreTheSLOs) {
  // Monday 2026-06-01 08:00 to 10:00 UTC; "work" opens at 09:00.
  const int64_t from = Ms(kNow) + 5 * 3'600'000;
  // UNKNOWN covers both hours, so the uptime below depends on the SLO's own list of down statuses.
  ch().intervals.hard = {{"a", base::Time(absl::FromUnixMillis(from)),
                          base::Time(absl::FromUnixMillis(from + 7'200'000)), "UNKNOWN"}};
  v1::QuerySLOReportRequest req;
  req.set_slo("web");
  req.set_from_ms(from);
  req.set_to_ms(from + 7'200'000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QuerySLOReport(ctx_, connect::Request(req)));
  // Of the two hours only 09:00 to 10:00 lies inside the period, which leaves 3600 s.
  EXPECT_EQ(got.Msg().period_seconds(), 3600);
  ASSERT_EQ(got.Msg().rows_size(), 1);
  // UNKNOWN is not among the SLO's down statuses.
  EXPECT_EQ(got.Msg().rows(0).row().uptime_pct(), 100);
  // Time outside the period is not counted for the object either, although the state covers it.
  EXPECT_EQ(got.Msg().rows(0).row().determined_seconds(), 3600);
  // A target of 99.9 % leaves 0.1 % of 3600 s, 3.6 s, which is cut to whole seconds.
  EXPECT_EQ(got.Msg().rows(0).budget_seconds(), 3);
}

TEST_F(QueryDataSLO, MatchingNothingQueriesNothing) {
  // History that would give a row if the service asked without an object filter or took in objects
  // that are not members.
  ch().intervals.hard = {{"a", At(0), At(3600), "OK"}};
  ch().intervals.data_from = At(1);
  v1::QuerySLOReportRequest req;
  req.set_slo("nobody");
  req.set_to_ms(3'600'000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, Svc()->QuerySLOReport(ctx_, connect::Request(req)));
  // The length of the period is still worked out, while rows and the start of the data are absent
  // because no source was queried.
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::QuerySLOReportResponse>(R"pb(
                            slo { name: "nobody" selector: "env=staging" target: 99 }
                            period_seconds: 3600
                          )pb")));
  EXPECT_THAT(ch().states, IsEmpty());
}

}  // namespace
