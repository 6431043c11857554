// The data-source procedures through the RPC layer (Connect JSON from
// curl): a PromQL panel by the Prometheus data source against a real
// prometheus, availability and an SLO report by the ClickHouse data source
// over a known history in a real clickhouse-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "clock/fake.h"
#include "config/config.h"
#include "config/output.h"
#include "config/store.h"
#include "datasource/clickhouse/clickhouse.h"
#include "datasource/prometheus/prometheus.h"
#include "datasource/registry.h"
#include "google/protobuf/util/json_util.h"
#include "internal/api/api_testing.h"
#include "internal/api/query_service.h"
#include "labels/selector.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "orvel/v1/query.pb.h"
#include "platform/clickhouse/clickhouse.h"
#include "platform/connect/echo_testing.h"
#include "platform/http/mux.h"
#include "platform/httpclient/client.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "sink/clickhouse/client.h"
#include "sink/clickhouse/schema.h"
#include "testutil/clickhouse.h"
#include "testutil/prometheus.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace datasource = orvel::datasource;
namespace http = orvel::platform::http;
namespace httpclient = orvel::httpclient;
namespace projection = orvel::projection;
namespace v1 = orvel::v1;
using api::testing::SameMessage;

// Adapts the shared HTTP client to the interface the Prometheus data source sends through, so its
// queries travel over a real connection. One client is made with the adapter and lives as long as
// it does.
class ClientDoer final : public datasource::prometheus::HttpDoer {
 public:
  // Hands the context, the request and the body limit on unchanged; the client's answer or error
  // comes back as it is.
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req,
                                        size_t max_body) const override {
    return client_->Send(ctx, req, max_body);
  }

 private:
  std::shared_ptr<const httpclient::Client> client_ = httpclient::NewClient();
};

