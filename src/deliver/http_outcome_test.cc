/*
 * Pins the exact texts and the retried-or-permanent split that HTTPOutcome gives, with no network
 * involved. One table runs status codes through Judge under both acceptance rules; the other calls
 * the failure makers directly with a made-up cause. Rows compare the full message and also ask
 * base::Is for kErrPermanent, so the wording and the error chain are held to agree.
 */
#include "deliver/http_outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/match.h"
#include "base/context.h"
#include "deliver/dispatcher.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;

TEST(HTTPOutcome, JudgesTheStatus) {
  struct Case {
    int code;
    std::string any_2xx;  // "" for success
    std::string only_202;
    // One flag serves both rules, because they differ only over which 2xx codes are ok: 204 is ok
    // under kAny2xx and retried under kOnly202, and permanent under neither.
    bool permanent;
  };
  const std::string perm = ": deliver: permanent delivery failure";
  const Case cases[] = {
      {100, "deliver: x status 100", "deliver: x status 100", false},
      {200, "", "deliver: x status 200", false},
      {202, "", "", false},
      {204, "", "deliver: x status 204", false},
      {299, "", "deliver: x status 299", false},
      {301, "deliver: x status 301", "deliver: x status 301", false},
      {400, "deliver: x status 400" + perm, "deliver: x status 400" + perm, true},
      {404, "deliver: x status 404" + perm, "deliver: x status 404" + perm, true},
      {408, "deliver: x status 408", "deliver: x status 408", false},
      {429, "deliver: x status 429", "deliver: x status 429", false},
      {499, "deliver: x status 499" + perm, "deliver: x status 499" + perm, true},
      {500, "deliver: x status 500", "deliver: x status 500", false},
      {503, "deliver: x status 503", "deliver: x status 503", false},
      {600, "deliver: x status 600", "deliver: x status 600", false},
  };
  constexpr deliver::HTTPOutcome kAny("x");
  constexpr deliver::HTTPOutcome kOnly202("x", deliver::Accept::kOnly202);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Status any = kAny.Judge(c.code);
    const base::Status only = kOnly202.Judge(c.code);
    EXPECT_EQ(any.ToString(), c.any_2xx);
    EXPECT_EQ(only.ToString(), c.only_202);
    EXPECT_EQ(base::Is(any, deliver::kErrPermanent), c.permanent);
    EXPECT_EQ(base::Is(only, deliver::kErrPermanent), c.permanent);
  }
}

TEST(HTTPOutcome, FailureTexts) {
  const base::Error cause("boom");
  constexpr deliver::HTTPOutcome kWebhook("webhook");
  // The second request text style. From the same cause and method, kWebhook tells `Post
  // "<origin>": boom` while kSlack tells just `boom`, even though it is handed an origin too.
  constexpr deliver::HTTPOutcome kSlack("slack", deliver::Accept::kAny2xx,
                                        deliver::RequestText::kCauseOnly);
  struct Case {
    base::Error err;
    std::string text;
    bool permanent;
  };
  const Case cases[] = {
      {kWebhook.Encode(cause),
       "deliver: encode webhook body: boom: deliver: permanent delivery failure", true},
      {kSlack.Build(cause),
       "deliver: build slack request: boom: deliver: permanent delivery failure", true},
      {kSlack.RenderDigest(cause),
       "deliver: slack render digest: boom: deliver: permanent delivery failure", true},
      {kWebhook.Render(cause), "deliver: webhook render: boom: deliver: permanent delivery failure",
       true},
      {kSlack.NoToken(), "deliver: slack token not configured: deliver: permanent delivery failure",
       true},
      {kWebhook.Request(cause, "POST", "https://hooks.example.com:8443"),
       "deliver: webhook request: Post \"https://hooks.example.com:8443\": boom", false},
      {kSlack.Request(cause, "POST", "https://hooks.slack.com"), "deliver: slack request: boom",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    // NoToken takes no cause, so its row has none to find and is picked out by the word "token" in
    // its text. A new row with that word in its text would skip the cause check as well.
    if (!absl::StrContains(c.text, "token")) {
      EXPECT_TRUE(base::Is(c.err, cause));
    }
    EXPECT_EQ(base::Is(c.err, deliver::kErrPermanent), c.permanent);
  }
  // A context's end stays recognisable through the request message.
  EXPECT_TRUE(base::Is(kWebhook.Request(base::kErrDeadlineExceeded, "POST", "http://h"),
                       base::kErrDeadlineExceeded));
}

}  // namespace
