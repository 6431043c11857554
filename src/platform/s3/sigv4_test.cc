/*
 * Tests the request signer, its encoding helpers and the reader of XML element texts. The signer
 * is checked in two ways: one small GET request against a literal header, and a table of requests
 * against botocore. For the table, one loop signs each case here and also writes it into a JSON
 * array, which a Python script then gets as input; its output lines are matched with our
 * signatures by position. The encoding and XML tests compare with literals and need nothing
 * outside the test.
 */
#include "platform/s3/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "base/json.h"
#include "platform/s3/xml.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::s3 {
namespace {

// The text after "Signature=", a marker of 10 characters; the signature has to be the last part of
// the header. Without the npos test, npos + 10 would wrap round to 9 and return a piece of some
// other part.
std::string SignatureOf(const std::string& authorization) {
  const size_t at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

// Reads the fields as UTC, so the tests don't depend on the time zone of the machine.
absl::Time At(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

TEST(Sign, DocumentedGetVanillaExample) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  // The instant is given twice, as header text and as .time, and the two must agree. Setting
  // .service replaces the default "s3", which is why the expected scope has "service" in it.
  const SigningRequest req{
      .method = "GET",
      .path = "/",
      .headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
      .payload_hash = SHA256Hex(""),
      .time = At(2015, 8, 30, 12, 36, 0),
      .region = "us-east-1",
      .service = "service"};
  // Compares the whole header, so the scope, the separators and the lower-cased, sorted header
  // names are checked along with the signature.
  EXPECT_EQ(Sign(creds, req),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(URIEncode, KeepsOnlyUnreservedBytes) {
  // A blank becomes %20 rather than "+", and a real "+" becomes %2B, so the two stay distinct.
  EXPECT_EQ(URIEncode("a/b c+d=e~f_g.h-i", true), "a/b%20c%2Bd%3De~f_g.h-i");
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
  // One character of two UTF-8 bytes gives two escapes, since encoding goes byte by byte.
  EXPECT_EQ(URIEncode("\xc3\xa9", true), "%C3%A9");
  // The pairs go in unsorted and come out by name. Slashes in values are encoded here, unlike
  // those of a key in a path.
  EXPECT_EQ(CanonicalQuery({{"prefix", "a/b/"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=a%2Fb%2F");
}

// Our requests, each signed again by botocore: the two signers share no code.
TEST(Sign, AgreesWithBotocore) {
  // The import is tried with the same /usr/bin/python3 that signs below, so a botocore installed
  // for some other interpreter doesn't count.
  if (!testutil::FindProgram("python3") ||
      testutil::RunWithInput("/usr/bin/python3", {"-c", "import botocore"}, "").exit_code != 0) {
    GTEST_SKIP() << "python3-botocore is not installed";
  }
  struct Case {
    std::string name;
    std::string method;
    std::string bucket;
    std::string key;  // empty for a bucket request
    std::vector<std::pair<std::string, std::string>> query;
    std::string payload_hash;
    std::string token;
  };
  const std::string body_hash = SHA256Hex("line 1\nline 2\n");
  // Each case aims at one thing the signers could treat differently: "+", "/" and "=" in a query
  // value, an empty value, two blanks in a row, UTF-8 bytes in a key, and an extra signed header
  // for the token.
  const std::vector<Case> cases = {
      {"put with payload hash", "PUT", "bkt", "a/b/events-1.jsonl.zst", {}, body_hash, ""},
      {"list with prefix",
       "GET",
       "bkt",
       "",
       {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "a/b/"}},
       SHA256Hex(""),
       ""},
      {"continuation token",
       "GET",
       "bkt",
       "",
       {{"list-type", "2"},
        {"delimiter", "/"},
        {"prefix", ""},
        {"max-keys", "2"},
        {"continuation-token", "2a+/Xy9=Q==/+"}},
       SHA256Hex(""),
       ""},
      {"key with blanks", "PUT", "bkt", "my dir/a  b.zst", {}, body_hash, ""},
      {"non-ASCII key", "PUT", "bkt", "r\xc3\xa9sum\xc3\xa9/\xe6\x97\xa5.zst", {}, body_hash, ""},
      {"session token", "PUT", "bkt", "k", {}, body_hash, "FwoGZXIvYXdzEB+tok/en=="},
  };
  const Credentials base_creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const absl::Time t = At(2026, 12, 15, 21, 0, 7);
  const std::string host = "127.0.0.1:9000";
  std::string input;
  base::JSONWriter w(input);
  std::vector<std::string> ours;
  w.BeginArray();
  for (const Case& c : cases) {
    // The script gets the path unencoded and Sign gets it encoded: "/bkt/my dir/a  b.zst" here is
    // "/bkt/my%20dir/a%20%20b.zst" below.
    const std::string raw_path =
        c.key.empty() ? absl::StrCat("/", c.bucket) : absl::StrCat("/", c.bucket, "/", c.key);
    // Slashes in the key stay, as they separate path segments.
    const std::string path =
        c.key.empty() ? absl::StrCat("/", URIEncode(c.bucket, false))
                      : absl::StrCat("/", URIEncode(c.bucket, false), "/", URIEncode(c.key, true));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"host", host}, {"x-amz-content-sha256", c.payload_hash}, {"x-amz-date", AmzDate(t)}};
    // The token has to be among the headers to be signed, so setting it in the credentials alone
    // is not enough.
    if (!c.token.empty()) headers.emplace_back("x-amz-security-token", c.token);
    Credentials creds = base_creds;
    creds.session_token = c.token;
    // No service is given, so the default "s3" applies.
    ours.push_back(SignatureOf(Sign(creds, {.method = c.method,
                                            .path = path,
                                            .query = c.query,
                                            .headers = headers,
                                            .payload_hash = c.payload_hash,
                                            .time = t,
                                            .region = "eu-west-3"})));
    w.BeginObject();
    w.Key("method");
    w.String(c.method);
    w.Key("host");
    w.String(host);
    w.Key("path");
    w.String(raw_path);
    w.Key("query");
    w.BeginArray();
    for (const auto& [k, v] : c.query) {
      w.BeginArray();
      w.String(k);
      w.String(v);
      w.EndArray();
    }
    w.EndArray();
    w.Key("payload_hash");
    w.String(c.payload_hash);
    w.Key("date");
    w.String(AmzDate(t));
    w.Key("token");
    w.String(c.token);
    w.Key("akid");
    w.String(creds.access_key_id);
    w.Key("secret");
    w.String(creds.secret_access_key);
    w.Key("region");
    w.String("eu-west-3");
    w.EndObject();
  }
  w.EndArray();
  const testutil::RunResult run = testutil::RunWithInput(
      "/usr/bin/python3", {orvel::testutil::TestData("botocore_sign.py")}, input);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<std::string> theirs = absl::StrSplit(run.output, '\n', absl::SkipEmpty());
  // This has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // i.
  ASSERT_EQ(theirs.size(), cases.size()) << run.output;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ours[i], theirs[i]);
  }
}

TEST(ElementTexts, ReadsListingElements) {
  const std::string doc =
      "<?xml version=\"1.0\"?><ListBucketResult><KeyCount>2</KeyCount>"
      "<Contents><Key>a/x&amp;y</Key></Contents><Contents><Key>a/&#233;&#x41;</Key></Contents>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>ab+/=</NextContinuationToken>"
      "<CommonPrefixes><Prefix>a/sub/</Prefix></CommonPrefixes></ListBucketResult>";
  ORVEL_ASSERT_OK_AND_ASSIGN(auto keys, ElementTexts(doc, "Key"));
  // The literal is split because a hex escape takes in every hex digit that follows: "\xa9A" would
  // be read as one escape.
  EXPECT_THAT(keys, testing::ElementsAre("a/x&y",
                                         "a/\xc3\xa9"
                                         "A"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto token, ElementTexts(doc, "NextContinuationToken"));
  EXPECT_THAT(token, testing::ElementsAre("ab+/="));
  // A name that doesn't occur gives an empty list, not an error.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto none, ElementTexts(doc, "Missing"));
  EXPECT_TRUE(none.empty());
}

TEST(ElementTexts, RejectsMalformedInput) {
  // The last case has no ";" at all, so the message quotes what is left of the text from the "&"
  // on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<Key>abc", "s3: xml: unterminated element <Key>"},
      {"<Key", "s3: xml: unterminated element <Key>"},
      {"<Key><b>x</b></Key>", "s3: xml: markup inside <Key>"},
      {"<Key>a&bogus;</Key>", "s3: xml: bad entity \"&bogus;\""},
      {"<Key>a & b</Key>", "s3: xml: bad entity \"& b\""},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    auto got = ElementTexts(doc, "Key");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), want);
  }
}

}  // namespace
}  // namespace orvel::s3