TEST(QueryDataOverHTTP, PromQLPanelFromARealPrometheus) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  // Five samples ten minutes apart, the last one at least ten minutes ago.
  const int64_t t0 = absl::ToUnixSeconds(absl::Now()) / 600 * 600 - 3000;
  // Kept as text because the same spelling goes into the samples and into the expected JSON: 42
  // has to stay 42, not 42.0.
  const char* values[] = {"1.5", "-3.25", "0.001", "42", "7"};
  std::string samples = "# TYPE fixture_gauge gauge\n";
  // Sample i lies at t0 + 600 * i. With now = 1700000500, t0 is 1700000400 - 3000 = 1699997400 and
  // the last sample is at 1699999800, 700 s ago.
  for (int i = 0; i < 5; ++i) {
    absl::StrAppend(&samples, "fixture_gauge{instance=\"a:9100\",job=\"node\"} ", values[i], " ",
                    t0 + 600 * i, "\n");
  }
  // OpenMetrics text has to end with this marker; without it the input counts as cut off.
  absl::StrAppend(&samples, "# EOF\n");
  ORVEL_PROMETHEUS_OR_SKIP(prom, samples);

  // A copy, so that the changes below leave the fixture's own configuration as it was.
  auto cfg = std::make_shared<config::Config>(*api::testing::QueryConfig());
  cfg->datasources = {{"prom", config::PrometheusDatasourceSpec{.url = prom->URL()}}};
  // The one-hour range matters for a request without a window, as "broken" is asked below; the
  // explicit window for "gauge" takes its place.
  auto panel = [](std::string promql) {
    return config::PanelSpec{.ds = "prom",
                             .query = config::PromQLQuery{std::move(promql)},
                             .range = absl::Hours(1),
                             .type = "line"};
  };
  // The unclosed "sum(" is a PromQL syntax error, so the refusal comes from the Prometheus server
  // and not from the service.
  cfg->ui.panels = {{"gauge", panel("fixture_gauge{job=\"node\"}")}, {"broken", panel("sum(")}};
  auto registry =
      datasource::NewRegistry([](const config::DatasourceSpec* declared)
                                  -> base::Result<std::shared_ptr<datasource::Datasource>> {
        // A null declaration and another kind of source both leave p null and end in the error
        // below.
        const auto* p =
            declared == nullptr ? nullptr : std::get_if<config::PrometheusDatasourceSpec>(declared);
        if (p == nullptr) return base::Error("not a prometheus source");
        return std::shared_ptr<datasource::Datasource>(
            datasource::prometheus::NewDatasource(std::make_shared<ClientDoer>(), p->url));
      });
  // PromQL text names no configured object, so an empty projection is enough. The fake clock
  // stands at t0 + 3600, the end of the window for a request that gives none.
  std::shared_ptr<api::QueryService> svc = api::NewQueryService(
      api::NewProjectionReadModel(projection::NewProjection(projection::NewTable())),
      api::NewStoreConfigSource(config::NewStore(cfg)), std::move(registry),
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(t0 + 3600)), {});
  auto mux = std::make_shared<http::Mux>();
  auto [prefix, router] = orvel::v1::orvelv1connect::NewQueryServiceHandler(svc);
  // The handler is registered before the server starts, so the first request already finds its
  // route.
  ORVEL_ASSERT_OK(mux->Handle(prefix, router));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server, connect::testing::TestServer::Start(mux));

  // curl runs with -sS, which hides the progress meter but keeps errors, and without -f, so an
  // HTTP error status still exits with 0 and its JSON body can be compared.
  auto post = [&](const std::string& body) {
    return orvel::testutil::RunWithInput(curl,
                                         {"-sS", "-H", "Content-Type: application/json", "-d", body,
                                          server->URL() + "/orvel.v1.QueryService/QueryPanel"},
                                         "");
  };
  // 120000 s give a step of 600 s: one point per sample, and none after the
  // last one once the server's five-minute look-back has passed.
  const int64_t from_ms = t0 * 1000;
  // The 64-bit bounds travel as JSON strings. The window begins exactly on the first sample, so
  // the evaluation times t0, t0 + 600 and so on meet the samples; at t0 + 3000 the last one is
  // already 600 s old.
  orvel::testutil::RunResult got = post(absl::StrCat(
      R"({"name":"gauge","fromMs":")", from_ms, R"(","toMs":")", from_ms + 120'000'000, R"("})"));
  ASSERT_EQ(got.exit_code, 0) << got.output;
  // The whole text is compared, which pins the label order and the missing quotes in the series
  // name, the timestamps as strings and the values as plain numbers.
  std::string want = R"({"series":[{"name":"fixture_gauge{instance=a:9100,job=node}","points":[)";
  for (int i = 0; i < 5; ++i) {
    absl::StrAppend(&want, i == 0 ? "" : ",", R"({"tsMs":")", from_ms + 600'000 * i,
                    R"(","value":)", values[i], "}");
  }
  absl::StrAppend(&want, "]}]}");
  EXPECT_EQ(got.output, want);

  // The server's refusal reaches the caller as unavailable.
  got = post(R"({"name":"broken"})");
  ASSERT_EQ(got.exit_code, 0) << got.output;
  // Position 1:5 is just past the four characters of "sum(". The server's own wording after it is
  // left open, since it belongs to Prometheus.
  EXPECT_THAT(got.output, ::testing::StartsWith(
                              R"({"code":"unavailable","message":"datasource: prometheus: 1:5: )"));
}

