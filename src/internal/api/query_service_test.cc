#include "internal/api/query_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "clock/fake.h"
#include "config/store.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "internal/api/api_testing.h"
#include "internal/api/convert.h"
#include "notify/downtime.h"
#include "orvel/v1/query.pb.h"
#include "platform/connect/code.h"
#include "platform/connect/envelope.h"
#include "platform/connect/error.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace eventlog = orvel::eventlog;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
namespace v1 = orvel::v1;
using api::testing::Msg;
using api::testing::SameMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// 2026-06-01 is a Monday; the fixture's "nightly" period is open on
// Mondays from 02:00 to 04:00 UTC.
base::Time June(int day, int hour, int minute = 0) {
  return base::Time(
      absl::FromCivil(absl::CivilSecond(2026, 6, day, hour, minute, 0), absl::UTCTimeZone()));
}

state::ObjectID H(std::string h) { return state::NewHostID(std::move(h)); }
state::ObjectID S(std::string h, std::string s) {
  return state::NewServiceID(std::move(h), std::move(s));
}
state::ObjectID P(std::string name) { return state::NewProcessID(std::move(name)); }

projection::Object Row(state::ObjectID id, state::Status status = state::Status::kOk,
                       state::StateType type = state::StateType::kHard) {
  projection::Object row = projection::NewObject(std::move(id));
  row.state.status = status;
  row.state.type = type;
  return row;
}

// "a", "a/x", "bp:a" ... : the answer's objects by their text.
template <class Objects>
std::vector<std::string> Texts(const Objects& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) {
    const state::Kind kind = static_cast<state::Kind>(static_cast<int>(o.kind()) - 1);
    out.push_back(state::ObjectID{o.host(), o.service(), kind}.String());
  }
  return out;
}

connect::Error RPCError(const base::Error& err) { return connect::ErrorOf(err); }

class QueryServiceTest : public ::testing::Test {
 protected:
  QueryServiceTest()
      : table_(projection::NewTable()),
        projection_(projection::NewProjection(table_)),
        clk_(std::make_shared<clock::Fake>(June(1, 3))),
        svc_(api::NewQueryService(
            api::NewProjectionReadModel(projection_),
            api::NewStoreConfigSource(config::NewStore(api::testing::QueryConfig())),
            api::testing::NoDatasources(), clk_, {.version = "9.9.9", .read_only = true})) {}

  // One recorded state change of id, to `to`, at `at`.
  void Change(const state::ObjectID& id, state::Status to, base::Time at, int attempt = 1) {
    eventlog::StateChanged change{.id = id,
                                  .from = {},
                                  .to = {.status = to,
                                         .type = state::StateType::kHard,
                                         .attempt = attempt,
                                         .last_change = at},
                                  .at = at};
    ORVEL_ASSERT_OK(projection_->Apply(
        ctx_, eventlog::NewEvent(++seq_, {},
                                 std::make_shared<const eventlog::Payload>(std::move(change)))));
  }

  base::Result<v1::ListStatusResponse> ListStatus(std::string host, std::string service,
                                                  std::string selector = "") {
    v1::ListStatusRequest req;
    req.set_host(std::move(host));
    req.set_service(std::move(service));
    req.set_selector(std::move(selector));
    auto r = svc_->ListStatus(ctx_, connect::Request(std::move(req)));
    if (!r.ok()) return r.error();
    return r->Msg();
  }

  base::Result<v1::ListHistoryResponse> ListHistory(std::string host, std::string service,
                                                    uint32_t limit) {
    v1::ListHistoryRequest req;
    req.set_host(std::move(host));
    req.set_service(std::move(service));
    req.set_limit(limit);
    auto r = svc_->ListHistory(ctx_, connect::Request(std::move(req)));
    if (!r.ok()) return r.error();
    return r->Msg();
  }

  const base::Context ctx_ = base::Context::Background();
  std::shared_ptr<projection::Table> table_;
  std::shared_ptr<projection::Projection> projection_;
  std::shared_ptr<clock::Fake> clk_;
  std::unique_ptr<api::QueryService> svc_;
  uint64_t seq_ = 0;
};

