/*
 * Checks the incidentio adapter against a local recorder: the exact bytes of one request, the
 * status sent for each kind tried, and the refusal to send without a token. Silence is proved by
 * request counts, because an ok status alone cannot tell a delivery from a kind that was skipped.
 */
#include "deliver/incidentio/incidentio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "deliver/httppost/test_delivery.h"
#include "state/enums.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using deliver::httppost::testing::Client;
using deliver::httppost::testing::JSONPost;
using deliver::httppost::testing::SampleDelivery;

// GoogleTest builds a new fixture for each test, so every test has its own recorder with a count
// starting at zero and may change adapter_ freely.
class IncidentioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    adapter_.client = Client();
    adapter_.base_url = rec_->URL();
    adapter_.token = "inc_t0k";
  }

  std::unique_ptr<testutil::HTTPRecorder> rec_;
  deliver::incidentio::Adapter adapter_;
};

// Compares the whole raw request, so header order, JSON key order and Content-Length are all
// fixed. JSONPost works the length out from body, so a new field needs a change only in the
// expected body.
TEST_F(IncidentioTest, PostsTheAlertByteForByte) {
  deliver::Delivery d = SampleDelivery("01SRC");
  // Two digits in place of the sample's level 1, to show that the number is written out whole and
  // in quotes.
  d.level = 12;
  ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
  const std::string body =
      "{\"title\":\"[PROBLEM] web1/http is CRITICAL\",\"description\":\"connection refused\","
      "\"deduplication_key\":\"web1/http|2026-01-01T00:00:00Z\",\"status\":\"firing\","
      "\"metadata\":{\"contact\":\"oncall\",\"level\":\"12\",\"object\":\"web1/http\","
      "\"perfdata\":\"time=0.5s\"}}";
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw, JSONPost("/v2/alert_events/http/01SRC", rec_->port(),
                                 "Authorization: Bearer inc_t0k\r\n", body));
}

TEST_F(IncidentioTest, StatusFollowsTheKind) {
  // An empty status marks a kind that must send nothing and still return ok.
  const std::pair<state::NotifyKind, std::string> cases[] = {
      {state::NotifyKind::kProblem, "firing"},    {state::NotifyKind::kStatusChange, "firing"},
      {state::NotifyKind::kRecovery, "resolved"}, {state::NotifyKind::kAcknowledgement, ""},
      {state::NotifyKind::kFlappingStart, ""},    {state::NotifyKind::kDowntimeStart, ""},
      {state::NotifyKind::kCustom, ""},
  };
  for (const auto& [kind, status] : cases) {
    SCOPED_TRACE(state::String(kind));
    // The recorder keeps its requests across the rows, so each row measures its own growth: 0 for
    // a silent kind, 1 for a posted one.
    const size_t before = rec_->RequestCount();
    deliver::Delivery d = SampleDelivery("S");
    d.kind = kind;
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
    if (status.empty()) {
      EXPECT_EQ(rec_->RequestCount(), before);
    } else {
      ASSERT_EQ(rec_->RequestCount(), before + 1);
      // The comma in the searched text also pins that another key follows "status" in the body.
      EXPECT_NE(rec_->Requests().back().body.find(absl::StrCat("\"status\":\"", status, "\",")),
                std::string::npos);
    }
  }
}

// Includes kinds that would send nothing even with a token, which shows that the token check comes
// before the kind check. The loop casts the numbers 0 to 9, so a kind with a higher value would
// need a higher bound.
TEST_F(IncidentioTest, MissingTokenFailsFirstForEveryKind) {
  adapter_.token.clear();
  for (int k = 0; k <= 9; ++k) {
    const auto kind = static_cast<state::NotifyKind>(k);
    SCOPED_TRACE(state::String(kind));
    deliver::Delivery d = SampleDelivery("S");
    d.kind = kind;
    const base::Status st = adapter_.Deliver(base::Context(), d);
    EXPECT_EQ(st.ToString(),
              "deliver: incidentio token not configured: deliver: permanent delivery failure");
    EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  }
  // Checked once after the loop: none of the ten deliveries reached the server.
  EXPECT_EQ(rec_->RequestCount(), 0u);
}

}  // namespace
