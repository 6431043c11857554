/*
 * Builds routes from small contact maps and checks the resulting tables, the errors for bad
 * contacts and, for email, Slack and Telegram, what the adapters send. Email goes to
 * OneMessageRelay, a minimal SMTP server on a thread of its own, and the two HTTP kinds go to an
 * HTTPRecorder, so the deliveries stay on local servers. Tests that need neither tokens nor
 * options of their own go through Build.
 */
#include "deliver/route/route.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "deliver/httppost/test_delivery.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace deliver = orvel::deliver;
namespace route = orvel::deliver::route;
namespace testutil = orvel::testutil;
using deliver::httppost::testing::Client;
using deliver::httppost::testing::SampleDelivery;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Contacts = std::map<std::string, config::ContactSpec>;
using TextMap = std::map<std::string, std::string>;
using WaitMap = std::map<std::string, absl::Duration>;

// Leaves Options at its defaults, so Telegram, PagerDuty and incident.io adapters made here point
// at the public services. Tests may inspect such routes but should not deliver through them; the
// Telegram test that sends passes its own base URL instead.
base::Result<route::ContactRoutes> Build(const Contacts& contacts,
                                         const deliver::email::SMTPConfig& smtp = {}) {
  return route::NewContactRoutes(contacts, Client(), "tok", "tok", smtp);
}

// A relay that takes one message and keeps its DATA: no TLS, no AUTH.
class OneMessageRelay {
 public:
  // The port in addr is zero, so the kernel picks a free one, and getsockname reads it back for
  // port(). The socket is listening before the constructor returns, so a client that connects
  // before the thread reaches accept waits in the backlog instead of being refused.
  OneMessageRelay() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_ as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneMessageRelay() {
    // Wakes the thread if it is still blocked in accept because no client came, as when a test
    // stops early; join would otherwise wait forever. The descriptor is closed only after the
    // join, so that the thread cannot meet its number reused for something else.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Valid once the client has quit.
  const std::string& Data() const { return data_; }

 private:
  // Serves a single connection, up to QUIT or the end of the stream. Commands are not checked for
  // order or content.
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The negation inside the void cast quiets the warning about write's unused result.
    auto say = [c](std::string_view s) { (void)!write(c, s.data(), s.size()); };
    say("220 relay\r\n");
    std::string in;
    bool in_data = false;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, n);
      // A read may end in the middle of a line or bring several at once. Complete lines are taken
      // off the front and the rest waits for more: after "MAIL x\r\nRC" one line is handled and
      // "RC" stays in the buffer.
      for (size_t eol; (eol = in.find("\r\n")) != std::string::npos;) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        // Inside the message, lines are text and not commands, so a body line "QUIT" does not end
        // the session. Only a line holding a single dot closes the message.
        if (in_data) {
          if (line == ".") {
            in_data = false;
            say("250 queued\r\n");
          } else {
            // The line end removed above is put back, because the test looks for a header together
            // with the breaks around it.
            data_ += line + "\r\n";
          }
        } else if (line.starts_with("DATA")) {
          in_data = true;
          say("354 go on\r\n");
        } else if (line.starts_with("QUIT")) {
          say("221 bye\r\n");
          close(c);
          return;
        } else {
          // Also the answer to EHLO: a one-line reply lists no extensions, so the client is
          // offered neither STARTTLS nor AUTH.
          say("250 ok\r\n");
        }
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string data_;
  std::thread thread_;
};

TEST(ContactRoutesTest, EmailWithoutTemplatesSendsTheDefaultSubject) {
  // Declared before the routes so that it is destroyed after them and outlives the adapter that
  // connects to it.
  OneMessageRelay relay;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      route::ContactRoutes r,
      Build({{"ops", config::EmailSpec{.address = "ops@example.com"}}},
            {.host = "127.0.0.1", .port = relay.port(), .from = "orvel@example.com"}));
  EXPECT_EQ(r.addresses.at("ops"), "ops@example.com");
  EXPECT_THAT(r.group_waits, IsEmpty());
  deliver::Delivery d = SampleDelivery("ops@example.com");
  d.contact = "ops";
  ORVEL_ASSERT_OK(r.routes.at("ops")->Deliver(base::Context(), d));
  // The line breaks on both sides pin the text to one whole header line, so extra words after
  // CRITICAL would fail.
  EXPECT_THAT(relay.Data(), HasSubstr("\r\nSubject: [orvel] PROBLEM web1/http is CRITICAL\r\n"));
}

TEST(ContactRoutesTest, AddressesAndGroupWaitsByKind) {
  // One contact of each kind. mail0 sets a zero wait explicitly and tg leaves its wait unset;
  // neither may appear in group_waits.
  const Contacts contacts = {
      {"mail0", config::EmailSpec{.address = "a@example.com", .group_wait = absl::ZeroDuration()}},
      {"hook", config::WebhookSpec{.url = "http://127.0.0.1:1/h", .group_wait = absl::Seconds(5)}},
      {"chat",
       config::SlackSpec{.webhook_url = "http://127.0.0.1:1/s", .group_wait = absl::Seconds(30)}},
      {"tg", config::TelegramSpec{.chat_id = "-100"}},
      {"pd", config::PagerDutySpec{.routing_key = "rk"}},
      {"cmd", config::CommandContactSpec{.line = "/bin/true", .address = "x@example.com"}},
      {"iio", config::IncidentIOSpec{.alert_source_config_id = "src1"}},
  };
  ORVEL_ASSERT_OK_AND_ASSIGN(route::ContactRoutes r, Build(contacts));
  EXPECT_EQ(r.routes.size(), contacts.size());
  const TextMap want_addresses = {{"mail0", "a@example.com"},
                                  {"hook", "http://127.0.0.1:1/h"},
                                  {"chat", "http://127.0.0.1:1/s"},
                                  {"tg", "-100"},
                                  {"pd", "rk"},
                                  {"cmd", "x@example.com"},
                                  {"iio", "src1"}};
  // Copied into a std::map, so the comparison does not depend on the hash map's order.
  EXPECT_EQ(TextMap(r.addresses.begin(), r.addresses.end()), want_addresses);
  // Paging and command contacts carry no group wait; "0s" is none either.
  const WaitMap want_waits = {{"hook", absl::Seconds(5)}, {"chat", absl::Seconds(30)}};
  EXPECT_EQ(WaitMap(r.group_waits.begin(), r.group_waits.end()), want_waits);
}