TEST_F(QueryServiceTest, ListStatusFiltersByHostServiceAndSelectorInObjectIDOrder) {
  table_->Restore(
      {Row(S("b", "y")), Row(H("ab")), Row(P("a")), Row(H("b")), Row(S("a", "x")), Row(H("a"))});
  struct Case {
    std::string host, service, selector;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "", "", {"a", "a/x", "bp:a", "ab", "b", "b/y"}},
      {"a", "", "", {"a", "a/x", "bp:a"}},
      {"a", "x", "", {"a/x"}},
      {"a", "nope", "", {}},
      {"zz", "", "", {}},
      {"", "", "env=prod", {"a", "a/x"}},
      {"a", "", "role=web", {"a"}},
      {"", "", "env=staging", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.service + "|" + c.selector);
    ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListStatusResponse got,
                               ListStatus(c.host, c.service, c.selector));
    EXPECT_THAT(Texts(got.objects()), ElementsAreArray(c.want));
    EXPECT_THAT(got.realms(), IsEmpty());
  }
}

// The period names and recurring downtimes of every row are what the
// configuration's own lookups give, however the rows and the configured
// objects interleave: objects without configuration between configured
// ones, hosts without services, services without periods, processes.
TEST(QueryService, ListStatusPeriodsAndRecurringDowntimesMatchTheConfiguration) {
  std::string doc =
      R"({"timezone":"UTC","contacts":{"ops":{"type":"email","address":"ops@example.com"}},)"
      R"("notifications":{"ops":{"levels":[{"contacts":["ops"],"renotify_interval":"1h"}],)"
      R"("period":"work"},"all":{"levels":[{"contacts":["ops"],"renotify_interval":"1h"}]}},)"
      R"("timeperiods":{"work":{"ranges":{"monday":"09:00-17:00"}},)"
      R"("nightly":{"ranges":{"monday":"02:00-04:00"}}},)"
      R"("downtimes":{"nightly":{"selector":"maint=yes","scope":"host","period":"nightly"}},)"
      R"("processes":{"p1":{"rule":{"ref":"h01"}},"p2":{"rule":{"ref":"h02"}}},"hosts":{)";
  const std::string schedule =
      R"(,"check_interval":"60s","retry_interval":"15s","timeout":"10s","max_attempts":3,)"
      R"("flap":{"enabled":false,"alpha":0.1,"high_threshold":0.3,"low_threshold":0.15})";
  for (int h = 0; h < 12; ++h) {
    absl::StrAppend(&doc, h ? "," : "", "\"h", h / 10, h % 10, "\":{\"address\":\"10.0.0.1\",",
                    h % 4 == 0 ? R"("labels":{"maint":"yes"},)" : "",
                    h % 3 == 1 ? R"("notification":"ops",)" : "",
                    R"("check":{"type":"icmp","host":"10.0.0.1")", schedule,
                    h % 2 ? R"(,"check_period":"work")" : "", "},\"services\":{");
    for (int v = 0; v < h % 4; ++v) {
      absl::StrAppend(&doc, v ? "," : "", "\"s", v, "\":{",
                      (h + v) % 3 == 0 ? R"("notification":"all",)" : "",
                      R"("check":{"type":"icmp","host":"10.0.0.1")", schedule,
                      v % 2 ? R"(,"check_period":"nightly")" : "", "}}");
    }
    doc.append("}}");
  }
  doc.append("}}");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<const config::Config> cfg,
                             config::NewConfigFromJSON(doc));
  ASSERT_FALSE(cfg->downtimes.empty());
  ASSERT_FALSE(cfg->policies.empty());
  // Every configured object, and rows the configuration does not know.
  std::vector<projection::Object> rows;
  for (const state::Host& host : cfg->hosts) rows.push_back(Row(H(host.name)));
  for (const state::Service& service : cfg->services) rows.push_back(Row(service.ID()));
  for (state::ObjectID id : {H("a"), H("h03a"), S("h02", "a"), S("h05", "zz"), H("zz"), P("p1"),
                             P("p2"), P("h04"), S("h04", "s9")}) {
    rows.push_back(Row(std::move(id)));
  }
  auto table = projection::NewTable();
  table->Restore(rows);
  auto clk = std::make_shared<clock::Fake>(June(1, 3));
  auto svc = api::NewQueryService(api::NewProjectionReadModel(projection::NewProjection(table)),
                                  api::NewStoreConfigSource(config::NewStore(cfg)),
                                  api::testing::NoDatasources(), clk, {});
  for (const auto& [host, selector] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"h04", ""}, {"h05", ""}, {"", "maint=yes"}, {"", "!maint"}}) {
    SCOPED_TRACE(host + "|" + selector);
    v1::ListStatusRequest req;
    req.set_host(host);
    req.set_selector(selector);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto got, svc->ListStatus(base::Context(), connect::Request(req)));
    ASSERT_GT(got.Msg().objects_size(), 0);
    for (const v1::ObjectStatus& o : got.Msg().objects()) {
      const state::ObjectID id{o.host(), o.service(),
                               static_cast<state::Kind>(static_cast<int>(o.kind()) - 1)};
      SCOPED_TRACE(id.String());
      auto recurring = cfg->downtimes.find(id);
      v1::ObjectStatus want;
      api::ToObjectStatus(*table->Get(id), cfg->PeriodNames(id),
                          recurring == cfg->downtimes.end()
                              ? std::span<const state::RecurringDowntime>()
                              : std::span<const state::RecurringDowntime>(recurring->second),
                          clk->Now(), &want);
      EXPECT_TRUE(SameMessage(o, want));
    }
  }
}

