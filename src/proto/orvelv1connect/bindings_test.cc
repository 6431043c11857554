// The generated bindings against the compiled-in schema: every procedure
// path reaches its operation, other paths under a prefix are 404, the
// unimplemented base, options on every procedure, and the client's URLs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "orvel/v1/orvelv1connect/admin.connect.h"
#include "orvel/v1/orvelv1connect/aggregator.connect.h"
#include "orvel/v1/orvelv1connect/auth.connect.h"
#include "orvel/v1/orvelv1connect/command.connect.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/error.h"
#include "platform/http/recorder.h"
#include "platform/httpclient/client.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace pb = google::protobuf;
namespace v1 = orvel::v1;
namespace oc = orvel::v1::orvelv1connect;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What the fakes saw: "<service>.<operation> <procedure path>" per call.
struct Calls {
  // Held by both methods below, so seen stays consistent even if operations record from several
  // threads.
  orvel::base::Mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    orvel::base::MutexLock lock(mu);
    seen.push_back(std::move(s));
  }
  // Returns what was recorded since the previous Take and leaves the list empty. Tests rely on
  // this to check one request at a time without entries left over from the one before.
  std::vector<std::string> Take() {
    orvel::base::MutexLock lock(mu);
    return std::exchange(seen, {});
  }
};

