#pragma once
// QueryService: the read-only procedures of orvel.v1.QueryService, which
// answer from the status projection, the current configuration and the
// configured data sources. Each call reads the configuration once and
// computes its answer afresh; the service keeps no state, takes no lock of
// its own, and may be called from any number of threads at once. Data
// sources come from the registry, and every query runs under the caller's
// context, so an abandoned call cancels its query.
//
//   auto svc = api::NewQueryService(api::NewProjectionReadModel(projection),
//                                   api::NewStoreConfigSource(store), registry, clk,
//                                   {.version = "1.2.0"});
//   auto [prefix, handler] = v1::orvelv1connect::NewQueryServiceHandler(std::move(svc));

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/context.h"
#include "base/result.h"
#include "clock/clock.h"
#include "config/config.h"
#include "config/store.h"
#include "datasource/registry.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "orvel/v1/query.pb.h"
#include "platform/connect/envelope.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "state/object_id.h"

namespace orvel::api {

// The status rows and state changes the service reads. Every call hands
// out a copy and may be made from any thread.
class ReadModel {
 public:
  virtual ~ReadModel() = default;
  // A copy of the object's row; none when there is no row.
  virtual std::optional<projection::Object> Get(const state::ObjectID& id) const = 0;
  // The object's kept state changes, newest first.
  virtual std::vector<projection::HistoryEntry> History(const state::ObjectID& id) const = 0;
  // The newest n state changes of all objects, newest first; all that are
  // kept when n <= 0 or n exceeds them.
  virtual std::vector<projection::HistoryEntry> RecentHistory(int n) const = 0;
  // Copies of all rows sorted by ObjectID.
  virtual std::vector<projection::Object> Rows() const = 0;
  // The object's kept activities, newest first. By default none.
  virtual std::vector<projection::Activity> Activities(const state::ObjectID& id) const;
  // The newest n activities of all objects, newest first; all that are
  // kept when n <= 0 or n exceeds them. By default none.
  virtual std::vector<projection::Activity> RecentActivities(int n) const;
  // The program-wide switches. By default all on.
  virtual projection::Program Program() const;
  // Calls read once with all rows sorted by ObjectID, for a reader that
  // takes only some of them or some of their fields; the rows are valid
  // only during the call, and read must not call into the model. By
  // default over a copy from Rows().
  virtual void ReadRows(
      absl::FunctionRef<void(std::span<const projection::Object* const>)> read) const;
};

// The holder of the current configuration.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The current configuration, never null, replaced whole on reload.
  virtual std::shared_ptr<const config::Config> Current() const = 0;
};

// The projection as a read model, sharing ownership of it.
std::shared_ptr<const ReadModel> NewProjectionReadModel(
    std::shared_ptr<const projection::Projection> projection);
// The store as a configuration source. The store must hold a configuration.
std::shared_ptr<const ConfigSource> NewStoreConfigSource(
    std::shared_ptr<const config::Store> store);

// What GetServerInfo answers, fixed for the process's lifetime.
struct ServerInfo {
  std::string version;        // the executable's version text
  bool read_only = false;     // the process runs with -read-only
  bool auth_enabled = false;  // identities are configured
};

class QueryService final : public v1::orvelv1connect::UnimplementedQueryServiceHandler {
 public:
  // Prefer NewQueryService.
  QueryService(std::shared_ptr<const ReadModel> rm, std::shared_ptr<const ConfigSource> cfg,
               std::shared_ptr<datasource::Registry> ds, std::shared_ptr<const clock::Clock> clk,
               ServerInfo info);
  QueryService(const QueryService&) = delete;
  QueryService& operator=(const QueryService&) = delete;

  // v1::orvelv1connect::QueryServiceHandler
  // Every error below is an RPC error (connect/error.h); nothing else fails:
  // a filter that matches nothing answers an empty list.