// A large answer leaves in several pieces that make up its whole encoding
// as the library writes it, and its writer stops once the sink wants no
// more (the client has gone).
TEST_F(QueryServiceTest, ListStatusIsWrittenInPiecesUntilTheSinkStops) {
  std::vector<projection::Object> rows;
  for (int i = 0; i < 3000; ++i) {
    projection::Object row = Row(H(absl::StrCat("host-", i)));
    row.output = std::string(60, 'o');
    rows.push_back(std::move(row));
  }
  table_->Restore(std::move(rows));
  const connect::Request<v1::ListStatusRequest> req{v1::ListStatusRequest()};

  ORVEL_ASSERT_OK_AND_ASSIGN(auto all, svc_->ListStatus(ctx_, req));
  std::string joined;
  int pieces = 0;
  all.WriteEncoding([&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    return true;
  });
  EXPECT_GT(pieces, 2);
  v1::ListStatusResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(joined));
  EXPECT_EQ(parsed.objects_size(), 3000);
  EXPECT_TRUE(joined == parsed.SerializeAsString());

  ORVEL_ASSERT_OK_AND_ASSIGN(auto cut, svc_->ListStatus(ctx_, req));
  pieces = 0;
  cut.WriteEncoding([&](std::string_view) { return ++pieces < 2; });
  EXPECT_EQ(pieces, 2);
}

