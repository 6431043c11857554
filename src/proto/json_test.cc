/*
 * Checks the JSON and protobuf forms of the same messages against each other through ToJSON and
 * FromJSON. A table gives each message in text format, as the JSON to be written and as hex, and
 * one test takes every row through both forms in both directions. Messages are compared by their
 * deterministic encoding, so two spellings of one message count as equal. Separate tests cover
 * what a row cannot express: accessors and presence, refused texts that leave the target
 * untouched, sorted map keys, and times beyond the printable range. The tests share only the
 * constant table, so their order does not matter.
 */
#include "platform/protojson/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/command.pb.h"
#include "orvel/v1/query.pb.h"
#include "proto/message_testing.h"
#include "testutil/testutil.h"

namespace {

namespace proto = orvel::proto;
namespace protojson = orvel::protojson;
namespace v1 = orvel::v1;
namespace base = orvel::base;
using proto::testing::DeterministicBytes;
using proto::testing::FromText;
using proto::testing::NewMessage;

// The text, json and wire of a row must match exactly what is written; json_reads and wire_reads
// are accepted on input only, and each has to lead back to wire.
struct RoundTrip {
  std::string_view name;
  std::string_view type;
  std::string_view text;  // the message, in text format
  std::string_view json;  // what ToJSON writes
  // Lower-case digits, because it is compared as text with the output of BytesToHexString. For
  // example, 0a0464742d31 is field 1 with a length (0a), four bytes (04), then the bytes of dt-1.
  std::string_view wire;  // the protobuf encoding, in hex
  // Other JSON texts and encodings (hex) that read as the same message.
  std::vector<std::string_view> json_reads = {};
  // These differ from wire yet decode to the same message. In the oneof row a host member
  // (0a06...) comes before a service member (120c...); the later one replaces the earlier, so only
  // the service is encoded again.
  std::vector<std::string_view> wire_reads = {};
};

// Built on the first call and kept for the whole run. The views point into string literals, which
// outlive the table; a row built from a temporary string would leave them dangling.
const std::vector<RoundTrip>& RoundTrips() {
  // The hex can be checked by hand: in the status seconds row, 901c is the varint 0x10 + (0x1c <<
  // 7) = 16 + 3584 = 3600. That row lists STATUS_OK first in its text but STATUS_CRITICAL first in
  // json and wire, since map entries are sorted by key.
  static const std::vector<RoundTrip> rows = {
      {"selector without kind selects hosts",
       "orvel.v1.SelectorTarget",
       R"(selector: "role=web")",
       R"({"selector":"role=web"})",
       "0a08726f6c653d776562",
       {R"({"selector":"role=web","kind":"KIND_HOST"})", R"({"selector":"role=web","kind":0})"}},
      {"oneof keeps the member set last",
       "orvel.v1.ObjectTarget",
       R"(service { host: "web1" name: "http" })",
       R"({"service":{"host":"web1","name":"http"}})",
       "120c0a0477656231120468747470",
       {},
       {"0a060a0477656231120c0a0477656231120468747470"}},
      {"empty request is zero bytes and {}",
       "orvel.v1.SetProgramNotificationsRequest",
       "",
       "{}",
       "",
       {R"({"enabled":false,"author":""})", R"({"enabled":null})", R"({"notAField":[1,2]})"}},
      {"both spellings of triggered_by read",
       "orvel.v1.TriggeredDowntime",
       R"(triggered_by: "dt-1")",
       R"({"triggeredBy":"dt-1"})",
       "0a0464742d31",
       {R"({"triggered_by":"dt-1"})"}},
      {"undeclared enumeration number survives", "orvel.v1.SetContactNotificationsRequest",
       R"(contact: "ops" kind: 7)", R"({"contact":"ops","kind":7})", "0a036f70731007"},
      {"absent principal",
       "orvel.v1.AuditRecord",
       R"(rpc: "/orvel.v1.CommandService/AddComment")",
       R"({"rpc":"/orvel.v1.CommandService/AddComment"})",
       "2a232f6f7276656c2e76312e436f6d6d616e64536572766963652f416464436f6d6d656e74",
       {R"({"rpc":"/orvel.v1.CommandService/AddComment","principal":null})"}},
      {"present but empty principal",
       "orvel.v1.AuditRecord",
       R"(principal {} rpc: "/orvel.v1.CommandService/AddComment")",
       R"({"principal":{},"rpc":"/orvel.v1.CommandService/AddComment"})",
       "1a002a232f6f7276656c2e76312e436f6d6d616e64536572766963652f416464436f6d6d656e74",
       {R"({"principal":{"name":"","role":"ROLE_VIEWER"},"rpc":"/orvel.v1.CommandService/AddComment"})"}},
      {"zero instant is written and present", "orvel.v1.ObjectStatus",
       R"(host: "web1" last_change { seconds: -62135596800 })",
       R"({"host":"web1","lastChange":"0001-01-01T00:00:00Z"})",
       "0a0477656231420b088092b8c398feffffff01"},
      {"inactive flexible downtime has no active_from",
       "orvel.v1.FlexibleDowntimeStatus",
       R"(duration { seconds: 3600 })",
       R"({"duration":"3600s"})",
       "0a0308901c",
       {R"({"duration":"3600s","activeFrom":null,"activeUntil":null})"}},
      {"status seconds as an object of decimal strings",
       "orvel.v1.AvailabilityRow",
       R"(object_id: "web1"
          status_seconds { key: "STATUS_OK" value: 3600 }
          status_seconds { key: "STATUS_CRITICAL" value: 60 })",
       R"({"objectId":"web1","statusSeconds":{"STATUS_CRITICAL":"60","STATUS_OK":"3600"}})",
       "0a047765623112130a0f5354415455535f435249544943414c103c120e0a095354415455535f4f4b10901c",
       {R"({"objectId":"web1","statusSeconds":{"STATUS_OK":3600,"STATUS_CRITICAL":60}})"}},
      {"no status seconds, no key",
       "orvel.v1.AvailabilityRow",
       R"(object_id: "web1")",
       R"({"objectId":"web1"})",
       "0a0477656231",
       {R"({"object_id":"web1","statusSeconds":{}})"}},
      {"downtime without kind decodes", "orvel.v1.Downtime", R"(id: "dt-1" author: "alice")",
       R"({"id":"dt-1","author":"alice"})", "0a0464742d311205616c696365"},
      {"lowerCamel key", "orvel.v1.AddCommentResponse", R"(comment_id: "c-1")",
       R"({"commentId":"c-1"})", "0a03632d31"},
      {"enumerations by name, numbers and unknown names read",
       "orvel.v1.ObjectStatus",
       R"(host: "web1" status: STATUS_OK state_type: STATE_TYPE_HARD)",
       R"({"host":"web1","status":"STATUS_OK","stateType":"STATE_TYPE_HARD"})",
       "0a047765623118012001",
       {R"({"host":"web1","status":1,"state_type":"STATE_TYPE_HARD","kind":"OBJECT_KIND_COMET"})"}},
      {"64-bit integers as decimal strings",
       "orvel.v1.QueryPanelRequest",
       R"(name: "cpu" from_ms: 1700000000000 to_ms: 1700003600000)",
       R"({"name":"cpu","fromMs":"1700000000000","toMs":"1700003600000"})",
       "0a036370751880d095ffbc312080adf180bd31",
       {R"({"name":"cpu","fromMs":1700000000000,"toMs":"1700003600000"})"}},
      {"error details resolve by full name", "google.rpc.Status",
       R"(code: 3 message: "configuration refused"
          details {
            [type.googleapis.com/orvel.v1.ConfigDiagnostics] {
              diagnostics { message: "unknown field" file: "main.cue" line: 3 column: 7 }
            }
          })",
       R"({"code":3,"message":"configuration refused","details":[{"@type":"type.googleapis.com/orvel.v1.ConfigDiagnostics","diagnostics":[{"message":"unknown field","file":"main.cue","line":3,"column":7}]}]})",
       "08031215636f6e66696775726174696f6e20726566757365641a510a2e747970652e676f6f676c65617069732e"
       "636f6d2f6f7276656c2e76312e436f6e666967446961676e6f7374696373121f0a1d0a0d756e6b6e6f776e2066"
       "69656c6412086d61696e2e63756518032007"},
  };
  return rows;
}

