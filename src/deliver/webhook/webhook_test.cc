/*
 * Drives the webhook adapter against a local HTTP recorder and checks the bytes that arrive. The
 * fixture starts a recorder for each test and points the adapter at it; each test then delivers a
 * sample and reads the request back. Between them the tests pin the full request, the optional
 * keys, string escaping and the digest form.
 */
#include "deliver/webhook/webhook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/time.h"
#include "deliver/httppost/test_delivery.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace testutil = orvel::testutil;
using deliver::httppost::testing::At;
using deliver::httppost::testing::Client;
using deliver::httppost::testing::JSONPost;
using deliver::httppost::testing::SampleDelivery;

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    adapter_.client = Client();
    // The recorder must be running first, since its URL supplies the host and port. The path shows
    // up again in the expected raw request.
    adapter_.url = rec_->URL() + "/hook/t0ken";
  }

  // The body of the only request the recorder got.
  std::string OnlyBody() {
    // A wrong count fails the test without stopping it, so the empty case returns "" instead of
    // indexing got[0].
    const std::vector<testutil::RecordedRequest> got = rec_->Requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? "" : got[0].body;
  }

  std::unique_ptr<testutil::HTTPRecorder> rec_;
  deliver::webhook::Adapter adapter_;
};

TEST_F(WebhookTest, PostsTheRequestByteForByte) {
  const deliver::Delivery d = SampleDelivery(adapter_.url);
  ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
  const std::string body =
      "{\"notification_id\":\"n1\",\"object_id\":\"web1/http\",\"kind\":\"PROBLEM\",\"level\":1,"
      "\"contact\":\"oncall\",\"at\":\"2026-01-01T00:05:00Z\",\"status\":\"CRITICAL\","
      "\"output\":\"connection refused\",\"perfdata\":\"time=0.5s\","
      "\"problem_since\":\"2026-01-01T00:00:00Z\"}";
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // Compares the raw request, so a change in header order, key order or spacing fails here as well
  // as a change in a value.
  EXPECT_EQ(got[0].raw, JSONPost("/hook/t0ken", rec_->port(), "Idempotency-Key: n1\r\n", body));
}

TEST_F(WebhookTest, BodyKeepsOptionalKeysOnlyWhenSet) {
  struct Case {
    std::string name;
    deliver::Delivery d;
    std::string tail;  // the body after "output":"..."
  };
  deliver::Delivery bare = SampleDelivery();
  bare.perfdata.clear();
  bare.problem_since = base::Time();
  deliver::Delivery full = SampleDelivery();
  full.kind = orvel::state::NotifyKind::kAcknowledgement;
  full.author = "ann";
  full.comment = "on it";
  // Two hours of offset turn the UTC midnight into 02:00 with "+02:00", and the 500 ns must
  // survive as ".0000005".
  full.problem_since =
      base::Time(At(0).instant(), absl::FixedTimeZone(2 * 3600)) + absl::Nanoseconds(500);
  const Case cases[] = {
      {"none set, zero problem start", bare, ",\"problem_since\":\"\"}"},
      {"all set", full,
       ",\"perfdata\":\"time=0.5s\",\"problem_since\":\"2026-01-01T02:00:00.0000005+02:00\","
       "\"author\":\"ann\",\"comment\":\"on it\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), c.d));
    const std::vector<testutil::RecordedRequest> got = rec_->Requests();
    // The recorder keeps the requests of earlier cases too, so the newest one is last.
    const std::string body = got.back().body;
    const std::string output = "\"output\":\"connection refused\"";
    // Must stop the test on npos: the substr below would otherwise start at a meaningless offset.
    ASSERT_NE(body.find(output), std::string::npos) << body;
    EXPECT_EQ(body.substr(body.find(output) + output.size()), c.tail);
  }
}

TEST_F(WebhookTest, BodyEscapesMarkupAndRepairsUTF8) {
  deliver::Delivery d = SampleDelivery();
  d.output = "<a href=\"x\">&</a>\u2028\u2029 bad:\xff\xc3!";
  ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
  EXPECT_NE(OnlyBody().find("\"output\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"
                            "\\u2028\\u2029 bad:\\ufffd\\ufffd!\""),
            std::string::npos)
      << OnlyBody();
}

TEST_F(WebhookTest, DigestPostsEveryDeliveryUnderOneKey) {
  deliver::Delivery x = SampleDelivery();
  x.notification_id = "x";
  // With ids x and y, this contact makes the hashed text "x|y|z".
  x.contact = "z";
  deliver::Delivery y = x;
  y.notification_id = "y";
  // A status that differs from x's shows that each entry is written from its own delivery.
  y.status = orvel::state::Status::kOk;
  const std::vector<deliver::Delivery> batch = {x, y};
  ORVEL_ASSERT_OK(adapter_.DeliverBatch(base::Context(), batch));
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // XXH64, seed 0, of "x|y|z".
  EXPECT_NE(got[0].raw.find("\r\nIdempotency-Key: 9e89d2c338e90fff\r\n"), std::string::npos)
      << got[0].raw;
  // The text both entries share, cut around the status so that CRITICAL and OK can be put between
  // the pieces.
  const std::string one =
      "\"object_id\":\"web1/http\",\"kind\":\"PROBLEM\",\"level\":1,\"contact\":\"z\","
      "\"at\":\"2026-01-01T00:05:00Z\",\"status\":\"";
  const std::string rest =
      "\",\"output\":\"connection refused\",\"perfdata\":\"time=0.5s\","
      "\"problem_since\":\"2026-01-01T00:00:00Z\"}";
  EXPECT_EQ(got[0].body,
            absl::StrCat("{\"notifications\":[{\"notification_id\":\"x\",", one, "CRITICAL", rest,
                         ",{\"notification_id\":\"y\",", one, "OK", rest, "]}"));
}

}  // namespace