// The SLO arithmetic's worked hour, written as the sinks record it: a
// CRITICAL from 1800 s to 2400 s with a downtime from 2000 s to 2200 s, a/x
// unreachable from 1000 s to 1300 s, b PENDING since before the window and
// b/y without any record.
TEST(QueryDataOverHTTP, AvailabilityAndSLOReportFromARealClickHouse) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  namespace ch = orvel::platform::clickhouse;
  namespace sink = orvel::sink::clickhouse;
  const base::Context ctx;
  // The migrations, the inserts and the data source all have to use this one database name;
  // otherwise the queries would not see the rows.
  const std::string db = server->NewDatabase();
  {
    // This connection serves the migrations alone and is closed at the end of the block. The
    // inserts below need the tables to be there first.
    ORVEL_ASSERT_OK_AND_ASSIGN(auto conn,
                               ch::Conn::Open(ctx, {.addr = server->Addr(), .database = db}));
    auto client = sink::NewNativeClient(std::move(conn));
    ORVEL_ASSERT_OK(sink::Migrator(*client, {.table = "events"}, sink::EventMigrations()).Run(ctx));
    ORVEL_ASSERT_OK(client->Close());
  }
  // Second 0 of the reported hour; the offsets below count from here, and negative ones lie before
  // the window.
  constexpr int64_t kB = 1'700'000'000;
  // Gives an SQL expression, not a number: t(-5) becomes toDateTime(1699999995, 'UTC'). Naming the
  // zone keeps the result free of the server's own time zone.
  auto t = [](int64_t offset_s) { return absl::StrCat("toDateTime(", kB + offset_s, ", 'UTC')"); };
  // Joins the row tuples into a single INSERT. The rows are ready SQL text, so strings in them
  // carry their own quotes.
  auto insert = [&](const std::string& table, const std::string& columns,
                    const std::vector<std::string>& rows) {
    ORVEL_ASSERT_OK(server
                        ->Client(absl::StrCat("INSERT INTO ", db, ".", table, " (", columns,
                                              ") VALUES ", absl::StrJoin(rows, ", ")))
                        .status());
  };
  // The rows before second 0 set the status each object enters the window with. The SOFT CRITICAL
  // at 1700 must not count: down time runs from 1800 to 2400, 600 s, where counting from 1700
  // would give 700 s.
  insert("state_changed", "seq, object_id, ts, to_status, to_type",
         {absl::StrCat("(1, 'b', ", t(-5), ", 'PENDING', 'HARD')"),
          absl::StrCat("(2, 'a', ", t(-4), ", 'OK', 'HARD')"),
          absl::StrCat("(3, 'a/x', ", t(-3), ", 'OK', 'HARD')"),
          absl::StrCat("(4, 'a', ", t(1700), ", 'CRITICAL', 'SOFT')"),
          absl::StrCat("(5, 'a', ", t(1800), ", 'CRITICAL', 'HARD')"),
          absl::StrCat("(6, 'a', ", t(2400), ", 'OK', 'HARD')"),
          // After the window: it changes nothing inside it.
          absl::StrCat("(7, 'a/x', ", t(4000), ", 'CRITICAL', 'HARD')")});
  insert(
      "reachability_changed", "seq, object_id, ts, reachable",
      {absl::StrCat("(1, 'a/x', ", t(1000), ", 0)"), absl::StrCat("(2, 'a/x', ", t(1300), ", 1)")});
  // The downtime_id ties a cancellation to its schedule. d1 covers 200 s of the CRITICAL; d2, were
  // it counted, would add 600 s of downtime after the recovery.
  insert("downtime", "seq, object_id, ts, downtime_id, action, start_at, end_at",
         {absl::StrCat("(1, 'a', ", t(100), ", 'd1', 'scheduled', ", t(2000), ", ", t(2200), ")"),
          // Cancelled: it never counts.
          absl::StrCat("(2, 'a', ", t(100), ", 'd2', 'scheduled', ", t(2400), ", ", t(3000), ")"),
          absl::StrCat("(3, 'a', ", t(200), ", 'd2', 'cancelled', ", t(2400), ", ", t(3000), ")")});

  auto cfg = std::make_shared<config::Config>(*api::testing::QueryConfig());
  cfg->datasources = {
      {"ch", config::ClickHouseDatasourceSpec{.url = server->Addr(), .table = "perfdata"}}};
  // The SLO report needs this section as well as the availability query, since it names the source
  // of the state history. The 99.5 comes back as the availability answer's target.
  cfg->ui.availability =
      std::make_shared<const config::AvailabilitySpec>(config::AvailabilitySpec{"ch", 99.5});
  // Selects the objects without a "legacy" label, which takes in b/y although it has no record.
  base::Result<orvel::labels::Selector> all = orvel::labels::NewSelector("!legacy");
  ORVEL_ASSERT_OK(all.status());
  cfg->slos = {
      {"all",
       config::SLOSpec{.name = "all", .selector = *all, .target = 99, .exclude_downtimes = true}}};
  // Held in a variable, not moved into the service, because the test closes it at the end.
  std::shared_ptr<datasource::Registry> registry =
      datasource::NewRegistry([&](const config::DatasourceSpec* declared)
                                  -> base::Result<std::shared_ptr<datasource::Datasource>> {
        const auto* c =
            declared == nullptr ? nullptr : std::get_if<config::ClickHouseDatasourceSpec>(declared);
        if (c == nullptr) return base::Error("not a clickhouse source");
        // A failed connection is returned as the build error. The lambda uses ctx and db by
        // reference, so both have to outlive the registry's last build.
        ORVEL_ASSIGN_OR_RETURN(auto conn, ch::Conn::Open(ctx, {.addr = c->url, .database = db}));
        ORVEL_ASSIGN_OR_RETURN(
            std::shared_ptr<orvel::datasource::clickhouse::Datasource> ds,
            orvel::datasource::clickhouse::NewDatasource(
                orvel::datasource::clickhouse::NewNativeConn(std::move(conn)), c->table));
        return std::shared_ptr<datasource::Datasource>(std::move(ds));
      });
  // The clock stands an hour past the end of the window, so the whole window, and the event at
  // 4000 s too, lies in the past.
  std::shared_ptr<api::QueryService> svc = api::NewQueryService(
      api::NewProjectionReadModel(projection::NewProjection(projection::NewTable())),
      api::NewStoreConfigSource(config::NewStore(cfg)), registry,
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(kB + 7200)), {});
  auto mux = std::make_shared<http::Mux>();
  auto [prefix, router] = orvel::v1::orvelv1connect::NewQueryServiceHandler(svc);
  ORVEL_ASSERT_OK(mux->Handle(prefix, router));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto http_server, connect::testing::TestServer::Start(mux));
  // The JSON answer of procedure, read into T; a failure answer fails.
  auto post = [&]<class T>(const std::string& procedure, const std::string& body, T* out) {
    orvel::testutil::RunResult got =
        orvel::testutil::RunWithInput(curl,
                                      {"-sS", "-H", "Content-Type: application/json", "-d", body,
                                       http_server->URL() + "/orvel.v1.QueryService/" + procedure},
                                      "");
    // A failed assertion here leaves just the lambda, which is why the test asks HasFatalFailure()
    // after each call.
    ASSERT_EQ(got.exit_code, 0) << got.output;
    // An error body holds fields that T does not have, and the JSON parser refuses unknown fields
    // by default, so a refused call fails here although curl exits with 0.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(got.output, out).ok()) << got.output;
  };
  // A fragment without braces, so that the bodies can put other fields before it.
  const std::string window =
      absl::StrCat(R"("fromMs":")", kB * 1000, R"(","toMs":")", (kB + 3600) * 1000, R"(")");

  v1::QuerySLOReportResponse report;
  post("QuerySLOReport", absl::StrCat(R"({"slo":"all",)", window, "}"), &report);
  if (HasFatalFailure()) return;
  // The argument is the expected start of the data in milliseconds: the earliest state change, at
  // kB - 5 s.
  EXPECT_TRUE(SameMessage(report, api::testing::WorkedHourReport(1'699'999'995'000)));

  // Availability over the same hour: every object with a record, the
  // downtime excluded on request.
  v1::QueryAvailabilityResponse availability;
  post("QueryAvailability", absl::StrCat(R"({"excludeDowntimes":true,)", window, "}"),
       &availability);
  if (HasFatalFailure()) return;
  v1::QueryAvailabilityResponse want;
  // Both answers must agree on a, a/x and b. The SLO member b/y has no record and so no
  // availability row.
  for (int i = 0; i < 3; ++i) *want.add_rows() = report.rows(i).row();
  want.set_target(99.5);
  want.set_data_from_ms(1'699'999'995'000);
  EXPECT_TRUE(SameMessage(availability, want));

  // Without the exclusion the downtime's CRITICAL counts as down.
  post("QueryAvailability", absl::StrCat("{", window, "}"), &availability);
  if (HasFatalFailure()) return;
  ASSERT_GE(availability.rows_size(), 1);
  EXPECT_EQ(availability.rows(0).object_id(), "a");
  // All 600 s of CRITICAL count here: 3000 of 3600 s, about 83.33 %. With the exclusion the 200 s
  // of downtime were not held against it, leaving 400 s down.
  EXPECT_DOUBLE_EQ(availability.rows(0).uptime_pct(), 100.0 * 3000 / 3600);
  // Closed explicitly so that an error on closing fails the test.
  ORVEL_EXPECT_OK(registry->Close());
}

}  // namespace
