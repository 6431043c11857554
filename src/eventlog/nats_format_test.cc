/*
 * Checks the JetStream request bodies as exact text, member order included, and feeds the parsers
 * literal server answers, good and bad. The cases follow what a server can do: without stream
 * metadata, with it, and with per-message time to live as well. Most tests walk a table, with a
 * trace that names the failing row. No server is needed, since the functions under test only turn
 * values into text and back.
 */
#include "eventlog/nats_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "eventlog/payload.h"
#include "platform/nats/error.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
namespace state = orvel::state;
using eventlog::NATSFeatures;
using ::testing::StartsWith;

// Neither feature, so the codec has to go into the description.
constexpr NATSFeatures kOld{};
constexpr NATSFeatures kMetadata{.metadata = true};
// Metadata is set too, because the create request writes the time-to-live permission only along
// with metadata.
constexpr NATSFeatures kTTL{.metadata = true, .message_ttl = true};

// This is 2026-03-01T12:00:00Z, the second in which the stored message of the NATSMsgGet test
// falls.
const base::Time kAt = base::Time::FromUnixSeconds(1772366400);

// The JSON writer escapes ">" as in every text this system writes; the
// server reads it back the same.
TEST(NATSStreamCreateRequest, KeepsTheCodecWhereTheServerKeepsIt) {
  // One row per feature set. The codec appears in the description in the first and in the metadata
  // in the other two, never in both, and only the last asks for "allow_msg_ttl".
  struct Case {
    NATSFeatures features;
    std::string want;
  } cases[] = {
      {kOld, R"({"name":"ORVEL_EVENTS","subjects":["orvel.events","orvel.events.\u003e"],)"
             R"("retention":"limits","storage":"file","description":"orvel_codec=json"})"},
      {kMetadata, R"({"name":"ORVEL_EVENTS","subjects":["orvel.events","orvel.events.\u003e"],)"
                  R"("retention":"limits","storage":"file","metadata":{"orvel_codec":"json"}})"},
      {kTTL, R"({"name":"ORVEL_EVENTS","subjects":["orvel.events","orvel.events.\u003e"],)"
             R"("retention":"limits","storage":"file","allow_msg_ttl":true,)"
             R"("metadata":{"orvel_codec":"json"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(eventlog::NATSStreamCreateRequest("json", c.features), c.want);
  }
}

// The expected texts pin the position of each member as well: a replaced member stays where it
// was, a missing one comes after all the others.
TEST(NATSStreamUpdateRequest, ReplacesSubjectsAndKeepsEverythingElse) {
  // As a 2.9 server writes it, settings unknown to this system included.
  const std::string config =
      R"({"name":"ORVEL_EVENTS","description":"orvel_codec=json","subjects":["orvel.events"],)"
      R"("retention":"limits","max_consumers":-1,"max_msgs":1000,"max_age":0,)"
      R"("storage":"file","discard":"old","num_replicas":1,"duplicate_window":120000000000,)"
      R"("sealed":false,"republish":{"src":">","dest":"a.<b>"}})";
  struct Case {
    std::string config;
    NATSFeatures features;
    std::string want;
  } cases[] = {
      {config, kOld,
       R"({"name":"ORVEL_EVENTS","description":"orvel_codec=json",)"
       R"("subjects":["orvel.events","orvel.events.\u003e"],)"
       R"("retention":"limits","max_consumers":-1,"max_msgs":1000,"max_age":0,)"
       R"("storage":"file","discard":"old","num_replicas":1,"duplicate_window":120000000000,)"
       R"("sealed":false,"republish":{"src":"\u003e","dest":"a.\u003cb\u003e"}})"},
      {config, kTTL,
       R"({"name":"ORVEL_EVENTS","description":"orvel_codec=json",)"
       R"("subjects":["orvel.events","orvel.events.\u003e"],)"
       R"("retention":"limits","max_consumers":-1,"max_msgs":1000,"max_age":0,)"
       R"("storage":"file","discard":"old","num_replicas":1,"duplicate_window":120000000000,)"
       R"("sealed":false,"republish":{"src":"\u003e","dest":"a.\u003cb\u003e"},)"
       R"("allow_msg_ttl":true})"},
      {R"({"name":"ORVEL_EVENTS","allow_msg_ttl":false,"metadata":{"orvel_codec":"json"}})", kTTL,
       R"({"name":"ORVEL_EVENTS","allow_msg_ttl":true,"metadata":{"orvel_codec":"json"},)"
       R"("subjects":["orvel.events","orvel.events.\u003e"]})"},
      {R"({"name":"ORVEL_EVENTS","allow_msg_ttl":false})", kOld,
       R"({"name":"ORVEL_EVENTS","allow_msg_ttl":false,)"
       R"("subjects":["orvel.events","orvel.events.\u003e"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string got,
                               eventlog::NATSStreamUpdateRequest(c.config, c.features));
    EXPECT_EQ(got, c.want);
  }
  // In turn: no text, an array in place of an object, an object cut off after a name, and text
  // after a complete object.
  for (std::string_view bad : {"", "[]", R"({"name":)", R"({"name":"x"} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(eventlog::NATSStreamUpdateRequest(bad, kOld).ok());
  }
}

// Covers the rounding and the three reasons for sending no header: no retention for the kind, a
// retention that is not above zero, and a server without the feature.
TEST(NATSHeadersFor, RetainedKindsCarryTheirTimeToLiveInWholeSeconds) {
  const state::ObjectID id = state::NewServiceID("web1", "http");
  const eventlog::Payload check = eventlog::NewCheckExecuted(
      state::NewCheckResult(id, state::Status::kOk, "OK", "", kAt, absl::Milliseconds(1)));
  const eventlog::Payload changed = eventlog::NewStateChanged(id, {}, {}, kAt);
  const eventlog::Payload handler = eventlog::NewHandlerExecuted(
      "restart", state::HandlerTrigger{},
      state::NewCheckResult(id, state::Status::kOk, "OK", "", kAt, absl::Milliseconds(1)));
  const eventlog::Payload sent = eventlog::NewNotificationSent(id, "n1", "ops", kAt);
  // The values are picked for the rounding: 168 hours is whole already, 1500 ms goes up to 2 s,
  // and 200 ms goes up to the least allowed, 1 s. Nothing is set for notifications, so the sent
  // payload has no time to live.
  const eventlog::Retention week{.check_executed = absl::Hours(168),
                                 .state_changed = absl::Milliseconds(1500),
                                 .reachability_changed = absl::Hours(1),
                                 .handler_executed = absl::Milliseconds(200)};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    // Points at the payloads declared above, which must outlive the table.
    const eventlog::Payload* payload;
    eventlog::Retention retention;
    NATSFeatures features;
    Headers want;
  } cases[] = {
      {"a week", &check, week, kTTL, {{"Nats-TTL", "168h0m0s"}}},
      {"rounded up", &changed, week, kTTL, {{"Nats-TTL", "2s"}}},
      {"at least a second", &handler, week, kTTL, {{"Nats-TTL", "1s"}}},
      {"a kind that is kept", &sent, week, kTTL, {}},
      {"no retention", &check, {}, kTTL, {}},
      {"a negative retention", &check, {.check_executed = -absl::Hours(1)}, kTTL, {}},
      {"a server without per-message time to live", &check, week, kMetadata, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so an extra header would fail a row as well.
    EXPECT_EQ(eventlog::NATSHeadersFor(*c.payload, c.retention, c.features), c.want);
  }
}

TEST(NATSSubjects, OneSubjectPerTypeUnderThePrefix) {
  EXPECT_EQ(eventlog::NATSSubjectFor("check_executed"), "orvel.events.check_executed");
  EXPECT_EQ(eventlog::NATSTypeOfSubject("orvel.events.check_executed"), "check_executed");
  // Only the prefix is cut off; further dots are part of the type name.
  EXPECT_EQ(eventlog::NATSTypeOfSubject("orvel.events.a.b"), "a.b");
  EXPECT_EQ(eventlog::NATSTypeOfSubject("orvel.events"), std::nullopt);
  // Shares its first letters with the prefix but lacks the dot, so it is not a subject under it.
  EXPECT_EQ(eventlog::NATSTypeOfSubject("orvel.eventsx"), std::nullopt);
}

// The replicas an operator asks for: set on a new stream, and on an
// existing one in place of what it has, everything else kept.
TEST(NATSStreamRequests, CarryTheReplicasAskedFor) {
  // The replica count comes before the codec; without the third argument it is left out
  // altogether, as the first test's texts show.
  EXPECT_EQ(eventlog::NATSStreamCreateRequest("json", kOld, 3),
            R"({"name":"ORVEL_EVENTS","subjects":["orvel.events","orvel.events.\u003e"],)"
            R"("retention":"limits","storage":"file","num_replicas":3,)"
            R"("description":"orvel_codec=json"})");
  // The count replaces an existing one in place (1 becomes 3), is appended after the subjects when
  // there was none (5), and with 0 asked for leaves the server's 3 as it is.
  struct Case {
    std::string config;
    int replicas;
    std::string want;
  } cases[] = {
      {R"({"name":"ORVEL_EVENTS","num_replicas":1,"subjects":["orvel.events.>"]})", 3,
       R"({"name":"ORVEL_EVENTS","num_replicas":3,)"
       R"("subjects":["orvel.events","orvel.events.\u003e"]})"},
      {R"({"name":"ORVEL_EVENTS"})", 5,
       R"({"name":"ORVEL_EVENTS","subjects":["orvel.events","orvel.events.\u003e"],)"
       R"("num_replicas":5})"},
      {R"({"name":"ORVEL_EVENTS","num_replicas":3})", 0,
       R"({"name":"ORVEL_EVENTS","num_replicas":3,)"
       R"("subjects":["orvel.events","orvel.events.\u003e"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string got,
                               eventlog::NATSStreamUpdateRequest(c.config, kOld, c.replicas));
    EXPECT_EQ(got, c.want);
  }
  // The reading side: 3 is taken as given, a 0 is raised to 1, and a config without the member
  // keeps the default of 1.
  for (const auto& [response, want] : std::vector<std::pair<std::string, int64_t>>{
           {R"({"config":{"num_replicas":3},"state":{}})", 3},
           {R"({"config":{"num_replicas":0},"state":{}})", 1},
           {R"({"config":{"name":"ORVEL_EVENTS"},"state":{}})", 1}}) {
    SCOPED_TRACE(response);
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::NATSStreamInfo info,
                               eventlog::ParseNATSStreamInfo(response));
    EXPECT_EQ(info.replicas, want);
  }
}

// Every row has the same first and last sequence numbers, so the loop can check them once for all
// rows; what varies is the config.
TEST(ParseNATSStreamInfo, ReadsSubjectsCodecAndSequences) {
  // The third row's JSON \t is a tab once read, which ends the codec word, so "kept" is not part
  // of it. In the fourth the marker sits inside a longer word and the metadata has only a foreign
  // key, so no codec is found. The last shows null for metadata and subjects read as if they were
  // absent.
  struct Case {
    std::string response;
    std::vector<std::string> subjects;
    std::string codec;
    bool allow_msg_ttl;
  } cases[] = {
      // 2.9: the codec in the description.
      {R"({"type":"io.nats.jetstream.api.v1.stream_info_response","config":{"name":"ORVEL_EVENTS",)"
       R"("description":"orvel_codec=json","subjects":["orvel.events","orvel.events.>"]},)"
       R"("state":{"messages":3,"first_seq":2,"last_seq":4}})",
       {"orvel.events", "orvel.events.>"},
       "json",
       false},
      // 2.11: metadata wins over the description.
      {R"({"config":{"subjects":["orvel.events"],"description":"orvel_codec=xml",)"
       R"("allow_msg_ttl":true,"metadata":{"_nats.ver":"2.11.0","orvel_codec":"json"}},)"
       R"("state":{"first_seq":2,"last_seq":4}})",
       {"orvel.events"},
       "json",
       true},
      {R"({"config":{"description":"our event log orvel_codec=json\tkept"},)"
       R"("state":{"first_seq":2,"last_seq":4}})",
       {},
       "json",
       false},
      {R"({"config":{"description":"xorvel_codec=json","metadata":{"other":"json"}},)"
       R"("state":{"first_seq":2,"last_seq":4}})",
       {},
       "",
       false},
      {R"({"config":{"metadata":null,"subjects":null},"state":{"first_seq":2,"last_seq":4}})",
       {},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::NATSStreamInfo info,
                               eventlog::ParseNATSStreamInfo(c.response));
    EXPECT_EQ(info.subjects, c.subjects);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.allow_msg_ttl, c.allow_msg_ttl);
    EXPECT_EQ(info.first_seq, 2u);
    EXPECT_EQ(info.last_seq, 4u);
    // Works because the rows that list two subjects are just those that include the wildcard; a
    // new row with two other subjects would need its own expected value.
    EXPECT_EQ(info.HasTypedSubjects(), c.subjects.size() == 2);
  }
}