  // All rows in ObjectID order; with `host`, only the rows of that host
  // name (the host, its services and a process of that name); with `host`
  // and `service`, at most that service's row; with `selector`, only the
  // objects it selects. invalid_argument "service: requires host" for a
  // service without host (before the selector is read), or the selector
  // parser's message. The answer is given as the writer of its encoding
  // (connect/envelope.h): the rows are read when it is sent, or when its
  // message is first asked for, under the configuration read here.
  base::Result<platform::connect::Response<v1::ListStatusResponse>> ListStatus(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListStatusRequest>& req) override;
  // At most `limit` (0: 100) state changes, newest first: of the host, or of
  // its service when `service` is set too; of all objects without `host`
  // (`service` is then ignored). With `activities`, the activities are
  // merged in by time, each entry of an object carrying its configured
  // attempts and each notification its contact's kind.
  base::Result<platform::connect::Response<v1::ListHistoryResponse>> ListHistory(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListHistoryRequest>& req) override;
  // The configured hosts by name, then their services host by host, each
  // with its labels; business processes are not listed. Fails as
  // ListStatus does for a selector that does not parse.
  base::Result<platform::connect::Response<v1::ListObjectsResponse>> ListObjects(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListObjectsRequest>& req) override;
  // Contacts by id with their kind and labels.
  base::Result<platform::connect::Response<v1::ListContactsResponse>> ListContacts(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListContactsRequest>& req) override;
  // Views by name with the canonical selector text and the number of
  // objects it selects now.
  base::Result<platform::connect::Response<v1::ListViewsResponse>> ListViews(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListViewsRequest>& req) override;
  // Sinks by name: name, kind, input and selector only.
  base::Result<platform::connect::Response<v1::ListSinksResponse>> ListSinks(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListSinksRequest>& req) override;
  // The ServerInfo given at construction.
  base::Result<platform::connect::Response<v1::GetServerInfoResponse>> GetServerInfo(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetServerInfoRequest>& req) override;
  // Configured processes by name with the status, output and last change of
  // their rows (PENDING, empty and the zero instant without a row).
  base::Result<platform::connect::Response<v1::ListProcessesResponse>> ListProcesses(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListProcessesRequest>& req) override;
  // The process as ListProcesses gives it and its rule evaluated over the
  // hard statuses of the rows (a soft or missing object counts unknown),
  // a reference to another process carrying that process's tree as its one
  // child. not_found "process \"x\" not found" for a name not configured.
  base::Result<platform::connect::Response<v1::GetProcessTraceResponse>> GetProcessTrace(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetProcessTraceRequest>& req) override;

  // The procedures below read data sources (query_data.cc). A window is
  // `from_ms` and `to_ms` (milliseconds since the epoch) or, with both 0,
  // `range` (or the default length) ending now; its step is the length
  // divided by 200, rounded up to whole seconds, at least 10 s. Registry
  // failures answer internal, query failures unavailable, both with the
  // source's own text.

