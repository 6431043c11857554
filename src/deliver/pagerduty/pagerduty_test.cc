/*
 * Tests the adapter against a local HTTP recorder that answers 202 and keeps each request. One
 * test fixes the whole request byte for byte; the others change one field of a sample delivery and
 * look for its effect in the newest body. They search the body as text and do not parse it, so
 * they depend on the order of keys and on compact JSON.
 */
#include "deliver/pagerduty/pagerduty.h"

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

class PagerDutyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    // The adapter takes no other code than 202 as success. The loops below send several requests
    // against this one scripted answer.
    rec_->Script("/v2/enqueue", {{.code = 202}});
    adapter_.client = Client();
    adapter_.base_url = rec_->URL();
  }

  // The body of the newest request.
  std::string LastBody() const {
    const std::vector<testutil::RecordedRequest> got = rec_->Requests();
    return got.empty() ? "" : got.back().body;
  }
  // The payload's summary in the newest body.
  std::string LastSummary() const {
    const std::string body = LastBody();
    const std::string open = "\"summary\":\"";
    // Takes the text between the summary's opening quote and the "source" key, so source must
    // directly follow summary. Nothing is unescaped: the result matches the real summary just for
    // text that JSON writes unchanged, as in these tests.
    const size_t from = body.find(open) + open.size();
    return body.substr(from, body.find("\",\"source\"") - from);
  }

  std::unique_ptr<testutil::HTTPRecorder> rec_;
  deliver::pagerduty::Adapter adapter_;
};

TEST_F(PagerDutyTest, PostsTheEventByteForByte) {
  ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), SampleDelivery("R0UTING")));
  const std::string body =
      "{\"routing_key\":\"R0UTING\",\"event_action\":\"trigger\","
      "\"dedup_key\":\"web1/http|2026-01-01T00:00:00Z\",\"payload\":{"
      "\"summary\":\"[PROBLEM] web1/http is CRITICAL: connection "
      "refused\",\"source\":\"web1/http\","
      "\"severity\":\"critical\",\"timestamp\":\"2026-01-01T00:05:00Z\","
      "\"custom_details\":{\"level\":1,\"contact\":\"oncall\",\"perfdata\":\"time=0.5s\"}}}";
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw, JSONPost("/v2/enqueue", rec_->port(), "", body));
}

TEST_F(PagerDutyTest, ActionFollowsTheKind) {
  struct Case {
    state::NotifyKind kind;
    std::string action;  // "" sends nothing
  };
  const Case cases[] = {
      {state::NotifyKind::kProblem, "trigger"},
      {state::NotifyKind::kStatusChange, "trigger"},
      {state::NotifyKind::kRecovery, "resolve"},
      {state::NotifyKind::kAcknowledgement, "acknowledge"},
      {state::NotifyKind::kFlappingStart, ""},
      {state::NotifyKind::kFlappingStop, ""},
      {state::NotifyKind::kDowntimeStart, ""},
      {state::NotifyKind::kDowntimeEnd, ""},
      {state::NotifyKind::kDowntimeCancelled, ""},
      {state::NotifyKind::kCustom, ""},
      {static_cast<state::NotifyKind>(77), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(state::String(c.kind));
    // The recorder keeps requests from earlier rows, so each row compares with the count before
    // its own delivery.
    const size_t before = rec_->RequestCount();
    deliver::Delivery d = SampleDelivery("R");
    d.kind = c.kind;
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
    if (c.action.empty()) {
      EXPECT_EQ(rec_->RequestCount(), before);
    } else {
      // Must stop the test when nothing was sent, or LastBody would return the body of an earlier
      // row.
      ASSERT_EQ(rec_->RequestCount(), before + 1);
      EXPECT_NE(LastBody().find(absl::StrCat("\"event_action\":\"", c.action, "\",")),
                std::string::npos);
    }
  }
}

TEST_F(PagerDutyTest, SeverityFollowsTheStatus) {
  // Unknown, pending and the out-of-set value 9 share the fallback "error"; an OK status still
  // gets a severity, "info".
  const std::pair<state::Status, std::string> cases[] = {
      {state::Status::kOk, "info"},           {state::Status::kWarning, "warning"},
      {state::Status::kCritical, "critical"}, {state::Status::kUnknown, "error"},
      {state::Status::kPending, "error"},     {static_cast<state::Status>(9), "error"},
  };
  for (const auto& [status, severity] : cases) {
    SCOPED_TRACE(severity);
    deliver::Delivery d = SampleDelivery("R");
    d.status = status;
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
    EXPECT_NE(LastBody().find(absl::StrCat("\"severity\":\"", severity, "\",")), std::string::npos);
  }
}

TEST_F(PagerDutyTest, SummaryIsCutWithoutSplittingACharacter) {
  // "[PROBLEM] web1/http is CRITICAL: " is 33 bytes.
  const std::string prefix = "[PROBLEM] web1/http is CRITICAL: ";
  // The rows below subtract 33 to place bytes exactly, so a change in the prefix has to fail here
  // first.
  ASSERT_EQ(prefix.size(), 33u);
  struct Case {
    std::string name;
    std::string output;
    size_t length;
  };
  // Exactly 1024 bytes stay whole, as the cut needs more than that. In the third row "é" begins at
  // byte 1023 and would be split, so it goes completely and 1023 bytes remain. In the last it
  // fills bytes 1022 and 1023, byte 1024 is a plain 'z', and the cut stays at 1024.
  const Case cases[] = {
      {"1100 ASCII bytes", std::string(1100 - 33, 'a'), 1024},
      {"exactly 1024", std::string(1024 - 33, 'a'), 1024},
      // "é" at bytes 1023 and 1024 of the summary.
      {"two-byte character across the cut", std::string(1023 - 33, 'a') + "\xc3\xa9" + "zz", 1023},
      {"two-byte character before the cut", std::string(1022 - 33, 'a') + "\xc3\xa9" + "zz", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver::Delivery d = SampleDelivery("R");
    d.output = c.output;
    ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), d));
    EXPECT_EQ(LastSummary(), (prefix + c.output).substr(0, c.length));
  }
}

}  // namespace
