// The query procedures of the built executable as a user calls them: a
// small configuration with real plugins and a Prometheus data source on a
// real prometheus, read by curl (Connect JSON) and by our own client; the
// data sources following the configuration through hang-up reloads; and
// availability and an SLO report over the history that the process's own
// sink writes into a real clickhouse-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "cmd/orvel/entry.h"
#include "cmd/orvel/orvel_testing.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/client.h"
#include "platform/connect/error.h"
#include "platform/httpclient/client.h"
#include "testutil/clickhouse.h"
#include "testutil/prometheus.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace v1 = orvel::v1;
namespace oc = orvel::v1::orvelv1connect;
using orvel::cmd::testing::ListenAddress;
using orvel::cmd::testing::RunningOrvel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kDummy[] = "/usr/lib/nagios/plugins/check_dummy";

// A host that is up, its full disk (HARD CRITICAL at the first result), a
// process over both, and the panel "gauge" on the data source "prom".
// extra is appended as it is.
std::string Config(const std::string& prom_url, const std::string& extra = "") {
  return absl::StrCat(R"(package orvel

hosts: web1: {
	address: "127.0.0.1"
	labels: role: "web"
	check: {type: "legacy", path: ")",
                      kDummy, R"(", args: ["0", "up"], check_interval: "2s"}
	services: disk: {
		labels: tier: "storage"
		check: {type: "legacy", path: ")",
                      kDummy, R"(", args: ["2", "full"], check_interval: "2s", max_attempts: 1}
	}
}
processes: shop: {impact: 2, rule: {op: "and", of: [{ref: "web1"}, {ref: "web1/disk"}]}}
datasources: prom: {type: "prometheus", url: ")",
                      prom_url, R"("}
ui: panels: gauge: {ds: "prom", query: promql: "fixture_gauge", range: "1h"}
)",
                      extra);
}

// Five samples of fixture_gauge ten minutes apart from t0 on, as
// OpenMetrics text, and the points a QueryPanel over 120000 s from t0
// answers for them (one per sample at a step of 600 s).
struct Samples {
  std::string openmetrics;
  std::string points;
};

Samples FiveSamples(int64_t t0, const std::vector<std::string>& values) {
  Samples s{.openmetrics = "# TYPE fixture_gauge gauge\n"};
  for (size_t i = 0; i < values.size(); ++i) {
    absl::StrAppend(&s.openmetrics, "fixture_gauge{job=\"node\"} ", values[i], " ", t0 + 600 * i,
                    "\n");
    absl::StrAppend(&s.points, i == 0 ? "" : ",", R"({"tsMs":")", (t0 + 600 * i) * 1000,
                    R"(","value":)", values[i], "}");
  }
  absl::StrAppend(&s.openmetrics, "# EOF\n");
  return s;
}

class QueryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDummy, X_OK) != 0) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    if (!orvel::testutil::PrometheusServer::Installed()) {
      GTEST_SKIP() << "prometheus is not installed";
    }
    std::optional<std::string> curl = orvel::testutil::FindProgram("curl");
    if (!curl) GTEST_SKIP() << "curl is not installed";
    curl_ = *curl;
  }

  // Starts orvel on config with its listener on a free loopback port.
  void Start(const std::string& config) {
    config_path_ = dir_.Join("orvel.cue");
    ORVEL_ASSERT_OK(base::WriteFileAtomic(config_path_, config));
    ORVEL_ASSERT_OK_AND_ASSIGN(
        orvel_, RunningOrvel::Start({"-config", config_path_, "-listen", "127.0.0.1:0", "-eventlog",
                                     "file://" + dir_.Join("events"), "-audit",
                                     "file://" + dir_.Join("audit"), "-log-format", "json"}));
    const std::string address = ListenAddress(*orvel_);
    ASSERT_FALSE(address.empty()) << orvel_->Err();
    url_ = "http://" + address;
    client_ =
        oc::NewQueryServiceClient(connect::NewHTTPClient(orvel::httpclient::NewClient()), url_);
  }

  // The Connect JSON answer of procedure to body.
  std::string Post(const std::string& procedure, const std::string& body) {
    orvel::testutil::RunResult r =
        orvel::testutil::RunWithInput(curl_,
                                      {"-sS", "-H", "Content-Type: application/json", "-d", body,
                                       url_ + "/orvel.v1.QueryService/" + procedure},
                                      "");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }

  // Rewrites the configuration file and hangs up on the process.
  void Reload(const std::string& config) {
    ORVEL_ASSERT_OK(base::WriteFileAtomic(config_path_, config));
    orvel_->Signal(SIGHUP);
  }

  void Stop() {
    orvel_->Signal(SIGTERM);
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel_->WaitExit(absl::Seconds(30)));
    EXPECT_EQ(exit.exit_code, 0) << orvel_->Err();
  }

  orvel::testutil::TempDir dir_;
  std::string curl_;
  std::string config_path_;
  std::unique_ptr<RunningOrvel> orvel_;
  std::string url_;
  std::unique_ptr<oc::QueryServiceClient> client_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(QueryProcess, StatusInventoryHistoryAndProcessesOfTheRunningEngine) {
  ORVEL_PROMETHEUS_OR_SKIP(prom, "# EOF\n");
  Start(Config(prom->URL()));
  if (HasFatalFailure()) return;

  // Both checks have given their first results and the process follows.
  v1::ListStatusRequest by_host;
  by_host.set_host("web1");
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    auto got = client_->ListStatus(ctx_, connect::Request(by_host));
    return got.ok() && got->Msg().objects_size() == 2 &&
           got->Msg().objects(0).status() == v1::STATUS_OK &&
           got->Msg().objects(0).state_type() == v1::STATE_TYPE_HARD &&
           got->Msg().objects(1).status() == v1::STATUS_CRITICAL;
  })) << orvel_->Err();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto status, client_->ListStatus(ctx_, connect::Request(by_host)));
  const v1::ObjectStatus& host = status.Msg().objects(0);
  const v1::ObjectStatus& disk = status.Msg().objects(1);
  EXPECT_EQ(host.host(), "web1");
  EXPECT_EQ(host.service(), "");
  EXPECT_EQ(host.kind(), v1::OBJECT_KIND_HOST);
  EXPECT_EQ(host.output(), "OK: up");
  EXPECT_EQ(disk.service(), "disk");
  EXPECT_EQ(disk.kind(), v1::OBJECT_KIND_SERVICE);
  EXPECT_EQ(disk.state_type(), v1::STATE_TYPE_HARD);
  EXPECT_EQ(disk.output(), "CRITICAL: full");
  EXPECT_GT(disk.last_change().seconds(), absl::ToUnixSeconds(absl::Now()) - 600);

  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    auto got = client_->ListProcesses(ctx_, connect::Request(v1::ListProcessesRequest()));
    return got.ok() && got->Msg().processes_size() == 1 &&
           got->Msg().processes(0).status() == v1::STATUS_CRITICAL;
  })) << orvel_->Err();

  // The same rows as curl reads them.
  EXPECT_THAT(Post("ListStatus", R"({"host":"web1","service":"disk"})"),
              StartsWith(R"({"objects":[{"host":"web1","service":"disk",)"
                         R"("status":"STATUS_CRITICAL","stateType":"STATE_TYPE_HARD",)"));
  EXPECT_EQ(Post("ListStatus", R"({"selector":"role=nobody"})"), "{}");
  EXPECT_EQ(Post("ListStatus", R"({"service":"disk"})"),
            R"({"code":"invalid_argument","message":"service: requires host"})");
  EXPECT_EQ(Post("ListObjects", "{}"),
            R"({"objects":[{"host":"web1","labels":{"role":"web"},"kind":"OBJECT_KIND_HOST"},)"
            R"({"host":"web1","service":"disk","labels":{"tier":"storage"},)"
            R"("kind":"OBJECT_KIND_SERVICE"}]})");
  EXPECT_EQ(Post("ListObjects", R"({"selector":"tier=storage"})"),
            R"({"objects":[{"host":"web1","service":"disk","labels":{"tier":"storage"},)"
            R"("kind":"OBJECT_KIND_SERVICE"}]})");
  EXPECT_EQ(Post("GetServerInfo", "{}"),
            absl::StrCat(R"({"version":")", std::string(orvel::cmd::Version()), R"("})"));
  EXPECT_THAT(Post("ListProcesses", "{}"),
              StartsWith(R"({"processes":[{"name":"shop","impact":2,"status":"STATUS_CRITICAL",)"));

  // The disk's first HARD change out of PENDING, in both readings.
  v1::ListHistoryRequest history;
  history.set_host("web1");
  history.set_service("disk");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto entries, client_->ListHistory(ctx_, connect::Request(history)));
  ASSERT_GE(entries.Msg().entries_size(), 1);
  const v1::HistoryEntry& first = entries.Msg().entries(entries.Msg().entries_size() - 1);
  EXPECT_EQ(first.from_status(), v1::STATUS_PENDING);
  EXPECT_EQ(first.to_status(), v1::STATUS_CRITICAL);
  EXPECT_EQ(first.to_state_type(), v1::STATE_TYPE_HARD);
  EXPECT_EQ(first.kind(), v1::OBJECT_KIND_SERVICE);
  EXPECT_THAT(Post("ListHistory", R"({"host":"web1","service":"disk"})"),
              HasSubstr(R"("toStatus":"STATUS_CRITICAL","toStateType":"STATE_TYPE_HARD")"));

  Stop();
}

