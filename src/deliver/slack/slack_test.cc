/*
 * Runs the adapter against a local HTTP recorder and compares what arrives with literal text. The
 * fixture starts a fresh recorder, sets the client and the default digest template, and makes the
 * address from the recorder's URL, so a test can change the adapter before sending. The tests
 * cover the JSON of a single message, a digest of two deliveries in one request, and a render
 * failure that sends nothing.
 */
#include "deliver/slack/slack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/time.h"
#include "deliver/httppost/test_delivery.h"
#include "deliver/templates.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace testutil = orvel::testutil;
using deliver::httppost::testing::Client;
using deliver::httppost::testing::JSONPost;
using deliver::httppost::testing::SampleDelivery;

class SlackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    adapter_.client = Client();
    ORVEL_ASSERT_OK_AND_ASSIGN(
        adapter_.digest, deliver::NewTemplate("digest_template", deliver::kDefaultDigestTemplate));
    address_ = rec_->URL() + "/services/T0/B0/s3cret";
  }

  std::unique_ptr<testutil::HTTPRecorder> rec_;
  deliver::slack::Adapter adapter_;
  std::string address_;
};

TEST_F(SlackTest, PostsTheTextToTheAddress) {
  struct Case {
    std::string name;
    deliver::Delivery d;
    std::string body;
  };
  deliver::Delivery unset = SampleDelivery(address_);
  // A default Time prints as year 1, and the duration stops at its cap of 106751d 23h 47m 16s
  // instead of growing to the true span.
  unset.problem_since = base::Time();
  unset.output = "a \"quoted\" <b>";
  const Case cases[] = {
      {"problem start set", SampleDelivery(address_),
       "{\"text\":\"[PROBLEM] web1/http is CRITICAL (level 1)\\nconnection refused\\n"
       "Since: 2026-01-01T00:00:00Z (0d 0h 5m 0s)\"}"},
      {"problem start unset", unset,
       "{\"text\":\"[PROBLEM] web1/http is CRITICAL (level 1)\\na \\\"quoted\\\" \\u003cb\\u003e\\n"
       "Since: 0001-01-01T00:00:00Z (106751d 23h 47m 16s)\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), c.d));
    // The recorder keeps requests across the loop, so back() is the one this case sent.
    const testutil::RecordedRequest got = rec_->Requests().back();
    EXPECT_EQ(got.raw, JSONPost("/services/T0/B0/s3cret", rec_->port(), "", c.body));
  }
}

TEST_F(SlackTest, DigestRendersTheDigestTemplate) {
  // Differs from the recorder's address, so the one request seen there shows that the first
  // delivery decides the target.
  deliver::Delivery second = SampleDelivery("http://127.0.0.1:1/not-this-one");
  second.object_id = orvel::state::NewHostID("db1");
  second.output = "down";
  const std::vector<deliver::Delivery> batch = {SampleDelivery(address_), second};
  ORVEL_ASSERT_OK(adapter_.DeliverBatch(base::Context(), batch));
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/services/T0/B0/s3cret");
  EXPECT_EQ(got[0].body,
            "{\"text\":\"2 notifications:\\n[PROBLEM] web1/http is CRITICAL: connection refused\\n"
            "[PROBLEM] db1 is CRITICAL: down\\n\"}");
}

TEST_F(SlackTest, DigestRenderFailureIsPermanent) {
  // Parsing accepts the unknown field; the failure comes from the render inside DeliverBatch.
  ORVEL_ASSERT_OK_AND_ASSIGN(adapter_.digest, deliver::NewTemplate("digest_template", "{{.Nope}}"));
  const std::vector<deliver::Delivery> batch = {SampleDelivery(address_), SampleDelivery(address_)};
  const base::Status st = adapter_.DeliverBatch(base::Context(), batch);
  EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  // Start and end are checked apart, which leaves the engine's own wording between them open.
  EXPECT_TRUE(
      st.ToString().starts_with("deliver: slack render digest: deliver: render digest "
                                "\"digest_template\": "))
      << st.ToString();
  EXPECT_TRUE(st.ToString().ends_with(": deliver: permanent delivery failure")) << st.ToString();
  EXPECT_EQ(rec_->RequestCount(), 0u);
}

}  // namespace
