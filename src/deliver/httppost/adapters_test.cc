// The outcome rules, which all five HTTP adapters share, checked through
// each of them against the recorder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "deliver/dispatcher.h"
#include "deliver/httppost/test_delivery.h"
#include "deliver/incidentio/incidentio.h"
#include "deliver/pagerduty/pagerduty.h"
#include "deliver/slack/slack.h"
#include "deliver/telegram/telegram.h"
#include "deliver/templates.h"
#include "deliver/webhook/webhook.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace testutil = orvel::testutil;
using deliver::httppost::testing::Client;
using deliver::httppost::testing::SampleDelivery;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The secret the Telegram and incidentio adapters carry.
constexpr char kToken[] = "abc";

// What differs between the adapters, so that each test below can be one loop. The first four
// fields are filled by position in Subjects(), so their order matters there.
struct Subject {
  std::string name;
  std::string path;       // where the adapter posts, under the root URL
  bool only_202 = false;  // PagerDuty
  bool names_origin = true;
  // The adapter posting under root (a URL with no trailing "/") and the
  // delivery to hand it.
  std::function<std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
      const std::string& root)>
      make;
};

// Builds the subjects anew on each call. make is a factory and not a ready adapter, because the
// root is known only inside a test: a recorder's URL, a port with no listener or a malformed URL.
std::vector<Subject> Subjects() {
  std::vector<Subject> s;
  s.push_back({"webhook", "/hook", false, true, [](const std::string& root) {
                 auto a = std::make_shared<deliver::webhook::Adapter>();
                 a->client = Client();
                 a->url = root + "/hook";
                 return std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
                     a, SampleDelivery(a->url));
               }});
  // Slack has no URL field to set here: the whole URL comes in the delivery's address.
  s.push_back({"slack", "/slack", false, false, [](const std::string& root) {
                 auto a = std::make_shared<deliver::slack::Adapter>();
                 a->client = Client();
                 return std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
                     a, SampleDelivery(root + "/slack"));
               }});
  // The bot token is a segment of the path, here /botabc/sendMessage, so naming the URL in a
  // failure would give it away. The address is the chat and does not show in the path.
  s.push_back({"telegram", absl::StrCat("/bot", kToken, "/sendMessage"), false, false,
               [](const std::string& root) {
                 auto a = std::make_shared<deliver::telegram::Adapter>();
                 a->client = Client();
                 a->base_url = root;
                 a->token = kToken;
                 a->text =
                     deliver::NewTemplate("template", deliver::kDefaultTelegramTemplate).value();
                 return std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
                     a, SampleDelivery("-1001234"));
               }});
  // The path is fixed and the address is not part of it, unlike incidentio below, where the
  // address is the last path segment.
  s.push_back({"pagerduty", "/v2/enqueue", true, true, [](const std::string& root) {
                 auto a = std::make_shared<deliver::pagerduty::Adapter>();
                 a->client = Client();
                 a->base_url = root;
                 return std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
                     a, SampleDelivery("R0UTING"));
               }});
  s.push_back({"incidentio", "/v2/alert_events/http/SRC", false, true, [](const std::string& root) {
                 auto a = std::make_shared<deliver::incidentio::Adapter>();
                 a->client = Client();
                 a->base_url = root;
                 a->token = kToken;
                 return std::pair<std::shared_ptr<deliver::Adapter>, deliver::Delivery>(
                     a, SampleDelivery("SRC"));
               }});
  return s;
}

enum class Outcome { kDelivered, kRetried, kPermanent };

// Sorts a status by its error chain and not by its text: an error with kErrPermanent anywhere in
// the chain is permanent, and one without it is retried.
Outcome OutcomeOf(const base::Status& st) {
  if (st.ok()) return Outcome::kDelivered;
  return base::Is(st, deliver::kErrPermanent) ? Outcome::kPermanent : Outcome::kRetried;
}

// Sends all ten codes through one adapter and one recorder per subject. Both must outlive the
// inner loop, or the connection count at the end would mean nothing.
TEST(HTTPAdapters, JudgeTheStatus) {
  struct Case {
    int code;
    Outcome any;       // webhook, slack, telegram, incidentio
    Outcome only_202;  // pagerduty
  };
  const Case cases[] = {
      {200, Outcome::kDelivered, Outcome::kRetried},
      {202, Outcome::kDelivered, Outcome::kDelivered},
      {204, Outcome::kDelivered, Outcome::kRetried},
      {301, Outcome::kRetried, Outcome::kRetried},
      {400, Outcome::kPermanent, Outcome::kPermanent},
      {404, Outcome::kPermanent, Outcome::kPermanent},
      {408, Outcome::kRetried, Outcome::kRetried},
      {429, Outcome::kRetried, Outcome::kRetried},
      {500, Outcome::kRetried, Outcome::kRetried},
      {503, Outcome::kRetried, Outcome::kRetried},
  };
  for (const Subject& s : Subjects()) {
    ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
    auto [adapter, d] = s.make(rec->URL());
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(s.name, " ", c.code));
      // Set again before each delivery, so the next request to this path gets the row's code. The
      // body matters for the connection count below: HTTP/1.1 can carry another request on a
      // connection only once the previous answer's body has been read.
      rec->Script(s.path, {{.code = c.code, .body_size = 10}});
      const base::Status st = adapter->Deliver(base::Context(), d);
      EXPECT_EQ(OutcomeOf(st), s.only_202 ? c.only_202 : c.any) << st.ToString();
      if (!st.ok()) {
        // Only the start is compared, since a permanent failure such as 404 goes on with its cause
        // after the code.
        EXPECT_THAT(st.ToString(),
                    StartsWith(absl::StrCat("deliver: ", s.name, " status ", c.code)));
      }
    }
    for (const testutil::RecordedRequest& r : rec->Requests()) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(r.path, s.path);  // the redirect was not followed
    }
    // Ten deliveries over one connection show that the client keeps it open after failure statuses
    // too, not just after a 2xx.
    EXPECT_EQ(rec->Connections(), 1u) << s.name;
  }
}