  // Panels by name with their type, range text and data source.
  base::Result<platform::connect::Response<v1::ListPanelsResponse>> ListPanels(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListPanelsRequest>& req) override;
  // The panel's query over the window (default: the panel's range).
  // not_found "panel \"x\" not found"; invalid_argument for a bad window;
  // failed_precondition when the panel's data source is not declared.
  base::Result<platform::connect::Response<v1::QueryPanelResponse>> QueryPanel(
      const base::Context& ctx,
      const platform::connect::Request<v1::QueryPanelRequest>& req) override;
  // The distinct labels of the object's last performance data, in byte
  // order. not_found "object a/x not found" without a status row.
  base::Result<platform::connect::Response<v1::ListObjectMetricsResponse>> ListObjectMetrics(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListObjectMetricsRequest>& req) override;
  // The average of one metric of one object from the default data source
  // (the UI's, else the first declared), which must be ClickHouse, over the
  // window (default: 6 h). failed_precondition without a (ClickHouse)
  // default, then not_found without a row, then invalid_argument.
  base::Result<platform::connect::Response<v1::QueryPanelResponse>> QueryObjectMetric(
      const base::Context& ctx,
      const platform::connect::Request<v1::QueryObjectMetricRequest>& req) override;
  // The availability of every object with state history in [from_ms,
  // to_ms]. failed_precondition without an availability section (before
  // anything of the request is read); invalid_argument for a down status
  // out of range or PENDING, or to_ms not after from_ms.
  base::Result<platform::connect::Response<v1::QueryAvailabilityResponse>> QueryAvailability(
      const base::Context& ctx,
      const platform::connect::Request<v1::QueryAvailabilityRequest>& req) override;
  // The hard-state stretches of one object in the window, as received.
  base::Result<platform::connect::Response<v1::QueryObjectTimelineResponse>> QueryObjectTimeline(
      const base::Context& ctx,
      const platform::connect::Request<v1::QueryObjectTimelineRequest>& req) override;
  // SLOs by name with the number of objects they select now.
  base::Result<platform::connect::Response<v1::ListSLOsResponse>> ListSLOs(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListSLOsRequest>& req) override;
  // The SLO's rows and totals over the window; an SLO selecting nothing
  // queries nothing. not_found "slo \"x\" not found" first, then as
  // QueryAvailability.
  base::Result<platform::connect::Response<v1::QuerySLOReportResponse>> QuerySLOReport(
      const base::Context& ctx,
      const platform::connect::Request<v1::QuerySLOReportRequest>& req) override;

  // The console's procedures (query_console.cc). A row there is a host or
  // service row; its state word, problem and handled flags are the ones
  // ObjectStatus describes. An answer whose etag the request names is
  // answered not_modified with only the etag.

  // The rows the filter keeps, sorted, from `offset`, at most `limit` (0:
  // 100, at most 1000), with their number. Fails as ListStatus does for a
  // selector that does not parse.
  base::Result<platform::connect::Response<v1::QueryStatusResponse>> QueryStatus(
      const base::Context& ctx,
      const platform::connect::Request<v1::QueryStatusRequest>& req) override;
  // The counts by kind and state, and the problems, unhandled and handled,
  // by severity and then the longest-standing first, each list at most
  // `limit` (0: 500) long; what a down host makes unreachable is folded
  // under the first such host and not listed.
  base::Result<platform::connect::Response<v1::GetProblemsResponse>> GetProblems(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetProblemsRequest>& req) override;
  // A host (`host` alone) or service with what the configuration says of
  // it and its neighbours' rows. invalid_argument "host: required";
  // not_found "object a/x not found" when neither configured nor in the
  // projection.
  base::Result<platform::connect::Response<v1::GetObjectResponse>> GetObject(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetObjectRequest>& req) override;
  // Every downtime of every row and the current or next occurrence of each
  // recurring downtime, by start, then host and service.
  base::Result<platform::connect::Response<v1::ListDowntimesResponse>> ListDowntimes(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListDowntimesRequest>& req) override;
  // Every comment, the newest first.
  base::Result<platform::connect::Response<v1::ListCommentsResponse>> ListComments(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListCommentsRequest>& req) override;
  base::Result<platform::connect::Response<v1::GetProgramStatusResponse>> GetProgramStatus(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetProgramStatusRequest>& req) override;

 private:
  const std::shared_ptr<const ReadModel> rm_;
  const std::shared_ptr<const ConfigSource> cfg_;
  const std::shared_ptr<datasource::Registry> ds_;
  const std::shared_ptr<const clock::Clock> clk_;
  const ServerInfo info_;
};

// A service over the read model, the configuration source, the data-source
// registry and the clock (Now is read afresh for each status row with a
// recurring downtime and for each window ending now), all of which must be
// non-null.
std::unique_ptr<QueryService> NewQueryService(std::shared_ptr<const ReadModel> rm,
                                              std::shared_ptr<const ConfigSource> cfg,
                                              std::shared_ptr<datasource::Registry> ds,
                                              std::shared_ptr<const clock::Clock> clk,
                                              ServerInfo info);

}  // namespace orvel::api