TEST(ContactRoutesTest, SlackWithAGroupWaitSendsADigest) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const std::string url = rec->URL() + "/services/x";
  ORVEL_ASSERT_OK_AND_ASSIGN(
      route::ContactRoutes r,
      Build({{"chat", config::SlackSpec{.webhook_url = url, .group_wait = absl::Seconds(30)}}}));
  EXPECT_EQ(r.group_waits.at("chat"), absl::Seconds(30));
  // The same cast by which NewContactRoutes decides whether a group wait is allowed.
  auto* batch = dynamic_cast<deliver::BatchAdapter*>(r.routes.at("chat").get());
  ASSERT_NE(batch, nullptr);
  const std::vector<deliver::Delivery> two = {SampleDelivery(url), SampleDelivery(url)};
  ORVEL_ASSERT_OK(batch->DeliverBatch(base::Context(), two));
  // One request for two deliveries shows that they went out together; the body then shows that the
  // default digest template was filled in.
  ASSERT_EQ(rec->RequestCount(), 1u);
  EXPECT_THAT(rec->Requests()[0].body, HasSubstr("2 notifications:"));
}

TEST(ContactRoutesTest, TelegramAdapterUsesTheBaseURLSetting) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  // Calls NewContactRoutes directly because Build accepts neither a token nor options. The empty
  // incident.io token does no harm, as no contact here uses it.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      route::ContactRoutes r,
      route::NewContactRoutes(
          {{"tg", config::TelegramSpec{.chat_id = "42", .template_text = "hi {{.Object}}"}}},
          Client(), "T0KEN", "", {}, {.telegram_base_url = rec->URL()}));
  ORVEL_ASSERT_OK(r.routes.at("tg")->Deliver(base::Context(), SampleDelivery("42")));
  ASSERT_EQ(rec->RequestCount(), 1u);
  // The recorder received the request, so the base URL came from the options, and the token passed
  // in stands between "/bot" and the method name.
  EXPECT_EQ(rec->Requests()[0].path, "/botT0KEN/sendMessage");
  EXPECT_THAT(rec->Requests()[0].body, HasSubstr("\"text\":\"hi web1/http\""));
}

// Makes a variant valueless: constructing the alternative throws.
struct Throws {
  // Runs while emplace is constructing the EmailSpec, when the PagerDutySpec held before is
  // already destroyed.
  operator config::EmailSpec() const { throw 1; }  // NOLINT
};

TEST(ContactRoutesTest, Failures) {
  config::ContactSpec none = config::PagerDutySpec{};
  try {
    none.emplace<config::EmailSpec>(Throws{});
  } catch (int) {
  }
  // The standard only says that a variant may lose its value when emplace throws, so the state is
  // confirmed before the "no spec" case relies on it.
  ASSERT_TRUE(none.valueless_by_exception());

  struct Case {
    std::string name;
    Contacts contacts;
    std::string prefix;
  };
  // The first two cases fail at different steps of Prepare, and the prefixes show it: a missing
  // field that the probe reaches gives a render error, while one on a skipped branch comes from
  // the check, with a position in the template. In the case with a bad subject and a bad body, the
  // subject must be the one named, as it is prepared first.
  const std::vector<Case> cases = {
      {"telegram template names a missing field",
       {{"tg", config::TelegramSpec{.chat_id = "1", .template_text = "{{.Foo}}"}}},
       "deliver: contact \"tg\": template: deliver: render template \"template\": "},
      {"field missing only on a branch the probe skips",
       {{"tg", config::TelegramSpec{.chat_id = "1",
                                    .template_text = "{{if .Author}}{{else}}{{.Foo}}{{end}}"}}},
       "deliver: contact \"tg\": template: template: template:1:"},
      {"email body does not parse",
       {{"m", config::EmailSpec{.address = "a@b", .body_template = "{{.Object"}}},
       "deliver: contact \"m\": body_template: template: body_template:1:"},
      {"email subject renders before the body",
       {{"m",
         config::EmailSpec{
             .address = "a@b", .subject_template = "{{.Nope}}", .body_template = "{{.Object"}}},
       "deliver: contact \"m\": subject_template: "},
      {"no spec", {{"x", none}}, "deliver: contact \"x\": no route for spec type <nil>"},
      // Contacts are visited by name: "a" is always the one reported.
      {"first bad contact by name",
       {{"z", config::TelegramSpec{.template_text = "{{.Foo}}"}},
        {"a", config::TelegramSpec{.template_text = "{{.Bar}}"}},
        {"m", config::TelegramSpec{.template_text = "{{.Baz}}"}}},
       "deliver: contact \"a\": template: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<route::ContactRoutes> r = Build(c.contacts);
    // Must stop the test on success, since the next line reads an error that would not be there.
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared; in the template cases the rest is detail from the template
    // code.
    EXPECT_THAT(r.error().Text(), StartsWith(c.prefix));
  }
}

}  // namespace
