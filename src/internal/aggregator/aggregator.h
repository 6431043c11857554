#pragma once
// The realms aggregator: several independent installations ("realms")
// presented through one API. The View asks every realm for its status and
// inventory in parallel and marks each row with its realm; it keeps each
// realm's last complete answer and serves it while the realm is away.
// CommandHandler forwards each command to the one realm it names.
// Everything here is built once and then serves any number of threads.
//
//   ORVEL_ASSIGN_OR_RETURN(aggregator::Client eu,
//                          aggregator::NewClient("eu", "https://eu:8080", token, ""));
//   auto pool = std::make_shared<aggregator::CallPool>(32);
//   auto view = aggregator::NewView({eu}, clk, pool);
//   v1::ListStatusResponse all = view->ListStatus(ctx, v1::ListStatusRequest());

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "audit/log.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "internal/aggregator/call_pool.h"
#include "orvel/v1/aggregator.pb.h"
#include "orvel/v1/orvelv1connect/aggregator.connect.h"
#include "orvel/v1/orvelv1connect/command.connect.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "orvel/v1/query.pb.h"
#include "platform/http/http.h"
#include "realm/realm.h"

namespace orvel::internal::aggregator {

// How long one call to one realm may take, in the view and in CheckHealth.
inline constexpr absl::Duration kRealmTimeout = absl::Seconds(5);
// The audit source of the commands this process forwards.
inline constexpr std::string_view kAuditSource = "aggregator";

// One realm's RPC clients; immutable and shared by all requests.
struct Client {
  realm::Realm realm;
  std::shared_ptr<const v1::orvelv1connect::QueryServiceClient> query;
  std::shared_ptr<const v1::orvelv1connect::CommandServiceClient> command;
};

// The query and command clients of the realm at url (Connect protocol,
// binary bodies), each call carrying "Authorization: Bearer <token>" in
// place of any value it had. A non-empty proxy is a URL every request of
// this realm goes through; without one the environment's proxy settings
// apply. Error: "parse proxy url: <the parser's reason>" (the proxy text
// itself is left out: it may hold credentials).
base::Result<Client> NewClient(std::string name, std::string url, std::string token,
                               std::string proxy);

// url without its user information, query and fragment: what may be shown
// of a realm's address.
std::string DisplayURL(std::string_view url);

// The status and inventory of all realms. Realm failures never fail a
// query: a realm that fails or exceeds kRealmTimeout (waiting for a pool
// thread included) is marked not reachable and, for an unfiltered request,
// contributes the rows of its last unfiltered answer.
class View {
 public:
  // Prefer NewView.
  View(std::vector<Client> clients, std::shared_ptr<const clock::Clock> clk,
       std::shared_ptr<CallPool> pool, absl::Duration timeout);
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The rows of every realm in the clients' order (each realm's in its own
  // order), stamped with the configured realm name, and one RealmStatus per
  // client: reachable in this call, last_seen when the realm has ever
  // answered an unfiltered ListStatus or ListObjects. Unfiltered means no
  // host, service or selector.
  v1::ListStatusResponse ListStatus(const base::Context& ctx, const v1::ListStatusRequest& req);
  // The same for the inventory; unfiltered means no selector.
  v1::ListObjectsResponse ListObjects(const base::Context& ctx, const v1::ListObjectsRequest& req);

 private:
  // The realm's answers as it sent them; rows are stamped as they are
  // copied out, so storing one copies nothing.
  struct Snapshot {
    std::shared_ptr<const v1::ListStatusResponse> statuses;
    std::shared_ptr<const v1::ListObjectsResponse> objects;
    base::Time fetched_at;
  };

  std::optional<Snapshot> SnapshotOf(const std::string& realm) const;

  const std::vector<Client> clients_;
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<CallPool> pool_;
  const absl::Duration timeout_;
  mutable base::Mutex mu_;
  std::map<std::string, Snapshot> snapshots_ ABSL_GUARDED_BY(mu_);
};

// A view with the per-realm time-out kRealmTimeout; all must be non-null.
std::shared_ptr<View> NewView(std::vector<Client> clients, std::shared_ptr<const clock::Clock> clk,
                              std::shared_ptr<CallPool> pool);

// What GetServerInfo tells the console of this process.
struct ServerInfo {
  std::string version;
  bool auth_enabled = false;  // sign-in is offered
  bool read_only = false;     // commands are not served
};

// QueryService over the view: ListStatus, ListObjects and GetServerInfo
// (answered from info, asking no realm); every other procedure answers
// unimplemented "orvel.v1.QueryService.<Name> is not implemented".
class QueryHandler final : public v1::orvelv1connect::UnimplementedQueryServiceHandler {
 public:
  QueryHandler(std::shared_ptr<View> view, ServerInfo info)
      : view_(std::move(view)), info_(std::move(info)) {}

  // v1::orvelv1connect::QueryServiceHandler
  base::Result<platform::connect::Response<v1::ListStatusResponse>> ListStatus(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListStatusRequest>& req) override;
  base::Result<platform::connect::Response<v1::ListObjectsResponse>> ListObjects(
      const base::Context& ctx,
      const platform::connect::Request<v1::ListObjectsRequest>& req) override;
  base::Result<platform::connect::Response<v1::GetServerInfoResponse>> GetServerInfo(
      const base::Context& ctx,
      const platform::connect::Request<v1::GetServerInfoRequest>& req) override;