TEST_F(QueryServiceTest, BadRequestsAreInvalidArgument) {
  struct Case {
    std::string host, service, selector, message;
  };
  const std::vector<Case> cases = {
      // The missing host is reported before the selector is parsed.
      {"", "x", "Env=bad", "service: requires host"},
      {"", "", "   ", "labels: empty selector"},
      {"a", "", "env in (a", "labels: unterminated value list at offset 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = ListStatus(c.host, c.service, c.selector);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(RPCError(got.error()).code, connect::Code::kInvalidArgument);
    EXPECT_EQ(RPCError(got.error()).message, c.message);
  }
  v1::ListObjectsRequest req;
  req.set_selector("Env=bad");
  auto objects = svc_->ListObjects(ctx_, connect::Request(req));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(RPCError(objects.error()).code, connect::Code::kInvalidArgument);
  EXPECT_EQ(RPCError(objects.error()).message, R"(labels: invalid key "Env" at offset 0)");
}

TEST_F(QueryServiceTest, ListStatusConvertsEveryFieldOfARow) {
  projection::Object a = Row(H("a"), state::Status::kCritical);
  a.state.flapping = true;
  a.state.last_change = base::Time::FromUnixSeconds(1000);
  a.reachable = false;
  a.output = "CRITICAL - down";
  a.perfdata = "rta=1ms";
  a.ack_author = "ann";
  a.ack_comment = "on it";
  a.suppression.acked = true;
  a.suppression.ack_sticky = true;
  notify::FlexibleDowntime pending = notify::NewFlexibleDowntime(
      notify::NewDowntimeMeta("a|flex", "bob", "maybe"), June(1, 0), June(1, 6), absl::Minutes(90));
  a.suppression.downtimes = {
      notify::NewFixedDowntime(notify::NewDowntimeMeta("a|fixed", "bob", "planned"), June(1, 1),
                               June(1, 5)),
      pending};
  a.comments = {projection::NewComment("c1", "ann", "first", base::Time::FromUnixSeconds(900)),
                projection::NewComment("c2", "bob", "second", base::Time::FromUnixSeconds(950))};
  table_->Restore({a});

  ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListStatusResponse got, ListStatus("a", ""));
  ASSERT_EQ(got.objects_size(), 1);
  const int64_t june1 = June(1, 0).UnixSeconds();
  const std::string want = absl::StrCat(
      R"(host: "a" status: STATUS_CRITICAL state_type: STATE_TYPE_HARD flapping: true
         reachable: false output: "CRITICAL - down" last_change { seconds: 1000 }
         acked: true ack_author: "ann" ack_comment: "on it" ack_sticky: true kind: OBJECT_KIND_HOST
         downtimes { id: "a|fixed" author: "bob" comment: "planned" start { seconds: )",
      june1 + 3600, "} end { seconds: ", june1 + 5 * 3600, R"(} fixed {} }
         downtimes { id: "a|flex" author: "bob" comment: "maybe" start { seconds: )",
      june1, "} end { seconds: ", june1 + 6 * 3600, R"(} flexible { duration { seconds: 5400 } } }
         downtimes { id: "a|recurring|backup" author: "config" comment: "nightly backup"
                     start { seconds: )",
      june1 + 2 * 3600, "} end { seconds: ", june1 + 4 * 3600, R"(}
                     recurring { name: "backup" period: "nightly" } }
         comments { id: "c1" author: "ann" text: "first" at { seconds: 900 } }
         comments { id: "c2" author: "bob" text: "second" at { seconds: 950 } }
         check_period: "work" notification_period: "work")");
  EXPECT_TRUE(SameMessage(got.objects(0), Msg<v1::ObjectStatus>(want)));
}

TEST_F(QueryServiceTest, RecurringOccurrenceFollowsTheClock) {
  table_->Restore({Row(H("a"))});
  struct Case {
    const char* name;
    base::Time now;
    base::Time start, end;
  };
  const std::vector<Case> cases = {
      {"open now", June(1, 3), June(1, 2), June(1, 4)},
      {"closed: the next one", June(1, 5), June(8, 2), June(8, 4)},
      {"before it opens", June(7, 23), June(8, 2), June(8, 4)},
  };
  base::Time at = clk_->Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clk_->Advance(c.now - at);
    at = c.now;
    ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListStatusResponse got, ListStatus("a", ""));
    ASSERT_EQ(got.objects_size(), 1);
    // "past" names a period that never opens again and adds nothing.
    ASSERT_EQ(got.objects(0).downtimes_size(), 1);
    const v1::Downtime& d = got.objects(0).downtimes(0);
    EXPECT_EQ(d.author(), "config");
    EXPECT_EQ(d.start().seconds(), c.start.UnixSeconds());
    EXPECT_EQ(d.end().seconds(), c.end.UnixSeconds());
  }
}

