#include "eventlog/json_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using eventlog::Envelope;
using eventlog::Origin;
using eventlog::Payload;
using state::Status;

// 2026-03-01T12:00:00Z and times around it in several zones.
constexpr int64_t kNoon = 1772366400;
const base::Time kT(absl::FromUnixNanos(kNoon * 1'000'000'000 + 500'000'000));  // .5Z
const base::Time kPlus2(absl::FromUnixSeconds(kNoon), absl::FixedTimeZone(2 * 3600));
const base::Time kMinus(absl::FromUnixNanos(kNoon * 1'000'000'000 + 123'456'789),
                        absl::FixedTimeZone(-(4 * 3600 + 30 * 60)));
const base::Time kEnd(absl::FromUnixSeconds(kNoon + 7200));
const base::Time kPast(absl::FromUnixSeconds(kNoon - 3 * 86400),
                       absl::FixedTimeZone(5 * 3600 + 30 * 60));
const base::Time kZero;

const state::ObjectID kHTTP = state::NewServiceID("web1", "http");
const state::ObjectID kDB = state::NewHostID("db1");

Envelope Env(uint64_t seq, uint64_t epoch, std::string writer, Payload p) {
  return {eventlog::kEnvelopeVersion, seq, epoch, std::move(writer),
          std::make_shared<const Payload>(std::move(p))};
}

class EventCodecTest : public ::testing::Test {
 protected:
  std::shared_ptr<const eventlog::EventCodec> codec_ = eventlog::NewCodec("json").value();

  base::Result<std::string> Encode(const Envelope& e) const { return codec_->Encode(e); }
  base::Result<Envelope> Decode(std::string_view s) const { return codec_->Decode(s); }
};

TEST_F(EventCodecTest, NewCodecKnowsOnlyJSON) {
  EXPECT_EQ(codec_->Name(), "json");
  base::Result<std::shared_ptr<const eventlog::EventCodec>> xml = eventlog::NewCodec("xml");
  ASSERT_FALSE(xml.ok());
  EXPECT_EQ(xml.error().Text(), R"(eventlog: unknown codec "xml")");
  EXPECT_FALSE(eventlog::NewCodec("JSON").ok());
}

TEST_F(EventCodecTest, GoldenRecordOfEveryKindAndRoundTrip) {
  const state::State soft{Status::kCritical, state::StateType::kSoft, 2, kMinus, 0.25, false};
  const state::State hard{Status::kCritical, state::StateType::kHard, 3, kZero, 1e-7, true};
  struct Case {
    Envelope envelope;
    std::string json;
  } cases[] = {
      {Env(7, 3, "engine-1",
           eventlog::NewCheckExecuted(
               state::NewCheckResult(kHTTP, Status::kOk, "HTTP OK <b> & fine", "time=0.1s", kT,
                                     absl::Microseconds(1500)),
               eventlog::WithOrigin(Origin::kPassive))),
       R"({"v":2,"type":"check_executed","seq":7,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{"status":"OK",)"
       R"("output":"HTTP OK \u003cb\u003e \u0026 fine","perfdata":"time=0.1s",)"
       R"("latency_ns":1500000,"origin":"passive"}})"},
      {Env(0, 0, "",
           eventlog::NewCheckExecuted(
               state::NewCheckResult(kDB, Status::kUnknown, "", "", kZero, absl::ZeroDuration()))),
       R"({"v":2,"type":"check_executed","seq":0,"object_id":"db1",)"
       R"("occurred_at":"0001-01-01T00:00:00Z","data":{"status":"UNKNOWN","output":"",)"
       R"("perfdata":"","latency_ns":0}})"},
      {Env(8, 3, "engine-1", eventlog::NewStateChanged(kHTTP, soft, hard, kPlus2)),
       R"({"v":2,"type":"state_changed","seq":8,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T14:00:00+02:00","data":{)"
       R"("from":{"status":"CRITICAL","type":"SOFT","attempt":2,)"
       R"("last_change":"2026-03-01T07:30:00.123456789-04:30","flap_value":0.25,"flapping":false},)"
       R"("to":{"status":"CRITICAL","type":"HARD","attempt":3,)"
       R"("last_change":"0001-01-01T00:00:00Z","flap_value":1e-7,"flapping":true}}})"},
      {Env(9, 3, "engine-1", eventlog::NewReachabilityChanged(kDB, false, kT)),
       R"({"v":2,"type":"reachability_changed","seq":9,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z","data":{"reachable":false}})"},
      {Env(10, 0, "",
           eventlog::NewHandlerExecuted("restart-httpd", state::HandlerTrigger::kHard,
                                        state::NewCheckResult(kHTTP, Status::kCritical, "restarted",
                                                              "", kMinus, absl::Seconds(2)))),
       R"({"v":2,"type":"handler_executed","seq":10,"object_id":"web1/http",)"
       R"("occurred_at":"2026-03-01T07:30:00.123456789-04:30","data":{"handler":"restart-httpd",)"
       R"("trigger":"HARD","status":"CRITICAL","output":"restarted","perfdata":"",)"
       R"("latency_ns":2000000000}})"},
      {Env(11, 3, "engine-1",
           eventlog::NewNotificationRequested(kHTTP, "n-1", state::NotifyKind::kProblem, 2,
                                              std::vector<std::string>{"alice", "bob"}, kT,
                                              Status::kCritical, "down", "rt=5", kPast, "", "")),
       R"({"v":2,"type":"notification_requested","seq":11,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("notification_id":"n-1","kind":"PROBLEM","level":2,"contacts":["alice","bob"],)"
       R"("status":"CRITICAL","output":"down","perfdata":"rt=5",)"
       R"("problem_since":"2026-02-26T17:30:00+05:30","author":"","comment":""}})"},
      {Env(12, 3, "engine-1",
           eventlog::NewNotificationRequested(kHTTP, "n-2", state::NotifyKind::kCustom, 0,
                                              std::nullopt, kT, Status::kOk, "", "", kZero, "ops",
                                              "hello")),
       R"({"v":2,"type":"notification_requested","seq":12,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("notification_id":"n-2","kind":"CUSTOM","level":0,"contacts":null,"status":"OK",)"
       R"("output":"","perfdata":"","problem_since":"0001-01-01T00:00:00Z","author":"ops",)"
       R"("comment":"hello"}})"},
      {Env(13, 3, "engine-1",
           eventlog::NewNotificationRequested(kHTTP, "n-3", state::NotifyKind::kRecovery, 1,
                                              std::vector<std::string>{}, kT, Status::kOk, "", "",
                                              kZero, "", "")),
       R"({"v":2,"type":"notification_requested","seq":13,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("notification_id":"n-3","kind":"RECOVERY","level":1,"contacts":[],"status":"OK",)"
       R"("output":"","perfdata":"","problem_since":"0001-01-01T00:00:00Z","author":"",)"
       R"("comment":""}})"},
      {Env(14, 0, "",
           eventlog::NewNotificationSent(state::NewProcessID("shop"), "n-1", "alice", kT)),
       R"({"v":2,"type":"notification_sent","seq":14,"object_id":"bp:shop",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"notification_id":"n-1",)"
       R"("contact":"alice"}})"},
      {Env(15, 0, "",
           eventlog::NewNotificationFailed(kHTTP, "n-1", "bob", 3, "smtp: 550 <no such user>", kT,
                                           true)),
       R"({"v":2,"type":"notification_failed","seq":15,"object_id":"web1/http",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"notification_id":"n-1",)"
       R"("contact":"bob","attempt":3,"err":"smtp: 550 \u003cno such user\u003e",)"
       R"("terminal":true}})"},
      {Env(16, 3, "engine-1", eventlog::NewAcknowledgementSet(kHTTP, "ops", "on it", true, kT)),
       R"({"v":2,"type":"acknowledgement_set","seq":16,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("author":"ops","comment":"on it","sticky":true}})"},
      {Env(17, 3, "engine-1", eventlog::NewAcknowledgementCleared(kHTTP, "ops", kT)),
       R"({"v":2,"type":"acknowledgement_cleared","seq":17,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("author":"ops"}})"},
      {Env(18, 3, "engine-1",
           eventlog::NewCommentAdded(kDB, "c-9", "ops", "line1\nline2 \"quoted\"", kT)),
       R"({"v":2,"type":"comment_added","seq":18,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z","data":{"comment_id":"c-9",)"
       R"("author":"ops","text":"line1\nline2 \"quoted\""}})"},
      {Env(19, 3, "engine-1", eventlog::NewCommentDeleted(kDB, "c-9", kT)),
       R"({"v":2,"type":"comment_deleted","seq":19,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z","data":{"comment_id":"c-9"}})"},
      {Env(20, 3, "engine-1",
           eventlog::NewDowntimeScheduled(kDB, "d-1", "ops", "patching", kPlus2, kEnd, kT)),
       R"({"v":2,"type":"downtime_scheduled","seq":20,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z","data":{"downtime_id":"d-1",)"
       R"("author":"ops","comment":"patching","start":"2026-03-01T14:00:00+02:00",)"
       R"("end":"2026-03-01T14:00:00Z"}})"},
      {Env(21, 3, "engine-1",
           eventlog::NewFlexibleDowntimeScheduled(kDB, "d-2", "ops", "", kT, kEnd,
                                                  absl::Minutes(30), kT)),
       R"({"v":2,"type":"flexible_downtime_scheduled","seq":21,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z","data":{"downtime_id":"d-2",)"
       R"("author":"ops","comment":"","start":"2026-03-01T12:00:00.5Z",)"
       R"("end":"2026-03-01T14:00:00Z","duration_ns":1800000000000}})"},
      {Env(22, 3, "engine-1",
           eventlog::NewTriggeredDowntimeScheduled(kHTTP, "d-3", "d-1", "ops", "follows", kZero,
                                                   kZero, kT)),
       R"({"v":2,"type":"triggered_downtime_scheduled","seq":22,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("downtime_id":"d-3","by":"d-1","author":"ops","comment":"follows",)"
       R"("start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"}})"},
      {Env(23, 3, "engine-1", eventlog::NewDowntimeStarted(kDB, "d-1", kPlus2, kEnd)),
       R"({"v":2,"type":"downtime_started","seq":23,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"db1","occurred_at":"2026-03-01T14:00:00+02:00","data":{)"
       R"("downtime_id":"d-1","until":"2026-03-01T14:00:00Z"}})"},
      {Env(24, 3, "engine-1", eventlog::NewDowntimeCancelled(kHTTP, "d-3", "", kT)),
       R"({"v":2,"type":"downtime_cancelled","seq":24,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("downtime_id":"d-3","author":""}})"},
      {Env(25, 3, "engine-1", eventlog::NewObjectNotificationsSet(kHTTP, false, "ops", kT)),
       R"({"v":2,"type":"object_notifications_set","seq":25,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("enabled":false,"author":"ops"}})"},
      {Env(26, 3, "engine-1",
           eventlog::NewObjectToggleSet(kHTTP, state::ObjectToggle::kActiveChecks, true, "ops",
                                        kT)),
       R"({"v":2,"type":"object_toggle_set","seq":26,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("toggle":"active_checks","enabled":true,"author":"ops"}})"},
      {Env(27, 3, "engine-1", eventlog::NewProgramNotificationsSet(true, "ops", kT)),
       R"({"v":2,"type":"program_notifications_set","seq":27,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"","occurred_at":"2026-03-01T12:00:00.5Z","data":{"enabled":true,)"
       R"("author":"ops"}})"},
      {Env(28, 3, "engine-1",
           eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks, false, "ops",
                                         kT)),
       R"({"v":2,"type":"program_toggle_set","seq":28,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"","occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("toggle":"execute_service_checks","enabled":false,"author":"ops"}})"},
      {Env(29, 3, "engine-1",
           eventlog::NewContactNotificationsSet("alice", state::Kind::kService, false, "ops", kT)),
       R"({"v":2,"type":"contact_notifications_set","seq":29,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"","occurred_at":"2026-03-01T12:00:00.5Z","data":{"contact":"alice",)"
       R"("kind":"service","enabled":false,"author":"ops"}})"},
      {Env(30, 3, "engine-1", eventlog::NewObjectRetired(kHTTP, kT)),
       R"({"v":2,"type":"object_retired","seq":30,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":{}})"},
      {Env(31, 3, "engine-1", eventlog::NewConfigReloaded(3, 1, 2, 40, kT, "sha256:abc")),
       R"({"v":2,"type":"config_reloaded","seq":31,"epoch":3,"writer":"engine-1",)"
       R"("object_id":"","occurred_at":"2026-03-01T12:00:00.5Z","data":{"added":3,"removed":1,)"
       R"("changed":2,"unchanged":40,"generation":"sha256:abc"}})"},
      {Env(32, 0, "", eventlog::NewConfigReloadRejected(R"(config: host "x": unknown field)", kT)),
       R"({"v":2,"type":"config_reload_rejected","seq":32,"object_id":"",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{)"
       R"("error":"config: host \"x\": unknown field"}})"},
  };
  std::vector<bool> seen(eventlog::kPayloadKinds);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    seen[c.envelope.payload->index()] = true;
    base::Result<std::string> bytes = Encode(c.envelope);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.json);
    base::Result<Envelope> back = Decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.envelope);
  }
  EXPECT_THAT(seen, ::testing::Each(true));
}