TEST_F(QueryProcess, PanelsFollowTheDataSourcesOfEachReload) {
  // Two servers with different samples, the last at least ten minutes ago.
  const int64_t t0 = absl::ToUnixSeconds(absl::Now()) / 600 * 600 - 3000;
  const Samples a = FiveSamples(t0, {"1.5", "-3.25", "0.001", "42", "7"});
  const Samples b = FiveSamples(t0, {"2", "4", "8", "16", "32"});
  ORVEL_PROMETHEUS_OR_SKIP(prom_a, a.openmetrics);
  ORVEL_PROMETHEUS_OR_SKIP(prom_b, b.openmetrics);
  Start(Config(prom_a->URL()));
  if (HasFatalFailure()) return;

  const std::string window =
      absl::StrCat(R"(,"fromMs":")", t0 * 1000, R"(","toMs":")", t0 * 1000 + 120'000'000, R"("})");
  auto panel = [&](const std::string& name) {
    return Post("QueryPanel", absl::StrCat(R"({"name":")", name, R"(")", window));
  };
  auto series = [](const Samples& s) {
    return absl::StrCat(R"({"series":[{"name":"fixture_gauge{job=node}","points":[)", s.points,
                        "]}]}");
  };
  EXPECT_EQ(panel("gauge"), series(a));
  // Our own client reads the same points.
  v1::QueryPanelRequest req;
  req.set_name("gauge");
  req.set_from_ms(t0 * 1000);
  req.set_to_ms(t0 * 1000 + 120'000'000);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, client_->QueryPanel(ctx_, connect::Request(req)));
  ASSERT_EQ(got.Msg().series_size(), 1);
  ASSERT_EQ(got.Msg().series(0).points_size(), 5);
  EXPECT_EQ(got.Msg().series(0).points(3).value(), 42);
  EXPECT_EQ(panel("added"), R"({"code":"not_found","message":"panel \"added\" not found"})");

  // A file the reload refuses leaves the sources and panels as they were.
  Reload(Config(prom_b->URL(), "datasources: nope: {type: \"prometheus\"}\n"));
  ASSERT_TRUE(orvel_->WaitForLog(R"("msg":"config reload rejected")")) << orvel_->Err();
  EXPECT_EQ(panel("gauge"), series(a));
  EXPECT_EQ(panel("added"), R"({"code":"not_found","message":"panel \"added\" not found"})");

  // An accepted one moves "prom" to the other server and adds a source
  // with a panel of its own.
  Reload(Config(prom_b->URL(), absl::StrCat(R"(datasources: other: {type: "prometheus", url: ")",
                                            prom_a->URL(), R"("}
ui: panels: added: {ds: "other", query: promql: "fixture_gauge", range: "1h"}
)")));
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return panel("gauge") == series(b); }))
      << panel("gauge") << "\n"
      << orvel_->Err();
  EXPECT_EQ(panel("added"), series(a));

  // A source that refuses the query answers unavailable; the process goes on.
  prom_b.reset();
  EXPECT_THAT(panel("gauge"), StartsWith(R"({"code":"unavailable","message":"datasource: )"));
  EXPECT_EQ(panel("added"), series(a));
  Stop();
}