TEST(RoundTrip, BothWireForms) {
  for (const RoundTrip& row : RoundTrips()) {
    SCOPED_TRACE(row.name);
    // The text format is a third spelling that neither form under test takes part in, so a mistake
    // shared by the JSON reader and writer still shows.
    std::unique_ptr<google::protobuf::Message> msg = FromText(row.type, row.text);
    ASSERT_NE(msg, nullptr);
    const std::string wire = absl::HexStringToBytes(std::string(row.wire));
    // Compared in hex rather than as raw bytes, so that a failure prints something readable.
    EXPECT_EQ(absl::BytesToHexString(DeterministicBytes(*msg)), row.wire);
    ORVEL_ASSERT_OK_AND_ASSIGN(const std::string json, protojson::ToJSON(*msg));
    EXPECT_EQ(json, row.json);

    // Decoded from the row's own hex and not from the bytes just produced, so an encoding mistake
    // cannot be cancelled out by a matching decoding mistake.
    std::unique_ptr<google::protobuf::Message> decoded = NewMessage(row.type);
    ASSERT_TRUE(decoded->ParseFromString(wire));
    EXPECT_EQ(absl::BytesToHexString(DeterministicBytes(*decoded)), row.wire);
    // An error becomes the empty text here, which equals no row: even the empty message is written
    // as {}.
    EXPECT_EQ(protojson::ToJSON(*decoded).value_or(""), row.json);

    // A copy, since the table is constant. What ToJSON writes goes in front of the alternatives,
    // so each row reads at least its own output.
    std::vector<std::string_view> jsons = row.json_reads;
    jsons.insert(jsons.begin(), row.json);
    for (std::string_view text : jsons) {
      SCOPED_TRACE(text);
      std::unique_ptr<google::protobuf::Message> read = NewMessage(row.type);
      ORVEL_ASSERT_OK(protojson::FromJSON(text, *read));
      EXPECT_EQ(absl::BytesToHexString(DeterministicBytes(*read)), row.wire);
    }
    for (std::string_view hex : row.wire_reads) {
      SCOPED_TRACE(hex);
      std::unique_ptr<google::protobuf::Message> read = NewMessage(row.type);
      ASSERT_TRUE(read->ParseFromString(absl::HexStringToBytes(std::string(hex))));
      EXPECT_EQ(absl::BytesToHexString(DeterministicBytes(*read)), row.wire);
    }
  }
}