// Two kinds of failure are kept apart: errors the server reports, which carry its words and code,
// and answers that cannot be understood, which carry the "nats: api response: " prefix.
TEST(ParseNATSStreamInfo, ReportsAPIErrorsAndMalformedAnswers) {
  base::Result<eventlog::NATSStreamInfo> missing = eventlog::ParseNATSStreamInfo(
      R"({"type":"x","error":{"code":404,"err_code":10059,"description":"stream not found"}})");
  ASSERT_FALSE(missing.ok());
  // Matched by identity and not by text, since this is how a caller can tell that the stream has
  // yet to be created.
  EXPECT_TRUE(base::Is(missing.error(), nats::kErrStreamNotFound));

  base::Result<eventlog::NATSStreamInfo> refused = eventlog::ParseNATSStreamInfo(
      R"({"error":{"code":500,"err_code":10023,"description":"insufficient resources"}})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "nats: insufficient resources (jetstream error 10023)");
  // The code must also be readable from the payload, so that callers need not take it out of the
  // text.
  const nats::ClientError* ce = base::As<nats::ClientError>(refused.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->js_code, 10023);

  // Besides broken JSON this has well-formed answers that are still refused: one without a config,
  // a subject that is a number, a permission that is a string, and a second object after the
  // first.
  for (std::string_view bad :
       {"", "null", R"({"config":})", R"({"state":{}})", R"({"config":{"subjects":[1]}})",
        R"({"config":{"allow_msg_ttl":"yes"}})", R"({"config":{}} {})"}) {
    SCOPED_TRACE(bad);
    base::Result<eventlog::NATSStreamInfo> info = eventlog::ParseNATSStreamInfo(bad);
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(info.error().Text(), StartsWith("nats: api response: "));
  }
}

TEST(NATSMsgGet, RequestsTheNextMessageOnASubject) {
  EXPECT_EQ(eventlog::NATSMsgGetRequest(7, "orvel.events.check_executed"),
            R"({"seq":7,"next_by_subj":"orvel.events.check_executed"})");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::optional<eventlog::NATSStoredMsg> msg,
      eventlog::ParseNATSMsgGet(
          R"({"type":"io.nats.jetstream.api.v1.stream_msg_get_response","message":)"
          R"({"subject":"orvel.events.check_executed","seq":9,"data":"e30=",)"
          R"("time":"2026-03-01T12:00:00.123456789Z"}})"));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->seq, 9u);
  // The fraction has to survive to the nanosecond, so the stored time is compared with kAt plus
  // exactly 123456789 ns.
  EXPECT_TRUE(msg->time.Equal(kAt + absl::Nanoseconds(123456789)));

  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::optional<eventlog::NATSStoredMsg> none,
      eventlog::ParseNATSMsgGet(
          R"({"error":{"code":404,"err_code":10037,"description":"no message found"}})"));
  // An error answer to the server, yet a normal result here: reaching the end of a subject is not
  // a failure.
  EXPECT_FALSE(none.has_value());

  // The code is 404 as in the answer before; only err_code differs, and that alone makes this one
  // an error.
  base::Result<std::optional<eventlog::NATSStoredMsg>> other = eventlog::ParseNATSMsgGet(
      R"({"error":{"code":404,"err_code":10059,"description":"stream not found"}})");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), nats::kErrStreamNotFound));
  // An answer with neither error nor message, a time that does not parse, and an array cut short.
  for (std::string_view bad : {"{}", R"({"message":{"time":"yesterday"}})", "["}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(eventlog::ParseNATSMsgGet(bad).ok());
  }
}

TEST(NATSPurge, RemovesASubjectBelowASequence) {
  // With 12 the messages up to 11 go and message 12 stays.
  EXPECT_EQ(eventlog::NATSPurgeRequest("orvel.events.state_changed", 12),
            R"({"filter":"orvel.events.state_changed","seq":12})");
  EXPECT_EQ(eventlog::NATSPurgeRequest("$KV.b.engine.pieces.>", 0),
            R"({"filter":"$KV.b.engine.pieces.\u003e"})")
      << "no seq purges every message; the writer escapes > as everywhere";
  // A failed parse would give 0 here and so not match the 5.
  EXPECT_EQ(eventlog::ParseNATSPurge(R"({"type":"x","success":true,"purged":5})").value_or(0), 5u);
  base::Result<uint64_t> refused = eventlog::ParseNATSPurge(
      R"({"error":{"code":400,"err_code":10056,"description":"bad request"}})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "nats: bad request (jetstream error 10056)");
  // A count without "success", a "success" of the wrong type, and no text at all: none of them may
  // pass for a purge that was carried out.
  for (std::string_view bad : {R"({"purged":5})", R"({"success":"yes"})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(eventlog::ParseNATSPurge(bad).ok());
  }
}

}  // namespace