TEST_F(QueryProcess, AvailabilityAndSLOOfTheHistoryItsOwnSinkWrites) {
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string url = absl::StrCat("clickhouse://", server->Addr(), "/", server->NewDatabase());
  const int64_t from_ms = absl::ToUnixMillis(absl::Now()) - 1000;
  // The panel's source is never asked.
  Start(Config("http://127.0.0.1:9",
               absl::StrCat(R"(sinks: history: {type: "clickhouse", url: ")", url,
                            R"(", input: "events", batch_size: 1, flush_interval: "1s"}
datasources: ch: {type: "clickhouse", url: ")",
                            url, R"("}
ui: availability: {ds: "ch", target: 99.5}
slos: disk: {selector: "tier=storage", target: 99}
)")));
  if (HasFatalFailure()) return;

  // From the first HARD result on, the host is up and the disk down (whole
  // seconds: the server keeps seconds).
  auto row_of = [](const auto& rows, const std::string& id) -> const v1::AvailabilityRow* {
    for (const auto& r : rows) {
      if (r.object_id() == id) return &r;
    }
    return nullptr;
  };
  v1::QueryAvailabilityRequest req;
  req.set_from_ms(from_ms);
  v1::QueryAvailabilityResponse availability;
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    req.set_to_ms(absl::ToUnixMillis(absl::Now()));
    auto got = client_->QueryAvailability(ctx_, connect::Request(req));
    if (!got.ok()) return false;
    availability = got->Msg();
    for (const char* id : {"bp:shop", "web1", "web1/disk"}) {
      const v1::AvailabilityRow* row = row_of(availability.rows(), id);
      if (row == nullptr || row->determined_seconds() == 0) return false;
    }
    return true;
  })) << availability.DebugString()
      << orvel_->Err();
  // The process over both is recorded too, and down with the disk.
  ASSERT_EQ(availability.rows_size(), 3) << availability.DebugString();
  EXPECT_EQ(availability.rows(0).object_id(), "bp:shop");
  EXPECT_EQ(availability.rows(1).object_id(), "web1");
  EXPECT_EQ(availability.rows(1).uptime_pct(), 100);
  EXPECT_EQ(availability.rows(2).object_id(), "web1/disk");
  EXPECT_EQ(availability.rows(2).uptime_pct(), 0);
  EXPECT_GT(availability.rows(2).status_seconds().at("CRITICAL"), 0);
  EXPECT_EQ(availability.target(), 99.5);
  EXPECT_GE(availability.data_from_ms(), from_ms);
  EXPECT_LE(availability.data_from_ms(), req.to_ms());

  // The SLO covers the disk alone and has spent its budget.
  v1::QuerySLOReportRequest slo;
  slo.set_slo("disk");
  slo.set_from_ms(from_ms);
  slo.set_to_ms(absl::ToUnixMillis(absl::Now()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto report, client_->QuerySLOReport(ctx_, connect::Request(slo)));
  EXPECT_EQ(report.Msg().slo().member_count(), 1);
  ASSERT_EQ(report.Msg().rows_size(), 1);
  EXPECT_EQ(report.Msg().rows(0).row().object_id(), "web1/disk");
  EXPECT_EQ(report.Msg().uptime_pct(), 0);
  EXPECT_GT(report.Msg().budget_consumed_seconds(), report.Msg().budget_seconds());
  EXPECT_THAT(Post("QuerySLOReport", R"({"slo":"nope"})"),
              HasSubstr(R"({"code":"not_found","message":"slo \"nope\" not found"})"));
  Stop();
}

}  // namespace
