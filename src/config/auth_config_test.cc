/*
 * Tests the identity build at two levels. The NewAuthConfig tests pass JSON straight to
 * NewAuthConfigFromJSON to pin decoding, role parsing, ordering and the secret check. The
 * AuthConfigFile tests write a CUE document and go through NewAuthConfig, so the schema's defaults
 * and refusals take part too. Error texts are compared whole, so a change of wording or of source
 * position shows up here.
 */
#include "config/auth_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "auth/password.h"
#include "auth/role.h"
#include "auth/token.h"
#include "base/error.h"
#include "config/diagnostics.h"
#include "config/document_file_testing.h"

namespace {

namespace auth = orvel::auth;
namespace config = orvel::config;
using ::testing::ElementsAre;
using ::testing::Pair;

// Exactly the minimum length, so the tests that use it also show that the shortest permitted
// secret passes.
const std::string kSecret(config::kMinSessionSecretBytes, 's');

// A build that succeeds gives "<built>", so an expected failure that did not happen shows as a
// plain text mismatch, and error() is not called on a good result.
std::string ErrorOf(const std::string& doc, const std::string& secret = kSecret) {
  auto c = config::NewAuthConfigFromJSON(doc, secret);
  return c.ok() ? "<built>" : c.error().Text();
}

// The names are written as zoe, ci-bot, Root.1 but come out in byte order, where 'R' (0x52)
// precedes 'c' (0x63) and 'z' (0x7A). Values such as "p" and "00ff" pass because this layer copies
// hashes without checking their form; the schema is not involved.
TEST(NewAuthConfig, KeepsRolesAndHashesAsWritten) {
  auto c = config::NewAuthConfigFromJSON(
      R"({"auth":{"zoe":{"role":"viewer","password_hash":"$2b$12$abc"},)"
      R"("ci-bot":{"role":"operator","token_hash":"00ff"},"Root.1":{"role":"admin",)"
      R"("password_hash":"p","token_hash":""}}})",
      kSecret);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // IdentitySpec equality compares both hashes. The hash left out of each expected value must
  // therefore be empty, whether the document omits the member, as for zoe, or writes it as "", as
  // for Root.1.
  EXPECT_THAT(
      c->identities,
      ElementsAre(
          Pair("Root.1", config::IdentitySpec{.role = auth::kAdmin, .password_hash = "p"}),
          Pair("ci-bot", config::IdentitySpec{.role = auth::kOperator, .token_hash = "00ff"}),
          Pair("zoe", config::IdentitySpec{.role = auth::kViewer, .password_hash = "$2b$12$abc"})));
}

// The built hashes are the ones the credentials check against (a bcrypt
// hash of cost 4 keeps the test fast).
TEST(NewAuthConfig, HashesVerifyTheirCredentials) {
  // The token digest is computed here and spliced into the JSON, while the bcrypt hash is a fixed
  // text, because a bcrypt hash carries its own salt and would differ on each run.
  auto c = config::NewAuthConfigFromJSON(
      R"({"auth":{"alice":{"role":"admin",)"
      R"("password_hash":"$2b$04$LD2W7psyv4p6Y3Y1Q8LCRO/ZHCBnIqh2dqWeZXw.Tt7WMfjCU4rla"},)"
      R"("bot":{"role":"viewer","token_hash":")" +
          auth::HashToken("tok-1") + R"("}}})",
      kSecret);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(auth::VerifyPassword(c->identities.at("alice").password_hash, "correct horse"));
  EXPECT_FALSE(auth::VerifyPassword(c->identities.at("alice").password_hash, "wrong"));
  EXPECT_TRUE(auth::VerifyToken(c->identities.at("bot").token_hash, "tok-1"));
  EXPECT_FALSE(auth::VerifyToken(c->identities.at("bot").token_hash, "tok-2"));
}

// A missing, empty or null "auth" counts as no identities, but a null document is a decode error.
// The member path "auth.role" leaves out the identity's name, and offset 21 is the position of the
// 1 in that row. In the two-identity row both roles are bad and b is written first, yet a is
// reported, since names are walked in byte order. "Admin" fails because roles are case-sensitive.
TEST(NewAuthConfig, Failures) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "config: auth config declares no identities"},
      {R"({"auth":{}})", "config: auth config declares no identities"},
      {R"({"auth":null})", "config: auth config declares no identities"},
      {"null", "config: decode: json: expected object, found null at offset 0"},
      {R"({"auth":{"a":{"role":1}}})",
       "config: decode: json: member \"auth.role\": expected string, found number at offset 21"},
      {R"({"auth":{"b":{"role":"root","token_hash":"x"},"a":{"role":"Admin","token_hash":"x"}}})",
       R"(config: auth "a": auth: unknown role "Admin")"},
      {R"({"auth":{"a":{"role":"","token_hash":"x"}}})",
       R"(config: auth "a": auth: unknown role "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(ErrorOf(c.doc), c.want);
  }
}

