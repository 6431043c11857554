/*
 * Holds the auth library to fixed results: role names and ranking, session tokens, token digests
 * and password hashes. The session tests share a fixture whose fake clock stands still until a
 * test advances it, so signing gives the same expiry and the same bytes on each run. Expected
 * tokens, digests and error texts are written out as literals, so a change of format fails here
 * even while signing and verifying still agree with each other. Loops over cases use SCOPED_TRACE
 * to name the failing row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_replace.h"
#include "auth/password.h"
#include "auth/role.h"
#include "auth/session.h"
#include "auth/token.h"
#include "base/time.h"
#include "clock/fake.h"

namespace {

namespace auth = orvel::auth;
namespace base = orvel::base;
namespace clock = orvel::clock;

TEST(NewRole, AcceptsExactlyTheThreeRoles) {
  for (const char* text : {"viewer", "operator", "admin"}) {
    SCOPED_TRACE(text);
    auto role = auth::NewRole(text);
    // ASSERT leaves the test on failure, so the next line never reads a role that is not there.
    ASSERT_TRUE(role.ok());
    EXPECT_EQ(role->String(), text);
  }
  // Matching is byte for byte: a capital letter or a leading space is enough to make a text
  // unknown.
  for (const char* text : {"", "Admin", "root", " viewer"}) {
    SCOPED_TRACE(text);
    auto role = auth::NewRole(text);
    ASSERT_FALSE(role.ok());
    EXPECT_EQ(role.error().Text(), std::string("auth: unknown role \"") + text + "\"");
  }
}

TEST(Role, AllowsTable) {
  struct Case {
    const char* holder;
    const char* required;
    bool want;
  };
  const Case cases[] = {
      {"admin", "operator", true},
      {"admin", "admin", true},
      {"admin", "viewer", true},
      {"operator", "admin", false},
      {"operator", "operator", true},
      {"operator", "viewer", true},
      {"viewer", "operator", false},
      {"viewer", "viewer", true},
      {"root", "viewer", false},
      {"", "viewer", false},
      // An unknown required role shuts everyone out, an unknown holder too.
      {"viewer", "superuser", false},
      {"admin", "superuser", false},
      {"admin", "", false},
      {"root", "root", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " for " + c.required);
    // The Role constructor takes any text, where NewRole would refuse; that is how unknown holders
    // and requirements reach Allows.
    EXPECT_EQ(auth::Role(c.holder).Allows(auth::Role(c.required)), c.want);
  }
}

class SessionTest : public testing::Test {
 protected:
  // 2026-03-01T12:00:00.7Z
  const base::Time kSignedAt = base::Time::FromUnixSeconds(1772366400) + absl::Milliseconds(700);
  // Declared before session_, which is built from it: members are initialised in declaration
  // order. The session shares this clock, so an Advance in a test moves the time that Sign and
  // Verify see.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kSignedAt);
  auth::Session session_ = auth::NewSession("s3cret", clk_);
  const auth::Identity alice_{"alice", auth::kAdmin};

  // The token with its payload replaced, the mac kept.
  static std::string WithPayload(const std::string& token, const std::string& payload) {
    // The substring starts at the dot itself, so the result is new payload, dot, old mac.
    return absl::WebSafeBase64Escape(payload) + token.substr(token.find('.'));
  }
  static std::string Payload(const std::string& token) {
    std::string out;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(absl::WebSafeBase64Unescape(token.substr(0, token.find('.')), &out));
    return out;
  }
};

TEST_F(SessionTest, TokenHasTheDocumentedBytes) {
  // Payload "alice\nadmin\n1772409600" and its HMAC-SHA-256 under "s3cret",
  // worked out independently of this code.
  EXPECT_EQ(session_.Sign(alice_),
            "YWxpY2UKYWRtaW4KMTc3MjQwOTYwMA.c_JDIhk8YZxjcTEOkYlFa3XednIiC3nnO8xo2Ok0pCc");
}

TEST_F(SessionTest, ValidThroughTheExpirySecondAndNotANanosecondLater) {
  const std::string token = session_.Sign(alice_);
  EXPECT_EQ(session_.Verify(token), alice_);

  // Twelve hours on, the fraction dropped: 2026-03-02T00:00:00Z exactly.
  clk_->Advance(absl::Hours(12) - absl::Milliseconds(700));
  // The start lies 0.7 s past a full second, so 1772366400.7 + 43199.3 lands exactly on the
  // expiry, 1772409600.
  EXPECT_EQ(clk_->Now().UnixNanos(), int64_t{1772409600} * 1'000'000'000);
  EXPECT_EQ(session_.Verify(token), alice_);

  // Verify compares instants, not whole seconds, so a single nanosecond past the expiry is enough.
  clk_->Advance(absl::Nanoseconds(1));
  EXPECT_EQ(session_.Verify(token), std::nullopt);
}

TEST_F(SessionTest, RefusesTamperedAndMalformedTokens) {
  const std::string token = session_.Sign({"bob", auth::kViewer});
  const std::string payload = Payload(token);
  // The tampered rows below are edits of this text. Were the format to change, they would be
  // refused for the wrong reason, so it is checked first.
  ASSERT_EQ(payload, "bob\nviewer\n1772409600");
  const std::string mac = token.substr(token.find('.') + 1);
  // On the same clock, so its token for bob carries the same payload and differs only in the mac.
  const auth::Session other = auth::NewSession("another secret", clk_);

  struct Case {
    const char* name;
    std::string token;
  };
  // The rows fail at different steps of Verify. The first three decode well and fail the mac
  // comparison. The third dot part and the "+" leave a character in the mac text that DecodeRaw
  // refuses, as "=" does in the payload. A lone dot decodes to two empty halves, and an empty mac
  // has the wrong size. A 32-byte mac takes 43 characters; cut to 41, it leaves a remainder of 1
  // by 4, which DecodeRaw refuses.
  const Case cases[] = {
      {"role raised", WithPayload(token, "bob\nadmin\n1772409600")},
      {"expiry extended", WithPayload(token, "bob\nviewer\n1772496000")},
      {"signed under another secret", other.Sign({"bob", auth::kViewer})},
      {"third dot part", token + ".x"},
      {"no dot", absl::StrReplaceAll(token, {{".", ""}})},
      {"padded payload", absl::WebSafeBase64Escape(payload) + "=." + mac},
      {"standard alphabet", token + "+"},
      {"empty", ""},
      {"only a dot", "."},
      {"mac cut short", token.substr(0, token.size() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_.Verify(c.token), std::nullopt);
  }
}

// A payload that is signed correctly but does not read as name, role and
// expiry is refused too; such payloads only come from a signer that lets
// line feeds into names.
TEST_F(SessionTest, RefusesSignedPayloadsThatDoNotRead) {
  // The extra line feeds shift the fields. The first name gives parts "eve", "admin" and
  // "viewer\n1772409600": the role is known, but the expiry is no number. The other two leave an
  // empty role in the middle.
  const char* names[] = {"eve\nadmin", "eve\n", "\n"};
  for (const char* name : names) {
    // Escaped so that the line feeds show as \n in a failure message.
    SCOPED_TRACE(absl::CEscape(name));
    EXPECT_EQ(session_.Verify(session_.Sign({name, auth::kViewer})), std::nullopt);
  }
  // An unknown role and a role outside the three sign but never verify.
  EXPECT_EQ(session_.Verify(session_.Sign({"mallory", auth::Role("root")})), std::nullopt);
}

TEST_F(SessionTest, EmptySecretStillSigns) {
  auth::Session empty = auth::NewSession("", clk_);
  const std::string token = empty.Sign(alice_);
  EXPECT_EQ(empty.Verify(token), alice_);
  // Both sessions read one clock and would sign the same payload, so only the secrets tell the
  // macs apart.
  EXPECT_EQ(session_.Verify(token), std::nullopt);
}

TEST(HashToken, IsLowerHexSHA256) {
  EXPECT_EQ(auth::HashToken("tok-123"),
            "c8963414bf6c4c869eeac5f8a057c3dc574d422f1b108397b66f67bab3d2f981");
  EXPECT_EQ(auth::HashToken(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VerifyToken, MatchesOnlyTheExactLowerCaseDigest) {
  const std::string digest = auth::HashToken("tok-123");
  EXPECT_TRUE(auth::VerifyToken(digest, "tok-123"));
  EXPECT_FALSE(auth::VerifyToken(absl::AsciiStrToUpper(digest), "tok-123"));
  EXPECT_FALSE(auth::VerifyToken(digest, "tok-124"));
  // 63 and, below, 65 digits against 64: the size check refuses both before any bytes are
  // compared.
  EXPECT_FALSE(auth::VerifyToken(digest.substr(0, 63), "tok-123"));
  EXPECT_FALSE(auth::VerifyToken(digest + "0", "tok-123"));
  EXPECT_FALSE(auth::VerifyToken("", ""));
}

TEST(Password, HashVerifiesAndRefusesOtherPasswords) {
  auto hash = auth::HashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_THAT(*hash, testing::StartsWith("$2b$12$"));
  // Seven characters of prefix and cost, 22 of salt and 31 of digest.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(auth::VerifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(auth::VerifyPassword(*hash, "correct horsf"));
  EXPECT_FALSE(auth::VerifyPassword(*hash, ""));
  // One character short, the hash keeps its prefix and passes IsBcrypt, but can never equal a
  // 60-character result.
  EXPECT_FALSE(auth::VerifyPassword(hash->substr(0, 59), "correct horse"));
}

TEST(Password, VerifiesAHashMadeElsewhere) {
  // A published bcrypt test vector, in the "$2a$" spelling of other tools.
  const char* hash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The cost, 05 here, is read from the hash and not from kBcryptCost, so hashes made at another
  // cost verify as well.
  EXPECT_TRUE(auth::VerifyPassword(hash, "U*U"));
  EXPECT_FALSE(auth::VerifyPassword(hash, "U*V"));
}

TEST(Password, RefusesWhatBcryptWouldQuietlyCut) {
  EXPECT_EQ(auth::HashPassword(std::string(73, 'x')).error().Text(),
            "auth: password longer than 72 bytes");
  // The length 3 is given because a string built from the bare literal would end at the NUL and
  // hold just "a".
  EXPECT_EQ(auth::HashPassword(std::string("a\0b", 3)).error().Text(),
            "auth: password holds a NUL byte");
}

TEST(Password, NonBcryptHashesNeverVerify) {
  // A DES hash of "password" and an MD5-crypt hash: crypt_r would check
  // them, but the identity document holds bcrypt only.
  for (const char* hash : {"", "*", "abJnggxhB/yWI", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"}) {
    SCOPED_TRACE(hash);
    // IsBcrypt turns each of these away by its prefix, before crypt_r is called.
    EXPECT_FALSE(auth::VerifyPassword(hash, "password"));
  }
}

}  // namespace
