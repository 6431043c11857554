/*
 * Sends through an adapter pointed at a local HTTP recorder and checks the path, the JSON body and
 * the error text. The fixture's token and two short templates make a working adapter; the failure
 * test then breaks one setting at a time on a copy. The recorder has the last word: one request
 * for a success, none for a permanent failure.
 */
#include "deliver/telegram/telegram.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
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

class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    adapter_.client = Client();
    adapter_.base_url = rec_->URL();
    adapter_.token = "123:AAtok";
    ORVEL_ASSERT_OK_AND_ASSIGN(adapter_.text,
                               deliver::NewTemplate("template", "{{.Kind}} {{.Object}}"));
    ORVEL_ASSERT_OK_AND_ASSIGN(
        adapter_.digest, deliver::NewTemplate("digest_template", "{{.Count}} for {{.Contact}}"));
  }

  std::unique_ptr<testutil::HTTPRecorder> rec_;
  deliver::telegram::Adapter adapter_;
  // A template that parses but names an unknown field; only the failure test fills it.
  std::optional<orvel::tmpl::Template> tmpl_missing_;
};

TEST_F(TelegramTest, SendsTheMessageToTheChat) {
  ORVEL_ASSERT_OK(adapter_.Deliver(base::Context(), SampleDelivery("-1001234")));
  const std::string body =
      "{\"chat_id\":\"-1001234\",\"text\":\"PROBLEM web1/http\",\"disable_web_page_preview\":true}";
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw, JSONPost("/bot123:AAtok/sendMessage", rec_->port(), "", body));
}

TEST_F(TelegramTest, DigestGoesToTheFirstChat) {
  // Two different chats but one request: chat 42 gets the text, whose count of 2 still includes
  // the delivery for 43.
  const std::vector<deliver::Delivery> batch = {SampleDelivery("42"), SampleDelivery("43")};
  ORVEL_ASSERT_OK(adapter_.DeliverBatch(base::Context(), batch));
  const std::vector<testutil::RecordedRequest> got = rec_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/bot123:AAtok/sendMessage");
  EXPECT_EQ(got[0].body,
            "{\"chat_id\":\"42\",\"text\":\"2 for oncall\",\"disable_web_page_preview\":true}");
}

TEST_F(TelegramTest, FailsPermanentlyWithoutSending) {
  ORVEL_ASSERT_OK_AND_ASSIGN(tmpl_missing_, deliver::NewTemplate("template", "{{.Nope}}"));
  const std::vector<deliver::Delivery> batch = {SampleDelivery("42"), SampleDelivery("42")};
  struct Case {
    std::string name;
    std::function<void(deliver::telegram::Adapter&)> change;
    bool batch;
    // The whole text for the token cases; for the render cases it stops where the engine's error
    // begins.
    std::string prefix;
  };
  const Case cases[] = {
      {"no token", [](auto& a) { a.token.clear(); }, false,
       "deliver: telegram token not configured: deliver: permanent delivery failure"},
      {"no token, digest", [](auto& a) { a.token.clear(); }, true,
       "deliver: telegram token not configured: deliver: permanent delivery failure"},
      {"render", [&](auto& a) { a.text = *tmpl_missing_; }, false,
       "deliver: telegram render: deliver: render template \"template\": "},
      {"render digest", [&](auto& a) { a.digest = *tmpl_missing_; }, true,
       "deliver: telegram render digest: deliver: render digest \"template\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the working adapter. Without the copy, the token cleared by the first
    // case would make the render cases fail for the wrong reason. The copy shares the client and
    // base_url, so a stray request would still reach the recorder.
    deliver::telegram::Adapter a = adapter_;
    c.change(a);
    const base::Status st =
        c.batch ? a.DeliverBatch(base::Context(), batch) : a.Deliver(base::Context(), batch[0]);
    EXPECT_TRUE(base::Is(st, deliver::kErrPermanent)) << st.ToString();
    EXPECT_TRUE(st.ToString().starts_with(c.prefix)) << st.ToString();
  }
  // Counted once after the loop, so it covers the four cases together.
  EXPECT_EQ(rec_->RequestCount(), 0u);
}

}  // namespace