// No server is started, so the connection fails and no status ever comes. The outcome must be
// retried, and the text must not repeat what the URL or the adapter holds in confidence.
TEST(HTTPAdapters, TransportFailureIsRetriedAndKeepsSecrets) {
  const int port = testutil::FreeLoopbackPort();
  // Plants a secret in the user info, the path and the query. Adapters append their own path to
  // this root, so the webhook URL ends in "/s3cret/path?token=abc/hook"; the message must still
  // stop after the port.
  const std::string root =
      absl::StrCat("http://user:pw@127.0.0.1:", port, "/s3cret/path?token=", kToken);
  for (const Subject& s : Subjects()) {
    SCOPED_TRACE(s.name);
    auto [adapter, d] = s.make(root);
    const base::Status st = adapter->Deliver(base::Context(), d);
    EXPECT_EQ(OutcomeOf(st), Outcome::kRetried) << st.ToString();
    const std::string text = st.ToString();
    // kToken is also the token given to the telegram and incidentio adapters, so this one search
    // covers the query above, the bot path and the bearer token.
    for (const char* secret : {"pw", "s3cret", kToken}) EXPECT_THAT(text, Not(HasSubstr(secret)));
    if (s.names_origin) {
      EXPECT_THAT(text,
                  StartsWith(absl::StrCat("deliver: ", s.name,
                                          " request: Post \"http://127.0.0.1:", port, "\": ")));
    } else {
      // For slack and telegram even the scheme and the method must be absent, which shows that the
      // origin was left out and not merely shortened.
      EXPECT_THAT(text, StartsWith(absl::StrCat("deliver: ", s.name, " request: ")));
      EXPECT_THAT(text, Not(HasSubstr("http")));
      EXPECT_THAT(text, Not(HasSubstr("Post")));
    }
  }
}

// Port 99999 is over 65535, the highest TCP port, so parsing fails while the request is being
// built and no connection is tried. The same URL would fail again on a retry, hence permanent;
// "s3cret" checks that the parse error does not quote the URL.
TEST(HTTPAdapters, MalformedURLIsPermanentAndNotNamed) {
  for (const Subject& s : Subjects()) {
    SCOPED_TRACE(s.name);
    auto [adapter, d] = s.make("http://127.0.0.1:99999/s3cret");
    const base::Status st = adapter->Deliver(base::Context(), d);
    EXPECT_EQ(OutcomeOf(st), Outcome::kPermanent) << st.ToString();
    EXPECT_THAT(st.ToString(),
                StartsWith(absl::StrCat("deliver: build ", s.name, " request: parse URL: ")));
    EXPECT_THAT(st.ToString(), Not(HasSubstr("s3cret")));
  }
}

// The recorder takes the request and holds its answer, so the 100 ms timeout is what ends Deliver.
// The failure must be retried, and the deadline must stay findable in the chain as well as
// readable in the text.
TEST(HTTPAdapters, HeldRequestEndsWithTheContext) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  for (const Subject& s : Subjects()) {
    SCOPED_TRACE(s.name);
    rec->Script(s.path, {{.hold = true}});
    auto [adapter, d] = s.make(rec->URL());
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(100));
    const base::Status st = adapter->Deliver(ctx, d);
    EXPECT_EQ(OutcomeOf(st), Outcome::kRetried);
    EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded)) << st.ToString();
    EXPECT_THAT(st.ToString(), HasSubstr(": context deadline exceeded"));
  }
}

// Tries the same server and delivery twice, first with a client that does not know the test CA and
// then with one that does. The second success shows that the first failure came from trust in the
// certificate and not from the server.
TEST(HTTPAdapters, UntrustedCertificateIsRetried) {
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(testutil::TLSFiles files, testutil::MakeTLSFiles(dir.path()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start({.cert_file = files.cert_file,
                                                                      .key_file = files.key_file}));
  deliver::webhook::Adapter adapter;
  adapter.client = Client();
  adapter.url = rec->URL() + "/hook";
  const deliver::Delivery d = SampleDelivery(adapter.url);
  const base::Status st = adapter.Deliver(base::Context(), d);
  EXPECT_EQ(OutcomeOf(st), Outcome::kRetried) << st.ToString();
  EXPECT_THAT(st.ToString(), HasSubstr("certificate"));
  // The TLS handshake failed before any HTTP was sent. The count of 1 further down therefore
  // belongs to the second delivery alone.
  EXPECT_EQ(rec->RequestCount(), 0u);

  // Only the client is replaced; the URL and the delivery stay as they were, so nothing else can
  // explain the change in outcome.
  adapter.client = orvel::httpclient::NewClient({.ca_file = files.ca_file});
  ORVEL_EXPECT_OK(adapter.Deliver(base::Context(), d));
  EXPECT_EQ(rec->RequestCount(), 1u);
}

}  // namespace