// Each operation records its own name and answers an empty response; the
// request and response types are those of the procedure table, so a
// binding with another signature does not compile.
#define ORVEL_FAKE_OP(Op, Req, Resp)                                                            \
  base::Result<connect::Response<v1::Resp>> Op(const base::Context&,                            \
                                               const connect::Request<v1::Req>& req) override { \
    calls->Add(std::string(kService) + "." #Op " " + req.Spec().procedure);                     \
    return connect::Response<v1::Resp>(v1::Resp());                                             \
  }

// ORVEL_FAKE_OP expands inside the struct and refers to kService and calls by name, so each fake
// has to declare both. The expansions are overrides, so an operation that is missing from the
// handler interface stops the build.
struct FakeQuery : oc::QueryServiceHandler {
  // Becomes the first part of each entry, without the package: a ListStatus call is recorded as
  // "QueryService.ListStatus /orvel.v1.QueryService/ListStatus".
  static constexpr char kService[] = "QueryService";
  explicit FakeQuery(Calls* c) : calls(c) {}
  // Not owned. The Calls object belongs to the test and must outlive the fake and the handlers
  // that hold it.
  Calls* calls;
  ORVEL_FAKE_OP(ListStatus, ListStatusRequest, ListStatusResponse)
  ORVEL_FAKE_OP(ListHistory, ListHistoryRequest, ListHistoryResponse)
  ORVEL_FAKE_OP(ListObjects, ListObjectsRequest, ListObjectsResponse)
  ORVEL_FAKE_OP(ListContacts, ListContactsRequest, ListContactsResponse)
  ORVEL_FAKE_OP(ListViews, ListViewsRequest, ListViewsResponse)
  ORVEL_FAKE_OP(ListSinks, ListSinksRequest, ListSinksResponse)
  ORVEL_FAKE_OP(GetServerInfo, GetServerInfoRequest, GetServerInfoResponse)
  ORVEL_FAKE_OP(ListPanels, ListPanelsRequest, ListPanelsResponse)
  ORVEL_FAKE_OP(QueryPanel, QueryPanelRequest, QueryPanelResponse)
  ORVEL_FAKE_OP(ListObjectMetrics, ListObjectMetricsRequest, ListObjectMetricsResponse)
  ORVEL_FAKE_OP(QueryObjectMetric, QueryObjectMetricRequest, QueryPanelResponse)
  ORVEL_FAKE_OP(ListProcesses, ListProcessesRequest, ListProcessesResponse)
  ORVEL_FAKE_OP(GetProcessTrace, GetProcessTraceRequest, GetProcessTraceResponse)
  ORVEL_FAKE_OP(QueryAvailability, QueryAvailabilityRequest, QueryAvailabilityResponse)
  ORVEL_FAKE_OP(QueryObjectTimeline, QueryObjectTimelineRequest, QueryObjectTimelineResponse)
  ORVEL_FAKE_OP(ListSLOs, ListSLOsRequest, ListSLOsResponse)
  ORVEL_FAKE_OP(QuerySLOReport, QuerySLOReportRequest, QuerySLOReportResponse)
  ORVEL_FAKE_OP(QueryStatus, QueryStatusRequest, QueryStatusResponse)
  ORVEL_FAKE_OP(GetProblems, GetProblemsRequest, GetProblemsResponse)
  ORVEL_FAKE_OP(GetObject, GetObjectRequest, GetObjectResponse)
  ORVEL_FAKE_OP(ListDowntimes, ListDowntimesRequest, ListDowntimesResponse)
  ORVEL_FAKE_OP(ListComments, ListCommentsRequest, ListCommentsResponse)
  ORVEL_FAKE_OP(GetProgramStatus, GetProgramStatusRequest, GetProgramStatusResponse)
};

// Two services offer the same operations and share the response types; only the request types
// differ. Prefix is pasted in front of each request name, so AddComment takes AddCommentRequest
// with an empty prefix and AggregatedAddCommentRequest with Aggregated. A new operation added here
// has to exist in both services, or one of the two fakes no longer compiles.
#define ORVEL_COMMAND_OPS(Prefix)                                                                  \
  ORVEL_FAKE_OP(ProcessCheckResult, Prefix##ProcessCheckResultRequest, ProcessCheckResultResponse) \
  ORVEL_FAKE_OP(ProcessCheckResults, Prefix##ProcessCheckResultsRequest,                           \
                ProcessCheckResultsResponse)                                                       \
  ORVEL_FAKE_OP(AcknowledgeProblem, Prefix##AcknowledgeProblemRequest, AcknowledgeProblemResponse) \
  ORVEL_FAKE_OP(RemoveAcknowledgement, Prefix##RemoveAcknowledgementRequest,                       \
                RemoveAcknowledgementResponse)                                                     \
  ORVEL_FAKE_OP(ScheduleDowntime, Prefix##ScheduleDowntimeRequest, ScheduleDowntimeResponse)       \
  ORVEL_FAKE_OP(DeleteDowntime, Prefix##DeleteDowntimeRequest, DeleteDowntimeResponse)             \
  ORVEL_FAKE_OP(SendCustomNotification, Prefix##SendCustomNotificationRequest,                     \
                SendCustomNotificationResponse)                                                    \
  ORVEL_FAKE_OP(SetProgramNotifications, Prefix##SetProgramNotificationsRequest,                   \
                SetProgramNotificationsResponse)                                                   \
  ORVEL_FAKE_OP(SetObjectNotifications, Prefix##SetObjectNotificationsRequest,                     \
                SetObjectNotificationsResponse)                                                    \
  ORVEL_FAKE_OP(SetContactNotifications, Prefix##SetContactNotificationsRequest,                   \
                SetContactNotificationsResponse)                                                   \
  ORVEL_FAKE_OP(SetProgramToggle, Prefix##SetProgramToggleRequest, SetProgramToggleResponse)       \
  ORVEL_FAKE_OP(SetObjectToggle, Prefix##SetObjectToggleRequest, SetObjectToggleResponse)          \
  ORVEL_FAKE_OP(ScheduleCheck, Prefix##ScheduleCheckRequest, ScheduleCheckResponse)                \
  ORVEL_FAKE_OP(AddComment, Prefix##AddCommentRequest, AddCommentResponse)                         \
  ORVEL_FAKE_OP(DeleteComment, Prefix##DeleteCommentRequest, DeleteCommentResponse)

struct FakeCommand : oc::CommandServiceHandler {
  static constexpr char kService[] = "CommandService";
  explicit FakeCommand(Calls* c) : calls(c) {}
  Calls* calls;
  // The empty argument is intended: pasting nothing in front of a name leaves the plain request
  // type, such as ScheduleDowntimeRequest.
  ORVEL_COMMAND_OPS()
};

// Has the same operation names as FakeCommand, so kService is what tells the two apart in the
// recorded entries, together with the procedure path.
struct FakeAggregatorCommand : oc::AggregatorCommandServiceHandler {
  static constexpr char kService[] = "AggregatorCommandService";
  explicit FakeAggregatorCommand(Calls* c) : calls(c) {}
  Calls* calls;
  // Selects the request types that start with Aggregated, for example
  // AggregatedDeleteCommentRequest; the responses stay those of the command service.
  ORVEL_COMMAND_OPS(Aggregated)
};

struct FakeAuth : oc::AuthServiceHandler {
  static constexpr char kService[] = "AuthService";
  explicit FakeAuth(Calls* c) : calls(c) {}
  Calls* calls;
  ORVEL_FAKE_OP(Login, LoginRequest, LoginResponse)
  ORVEL_FAKE_OP(Logout, LogoutRequest, LogoutResponse)
  ORVEL_FAKE_OP(WhoAmI, WhoAmIRequest, WhoAmIResponse)
};

struct FakeAdmin : oc::AdminServiceHandler {
  static constexpr char kService[] = "AdminService";
  explicit FakeAdmin(Calls* c) : calls(c) {}
  Calls* calls;
  ORVEL_FAKE_OP(ValidateConfig, ValidateConfigRequest, ValidateConfigResponse)
  ORVEL_FAKE_OP(ApplyConfig, ApplyConfigRequest, ApplyConfigResponse)
  ORVEL_FAKE_OP(GetConfig, GetConfigRequest, GetConfigResponse)
  ORVEL_FAKE_OP(ListAuditRecords, ListAuditRecordsRequest, ListAuditRecordsResponse)
};

// Records the procedure of every call it lets through.
class RecordingInterceptor : public connect::Interceptor {
 public:
  // The pointer is borrowed. Sharing it with the fakes puts interceptor and operation entries into
  // one list, which makes their order visible.
  explicit RecordingInterceptor(Calls* calls) : calls_(calls) {}
  // Wraps next in a function that records first and then passes context and request on unchanged.
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    // Copies the calls_ pointer instead of capturing this, so the returned function does not
    // depend on the interceptor staying alive, only on the Calls object.
    return [next = std::move(next), calls = calls_](const base::Context& ctx,
                                                    const connect::AnyRequest& req) {
      // Recorded before next runs, so this entry comes ahead of the operation's own entry in the
      // list.
      calls->Add("interceptor " + req.Spec().procedure);
      return next(ctx, req);
    };
  }

 private:
  Calls* calls_;
};

using Mounted = std::pair<std::string, std::shared_ptr<http::Handler>>;

// The five services mounted with the same options.
std::vector<Mounted> MountAll(Calls* calls, std::vector<connect::HandlerOption> options) {
  // Each element pairs a path prefix with the router for that service. The order is the same on
  // every call, so two results built with different options can be compared index by index. All
  // the fakes write to the one Calls object, which therefore has to outlive the returned handlers.
  return {
      oc::NewQueryServiceHandler(std::make_shared<FakeQuery>(calls), options),
      oc::NewCommandServiceHandler(std::make_shared<FakeCommand>(calls), options),
      oc::NewAuthServiceHandler(std::make_shared<FakeAuth>(calls), options),
      oc::NewAdminServiceHandler(std::make_shared<FakeAdmin>(calls), options),
      oc::NewAggregatorCommandServiceHandler(std::make_shared<FakeAggregatorCommand>(calls),
                                             options),
  };
}

// What the tests check of a response, held as owned strings because the recorder it comes from
// ends with Post. A header that was never set is expected to read as empty here.
struct Answer {
  int code;
  std::string content_type, nosniff, body;
};

// Sends one POST straight into the handler, with no server or socket between. The caller must pick
// the handler whose prefix fits, since nothing here dispatches on it. The defaults make a valid
// call for any procedure, because an empty protobuf message encodes to zero bytes; a JSON call
// needs "{}" as its body instead.
Answer Post(http::Handler& h, std::string path, std::string_view content_type = "application/proto",
            std::string body = "") {
  http::Header header;
  header.Add("Content-Type", content_type);
  base::Result<http::Request> req = http::NewRequest({.method = "POST",
                                                      .target = std::move(path),
                                                      .header = std::move(header),
                                                      .body = std::move(body)});
  EXPECT_TRUE(req.ok());
  http::ResponseRecorder w;
  h.Serve(*req, w);
  // The values are copied into strings before w goes out of scope.
  return {w.Code(), std::string(w.Header().Get("Content-Type")),
          std::string(w.Header().Get("X-Content-Type-Options")), std::string(w.Body())};
}

// The procedure table as the schema gives it: service name, procedure name.
std::vector<const pb::MethodDescriptor*> SchemaProcedures() {
  std::vector<const pb::MethodDescriptor*> out;
  for (const char* service :
       {"orvel.v1.QueryService", "orvel.v1.CommandService", "orvel.v1.AuthService",
        "orvel.v1.AdminService", "orvel.v1.AggregatorCommandService"}) {
    const pb::ServiceDescriptor* s =
        pb::DescriptorPool::generated_pool()->FindServiceByName(service);
    EXPECT_NE(s, nullptr) << service;
    // A missing service has already failed the test above; skipping it avoids a null dereference
    // and still lists the procedures of the others.
    if (s == nullptr) continue;
    for (int i = 0; i < s->method_count(); ++i) out.push_back(s->method(i));
  }
  return out;
}

// Walks the schema rather than a handwritten list, so a procedure that is declared but not routed
// shows up as a failure on its own path.
TEST(Handlers, EveryProcedurePathReachesItsOperation) {
  Calls calls;
  const std::vector<Mounted> mounted = MountAll(&calls, {});
  const std::vector<const pb::MethodDescriptor*> procedures = SchemaProcedures();
  // The sum is 23 query, 15 command, 3 auth, 4 admin and 15 aggregator command procedures. It also
  // keeps the loop from passing with nothing to check, and must be changed along with the schema
  // when a procedure is added or removed.
  ASSERT_EQ(procedures.size(), 60u);
  for (const pb::MethodDescriptor* m : procedures) {
    // Full service name between slashes, for example "/orvel.v1.AuthService/"; adding the
    // procedure name gives "/orvel.v1.AuthService/Login".
    const std::string prefix = "/" + m->service()->full_name() + "/";
    const std::string path = prefix + m->name();
    SCOPED_TRACE(path);
    // Stays null when no mounted prefix is equal, which the assertion after the loop reports
    // before the pointer is used.
    const Mounted* mount = nullptr;
    for (const Mounted& x : mounted) {
      if (x.first == prefix) mount = &x;
    }
    ASSERT_NE(mount, nullptr) << "no handler with prefix " << prefix;
    Answer a = Post(*mount->second, path);
    EXPECT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/proto");
    // Exactly one entry must be there: the service and operation names show which method ran, and
    // the path shows what it saw as its procedure. A route wired to a neighbouring operation would
    // give a different name. Take also clears the list for the next procedure.
    EXPECT_THAT(calls.Take(),
                ElementsAreArray({m->service()->name() + "." + m->name() + " " + path}));
    // The answer decodes as the procedure's response type (QueryObjectMetric
    // answers a QueryPanelResponse).
    pb::DynamicMessageFactory factory;
    // The prototype comes from the descriptor at run time, so one loop can decode every response
    // type. The factory is declared first and so destroyed last, as a dynamic message must not
    // outlive the factory that made it.
    std::unique_ptr<pb::Message> out(factory.GetPrototype(m->output_type())->New());
    EXPECT_TRUE(out->ParseFromString(a.body));
  }
  // Pins the one query operation whose response is not named after it. With a separate response
  // type in the schema, this check would fail even if the loop above still passed.
  EXPECT_EQ(pb::DescriptorPool::generated_pool()
                ->FindMethodByName("orvel.v1.QueryService.QueryObjectMetric")
                ->output_type()
                ->full_name(),
            "orvel.v1.QueryPanelResponse");
}

// The router compares whole paths, so near misses must not be normalised into a hit. The list
// covers the bare prefix, trailing slashes, changed case in the procedure and in the service, a
// doubled slash, a dot segment, a shortened name and an operation that belongs to another service.
TEST(Handlers, OtherPathsUnderThePrefixAre404) {
  Calls calls;
  // Options are left out here, so the handler is built with its defaults.
  auto [prefix, router] = oc::NewQueryServiceHandler(std::make_shared<FakeQuery>(&calls));
  EXPECT_EQ(prefix, "/orvel.v1.QueryService/");
  for (const char* path :
       {"/orvel.v1.QueryService/", "/orvel.v1.QueryService/ListStatus/",
        "/orvel.v1.QueryService/ListStatus//", "/orvel.v1.QueryService/liststatus",
        "/orvel.v1.QueryService/LISTSTATUS", "/orvel.v1.queryservice/ListStatus",
        "/orvel.v1.QueryService//ListStatus", "/orvel.v1.QueryService/./ListStatus",
        "/orvel.v1.QueryService/ListStatu", "/orvel.v1.QueryService/AddComment"}) {
    SCOPED_TRACE(path);
    Answer a = Post(*router, path);
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.nosniff, "nosniff");
  }
  // Checked once after the loop: none of the paths may have reached an operation, whatever the
  // response looked like.
  EXPECT_THAT(calls.Take(), IsEmpty());
}

// Checks the unimplemented base in two ways: through the router, where one override works while
// its neighbours answer an error, and by direct calls that cover every operation.
TEST(Handlers, UnimplementedQueryServiceAnswersEachProcedureUnimplemented) {
  // Overrides a single operation and inherits the rest, as a partial implementation would.
  struct OnlyStatus : oc::UnimplementedQueryServiceHandler {
    base::Result<connect::Response<v1::ListStatusResponse>> ListStatus(
        const base::Context&, const connect::Request<v1::ListStatusRequest>&) override {
      return connect::Response<v1::ListStatusResponse>(v1::ListStatusResponse());
    }
  };
  auto [prefix, router] = oc::NewQueryServiceHandler(std::make_shared<OnlyStatus>());
  EXPECT_EQ(Post(*router, prefix + "ListStatus").code, 200);
  // Sent as JSON with "{}", the JSON form of an empty message, so the request itself is valid and
  // the error can only come from the operation.
  Answer a = Post(*router, prefix + "GetProcessTrace", "application/json", "{}");
  // Connect maps the code unimplemented to HTTP status 501.
  EXPECT_EQ(a.code, 501);
  EXPECT_EQ(
      a.body,
      R"({"code":"unimplemented","message":"orvel.v1.QueryService.GetProcessTrace is not implemented"})");

  // Every operation of the bare base, called directly.
  oc::UnimplementedQueryServiceHandler bare;
  const base::Context ctx = base::Context::Background();
  const pb::ServiceDescriptor* s =
      pb::DescriptorPool::generated_pool()->FindServiceByName("orvel.v1.QueryService");
  // want is built from the schema and got from the calls below, both in order. Comparing the whole
  // lists finds a missing operation, an extra one and a message that names the wrong procedure.
  std::vector<std::string> want, got;
  for (int i = 0; i < s->method_count(); ++i)
    want.push_back(s->method(i)->full_name() + " is not implemented");
// The braces give each use its own r and e, so the macro can be repeated in one function. The
// error is read only after ok() is known to be false, and a call that succeeds adds nothing to
// got, which also makes the final comparison fail.
#define ORVEL_CALL(Op, Req)                                      \
  {                                                              \
    auto r = bare.Op(ctx, connect::Request<v1::Req>(v1::Req())); \
    EXPECT_FALSE(r.ok());                                        \
    if (!r.ok()) {                                               \
      connect::Error e = connect::ErrorOf(r.error());            \
      EXPECT_EQ(e.code, connect::Code::kUnimplemented);          \
      got.push_back(e.message);                                  \
    }                                                            \
  }
  // These lines must follow the order in which the schema declares the procedures, because got is
  // compared with want position by position. A new procedure needs its line at the matching place.
  ORVEL_CALL(ListStatus, ListStatusRequest)
  ORVEL_CALL(ListHistory, ListHistoryRequest)
  ORVEL_CALL(ListObjects, ListObjectsRequest)
  ORVEL_CALL(ListContacts, ListContactsRequest)
  ORVEL_CALL(ListViews, ListViewsRequest)
  ORVEL_CALL(ListSinks, ListSinksRequest)
  ORVEL_CALL(GetServerInfo, GetServerInfoRequest)
  ORVEL_CALL(ListPanels, ListPanelsRequest)
  ORVEL_CALL(QueryPanel, QueryPanelRequest)
  ORVEL_CALL(ListObjectMetrics, ListObjectMetricsRequest)
  ORVEL_CALL(QueryObjectMetric, QueryObjectMetricRequest)
  ORVEL_CALL(ListProcesses, ListProcessesRequest)
  ORVEL_CALL(GetProcessTrace, GetProcessTraceRequest)
  ORVEL_CALL(QueryAvailability, QueryAvailabilityRequest)
  ORVEL_CALL(QueryObjectTimeline, QueryObjectTimelineRequest)
  ORVEL_CALL(ListSLOs, ListSLOsRequest)
  ORVEL_CALL(QuerySLOReport, QuerySLOReportRequest)
  ORVEL_CALL(QueryStatus, QueryStatusRequest)
  ORVEL_CALL(GetProblems, GetProblemsRequest)
  ORVEL_CALL(GetObject, GetObjectRequest)
  ORVEL_CALL(ListDowntimes, ListDowntimesRequest)
  ORVEL_CALL(ListComments, ListCommentsRequest)
  ORVEL_CALL(GetProgramStatus, GetProgramStatusRequest)
#undef ORVEL_CALL
  EXPECT_EQ(got, want);
}

// Mounts everything twice, with and without an interceptor, and sends each procedure to both. The
// interceptor must show up exactly once on the first and not at all on the second.
TEST(Handlers, OptionsApplyToEveryProcedureAndNoneMeansTheImplementationAlone) {
  Calls calls;
  auto interceptor = std::make_shared<RecordingInterceptor>(&calls);
  // Both sets record into the same Calls object, so it has to be emptied after each request to
  // keep their entries apart.
  const std::vector<Mounted> with = MountAll(&calls, {connect::WithInterceptors({interceptor})});
  const std::vector<Mounted> without = MountAll(&calls, {});
  for (const pb::MethodDescriptor* m : SchemaProcedures()) {
    const std::string prefix = "/" + m->service()->full_name() + "/";
    const std::string path = prefix + m->name();
    const std::string op = m->service()->name() + "." + m->name() + " " + path;
    SCOPED_TRACE(path);
    // MountAll returns the services in a fixed order, so index i is the same service in both
    // vectors and only one prefix has to be compared.
    for (size_t i = 0; i < with.size(); ++i) {
      if (with[i].first != prefix) continue;
      Post(*with[i].second, path);
      // The order counts: the interceptor entry comes first because it wraps the operation. For
      // Login the list is "interceptor /orvel.v1.AuthService/Login", then "AuthService.Login
      // /orvel.v1.AuthService/Login".
      EXPECT_THAT(calls.Take(), ElementsAreArray({"interceptor " + path, op}));
      Post(*without[i].second, path);
      EXPECT_THAT(calls.Take(), ElementsAreArray({op}));
    }
  }
}

// Calls go to a local recorder, and the paths it received show how the client joined base URL and
// procedure. Any number of trailing slashes on the base must give the same path, and a path inside
// the base must be kept.
TEST(Clients, ProcedureURLsFollowTheTrimmedBaseURL) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, orvel::testutil::HTTPRecorder::Start());
  auto http_client = connect::NewHTTPClient(orvel::httpclient::NewClient());
  struct Case {
    std::string base;
    std::string path;  // of ListStatus
  };
  // The first three bases differ only in trailing slashes and expect one path; the last two do the
  // same for a base with its own path.
  const Case cases[] = {
      {rec->URL(), "/orvel.v1.QueryService/ListStatus"},
      {rec->URL() + "/", "/orvel.v1.QueryService/ListStatus"},
      {rec->URL() + "///", "/orvel.v1.QueryService/ListStatus"},
      {rec->URL() + "/realm/a", "/realm/a/orvel.v1.QueryService/ListStatus"},
      {rec->URL() + "/realm/a//", "/realm/a/orvel.v1.QueryService/ListStatus"},
  };
  const base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto query = oc::NewQueryServiceClient(http_client, c.base);
    auto command = oc::NewCommandServiceClient(http_client, c.base);
    // The recorder answers 200 without a body, which the client refuses;
    // only the paths matter here.
    (void)query->ListStatus(ctx, connect::Request<v1::ListStatusRequest>(v1::ListStatusRequest()));
    (void)query->QuerySLOReport(
        ctx, connect::Request<v1::QuerySLOReportRequest>(v1::QuerySLOReportRequest()));
    (void)command->DeleteComment(
        ctx, connect::Request<v1::DeleteCommentRequest>(v1::DeleteCommentRequest()));
    // The three calls above run one after another, so they are the last three entries in call
    // order. Counting from the end works whether or not requests of earlier cases are still in the
    // list.
    std::vector<orvel::testutil::RecordedRequest> got = rec->Requests();
    // Must stop the test when it fails, since size() - 3 is unsigned and would wrap around for a
    // shorter list.
    ASSERT_GE(got.size(), 3u);
    // Cuts the known ListStatus suffix off the expected path to get what the base contributes:
    // "/realm/a" for the last two cases and an empty string for the first three. The other two
    // procedures are then expected under that same base.
    const std::string base_path =
        c.path.substr(0, c.path.size() - std::string("/orvel.v1.QueryService/ListStatus").size());
    EXPECT_EQ(got[got.size() - 3].path, c.path);
    EXPECT_EQ(got[got.size() - 2].path, base_path + "/orvel.v1.QueryService/QuerySLOReport");
    EXPECT_EQ(got[got.size() - 1].path, base_path + "/orvel.v1.CommandService/DeleteComment");
  }
}

// Building a client from such a base does not fail; the error appears on each call instead, as
// unavailable, with the URL in its message.
TEST(Clients, BaseURLWithoutSchemeFailsEveryCall) {
  auto http_client = connect::NewHTTPClient(orvel::httpclient::NewClient());
  struct Case {
    std::string base, message;
  };
  // In the second case the trailing slash is trimmed before the procedure path is added, so the
  // message shows a single slash. In the third the base ends in a query, so the added path becomes
  // part of that query and disappears with it, leaving only the "/" after the port.
  const Case cases[] = {
      {"10.0.0.5:8080",
       R"(missing scheme in URL "10.0.0.5:8080/orvel.v1.QueryService/ListStatus")"},
      {"realm.example.com/",
       R"(missing scheme in URL "realm.example.com/orvel.v1.QueryService/ListStatus")"},
      // The token masked, no query in the text.
      {"token@10.0.0.5:8080/?key=s3cret", R"(missing scheme in URL "xxxxx@10.0.0.5:8080/")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto query = oc::NewQueryServiceClient(http_client, c.base);
    // The second round checks that the error is kept for later calls and not reported just once.
    for (int i = 0; i < 2; ++i) {
      auto r = query->ListStatus(base::Context::Background(),
                                 connect::Request<v1::ListStatusRequest>(v1::ListStatusRequest()));
      ASSERT_FALSE(r.ok());
      connect::Error e = connect::ErrorOf(r.error());
      EXPECT_EQ(e.code, connect::Code::kUnavailable);
      // Compared in full rather than by substring, so any part of the URL that should have been
      // masked or dropped would fail the test.
      EXPECT_EQ(e.message, c.message);
    }
  }
}

}  // namespace