TEST_F(QueryServiceTest, UnseenRowHasPresentZeroLastChange) {
  table_->Restore({projection::NewObject(S("b", "y"))});
  ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListStatusResponse got, ListStatus("b", "y"));
  ASSERT_EQ(got.objects_size(), 1);
  EXPECT_TRUE(SameMessage(got.objects(0), Msg<v1::ObjectStatus>(R"(
      host: "b" service: "y" status: STATUS_PENDING state_type: STATE_TYPE_SOFT reachable: true
      last_change { seconds: -62135596800 } kind: OBJECT_KIND_SERVICE)")));
}

TEST_F(QueryServiceTest, ListHistoryLimits) {
  for (int i = 0; i < 3; ++i) Change(S("a", "x"), state::Status::kWarning, June(1, 1, i), i + 1);
  Change(H("a"), state::Status::kCritical, June(1, 1, 10));
  for (int i = 0; i < 120; ++i)
    Change(H("b"), state::Status::kOk, June(1, 2, 0) + absl::Seconds(i));

  struct Case {
    const char* name;
    std::string host, service;
    uint32_t limit;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"limit 0 means 100", "b", "", 0, 100},
      {"limit above what is kept", "a", "x", 5, 3},
      {"host alone is the host", "a", "", 0, 1},
      {"no host: all objects", "", "", 0, 100},
      {"service without host: all objects", "", "x", 7, 7},
      {"no history", "zz", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListHistoryResponse got,
                               ListHistory(c.host, c.service, c.limit));
    EXPECT_EQ(static_cast<size_t>(got.entries_size()), c.want);
  }

  ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListHistoryResponse ax, ListHistory("a", "x", 2));
  ASSERT_EQ(ax.entries_size(), 2);
  EXPECT_TRUE(SameMessage(
      ax.entries(0),
      Msg<v1::HistoryEntry>(absl::StrCat(
          R"(host: "a" service: "x" from_status: STATUS_PENDING to_status: STATUS_WARNING
         from_state_type: STATE_TYPE_SOFT to_state_type: STATE_TYPE_HARD attempt: 3
         at { seconds: )",
          June(1, 1, 2).UnixSeconds(), "} kind: OBJECT_KIND_SERVICE"))));
  EXPECT_EQ(ax.entries(1).attempt(), 2u);

  ORVEL_ASSERT_OK_AND_ASSIGN(v1::ListHistoryResponse recent, ListHistory("", "x", 2));
  EXPECT_THAT(Texts(recent.entries()), ElementsAre("b", "b"));
  EXPECT_EQ(recent.entries(0).at().seconds(), (June(1, 2) + absl::Seconds(119)).UnixSeconds());
}

TEST_F(QueryServiceTest, ListObjectsListsHostsBeforeServices) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto all,
                             svc_->ListObjects(ctx_, connect::Request(v1::ListObjectsRequest())));
  EXPECT_THAT(Texts(all.Msg().objects()), ElementsAre("a", "b", "a/x", "b/y"));
  EXPECT_TRUE(SameMessage(all.Msg().objects(0), Msg<v1::ObjectInfo>(R"(
      host: "a" kind: OBJECT_KIND_HOST
      labels { key: "env" value: "prod" } labels { key: "role" value: "web" })")));
  EXPECT_TRUE(
      SameMessage(all.Msg().objects(3),
                  Msg<v1::ObjectInfo>(R"(host: "b" service: "y" kind: OBJECT_KIND_SERVICE)")));

  v1::ListObjectsRequest prod;
  prod.set_selector("env=prod");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto some, svc_->ListObjects(ctx_, connect::Request(prod)));
  EXPECT_THAT(Texts(some.Msg().objects()), ElementsAre("a", "a/x"));
}

TEST_F(QueryServiceTest, InventoryOfContactsViewsAndSinksIsSorted) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto contacts,
                             svc_->ListContacts(ctx_, connect::Request(v1::ListContactsRequest())));
  EXPECT_TRUE(SameMessage(contacts.Msg(), Msg<v1::ListContactsResponse>(R"(
      contacts { id: "hook" kind: "webhook" }
      contacts { id: "ops" kind: "email"
                 labels { key: "team" value: "ops" } labels { key: "tier" value: "1" } })")));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto views,
                             svc_->ListViews(ctx_, connect::Request(v1::ListViewsRequest())));
  EXPECT_TRUE(SameMessage(views.Msg(), Msg<v1::ListViewsResponse>(R"(
      views { name: "All prod" selector: "env=prod" member_count: 2 }
      views { name: "Nobody" selector: "env=staging" member_count: 0 }
      views { name: "Web in prod" selector: "role=web, env=prod" description: "front ends"
              member_count: 1 })")));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto sinks,
                             svc_->ListSinks(ctx_, connect::Request(v1::ListSinksRequest())));
  EXPECT_TRUE(SameMessage(sinks.Msg(), Msg<v1::ListSinksResponse>(R"(
      sinks { name: "ch" type: "clickhouse" input: "metrics" }
      sinks { name: "otel" type: "otlp" input: "events" selector: "env=prod" })")));
}

TEST_F(QueryServiceTest, GetServerInfoAnswersTheSameEveryTime) {
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto info, svc_->GetServerInfo(ctx_, connect::Request(v1::GetServerInfoRequest())));
    EXPECT_TRUE(SameMessage(info.Msg(),
                            Msg<v1::GetServerInfoResponse>(R"(version: "9.9.9" read_only: true)")));
    clk_->Advance(absl::Hours(1));
  }
}

TEST_F(QueryServiceTest, ListProcessesGivesUnevaluatedProcessesAsPending) {
  projection::Object shop = Row(P("shop"), state::Status::kWarning);
  shop.output = "a/x WARNING";
  shop.state.last_change = base::Time::FromUnixSeconds(500);
  table_->Restore({shop});
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto got, svc_->ListProcesses(ctx_, connect::Request(v1::ListProcessesRequest())));
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::ListProcessesResponse>(R"(
      processes { name: "edge" status: STATUS_PENDING since { seconds: -62135596800 } }
      processes { name: "shop" impact: 3 status: STATUS_WARNING output: "a/x WARNING"
                  since { seconds: 500 } })")));
}