 private:
  const std::shared_ptr<View> view_;
  const ServerInfo info_;
};

std::shared_ptr<QueryHandler> NewQueryHandler(std::shared_ptr<View> view, ServerInfo info);

// AggregatorCommandService: each procedure sends its inner request
// unchanged, with the realm's token and none of the caller's headers, to
// the same-named CommandService procedure of the realm it names, under the
// caller's context, and answers what the realm answers (its errors with
// their code and message). Refusals before any realm is called:
//   invalid_argument "aggregator: request needs a realm"
//   not_found "aggregator: unknown realm \"eu\""
//   invalid_argument "inner: required"
// Every forwarded command appends one record to the audit log: source
// kAuditSource, the caller's identity and the procedure and peer that the
// API interceptors left in the context (empty without them), the request
// (realm and inner) as its JSON, and outcome accepted, or rejected with
// "<code>: <message>" of the realm's error. A failed append is logged; the
// realm's answer stands, since the realm has acted on it.
class CommandHandler final : public v1::orvelv1connect::AggregatorCommandServiceHandler {
 public:
  // Prefer NewCommandHandler.
  CommandHandler(std::vector<Client> clients, std::shared_ptr<audit::Log> log,
                 std::shared_ptr<const clock::Clock> clk, base::log::Logger logger);

  // v1::orvelv1connect::AggregatorCommandServiceHandler
  base::Result<platform::connect::Response<v1::ProcessCheckResultResponse>> ProcessCheckResult(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedProcessCheckResultRequest>& req) override;
  base::Result<platform::connect::Response<v1::ProcessCheckResultsResponse>> ProcessCheckResults(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedProcessCheckResultsRequest>& req) override;
  base::Result<platform::connect::Response<v1::AcknowledgeProblemResponse>> AcknowledgeProblem(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedAcknowledgeProblemRequest>& req) override;
  base::Result<platform::connect::Response<v1::RemoveAcknowledgementResponse>>
  RemoveAcknowledgement(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedRemoveAcknowledgementRequest>& req) override;
  base::Result<platform::connect::Response<v1::ScheduleDowntimeResponse>> ScheduleDowntime(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedScheduleDowntimeRequest>& req) override;
  base::Result<platform::connect::Response<v1::DeleteDowntimeResponse>> DeleteDowntime(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedDeleteDowntimeRequest>& req) override;
  base::Result<platform::connect::Response<v1::SendCustomNotificationResponse>>
  SendCustomNotification(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSendCustomNotificationRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetProgramNotificationsResponse>>
  SetProgramNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSetProgramNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetObjectNotificationsResponse>>
  SetObjectNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSetObjectNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetContactNotificationsResponse>>
  SetContactNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSetContactNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetProgramToggleResponse>> SetProgramToggle(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSetProgramToggleRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetObjectToggleResponse>> SetObjectToggle(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedSetObjectToggleRequest>& req) override;
  base::Result<platform::connect::Response<v1::ScheduleCheckResponse>> ScheduleCheck(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedScheduleCheckRequest>& req) override;
  base::Result<platform::connect::Response<v1::AddCommentResponse>> AddComment(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedAddCommentRequest>& req) override;
  base::Result<platform::connect::Response<v1::DeleteCommentResponse>> DeleteComment(
      const base::Context& ctx,
      const platform::connect::Request<v1::AggregatedDeleteCommentRequest>& req) override;

 private:
  template <class Agg, class Inner, class Out>
  base::Result<platform::connect::Response<Out>> Forward(
      const base::Context& ctx, const platform::connect::Request<Agg>& req,
      base::Result<platform::connect::Response<Out>> (
          v1::orvelv1connect::CommandServiceClient::*method)(
          const base::Context&, const platform::connect::Request<Inner>&) const);
  void Audit(const base::Context& ctx, const google::protobuf::Message& request,
             const base::Status& outcome);

  const std::map<std::string, Client> clients_;
  const std::shared_ptr<audit::Log> log_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
};

// Keyed by each client's realm name; log and clk must be non-null.
std::shared_ptr<CommandHandler> NewCommandHandler(std::vector<Client> clients,
                                                  std::shared_ptr<audit::Log> log,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  base::log::Logger logger);

// One realm's row of "/realms.json".
struct Health {
  std::string name;
  std::string url;  // DisplayURL of the configured URL
  bool reachable = false;
  std::string version;        // empty when unreachable
  bool auth_enabled = false;  // false when unreachable
  std::string error;          // the failure's text; empty when reachable

  friend bool operator==(const Health&, const Health&) = default;
};

// Asks every client's GetServerInfo in parallel on pool, each under
// timeout, and gives one row per client in the clients' order. Never fails
// as a whole.
std::vector<Health> CheckHealth(const base::Context& ctx, CallPool& pool,
                                const std::vector<Client>& clients, absl::Duration timeout);

// The rows as one JSON array of objects with the keys "name", "url",
// "reachable", "version", "auth_enabled" and "error" (left out when empty),
// followed by a line feed.
base::Result<std::string> HealthJSON(const std::vector<Health>& rows);

// "/realms.json": for any request, "Content-Type: application/json" and
// HealthJSON of CheckHealth with kRealmTimeout under the request's context;
// an encoding failure answers 500 with its text.
std::shared_ptr<platform::http::Handler> NewRealmsHandler(std::shared_ptr<CallPool> pool,
                                                          std::vector<Client> clients);

}  // namespace orvel::internal::aggregator