// What the generated accessors give where the round trips cannot show it.
TEST(RoundTrip, AccessorsGiveZeroValuesAndTheLastOneofMember) {
  // Fields that were never set read as their zero value, and for an enumeration that is the name
  // with number 0.
  EXPECT_EQ(v1::SelectorTarget().kind(), v1::KIND_HOST);
  EXPECT_EQ(v1::ProcessCheckResultRequest().status(), v1::STATUS_PENDING);
  EXPECT_EQ(v1::Target().target_case(), v1::Target::TARGET_NOT_SET);
  // Reading an unset message member gives its default instance and does not make the member
  // present.
  EXPECT_EQ(v1::ObjectTarget().host().name(), "");

  v1::ObjectTarget target;
  target.mutable_host()->set_name("web1");
  // Touching one member of a oneof clears the other, so the host name set just above is gone and
  // reads as empty below.
  target.mutable_service()->set_host("web1");
  EXPECT_EQ(target.object_case(), v1::ObjectTarget::kService);
  EXPECT_FALSE(target.has_host());
  EXPECT_EQ(target.host().name(), "");

  v1::Downtime downtime;
  ORVEL_ASSERT_OK(protojson::FromJSON(R"({"id":"dt-1"})", downtime));
  // A downtime without either kind is accepted, and the oneof then reports that nothing is set
  // instead of falling back to its first member.
  EXPECT_EQ(downtime.kind_case(), v1::Downtime::KIND_NOT_SET);
  EXPECT_FALSE(downtime.has_flexible());

  v1::AuditRecord record;
  ORVEL_ASSERT_OK(protojson::FromJSON(R"({"principal":{}})", record));
  EXPECT_TRUE(record.has_principal());
  // The same record is used again on purpose: reading replaces the whole message and does not
  // merge into it, so the principal from the first text must be gone.
  ORVEL_ASSERT_OK(protojson::FromJSON(R"({"rpc":"x"})", record));
  EXPECT_FALSE(record.has_principal());
}

TEST(FromJSON, EmptyTextIsRefusedWithItsOwnError) {
  v1::SetProgramNotificationsRequest msg;
  const base::Status st = protojson::FromJSON("", msg);
  ASSERT_FALSE(st.ok());
  // Callers tell this case from other failures by the error's identity; the exact wording is
  // pinned as well.
  EXPECT_TRUE(base::Is(st, protojson::kErrEmptyJSON));
  EXPECT_EQ(st.ToString(), "zero-length payload is not a valid JSON object");
}

