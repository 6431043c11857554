#include "cmd/orvel/datasource_builder.h"

#include <memory>
#include <utility>
#include <variant>

#include "absl/time/time.h"
#include "base/context.h"
#include "datasource/clickhouse/clickhouse.h"
#include "datasource/prometheus/prometheus.h"
#include "platform/clickhouse/clickhouse.h"
#include "platform/connect/client.h"
#include "platform/httpclient/client.h"
#include "sink/clickhouse/url.h"

namespace orvel::cmd {
namespace {

constexpr absl::Duration kPrometheusExchange = absl::Seconds(30);

// Bounds every exchange by a child context, so the deadline also covers
// reading the body and the caller's cancellation still ends it early.
class BoundedDoer final : public datasource::prometheus::HttpDoer {
 public:
  explicit BoundedDoer(std::shared_ptr<const platform::connect::HTTPClient> http)
      : http_(std::move(http)) {}

  // datasource::prometheus::HttpDoer
  base::Result<httpclient::Response> Do(const base::Context& ctx,
                                        const httpclient::Request& request,
                                        size_t max_body) const override {
    auto [bounded, cancel] = base::WithTimeout(ctx, kPrometheusExchange);
    base::Result<httpclient::Response> resp = http_->Do(bounded, request, max_body);
    cancel();
    return resp;
  }

 private:
  std::shared_ptr<const platform::connect::HTTPClient> http_;
};

base::Result<std::shared_ptr<datasource::Datasource>> Build(
    const config::PrometheusDatasourceSpec& spec) {
  auto doer =
      std::make_shared<BoundedDoer>(platform::connect::NewHTTPClient(httpclient::NewClient()));
  return std::shared_ptr<datasource::Datasource>(
      datasource::prometheus::NewDatasource(std::move(doer), spec.url));
}

// Of the address only the host, database and credentials are used; its
// table and cluster are checked by ParseURL and ignored.
base::Result<std::shared_ptr<datasource::Datasource>> Build(
    const config::ClickHouseDatasourceSpec& spec) {
  ORVEL_ASSIGN_OR_RETURN(sink::clickhouse::URL url, sink::clickhouse::ParseURL(spec.url));
  // The sinks' URL::Open gives their narrower client; the source needs
  // row sets with column types and per-query settings.
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<platform::clickhouse::Conn> conn,
                         url.Dial(base::Context()));
  ORVEL_ASSIGN_OR_RETURN(
      std::shared_ptr<datasource::clickhouse::Datasource> ds,
      datasource::clickhouse::NewDatasource(datasource::clickhouse::NewNativeConn(std::move(conn)),
                                            spec.table.empty() ? "perfdata" : spec.table));
  return std::shared_ptr<datasource::Datasource>(std::move(ds));
}

}  // namespace

datasource::Builder NewDatasourceBuilder() {
  return [](const config::DatasourceSpec* declared)
             -> base::Result<std::shared_ptr<datasource::Datasource>> {
    if (declared == nullptr) return base::Error("datasource: unknown spec type <nil>");
    return std::visit([](const auto& s) { return Build(s); }, *declared);
  };
}

}  // namespace orvel::cmd