TEST_F(QueryServiceTest, GetProcessTraceExpandsProcessReferencesOverHardStates) {
  table_->Restore({Row(H("a"), state::Status::kOk),
                   Row(S("a", "x"), state::Status::kCritical, state::StateType::kSoft),
                   Row(S("b", "y"), state::Status::kOk), Row(P("edge"), state::Status::kOk)});
  v1::GetProcessTraceRequest req;
  req.set_name("shop");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto got, svc_->GetProcessTrace(ctx_, connect::Request(req)));
  // The soft CRITICAL of a/x counts as unknown; the process reference keeps
  // the status of edge's row and carries edge's tree as its one child.
  EXPECT_TRUE(SameMessage(got.Msg(), Msg<v1::GetProcessTraceResponse>(R"(
      info { name: "shop" impact: 3 status: STATUS_PENDING since { seconds: -62135596800 } }
      root {
        op: "and" status: STATUS_UNKNOWN
        children { op: "ref" ref_host: "a" status: STATUS_OK }
        children { op: "ref" ref_host: "a" ref_service: "x" status: STATUS_UNKNOWN }
        children {
          op: "ref" ref_host: "edge" status: STATUS_OK
          children { op: "ref" ref_host: "b" ref_service: "y" status: STATUS_OK }
        }
      })")));

  req.set_name("x");
  auto missing = svc_->GetProcessTrace(ctx_, connect::Request(req));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(RPCError(missing.error()).code, connect::Code::kNotFound);
  EXPECT_EQ(RPCError(missing.error()).message, R"(process "x" not found)");
}

// A source that hands out the fixture's configuration once and an empty
// one after that, so that an answer built from a second read shows.
class OnceSource final : public api::ConfigSource {
 public:
  std::shared_ptr<const config::Config> Current() const override {
    return reads_++ == 0 ? api::testing::QueryConfig() : std::make_shared<const config::Config>();
  }
  void Reset() { reads_ = 0; }

 private:
  mutable std::atomic<int> reads_{0};
};

TEST(QueryService, EachCallReadsTheConfigurationOnce) {
  auto table = projection::NewTable();
  table->Restore({Row(H("a")), Row(S("a", "x"))});
  std::shared_ptr<projection::Projection> p = projection::NewProjection(table);
  auto source = std::make_shared<OnceSource>();
  auto svc =
      api::NewQueryService(api::NewProjectionReadModel(p), source, api::testing::NoDatasources(),
                           std::make_shared<clock::Fake>(June(1, 3)), {});
  const base::Context ctx = base::Context::Background();

  v1::ListStatusRequest status_req;
  status_req.set_selector("env=prod");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto status, svc->ListStatus(ctx, connect::Request(status_req)));
  ASSERT_EQ(status.Msg().objects_size(), 2);
  EXPECT_EQ(status.Msg().objects(0).check_period(), "work");
  EXPECT_EQ(status.Msg().objects(0).downtimes_size(), 1);

  source->Reset();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto objects,
                             svc->ListObjects(ctx, connect::Request(v1::ListObjectsRequest())));
  EXPECT_EQ(objects.Msg().objects(0).labels_size(), 2);

  source->Reset();
  v1::GetProcessTraceRequest trace_req;
  trace_req.set_name("shop");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto trace, svc->GetProcessTrace(ctx, connect::Request(trace_req)));
  EXPECT_EQ(trace.Msg().root().children_size(), 3);
  EXPECT_EQ(trace.Msg().root().children(2).children_size(), 1);
}

}  // namespace