// The document is valid, so the secret alone decides the first three results: 31 bytes fail and 32
// pass.
TEST(NewAuthConfig, SessionSecretMustBeLongEnough) {
  const std::string doc = R"({"auth":{"a":{"role":"viewer","token_hash":"x"}}})";
  EXPECT_EQ(ErrorOf(doc, ""), "config: -session-secret must be at least 32 bytes, got 0");
  EXPECT_EQ(ErrorOf(doc, std::string(31, 'x')),
            "config: -session-secret must be at least 32 bytes, got 31");
  EXPECT_EQ(ErrorOf(doc, std::string(32, 'x')), "<built>");
  // The document's own problems come first.
  EXPECT_EQ(ErrorOf("{}", ""), "config: auth config declares no identities");
}

// The identity document from a file, through the configuration loader.
class AuthConfigFile : public config::testing::DocumentFileTest {
 protected:
  // The file name is fixed because the expected refusals quote it. The call is qualified because
  // this one-argument Write hides the base class's version.
  std::string Write(std::string_view text) {
    return DocumentFileTest::Write("identities.cue", text);
  }
};

// alice states no role and is built as a viewer, which shows that the schema's default reaches the
// JSON. ci.bot gets its role by unifying with the document's own #Bot definition.
TEST_F(AuthConfigFile, ValidDocumentIsBuilt) {
  auto c = config::NewAuthConfig(Write(R"(package orvel

#Bot: #TokenIdentity & {role: "operator"}
auth: alice: password_hash: "$2b$12$h"
auth: "ci.bot": #Bot & {token_hash: "00ff"}
)"),
                                 kSecret);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_THAT(
      c->identities,
      ElementsAre(
          Pair("alice", config::IdentitySpec{.role = auth::kViewer, .password_hash = "$2b$12$h"}),
          Pair("ci.bot", config::IdentitySpec{.role = auth::kOperator, .token_hash = "00ff"})));
}

// Positions are line and column counted from 1: in the first row token_hash starts at column 11,
// just after the brace. The last number of a row matches the problems listed, so giving both
// hashes counts 2. The final row satisfies the schema and is refused by the builder instead, so it
// has no source position and counts 0.
TEST_F(AuthConfigFile, Refusals) {
  const config::testing::Refusal cases[] = {
      {R"(auth: x: {token_hash: "ab", password_hash: "h"})",
       "config: invalid:\n"
       "auth.x.token_hash: no alternative matches: field not allowed:\n"
       "    $DIR/identities.cue:1:11\n"
       "    $DIR/identities.cue:1:23\n"
       "auth.x.password_hash: no alternative matches: field not allowed:\n"
       "    $DIR/identities.cue:1:29\n"
       "    $DIR/identities.cue:1:44\n",
       {"no alternative matches: field not allowed", "identities.cue", 1, 11},
       2},
      {R"(auth: x: {password_hash: "h", role: "root"})",
       "config: invalid:\n"
       "auth.x.role: \"root\" is not one of \"viewer\", \"operator\", \"admin\":\n"
       "    $DIR/identities.cue:1:37\n"
       "    $DIR/orvel-embedded-schema.cue:5:9\n",
       {"\"root\" is not one of \"viewer\", \"operator\", \"admin\"", "identities.cue", 1, 37},
       1},
      {R"(auth: "9x": password_hash: "h")",
       "config: invalid:\n"
       "auth.9x: field not allowed: keys here must match =~\"^[a-zA-Z][a-zA-Z0-9_.-]*$\":\n"
       "    $DIR/identities.cue:1:7\n"
       "    $DIR/identities.cue:1:13\n"
       "    $DIR/orvel-embedded-schema.cue:24:8\n",
       {"field not allowed: keys here must match =~\"^[a-zA-Z][a-zA-Z0-9_.-]*$\"", "identities.cue",
        1, 7},
       1},
      {"auth: x: {",
       "config: load:\n"
       "expected '}', found 'EOF':\n"
       "    $DIR/identities.cue:1:11\n",
       {"expected '}', found 'EOF'", "identities.cue", 1, 11},
       1},
      {"auth: {}", "config: auth config declares no identities", {}, 0},
  };
  for (const config::testing::Refusal& c : cases) {
    SCOPED_TRACE(c.document);
    auto r = config::NewAuthConfig(Write(c.document), kSecret);
    // Stops the test here if the document was built, since the next line reads the error.
    ASSERT_FALSE(r.ok());
    ExpectRefusal(r.error(), c);
  }
}

}  // namespace