// Each case starts from a message with host set, reads a bad text into it and expects the old
// content back. Both types in the table have a host field, and a new type needs one too.
TEST(FromJSON, RefusesWhatIsNotTheMessageAndLeavesItAsItWas) {
  const struct {
    std::string_view name;
    std::string_view type;
    std::string_view text;
  } cases[] = {
      {"white space only", "orvel.v1.ObjectStatus", "  \n"},
      {"not an object", "orvel.v1.ObjectStatus", "null"},
      {"a list", "orvel.v1.ObjectStatus", "[]"},
      {"truncated", "orvel.v1.ObjectStatus", R"({"host":"web1")"},
      {"trailing text", "orvel.v1.ObjectStatus", R"({"host":"web1"} {})"},
      {"number for a text", "orvel.v1.ObjectStatus", R"({"host":5})"},
      {"object for a text", "orvel.v1.ObjectStatus", R"({"host":{}})"},
      {"negative unsigned", "orvel.v1.HistoryEntry", R"({"attempt":-1})"},
      {"fraction for an integer", "orvel.v1.HistoryEntry", R"({"attempt":1.5})"},
      {"bad timestamp", "orvel.v1.ObjectStatus", R"({"lastChange":"yesterday"})"},
      {"timestamp not in RFC 3339", "orvel.v1.ObjectStatus",
       R"({"lastChange":"2026-03-01 12:00:00"})"},
      {"two members of one oneof", "orvel.v1.ObjectStatus",
       R"({"downtimes":[{"fixed":{},"flexible":{}}]})"},
      {"lone surrogate", "orvel.v1.ObjectStatus", R"({"output":"\ud800"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> msg = FromText(c.type, R"(host: "kept")");
    ASSERT_NE(msg, nullptr);
    const base::Status st = protojson::FromJSON(c.text, *msg);
    ASSERT_FALSE(st.ok());
    // Text of white space alone is a malformed text, not an empty one, so it must not be reported
    // as kErrEmptyJSON.
    EXPECT_FALSE(base::Is(st, protojson::kErrEmptyJSON));
    EXPECT_THAT(st.ToString(), testing::StartsWith("proto: json: "));
    // Several texts, such as the one with trailing text, hold a valid host before the mistake. If
    // fields were stored while reading, web1 would show up here in place of kept.
    EXPECT_EQ(msg->ShortDebugString(), R"(host: "kept")");
  }
}

TEST(ToJSON, WritesMapKeysInSortedOrder) {
  v1::ContactInfo contact;
  // The keys go in exactly reversed, so insertion order cannot pass for sorted order. Eight keys
  // have 40320 possible orders, which makes a lucky pass by hash order unlikely.
  for (std::string_view key : {"tier", "team", "site", "role", "region", "owner", "env", "dc"}) {
    (*contact.mutable_labels())[std::string(key)] = "x";
  }
  EXPECT_EQ(protojson::ToJSON(contact).value_or(""),
            R"({"labels":{"dc":"x","env":"x","owner":"x","region":"x","role":"x","site":"x",)"
            R"("team":"x","tier":"x"}})");
}

// The cases lie just past the limits. Second -62135596800 is the start of year 1 and 253402300799
// the last second of year 9999; a duration may reach 315576000000 seconds, which is 10000 years of
// 365.25 days. The messages can hold the values, so it is the printing that has to refuse them.
TEST(ToJSON, RefusesTimesTheJSONFormCannotCarry) {
  const struct {
    std::string_view name;
    std::string_view type;
    std::string_view text;
  } cases[] = {
      {"before the year 1", "orvel.v1.ObjectStatus", "last_change { seconds: -62135596801 }"},
      {"after the year 9999", "orvel.v1.ObjectStatus", "last_change { seconds: 253402300800 }"},
      {"negative nanoseconds", "orvel.v1.ObjectStatus", "last_change { nanos: -1 }"},
      {"duration beyond 10000 years", "orvel.v1.FlexibleDowntime",
       "duration { seconds: 315576000001 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> msg = FromText(c.type, c.text);
    ASSERT_NE(msg, nullptr);
    const base::Result<std::string> json = protojson::ToJSON(*msg);
    // Must stop the test on success, because the next line asks for an error that would not exist.
    ASSERT_FALSE(json.ok());
    EXPECT_THAT(json.error().Text(), testing::StartsWith("proto: json: "));
  }
}

}  // namespace