// A check_executed record with the given header tail and data members.
std::string Check(std::string_view data, std::string_view header = R"("seq":4)") {
  return absl::StrCat(R"({"v":2,"type":"check_executed",)", base::ToAbsl(header),
                      R"(,"object_id":"web1/http","occurred_at":"2026-03-01T12:00:00.5Z","data":)",
                      base::ToAbsl(data), "}");
}

// A record without "v" and "seq".
Envelope Unversioned(Payload p) {
  Envelope e = Env(0, 0, "", std::move(p));
  e.version = 0;
  return e;
}

Envelope CheckEnv(Status status, std::string output = "", Origin origin = Origin::kActive,
                  uint64_t seq = 4) {
  return Env(seq, 0, "",
             eventlog::NewCheckExecuted(state::NewCheckResult(kHTTP, status, std::move(output), "",
                                                              kT, absl::ZeroDuration()),
                                        eventlog::WithOrigin(origin)));
}

TEST_F(EventCodecTest, DecodeRules) {
  auto with_version = [](Envelope e, int64_t v) {
    e.version = v;
    return e;
  };
  auto seq_epoch_writer = [](Envelope e, uint64_t seq, uint64_t epoch, std::string writer) {
    e.seq = seq;
    e.epoch = epoch;
    e.writer = std::move(writer);
    return e;
  };
  const state::State hard_down{Status::kCritical, state::StateType::kHard, 1, kZero, 0.5, true};
  const state::State ok_soft{Status::kOk, state::StateType::kSoft, 0, kZero, 0, false};
  struct Case {
    std::string input;
    std::optional<Envelope> want;  // else the error text
    std::string error;
  } cases[] = {
      // Whole-text rules.
      {"", std::nullopt,
       "eventlog: json decode envelope: json: unexpected end of input at offset 0"},
      {"null", std::nullopt, R"(eventlog: unknown payload type: "")"},
      {"[]", std::nullopt,
       "eventlog: json decode envelope: json: expected object, found array at offset 0"},
      {Check(R"({"status":"OK"})") + " \t\r\n", CheckEnv(Status::kOk), ""},
      {Check(R"({"status":"OK"})") + " x", std::nullopt,
       "eventlog: json decode envelope: json: invalid character 'x' after top-level value at "
       "offset 126"},
      {Check(R"({"status":"OK"})") + "{}", std::nullopt,
       "eventlog: json decode envelope: json: invalid character '{' after top-level value at "
       "offset 125"},
      {Check(R"({"status":"OK")"), std::nullopt,
       "eventlog: json decode envelope: json: unexpected end of input at offset 124"},
      // Member names, order, repeats and nulls.
      {R"({"data":{"status":"OK"},"occurred_at":"2026-03-01T12:00:00.5Z","object_id":"web1/http",)"
       R"("seq":4,"type":"check_executed","v":2})",
       CheckEnv(Status::kOk), ""},
      {Check(R"({"status":"OK","x":{"status":"CRITICAL"}})", R"("seq":4,"x":[1,{"v":3}])"),
       CheckEnv(Status::kOk), ""},
      {Check(R"({"Status":"CRITICAL","status":"OK"})"), CheckEnv(Status::kOk), ""},
      {R"({"Type":"check_executed","data":{"status":"OK"}})", std::nullopt,
       R"(eventlog: unknown payload type: "")"},
      {Check(R"({"status":"WARNING","output":"a"},"data":{"status":"OK"})"),
       CheckEnv(Status::kOk, "a"), ""},
      {Check(R"({"status":"OK","output":"a","output":"b"})"), CheckEnv(Status::kOk, "b"), ""},
      {Check(R"({"status":"OK","output":null,"origin":null})",
             R"("seq":null,"epoch":null,"writer":null,"seq":4)"),
       CheckEnv(Status::kOk), ""},
      {Check(R"({"status":"OK"})", R"("seq":4,"seq":9,"epoch":2,"writer":"e\u002d1")"),
       seq_epoch_writer(CheckEnv(Status::kOk), 9, 2, "e-1"), ""},
      {Check(R"({"status":"ok","output":"\u003cb\u003e \u0026 \ud83d\ude00"})"),
       CheckEnv(Status::kOk, "<b> & \xf0\x9f\x98\x80"), ""},
      // Versions are read, never refused.
      {R"({"v":1,"type":"check_executed","seq":4,"object_id":"web1/http",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"status":"OK"}})",
       with_version(CheckEnv(Status::kOk), 1), ""},
      {R"({"v":3,"type":"check_executed","seq":4,"object_id":"web1/http",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"status":"OK"}})",
       with_version(CheckEnv(Status::kOk), 3), ""},
      {R"({"type":"check_executed","seq":4,"object_id":"web1/http",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"status":"OK"}})",
       with_version(CheckEnv(Status::kOk), 0), ""},
      // JSON types of members.
      {Check(R"({"status":"OK"})", R"("seq":"4")"), std::nullopt,
       "eventlog: json decode envelope: json: member \"seq\": expected number, found string at "
       "offset 37"},
      {Check(R"({"status":"OK"})", R"("seq":-4)"), std::nullopt,
       "eventlog: json decode envelope: json: member \"seq\": cannot read number -4 as uint64 at "
       "offset 37"},
      {R"({"v":2.0,"type":"check_executed"})", std::nullopt,
       "eventlog: json decode envelope: json: member \"v\": cannot read number 2.0 as int64 at "
       "offset 5"},
      {Check(R"({"status":"OK","latency_ns":true})"), std::nullopt,
       "eventlog: json decode envelope: json: member \"data.latency_ns\": expected number, found "
       "boolean at offset 137"},
      {R"({"type":"check_executed","occurred_at":"yesterday"})", std::nullopt,
       "eventlog: json decode envelope: json: member \"occurred_at\": parsing time \"yesterday\" "
       "as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {R"({"type":"check_executed","occurred_at":1772366400})", std::nullopt,
       "eventlog: json decode envelope: json: member \"occurred_at\": expected RFC 3339 string, "
       "found number at offset 39"},
      {R"({"type":"check_executed","data":[]})", std::nullopt,
       "eventlog: json decode envelope: json: member \"data\": expected object, found array at "
       "offset 32"},
      {R"({"type":"notification_requested","data":{"contacts":"alice"}})", std::nullopt,
       "eventlog: json decode envelope: json: member \"data.contacts\": expected array, found "
       "string at offset 52"},
      {R"({"type":"state_changed","data":{"from":{"attempt":4294967296}}})", std::nullopt,
       "eventlog: json decode envelope: json: member \"data.from.attempt\": number 4294967296 out "
       "of range of int"},
      // Payload rules.
      {R"({"type":"foo","data":{}})", std::nullopt, R"(eventlog: unknown payload type: "foo")"},
      {R"({"type":"check_executed","object_id":"web1/http"})", std::nullopt,
       R"(state: unknown enum value: status "")"},
      {R"({"type":"check_executed","object_id":"/http","data":{"status":"OK"}})", std::nullopt,
       R"(state: invalid object id: object id "/http")"},
      {R"({"type":"nope","object_id":"/http"})", std::nullopt,
       R"(state: invalid object id: object id "/http")"},
      {Check(R"({"status":"OK","origin":"active"})"), CheckEnv(Status::kOk), ""},
      {Check(R"({"status":"OK","origin":"stale"})"), CheckEnv(Status::kOk, "", Origin::kStale), ""},
      {Check(R"({"status":"OK","origin":"Passive"})"), std::nullopt,
       R"(state: unknown enum value: origin "Passive")"},
      {Check(R"({"status":"fine","origin":"Passive"})"), std::nullopt,
       R"(state: unknown enum value: status "fine")"},
      {R"({"type":"handler_executed","data":{"status":"OK","trigger":"later"}})", std::nullopt,
       R"(state: unknown enum value: handler trigger "later")"},
      {R"({"type":"state_changed","object_id":"db1","occurred_at":"2026-03-01T12:00:00.5Z",)"
       R"("data":{"to":{"status":"critical","type":"hard","x":1},)"
       R"("from":{"status":"OK","type":"SOFT"},"to":{"attempt":1,"flap_value":0.5,)"
       R"("flapping":true}}})",
       Unversioned(eventlog::NewStateChanged(kDB, ok_soft, hard_down, kT)), ""},
      {R"({"type":"state_changed","data":{"from":{"status":"OK","type":"SOFT"}}})", std::nullopt,
       R"(state: unknown enum value: status "")"},
      {R"({"type":"state_changed","data":{"from":{"status":"OK","type":"firm"}}})", std::nullopt,
       R"(state: unknown enum value: state type "firm")"},
      {R"({"type":"notification_requested","object_id":"db1",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"kind":"problem","status":"",)"
       R"("problem_since":"","contacts":null}})",
       Unversioned(eventlog::NewNotificationRequested(kDB, "", state::NotifyKind::kProblem, 0,
                                                      std::nullopt, kT, Status::kPending, "", "",
                                                      kZero, "", "")),
       ""},
      {R"({"type":"notification_requested","object_id":"db1",)"
       R"("occurred_at":"2026-03-01T12:00:00.5Z","data":{"kind":"PROBLEM","contacts":["a"],)"
       R"("contacts":[],"problem_since":"2026-02-26T17:30:00+05:30"}})",
       Unversioned(eventlog::NewNotificationRequested(kDB, "", state::NotifyKind::kProblem, 0,
                                                      std::vector<std::string>{}, kT,
                                                      Status::kPending, "", "", kPast, "", "")),
       ""},
      {R"({"type":"notification_requested","data":{"status":"OK"}})", std::nullopt,
       R"(state: unknown enum value: notify kind "")"},
      {R"({"type":"notification_requested","data":{"kind":"PROBLEM","problem_since":"soon"}})",
       std::nullopt,
       "eventlog: parse problem_since: parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": "
       "cannot parse \"soon\" as \"2006\""},
      {R"({"type":"object_toggle_set","data":{"toggle":"unknown"}})", std::nullopt,
       R"(state: unknown enum value: object toggle "unknown")"},
      {R"({"type":"program_toggle_set","data":{"toggle":"Flap_Detection"}})", std::nullopt,
       R"(state: unknown enum value: program toggle "Flap_Detection")"},
      {R"({"type":"contact_notifications_set","data":{"kind":"process"}})", std::nullopt,
       R"(state: unknown enum value: kind "process")"},
      {R"({"type":"contact_notifications_set","data":{"kind":"Host"}})", std::nullopt,
       R"(state: unknown enum value: kind "Host")"},
      {R"({"type":"program_notifications_set","object_id":"web1/http","data":{"enabled":true}})",
       Unversioned(eventlog::NewProgramNotificationsSet(true, "", kZero)), ""},
      {R"({"type":"object_retired","object_id":"db1"})",
       Unversioned(eventlog::NewObjectRetired(kDB, kZero)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<Envelope> got = Decode(c.input);
    if (c.want.has_value()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(EventCodecTest, DecodeErrorsKeepTheirIdentity) {
  struct Case {
    std::string input;
    const base::Error* is;
  } cases[] = {
      {R"({"type":"foo"})", &eventlog::kErrUnknownPayload},
      {"null", &eventlog::kErrUnknownPayload},
      {R"({"type":"object_toggle_set","data":{"toggle":"x"}})", &state::kErrUnknownEnum},
      {R"({"type":"program_toggle_set","data":{"toggle":"x"}})", &state::kErrUnknownEnum},
      {R"({"type":"contact_notifications_set","data":{"kind":"x"}})", &state::kErrUnknownEnum},
      {R"({"type":"check_executed","data":{"status":"OK","origin":"x"}})", &state::kErrUnknownEnum},
      {R"({"type":"check_executed","data":{"status":"x"}})", &state::kErrUnknownEnum},
      {R"({"type":"check_executed","object_id":"/x"})", &state::kErrInvalidObjectID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<Envelope> got = Decode(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.is)) << got.error().Text();
  }
}

TEST_F(EventCodecTest, EncodeFailures) {
  const auto bad_status = static_cast<Status>(9);
  const auto bad_origin = static_cast<Origin>(3);
  auto check = [&](Status s, Origin o) {
    return eventlog::NewCheckExecuted(
        state::NewCheckResult(kHTTP, s, "", "", kT, absl::ZeroDuration()), eventlog::WithOrigin(o));
  };
  state::State nan_state;
  nan_state.flap_value = std::numeric_limits<double>::quiet_NaN();
  state::State bad_type;
  bad_type.type = static_cast<state::StateType>(5);
  state::State bad_to;
  bad_to.status = bad_status;
  struct Case {
    Envelope envelope;
    std::string error;
  } cases[] = {
      {Env(1, 0, "", check(bad_status, Origin::kPassive)), "state: unknown enum value: status 9"},
      {Env(1, 0, "", check(Status::kOk, bad_origin)), "state: unknown enum value: origin 3"},
      {Env(1, 0, "", check(bad_status, bad_origin)), "state: unknown enum value: status 9"},
      {Env(1, 0, "",
           eventlog::NewHandlerExecuted(
               "h", static_cast<state::HandlerTrigger>(7),
               state::NewCheckResult(kHTTP, bad_status, "", "", kT, absl::ZeroDuration()))),
       "state: unknown enum value: status 9"},
      {Env(1, 0, "",
           eventlog::NewHandlerExecuted(
               "h", static_cast<state::HandlerTrigger>(7),
               state::NewCheckResult(kHTTP, Status::kOk, "", "", kT, absl::ZeroDuration()))),
       "state: unknown enum value: handler trigger 7"},
      {Env(1, 0, "",
           eventlog::NewNotificationRequested(kHTTP, "n", static_cast<state::NotifyKind>(12), 0,
                                              std::nullopt, kT, bad_status, "", "", kZero, "", "")),
       "state: unknown enum value: notify kind 12"},
      {Env(1, 0, "",
           eventlog::NewNotificationRequested(kHTTP, "n", state::NotifyKind::kProblem, 0,
                                              std::nullopt, kT, bad_status, "", "", kZero, "", "")),
       "state: unknown enum value: status 9"},
      {Env(1, 0, "", eventlog::NewStateChanged(kHTTP, bad_type, bad_to, kT)),
       "state: unknown enum value: state type 5"},
      {Env(1, 0, "", eventlog::NewStateChanged(kHTTP, {}, bad_to, kT)),
       "state: unknown enum value: status 9"},
      {Env(1, 0, "", eventlog::NewStateChanged(kHTTP, nan_state, {}, kT)),
       "eventlog: json encode envelope: json: unsupported value: NaN"},
      {Envelope{2, 1, 0, "", nullptr}, "eventlog: unknown payload type: <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    base::Result<std::string> got = Encode(c.envelope);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  base::Result<std::string> nil = Encode(Envelope{2, 1, 0, "", nullptr});
  ASSERT_FALSE(nil.ok());
  EXPECT_TRUE(base::Is(nil.error(), eventlog::kErrUnknownPayload));
}

// Values that encode but that the decoder refuses or reads differently.
TEST_F(EventCodecTest, OneWayValues) {
  base::Result<std::string> process = Encode(Env(
      1, 0, "", eventlog::NewContactNotificationsSet("a", state::Kind::kProcess, true, "", kT)));
  ASSERT_TRUE(process.ok());
  EXPECT_THAT(*process, ::testing::HasSubstr(R"("kind":"process")"));
  EXPECT_FALSE(Decode(*process).ok());

  base::Result<std::string> none = Encode(
      Env(1, 0, "", eventlog::NewObjectToggleSet(kDB, state::ObjectToggle::kNone, true, "", kT)));
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, ::testing::HasSubstr(R"("toggle":"unknown")"));
  EXPECT_FALSE(Decode(*none).ok());

  state::CheckResult timed_out =
      state::NewCheckResult(kHTTP, Status::kCritical, "bad \xff byte", "", kT, absl::Seconds(1));
  timed_out.timed_out = true;
  base::Result<std::string> bytes = Encode(Env(1, 0, "", eventlog::NewCheckExecuted(timed_out)));
  ASSERT_TRUE(bytes.ok());
  EXPECT_THAT(*bytes, ::testing::HasSubstr(R"("output":"bad \ufffd byte")"));
  base::Result<Envelope> back = Decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  const auto& got = std::get<eventlog::CheckExecuted>(*back->payload);
  EXPECT_FALSE(got.result.timed_out);
  EXPECT_EQ(got.result.output, "bad \xef\xbf\xbd byte");
}

}  // namespace
