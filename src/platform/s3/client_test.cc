/*
 * Runs the client against a real s3rver process. The fixture gives each test its own server, port
 * and directories, and a test uploads through Put, then checks the result by listing, by reading
 * the server's file, or by the error text. Where s3rver is not installed the fixture's tests are
 * skipped.
 */
#include "platform/s3/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "platform/s3/s3rver_testing.h"
#include "testutil/testutil.h"

namespace orvel::s3 {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from the function it stands in, so it has to be here, ahead of starting
    // the server.
    ORVEL_SKIP_WITHOUT_S3RVER();
    port_ = testutil::FreeLoopbackPort();
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, testing::StartS3rver(data_.path(), port_));
  }

  std::unique_ptr<Client> NewTestClient(int max_keys = 0) {
    ClientOptions o = testing::S3rverOptions(port_);
    o.max_keys = max_keys;
    auto c = NewClient(std::move(o));
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  base::Status Put(const Client& c, const std::string& key, const std::string& body) {
    // The same local file is overwritten on every call; PutObject has finished with it by the time
    // it returns.
    const std::string path = files_.Join("upload");
    ORVEL_RETURN_IF_ERROR(base::WriteFileAtomic(path, body));
    return c.PutObject(ctx_, "bkt", key, path);
  }

  base::Context ctx_;
  testutil::TempDir data_;
  testutil::TempDir files_;
  int port_ = 0;
  std::unique_ptr<testutil::ServerProcess> server_;
};

TEST_F(ClientTest, ListsKeysUnderPrefixAcrossPages) {
  auto c = NewTestClient(/*max_keys=*/2);
  // Four keys lie directly under "a/b/", so pages of two force a continuation. Space, plus, equals
  // and non-ASCII bytes fail if the signed and sent encodings go wrong in transit; the last three
  // keys must be left out.
  for (const char* key : {"a/b/k1", "a/b/k 2", "a/b/k+3=", "a/b/r\xc3\xa9sum\xc3\xa9",
                          "a/b/sub/deep", "a/other", "top"}) {
    SCOPED_TRACE(key);
    ORVEL_ASSERT_OK(Put(*c, key, std::string("body of ") + key));
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(auto keys, c->ListObjects(ctx_, "bkt", "a/b/"));
  EXPECT_THAT(keys,
              UnorderedElementsAre("a/b/k1", "a/b/k 2", "a/b/k+3=", "a/b/r\xc3\xa9sum\xc3\xa9"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto root, c->ListObjects(ctx_, "bkt", ""));
  EXPECT_THAT(root, ElementsAre("top"));
}

TEST_F(ClientTest, UploadedBytesArriveWhole) {
  auto c = NewTestClient();
  std::string body;
  // At 200000 bytes the body exceeds the 65536-byte hashing buffer, so hashing needs several
  // reads.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 26);
  ORVEL_ASSERT_OK(Put(*c, "big/obj", body));
  // s3rver keeps each object's bytes in a file named after its key.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string stored,
                             base::ReadFile(data_.Join("bkt/big/obj._S3rver_object")));
  EXPECT_EQ(stored, body);
}

TEST_F(ClientTest, FailuresAreErrors) {
  auto c = NewTestClient();
  ORVEL_ASSERT_OK(base::WriteFileAtomic(files_.Join("f"), "x"));
  base::Status st = c->PutObject(ctx_, "nobucket", "k", files_.Join("f"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), ::testing::HasSubstr("s3: status 404 (NoSuchBucket)"));
  st = c->PutObject(ctx_, "bkt", "k", files_.Join("missing"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, base::kErrNotExist));
  // With the server gone there is no HTTP status, so this reaches the transport error. S3RVER is
  // both key id and secret, and must not appear in the text.
  server_->Stop();
  st = c->PutObject(ctx_, "bkt", "k", files_.Join("f"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), ::testing::StartsWith("s3: "));
  EXPECT_THAT(st.ToString(), ::testing::Not(::testing::HasSubstr("S3RVER")));
}

TEST(NewClient, NeedsEndpointAndKeys) {
  EXPECT_EQ(NewClient({.credentials = {"a", "b", ""}}).error().Text(), "s3: no endpoint");
  EXPECT_EQ(NewClient({.endpoint = "h:1", .credentials = {"a", "", ""}}).error().Text(),
            "s3: no access key id or secret access key");
}

}  // namespace
}  // namespace orvel::s3
