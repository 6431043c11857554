/*
 * Pins down the JSON form of a record byte by byte, then checks that reading accepts what writing
 * produces, tolerates loose input and refuses malformed text. Full() supplies a record with every
 * field set, and the tests compare against it or alter a copy.
 */
#include "audit/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/time/time.h"
#include "base/time.h"
#include "testutil/testutil.h"

namespace {

namespace audit = orvel::audit;
namespace base = orvel::base;
using ::testing::HasSubstr;

// Noon UTC shown in a zone one hour ahead, plus 500 nanoseconds. It is written as
// 13:00:00.0000005+01:00, so both the offset and the fraction are covered.
const base::Time kAt(absl::FromUnixSeconds(1772366400) + absl::Nanoseconds(500),
                     absl::FixedTimeZone(3600));

audit::Record Full() {
  return {kAt,
          "api",
          {"alice", "operator"},
          "10.0.0.5:51234",
          "/orvel.v1.CommandService/AcknowledgeProblem",
          R"({"Target":{"object":"web1"},"Comment":"a<b"})",
          "rejected",
          "audit: log unavailable & more"};
}

TEST(Record, GoldenJSON) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string full, audit::ToJSON(Full()));
  EXPECT_EQ(full,
            R"({"at":"2026-03-01T13:00:00.0000005+01:00","source":"api",)"
            R"("principal":{"name":"alice","role":"operator"},"peer":"10.0.0.5:51234",)"
            R"("rpc":"/orvel.v1.CommandService/AcknowledgeProblem",)"
            R"("command":{"Target":{"object":"web1"},"Comment":"a\u003cb"},"outcome":"rejected",)"
            R"("reason":"audit: log unavailable \u0026 more"})");

  // With peer, command and reason empty, those members vanish from the output, but principal stays
  // as an empty object.
  const audit::Record bare{base::Time(absl::FromUnixSeconds(1772366400)),
                           "extcmd",
                           {},
                           "",
                           "ACKNOWLEDGE_SVC_PROBLEM",
                           "",
                           "accepted",
                           ""};
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, audit::ToJSON(bare));
  EXPECT_EQ(text, R"({"at":"2026-03-01T12:00:00Z","source":"extcmd","principal":{},)"
                  R"("rpc":"ACKNOWLEDGE_SVC_PROBLEM","outcome":"accepted"})");

  audit::Record role_only = bare;
  role_only.principal.role = "viewer";
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string role_text, audit::ToJSON(role_only));
  EXPECT_THAT(role_text, HasSubstr(R"("principal":{"role":"viewer"})"));
}

TEST(Record, CommandThatIsNotJSONFailsToEncode) {
  audit::Record r = Full();
  r.command = "{not json";
  const auto text = audit::ToJSON(r);
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().Text(), HasSubstr("json: invalid raw value"));
}

TEST(Record, RoundTripAndLenientReading) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, audit::ToJSON(Full()));
  ORVEL_ASSERT_OK_AND_ASSIGN(audit::Record back, audit::FromJSON(text));
  EXPECT_EQ(back.at, Full().at);
  // The command comes back as the JSON text the writer produced.
  EXPECT_EQ(back.command, R"({"Target":{"object":"web1"},"Comment":"a\u003cb"})");
  // The writer escaped "<" inside the command, so the text differs from the original though the
  // JSON value is equal. Putting the original back lets the whole record be compared.
  back.command = Full().command;
  EXPECT_EQ(back, Full());

  // Mixed-case names match, the unknown members "x" and "extra" are skipped, a null command stays
  // empty, the second outcome wins, and the missing time stays zero.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      audit::Record lenient,
      audit::FromJSON(R"({"SOURCE":"api","Principal":{"NAME":"bob","x":1},"command":null,)"
                      R"("outcome":"a","outcome":"accepted","extra":[{}]})"));
  EXPECT_EQ(lenient.source, "api");
  EXPECT_EQ(lenient.principal.name, "bob");
  EXPECT_EQ(lenient.command, "");
  EXPECT_EQ(lenient.outcome, "accepted");
  EXPECT_TRUE(lenient.at.IsZero());
}

TEST(Record, RejectsMalformedText) {
  // In turn: empty text, an unclosed object, a time that does not parse, a number for a string, a
  // string for an object, an unclosed command, and trailing text.
  for (std::string_view text : {"", "{", R"({"at":"noon"})", R"({"source":1})",
                                R"({"principal":"alice"})", R"({"command":{)", R"({} x)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(audit::FromJSON(text).ok());
  }
}

}  // namespace
