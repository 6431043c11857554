#include "internal/api/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "config/contact.h"
#include "config/output.h"
#include "internal/api/api_testing.h"
#include "labels/set.h"
#include "notify/downtime.h"
#include "orvel/v1/query.pb.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"
#include "projection/object.h"
#include "proto/wire.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace base = orvel::base;
namespace bp = orvel::bp;
namespace calendar = orvel::calendar;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace labels = orvel::labels;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace proto = orvel::proto;
namespace state = orvel::state;
namespace v1 = orvel::v1;
using api::testing::Msg;
using api::testing::SameMessage;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

base::Time At(int64_t unix_seconds) { return base::Time::FromUnixSeconds(unix_seconds); }

TEST(ToTimestamp, RoundsSecondsDownAndKeepsTheZeroInstantPresent) {
  struct Case {
    const char* name;
    base::Time t;
    int64_t seconds;
    int32_t nanos;
  };
  const absl::TimeZone plus2 = absl::FixedTimeZone(2 * 3600);
  const std::vector<Case> cases = {
      {"zero instant", base::Time(), -62135596800, 0},
      {"epoch", At(0), 0, 0},
      {"after the epoch", base::Time::FromUnixNanos(1'500'000'000), 1, 500'000'000},
      {"just before the epoch", base::Time::FromUnixNanos(-250'000'000), -1, 750'000'000},
      {"read in another zone", base::Time(absl::FromUnixSeconds(1'700'000'000), plus2),
       1'700'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Comment m;  // any message with a Timestamp
    api::ToTimestamp(c.t, m.mutable_at());
    EXPECT_TRUE(m.has_at());
    EXPECT_EQ(m.at().seconds(), c.seconds);
    EXPECT_EQ(m.at().nanos(), c.nanos);
  }
}

TEST(ToDuration, TruncatesTowardZero) {
  struct Case {
    absl::Duration d;
    int64_t seconds;
    int32_t nanos;
  };
  const std::vector<Case> cases = {
      {absl::ZeroDuration(), 0, 0},
      {absl::Milliseconds(1500), 1, 500'000'000},
      {-absl::Milliseconds(1500), -1, -500'000'000},
      {absl::Nanoseconds(1) / 4, 0, 0},
      {-(absl::Seconds(2) + absl::Nanoseconds(1) + absl::Nanoseconds(1) / 4), -2, -1},
      {absl::Hours(1), 3600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.d));
    google::protobuf::Duration out;
    api::ToDuration(c.d, &out);
    EXPECT_EQ(out.seconds(), c.seconds);
    EXPECT_EQ(out.nanos(), c.nanos);
  }
}

TEST(Enumerations, StatusesKeepTheirNumbersAndKindsCountFromOne) {
  for (int s = 0; s <= 4; ++s) {
    EXPECT_EQ(static_cast<int>(api::ToStatus(static_cast<state::Status>(s))), s);
  }
  EXPECT_EQ(api::ToStateType(state::StateType::kSoft), v1::STATE_TYPE_SOFT);
  EXPECT_EQ(api::ToStateType(state::StateType::kHard), v1::STATE_TYPE_HARD);
  EXPECT_EQ(api::ToObjectKind(state::Kind::kHost), v1::OBJECT_KIND_HOST);
  EXPECT_EQ(api::ToObjectKind(state::Kind::kService), v1::OBJECT_KIND_SERVICE);
  EXPECT_EQ(api::ToObjectKind(state::Kind::kProcess), v1::OBJECT_KIND_PROCESS);
  EXPECT_EQ(api::ToObjectKind(static_cast<state::Kind>(3)), v1::OBJECT_KIND_UNSPECIFIED);
  EXPECT_EQ(api::ToObjectKind(static_cast<state::Kind>(255)), v1::OBJECT_KIND_UNSPECIFIED);
}

TEST(ToDowntime, ActiveIntervalOnlyOnceBegunAndThenBothEnds) {
  const notify::DowntimeMeta meta = notify::NewDowntimeMeta("web|1|2", "ann", "patching");
  notify::FlexibleDowntime flexible_active =
      notify::NewFlexibleDowntime(meta, At(100), At(200), absl::Seconds(30));
  flexible_active.active = notify::NewInterval(At(150), At(180));
  notify::TriggeredDowntime triggered_active =
      notify::NewTriggeredDowntime(meta, "db|7|8", At(100), At(200));
  triggered_active.active = notify::NewInterval(At(120), At(200));
  struct Case {
    const char* name;
    notify::Downtime d;
    const char* want;
  };
  const std::string head =
      R"(id: "web|1|2" author: "ann" comment: "patching" start { seconds: 100 } end { seconds: 200 } )";
  const std::vector<Case> cases = {
      {"fixed", notify::NewFixedDowntime(meta, At(100), At(200)), "fixed {}"},
      {"flexible pending", notify::NewFlexibleDowntime(meta, At(100), At(200), absl::Seconds(30)),
       "flexible { duration { seconds: 30 } }"},
      {"flexible active", flexible_active,
       "flexible { duration { seconds: 30 } active_from { seconds: 150 } active_until { seconds: "
       "180 } }"},
      {"triggered pending", notify::NewTriggeredDowntime(meta, "db|7|8", At(100), At(200)),
       R"(triggered { triggered_by: "db|7|8" })"},
      {"triggered active", triggered_active,
       R"(triggered { triggered_by: "db|7|8" active_from { seconds: 120 } active_until { seconds: 200 } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Downtime got;
    api::ToDowntime(c.d, &got);
    EXPECT_TRUE(SameMessage(got, Msg<v1::Downtime>(head + c.want)));
  }
}

// The encoding written straight from a row is, byte for byte, the message
// ToObjectStatus builds from it, serialized: alone and as the rows of one
// answer, whose lengths cross each varint size.
TEST(AppendObjectStatus, BytesAreThoseOfTheMessageToObjectStatusBuilds) {
  const base::Time now = At(1'700'000'000);  // a Tuesday, 22:13 UTC
  auto period = [](std::string name, std::string_view days) {
    base::Result<calendar::Rule> rule = calendar::ParseRule(days, "22:00-23:00");
    EXPECT_TRUE(rule.ok()) << days;
    return calendar::NewPeriod(std::move(name), absl::UTCTimeZone(),
                               {rule.ok() ? *rule : calendar::Rule()});
  };
  auto nightly = period("nightly", "tuesday");
  auto later = period("later", "friday");
  auto never = period("never", "2001-01-01");
  const std::vector<state::RecurringDowntime> recurring = {
      state::NewRecurringDowntime("open now", "backup", nightly),
      state::NewRecurringDowntime("closed", "", later),
      state::NewRecurringDowntime("never again", "gone", never),
      state::NewRecurringDowntime("always", "", nullptr),
  };
  const notify::DowntimeMeta meta = notify::NewDowntimeMeta("web|1|2", "ann", "patching");
  notify::FlexibleDowntime flexible = notify::NewFlexibleDowntime(
      meta, base::Time::FromUnixNanos(-1'500'000'000), At(200), -absl::Milliseconds(1500));
  flexible.active = notify::NewInterval(At(150), base::Time::FromUnixNanos(180'000'000'001));
  notify::TriggeredDowntime triggered = notify::NewTriggeredDowntime(meta, "db|7|8", At(0), At(1));
  triggered.active = notify::NewInterval(At(120), At(200));

  struct Case {
    const char* name;
    projection::Object row;
    std::string check_period, notification_period;
    bool recurring = false;
  };
  std::vector<Case> cases;
  cases.push_back({"a row never checked: zero time, empty texts",
                   projection::NewObject(state::NewHostID("h"))});
  {
    projection::Object row = projection::NewObject(state::NewServiceID("h\xC3\xA9", "disk ✓"));
    row.state.status = state::Status::kCritical;
    row.state.type = state::StateType::kSoft;
    row.state.flapping = true;
    row.state.last_change = base::Time::FromUnixNanos(1'700'000'000'123'456'789);
    row.reachable = false;
    row.output = "DISK CRITICAL - \xF0\x9D\x84\x9E \"quoted\" <b>";
    row.suppression.acked = true;
    row.suppression.ack_sticky = true;
    row.ack_author = "ann";
    row.ack_comment = "on it";
    row.comments = {projection::NewComment("c1", "bob", "looking", At(5)),
                    projection::NewComment("", "", "", base::Time())};
    cases.push_back({"every field set, Unicode, a comment of zero time", row, "work", "nightly"});
  }
  {
    projection::Object row = projection::NewObject(state::NewHostID("db"));
    row.suppression.downtimes = {
        notify::NewFixedDowntime(meta, base::Time(), At(-62'000'000'000)), flexible,
        notify::NewFlexibleDowntime(meta, At(100), At(200), absl::Seconds(30)), triggered,
        notify::NewTriggeredDowntime(notify::NewDowntimeMeta("", "", std::string(300, 'c')), "",
                                     At(100), At(200))};
    cases.push_back({"every kind of downtime, pending and begun", row, "", "work", true});
  }
  {
    projection::Object row = projection::NewObject(state::NewProcessID("shop"));
    row.state.status = state::Status::kUnknown;
    cases.push_back({"a process under recurring downtimes", row, "", "", true});
  }
  for (size_t n : {60, 100, 16'300, 20'000}) {
    projection::Object row = projection::NewObject(state::NewServiceID("h", "s"));
    row.output = std::string(n, 'o');
    cases.push_back({"an output near a length's varint size", row, "24x7", ""});
  }

  v1::ListStatusResponse want_all;
  std::string got_all;
  proto::WireWriter all(got_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const state::RecurringDowntime> r =
        c.recurring ? std::span(recurring) : std::span<const state::RecurringDowntime>();
    v1::ObjectStatus* want = want_all.add_objects();
    api::ToObjectStatus(c.row, {c.check_period, c.notification_period}, r, now, want);
    std::string want_bytes;
    ASSERT_TRUE(want->SerializeToString(&want_bytes));
    std::string got;
    proto::WireWriter w(got);
    api::AppendObjectStatus(c.row, c.check_period, c.notification_period, r, now, w);
    EXPECT_EQ(got, want_bytes) << want->ShortDebugString();

    const proto::WireWriter::Mark at = all.Begin(1, 2);
    api::AppendObjectStatus(c.row, c.check_period, c.notification_period, r, now, all);
    all.End(at);
  }
  std::string want_all_bytes;
  ASSERT_TRUE(want_all.SerializeToString(&want_all_bytes));
  EXPECT_EQ(got_all, want_all_bytes);
  // The cases reach what they are for: occurrences open and closed, none
  // for the period that never opens again, and each downtime kind.
  EXPECT_EQ(want_all.objects(2).downtimes_size(), 5 + 3);
  EXPECT_EQ(want_all.objects(2).downtimes(5).recurring().name(), "open now");
}

TEST(ContactKind, NamesEveryKind) {
  const std::vector<std::pair<config::ContactSpec, std::string>> cases = {
      {config::EmailSpec{}, "email"},
      {config::WebhookSpec{}, "webhook"},
      {config::SlackSpec{}, "slack"},
      {config::TelegramSpec{}, "telegram"},
      {config::PagerDutySpec{}, "pagerduty"},
      {config::IncidentIOSpec{}, "incidentio"},
      {config::CommandContactSpec{}, "command"},
  };
  for (const auto& [spec, name] : cases) EXPECT_EQ(api::ContactKind(spec), name);
}

TEST(ToSink, ExposesNoAddressHeaderOrCredential) {
  const config::SinkSpec spec = config::NewHTTPSinkSpec(
      {.input = "events", .selector = "env=prod", .batch_size = 10},
      "https://user:secret@example.com/in", {{"Authorization", "Bearer secret"}}, "/var/cursor");
  v1::Sink got;
  api::ToSink("out", spec, &got);
  EXPECT_TRUE(SameMessage(
      got, Msg<v1::Sink>(R"(name: "out" type: "http" input: "events" selector: "env=prod")")));
  EXPECT_EQ(got.SerializeAsString().find("secret"), std::string::npos);
}

TEST(ToLabelsMap, CopiesEveryPairAndReplacesWhatWasThere) {
  ORVEL_ASSERT_OK_AND_ASSIGN(labels::Set set, labels::NewSet({{"env", "prod"}, {"tier", "1"}}));
  v1::ContactInfo m;
  (*m.mutable_labels())["stale"] = "x";
  api::ToLabelsMap(&set, m.mutable_labels());
  EXPECT_THAT(*m.mutable_labels(), UnorderedElementsAre(Pair("env", "prod"), Pair("tier", "1")));
  api::ToLabelsMap(nullptr, m.mutable_labels());
  EXPECT_THAT(*m.mutable_labels(), IsEmpty());
}

TEST(ToTraceNode, CarriesOperatorsQuorumNumbersAndReferencesWithoutKind) {
  bp::Node ref_service{.op = bp::Op::kRef,
                       .ref = state::NewServiceID("db", "sql"),
                       .status = state::Status::kCritical};
  bp::Node ref_process{
      .op = bp::Op::kRef,
      .ref = state::NewProcessID("edge"),
      .status = state::Status::kOk,
      .children = {
          {.op = bp::Op::kRef, .ref = state::NewHostID("gw"), .status = state::Status::kOk}}};
  bp::Node quorum{.op = bp::Op::kQuorum,
                  .need = 2,
                  .warn = 1,
                  .status = state::Status::kWarning,
                  .children = {ref_service, ref_process}};
  bp::Node root{.op = bp::Op::kNot, .status = state::Status::kOk, .children = {quorum}};
  v1::TraceNode got;
  api::ToTraceNode(root, &got);
  EXPECT_TRUE(SameMessage(got, Msg<v1::TraceNode>(R"(
    op: "not" status: STATUS_OK
    children {
      op: "quorum" need: 2 warn: 1 status: STATUS_WARNING
      children { op: "ref" ref_host: "db" ref_service: "sql" status: STATUS_CRITICAL }
      children {
        op: "ref" ref_host: "edge" status: STATUS_OK
        children { op: "ref" ref_host: "gw" status: STATUS_OK }
      }
    })")));
}

TEST(SelectorMembers, EmptyTextFiltersNothingAndNoMatchFiltersEverything) {
  std::shared_ptr<const config::Config> cfg = api::testing::QueryConfig();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto none, api::SelectorMembers(cfg->labels.get(), ""));
  EXPECT_FALSE(none.has_value());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto nobody, api::SelectorMembers(cfg->labels.get(), "env=staging"));
  ASSERT_TRUE(nobody.has_value());
  EXPECT_THAT(*nobody, IsEmpty());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto prod, api::SelectorMembers(cfg->labels.get(), "env=prod"));
  ASSERT_TRUE(prod.has_value());
  EXPECT_THAT(*prod, UnorderedElementsAre(state::NewHostID("a"), state::NewServiceID("a", "x")));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto no_index, api::SelectorMembers(nullptr, "env=prod"));
  ASSERT_TRUE(no_index.has_value());
  EXPECT_THAT(*no_index, IsEmpty());
}

TEST(SelectorMembers, ParserErrorsAreInvalidArgumentWithTheParsersText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "labels: empty selector"},
      {"Env=prod", R"(labels: invalid key "Env" at offset 0)"},
      {"env=prod,", "labels: expected key at offset 9"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = api::SelectorMembers(nullptr, text);
    ASSERT_FALSE(r.ok());
    const connect::Error e = connect::ErrorOf(r.error());
    EXPECT_EQ(e.code, connect::Code::kInvalidArgument);
    EXPECT_EQ(e.message, message);
  }
}

}  // namespace
