/*
 * Checks the mail adapter in three layers. The message builders are called directly and their text
 * compared, with Message-ID hashes computed here anew. The SMTP tests run the adapter against a
 * scripted relay process and compare the returned status with what the relay logged. The last
 * tests put a stub named mail first on PATH and read back the arguments and input it recorded. The
 * SMTP tests share one certificate directory, while the mail tests change PATH for the whole
 * process and restore it after each test.
 */
#include "deliver/email/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/proc.h"
#include "base/time.h"
#include "deliver/dispatcher.h"
#include "deliver/templates.h"
#include "deliver/test_helpers.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace email = orvel::deliver::email;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTestdata = orvel::testutil::TestData();

// A missing file gives an empty string, so a log that was never written compares equal to "".
std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The digest subject is the default one, but the digest body is cut down to one object per line,
// so a digest's exact lines can be predicted.
email::Templates MakeTemplates(std::string_view subject, std::string_view body) {
  auto t = [](std::string_view name, std::string_view text) {
    base::Result<orvel::tmpl::Template> r = deliver::NewTemplate(name, text);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return *std::move(r);
  };
  return {.subject = t("subject_template", subject),
          .body = t("body_template", body),
          .digest_subject = t("digest_subject_template", deliver::kDefaultDigestSubjectTemplate),
          .digest_body = t("digest_body_template", "{{range .Items}}{{.Object}}\n{{end}}")};
}

email::Templates DefaultTemplates() {
  return MakeTemplates(deliver::kDefaultSubjectTemplate, deliver::kDefaultBodyTemplate);
}

// web1/http, PROBLEM, at 2026-01-01 02:00:00 +02:00.
deliver::Delivery NewDelivery(std::string address = "oncall@example.com") {
  // Two hours east of UTC, so the Date header must show the zone of the value itself: 00:00 UTC
  // appears as 02:00:00 +0200.
  const base::Time at = deliver::testing::NewYear().In(absl::FixedTimeZone(2 * 3600));
  deliver::Delivery d;
  d.notification_id = "web1/http|PROBLEM|1|1|2026-01-01T00:00:00Z";
  d.object_id = {.host = "web1", .service = "http", .kind = state::Kind::kService};
  d.level = 1;
  d.contact = "oncall";
  d.address = std::move(address);
  d.macro = {.host_name = "web1", .service_desc = "http", .is_service = true};
  d.at = at;
  d.status = state::Status::kCritical;
  d.output = "connection refused";
  d.problem_since = at;
  return d;
}

// Recomputes the expected value with seed 0. The %016x pads with leading zeros, so a small hash
// still gives 16 digits.
std::string MessageID(std::string_view key) {
  return absl::StrFormat("<notif-%016x@orvel>", XXH64(key.data(), key.size(), 0));
}

std::string Build(const email::Templates& t, const deliver::Delivery& d) {
  base::Result<std::string> m = email::BuildMessage("orvel@example.com", d, t);
  return m.ok() ? *m : m.error().Text();
}

// Compares the whole message as one string, so a header that is added, dropped or moved fails
// here. The LF that ends the body must come out as CRLF.
TEST(BuildMessage, HeaderBlockIsExact) {
  const deliver::Delivery d = NewDelivery();
  EXPECT_EQ(Build(MakeTemplates("[orvel] {{.Kind}} {{.Object}}", "{{.Output}}\n"), d),
            absl::StrCat("From: orvel@example.com\r\n"
                         "To: oncall@example.com\r\n"
                         "Subject: [orvel] PROBLEM web1/http\r\n"
                         "Date: Thu, 01 Jan 2026 02:00:00 +0200\r\n"
                         "Message-ID: ",
                         MessageID("web1/http|PROBLEM|1|1|2026-01-01T00:00:00Z|oncall"),
                         "\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "\r\n"
                         "connection refused\r\n"));
}

// Moving at by five minutes alters the Date header but must leave the Message-ID alone. Another
// contact for the same notification must get a different one.
TEST(BuildMessage, MessageIDNamesTheContactNotTheAttempt) {
  const email::Templates t = DefaultTemplates();
  deliver::Delivery a = NewDelivery();
  deliver::Delivery again = a;
  again.at = a.at + absl::Minutes(5);  // a later attempt
  deliver::Delivery b = a;
  b.contact = "ops";
  auto id = [&](const deliver::Delivery& d) {
    const std::string m = Build(t, d);
    const size_t at = m.find("Message-ID: ");
    return m.substr(at, m.find("\r\n", at) - at);
  };
  EXPECT_EQ(id(a), id(again));
  EXPECT_NE(id(a), id(b));
}

TEST(BuildMessage, BodyLineEndsAndHeaderInjection) {
  struct Case {
    std::string_view name;
    std::string output;
    std::string want;  // a part of the message
  };
  // In the first case the CRs are dropped, the last one included, and the two LFs left between a,
  // b and c become CRLF. The expected text starts with the blank line after the headers, which
  // pins the start of the body. In the second, CR and LF each become a blank, hence two blanks
  // before Bcc.
  const Case cases[] = {
      {"line ends", "a\r\nb\nc\r", "\r\n\r\n[a\r\nb\r\nc]"},
      {"subject stays one line", "x\r\nBcc: y", "\r\nSubject: x  Bcc: y\r\nDate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver::Delivery d = NewDelivery();
    d.output = c.output;
    EXPECT_THAT(Build(MakeTemplates("{{.Output}}", "[{{.Output}}]"), d), HasSubstr(c.want));
  }
  // The To header gets the same treatment: the text after the line end stays part of its value and
  // starts no header.
  deliver::Delivery d = NewDelivery("a@b\r\nBcc: c@d");
  const std::string m = Build(MakeTemplates("s", "b"), d);
  EXPECT_THAT(m, HasSubstr("\r\nTo: a@b  Bcc: c@d\r\n"));
  EXPECT_THAT(m, Not(HasSubstr("\r\nBcc:")));
}

// The template parses, as MakeTemplates expects, and fails when rendered. The error must name the
// template that failed and carry the permanent mark.
TEST(BuildMessage, RenderFailureIsPermanent) {
  const base::Result<std::string> m =
      email::BuildMessage("orvel@example.com", NewDelivery(), MakeTemplates("{{.Nope}}", "b"));
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().Text(), StartsWith("deliver: smtp render: deliver: render template "
                                           "\"subject_template\": "));
  EXPECT_TRUE(base::Is(m.error(), deliver::kErrPermanent));
}

// Three deliveries to one contact, at 02:00, 02:01 and 02:02, which keeps the order by At that
// BuildDigest asks for.
std::vector<deliver::Delivery> Batch() {
  std::vector<deliver::Delivery> batch;
  for (int i = 0; i < 3; ++i) {
    deliver::Delivery d = NewDelivery(absl::StrCat("oncall", i, "@example.com"));
    d.notification_id = absl::StrCat("n", i);
    d.object_id.service = absl::StrCat("svc", i);
    d.at = d.at + absl::Minutes(i);
    batch.push_back(d);
  }
  return batch;
}

// Each header draws on a different part of the batch: To on element 0, Date on element 2, and the
// Message-ID on all three ids followed by the contact.
TEST(BuildDigest, FirstAddressLastDateJoinedIDs) {
  const base::Result<std::string> m =
      email::BuildDigest("orvel@example.com", Batch(), DefaultTemplates());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_THAT(*m, StartsWith(absl::StrCat("From: orvel@example.com\r\nTo: oncall0@example.com\r\n"
                                          "Subject: [orvel] 3 notifications\r\n"
                                          "Date: Thu, 01 Jan 2026 02:02:00 +0200\r\nMessage-ID: ",
                                          MessageID("n0|n1|n2|oncall"), "\r\n")));
  EXPECT_THAT(*m, HasSubstr("\r\n\r\nweb1/svc0\r\nweb1/svc1\r\nweb1/svc2\r\n"));
}

// The relay under test: aiosmtpd with the scripted peer of testdata.
class Relay {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::string cert;    // empty: no STARTTLS
    std::string refuse;  // "ehlo", "both" (HELO too) or empty
  };

  static std::unique_ptr<Relay> Start(const testutil::TempDir& dir, Options opts) {
    auto r = std::unique_ptr<Relay>(new Relay);
    // Gives each relay its own files, relay1.log, relay2.log and so on, in the shared directory.
    // With a reused name, an old port file would make a new relay look ready too early.
    static int n = 0;
    const std::string base = dir.Join(absl::StrCat("relay", ++n));
    r->log_ = base + ".log";
    r->data_ = base + ".data";
    const std::string port_file = base + ".port";
    std::vector<std::string> args = {absl::StrCat(kTestdata, "/smtp_peer.py"),
                                     "--host",
                                     opts.host,
                                     "--port-file",
                                     port_file,
                                     "--log",
                                     r->log_,
                                     "--data",
                                     r->data_};
    if (!opts.cert.empty()) {
      args.insert(args.end(),
                  {"--cert", dir.Join(opts.cert + ".pem"), "--key", dir.Join(opts.cert + ".key")});
    }
    if (!opts.refuse.empty()) args.insert(args.end(), {"--refuse", opts.refuse});
    // The port file is both the ready signal and the answer: the port is unknown until the relay
    // has written it, so it is read after Start returns.
    base::Result<std::unique_ptr<testutil::ServerProcess>> server = testutil::ServerProcess::Start(
        {.path = "/usr/bin/python3", .args = args, .ready = [port_file] {
           return std::filesystem::exists(port_file);
         }});
    EXPECT_TRUE(server.ok()) << server.error().Text();
    if (!server.ok()) return nullptr;
    r->server_ = *std::move(server);
    r->port_ = std::atoi(ReadFile(port_file).c_str());
    return r;
  }
  ~Relay() { server_->Stop(); }

  int port() const { return port_; }
  // Everything the client sent, in order.
  std::string Log() const { return ReadFile(log_); }
  // The data of every message taken, as received.
  std::string Data() const { return ReadFile(data_); }

 private:
  Relay() = default;
  std::unique_ptr<testutil::ServerProcess> server_;
  std::string log_;
  std::string data_;
  int port_ = 0;
};

class SMTPTest : public ::testing::Test {
 protected:
  // Runs once for the suite. If Python or aiosmtpd is not found, certs_ stays null, which SetUp
  // takes as the sign to skip each test instead of failing it.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/python3") ||
        !std::filesystem::exists("/usr/lib/python3/dist-packages/aiosmtpd")) {
      return;
    }
    certs_ = new testutil::TempDir;
    base::Result<base::proc::Exit> made = base::proc::Run(
        base::Context(), {.path = kTestdata + "/make_certs.sh", .args = {certs_->path()}});
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << "make_certs.sh failed";
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (certs_ == nullptr) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  }

  std::unique_ptr<Relay> StartRelay(Relay::Options opts) { return Relay::Start(*certs_, opts); }

  // Fills in a sender only when the test gave none. The roots argument is a file name within the
  // certificate directory, not a path.
  std::unique_ptr<email::Adapter> NewAdapter(email::SMTPConfig cfg, std::string roots = "ca.pem") {
    if (cfg.from.empty()) cfg.from = "orvel@example.com";
    base::Result<std::unique_ptr<email::Adapter>> a =
        email::NewAdapter(std::move(cfg), DefaultTemplates(), certs_->Join(roots));
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return *std::move(a);
  }

  // The deadline bounds a conversation that hangs, so a silent relay ends in an error instead of
  // blocking the run.
  static base::Status Send(email::Adapter& a, const deliver::Delivery& d,
                           absl::Duration limit = absl::Seconds(10)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    base::Status st = a.Deliver(ctx, d);
    cancel();
    return st;
  }

  static testutil::TempDir* certs_;
};
testutil::TempDir* SMTPTest::certs_ = nullptr;

// Runs the whole conversation twice, since the relay's certificate has to verify against a host
// name and against an IP address, each taken from cfg.host.
TEST_F(SMTPTest, StartTLSThenAuthPlain) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::unique_ptr<Relay> relay = StartRelay({.cert = "server"});
    ASSERT_NE(relay, nullptr);
    std::unique_ptr<email::Adapter> a = NewAdapter(
        {.host = host, .port = relay->port(), .username = "alice", .password = "s3cret"});
    deliver::Delivery d = NewDelivery();
    d.output = "first\n.\nlast";  // a line of one dot
    ORVEL_EXPECT_OK(Send(*a, d));
    const std::string message = Build(DefaultTemplates(), d);
    std::string stuffed = message;
    ASSERT_NE(stuffed.find("\r\n.\r\n"), std::string::npos);
    // A line of one dot would end the DATA phase early, so the client sends it with a second dot:
    // five characters become six. The relay takes the added dot off, so its log matches the
    // stuffed form and its data the plain one.
    stuffed.replace(stuffed.find("\r\n.\r\n"), 5, "\r\n..\r\n");
    // EHLO appears twice because an SMTP session starts afresh after STARTTLS, and AUTH comes only
    // after that. The closing dot follows the message directly, since the message already ends in
    // CRLF.
    EXPECT_EQ(relay->Log(),
              absl::StrCat("EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n"
                           "AUTH PLAIN AGFsaWNlAHMzY3JldA==\r\n"
                           "MAIL FROM:<orvel@example.com>\r\nRCPT TO:<oncall@example.com>\r\n"
                           "DATA\r\n",
                           stuffed, ".\r\nQUIT\r\n"));
    EXPECT_EQ(relay->Data(), message);
  }
}

// A wrong name or an unknown signer must stop the conversation at the handshake, before
// credentials or an envelope are sent. The failure is not permanent, so the delivery can be
// retried.
TEST_F(SMTPTest, UntrustedCertificateFailsStartTLS) {
  struct Case {
    std::string_view name;
    std::string cert;
    std::string roots;
  };
  const Case cases[] = {
      {"certificate for another name", "other", "ca.pem"},
      {"unknown certificate authority", "server", "stranger.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Relay> relay = StartRelay({.cert = c.cert});
    ASSERT_NE(relay, nullptr);
    std::unique_ptr<email::Adapter> a = NewAdapter(
        {.host = "localhost", .port = relay->port(), .username = "alice", .password = "s3cret"},
        c.roots);
    const base::Status st = Send(*a, NewDelivery());
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Text(), StartsWith("deliver: smtp starttls: "));
    EXPECT_THAT(st.error().Text(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(st.error().Text(), Not(HasSubstr("s3cret")));
    EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
    EXPECT_THAT(relay->Log(), Not(HasSubstr("AUTH")));
    EXPECT_THAT(relay->Log(), Not(HasSubstr("MAIL FROM")));
  }
}

TEST_F(SMTPTest, CredentialsStayHomeWithoutTLS) {
  std::unique_ptr<Relay> relay = StartRelay({.host = "127.0.0.2"});
  ASSERT_NE(relay, nullptr);
  std::unique_ptr<email::Adapter> with_user = NewAdapter(
      {.host = "127.0.0.2", .port = relay->port(), .username = "alice", .password = "s3cret"});
  const base::Status st = Send(*with_user, NewDelivery());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "deliver: smtp auth: unencrypted connection");
  EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
  EXPECT_EQ(relay->Log(), "EHLO localhost\r\n");

  std::unique_ptr<email::Adapter> no_user =
      NewAdapter({.host = "127.0.0.2", .port = relay->port()});
  ORVEL_EXPECT_OK(Send(*no_user, NewDelivery()));
  // The relay kept running, so its log holds both conversations and this covers the refused
  // attempt too.
  EXPECT_THAT(relay->Log(), Not(HasSubstr("AUTH")));
  EXPECT_THAT(relay->Data(), StartsWith("From: orvel@example.com\r\n"));
}

// The recipient's address selects the reply the relay gives. One adapter serves all the cases in
// turn, each delivery over its own connection.
TEST_F(SMTPTest, ReplyClassesDecideRetry) {
  std::unique_ptr<Relay> relay = StartRelay({.cert = "server"});
  ASSERT_NE(relay, nullptr);
  std::unique_ptr<email::Adapter> a = NewAdapter({.host = "localhost", .port = relay->port()});
  struct Case {
    std::string to;
    std::string want;
    bool permanent;
  };
  // A 5xx reply gives a permanent failure and 451 does not. In the multi-line reply the code is
  // kept once, at the front, and the lines are joined with LF. The last case shows that a refused
  // QUIT fails the delivery although the data has been sent by then.
  const Case cases[] = {
      {"reject550@example.com",
       "deliver: smtp rcpt to: 550 5.1.1 unknown user: deliver: permanent delivery failure", true},
      {"multi550@example.com",
       "deliver: smtp rcpt to: 550 5.1.1 first line\n5.1.1 second line: "
       "deliver: permanent delivery failure",
       true},
      {"defer451@example.com", "deliver: smtp rcpt to: 451 4.3.0 try again later", false},
      {"reject554@example.com",
       "deliver: smtp close data: 554 5.6.0 message refused: deliver: permanent delivery failure",
       true},
      {"quit554@example.com",
       "deliver: smtp quit: 554 5.0.0 not leaving: deliver: permanent delivery failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const base::Status st = Send(*a, NewDelivery(c.to));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(base::Is(st, deliver::kErrPermanent), c.permanent);
  }
}

TEST_F(SMTPTest, RefusedEHLOFallsBackToHELO) {
  struct Case {
    std::string refuse;
    std::string username;
    std::string want;  // empty: delivered
    bool permanent;
    std::string log;
  };
  // The same 550 refusal ends differently by the step that reports it: permanent at MAIL FROM,
  // retried at AUTH. The user on localhost gets no complaint about missing encryption, unlike the
  // one on 127.0.0.2.
  const Case cases[] = {
      {"ehlo", "", "", false,
       "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<orvel@example.com>\r\n"},
      // Both refused: the next step reports the refusal, without sending.
      {"both", "",
       "deliver: smtp mail from: 550 5.7.1 go away: deliver: permanent delivery failure", true,
       "EHLO localhost\r\nHELO localhost\r\n"},
      {"both", "alice", "deliver: smtp auth: 550 5.7.1 go away", false,
       "EHLO localhost\r\nHELO localhost\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.refuse, " ", c.username));
    std::unique_ptr<Relay> relay = StartRelay({.refuse = c.refuse});
    ASSERT_NE(relay, nullptr);
    std::unique_ptr<email::Adapter> a = NewAdapter(
        {.host = "localhost", .port = relay->port(), .username = c.username, .password = "s3cret"});
    const base::Status st = Send(*a, NewDelivery());
    EXPECT_EQ(st.ToString(), c.want);
    EXPECT_EQ(base::Is(st, deliver::kErrPermanent), c.permanent);
    EXPECT_THAT(relay->Log(), StartsWith(c.log));
    // A failed conversation must log nothing beyond the listed lines; a delivered one goes on with
    // RCPT TO, so only its start is compared.
    if (!c.want.empty()) {
      EXPECT_EQ(relay->Log(), c.log);
    }
  }
}

// The relay goes silent at RCPT TO, so the one-second deadline has to end the wait. The bound of
// three seconds leaves two to spare on a slow machine.
TEST_F(SMTPTest, StalledRelayIsLeftAtTheDeadline) {
  std::unique_ptr<Relay> relay = StartRelay({.cert = "server"});
  ASSERT_NE(relay, nullptr);
  std::unique_ptr<email::Adapter> a = NewAdapter({.host = "localhost", .port = relay->port()});
  const absl::Time start = absl::Now();
  const base::Status st = Send(*a, NewDelivery("stall@example.com"), absl::Seconds(1));
  const absl::Duration took = absl::Now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "deliver: smtp rcpt to: context deadline exceeded");
  EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
  EXPECT_LT(took, absl::Seconds(3));
}

// The address appears twice in the text, once from the adapter's prefix and once from the dial
// error it wraps. The system's reason after that is left open.
TEST_F(SMTPTest, ClosedPortFailsTheDial) {
  const int port = testutil::FreeLoopbackPort();
  std::unique_ptr<email::Adapter> a = NewAdapter({.host = "127.0.0.1", .port = port});
  const base::Status st = Send(*a, NewDelivery());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), StartsWith(absl::StrCat("deliver: smtp dial 127.0.0.1:", port,
                                                         ": dial tcp 127.0.0.1:", port, ": ")));
  EXPECT_FALSE(base::Is(st, deliver::kErrPermanent));
}

TEST_F(SMTPTest, InvalidAddressFailsBeforeAnyConnection) {
  // Nothing listens there: a connection attempt would fail differently.
  const int port = testutil::FreeLoopbackPort();
  struct Case {
    std::string from;
    std::string to;
    std::string bad;
  };
  // The first four cases vary the recipient and the last two the sender, so both envelope
  // addresses are covered. The NUL case needs the explicit length of 5, because a string made from
  // the bare literal would stop after a@b.
  const Case cases[] = {
      {"orvel@example.com", "a@b\r\nRCPT TO:<c@d>", "a@b\r\nRCPT TO:<c@d>"},
      {"orvel@example.com", "a@b>", "a@b>"},
      {"orvel@example.com", "<a@b", "<a@b"},
      {"orvel@example.com", std::string("a@b\0c", 5), std::string("a@b\0c", 5)},
      {"orvel@example.com\n", "a@b", "orvel@example.com\n"},
      {"orvel@example.com\r", "a@b", "orvel@example.com\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    std::unique_ptr<email::Adapter> a =
        NewAdapter({.host = "127.0.0.1", .port = port, .from = c.from});
    const base::Status st = Send(*a, NewDelivery(c.to));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), absl::StrCat("deliver: smtp invalid address ", base::Quote(c.bad),
                                              ": deliver: permanent delivery failure"));
    EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  }
}

// BuildDigest gives the same text for the same batch, so the data the relay received can be
// compared with a digest built here.
TEST_F(SMTPTest, DigestIsOneMessageToTheFirstAddress) {
  std::unique_ptr<Relay> relay = StartRelay({.cert = "server"});
  ASSERT_NE(relay, nullptr);
  std::unique_ptr<email::Adapter> a = NewAdapter({.host = "localhost", .port = relay->port()});
  const std::vector<deliver::Delivery> batch = Batch();
  ORVEL_ASSERT_OK(a->DeliverBatch(base::Context(), batch));
  base::Result<std::string> want =
      email::BuildDigest("orvel@example.com", batch, DefaultTemplates());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(relay->Data(), *want);
  EXPECT_THAT(relay->Log(), HasSubstr("RCPT TO:<oncall0@example.com>\r\nDATA\r\n"));
  EXPECT_THAT(relay->Log(), Not(HasSubstr("oncall1@")));
}

// Without a host: the stub mail program first on PATH.
class MailCommandTest : public ::testing::Test {
 protected:
  // With its directory at the front of PATH, the link makes the adapter's plain "mail" resolve to
  // the stub. The old value is kept because setenv acts on the whole process and would reach later
  // tests.
  void SetUp() override {
    std::filesystem::create_symlink(kTestdata + "/mail_stub.sh", dir_.Join("mail"));
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    setenv("PATH", absl::StrCat(dir_.path(), ":", old_path_).c_str(), 1);
    base::Result<std::unique_ptr<email::Adapter>> a =
        email::NewAdapter({.from = "orvel@example.com"}, DefaultTemplates());
    ASSERT_TRUE(a.ok()) << a.error().Text();
    adapter_ = *std::move(a);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string Calls() const { return ReadFile(dir_.Join("calls")); }

  testutil::TempDir dir_;
  std::string old_path_;
  std::unique_ptr<email::Adapter> adapter_;
};

// Brackets mark the bounds of each argument, which shows that the subject arrives as one, blank
// included. The kind appears as one upper-case word without a separator.
TEST_F(MailCommandTest, RunsMailWithoutAShell) {
  deliver::Delivery d = NewDelivery();
  d.kind = state::NotifyKind::kFlappingStart;
  ORVEL_ASSERT_OK(adapter_->Deliver(base::Context(), d));
  EXPECT_EQ(Calls(),
            "argv: [-s] [orvel: FLAPPINGSTART] [oncall@example.com]\n"
            "stdin:FLAPPINGSTART for web1\n");
}

// A shell would run the substitution in the address or the command after the semicolon, and so
// create y or x. The recorded call must hold both texts unchanged.
TEST_F(MailCommandTest, ShellSyntaxInNamesRunsNothing) {
  deliver::Delivery d = NewDelivery(absl::StrCat("a@b$(touch ", dir_.Join("y"), ")"));
  d.macro.host_name = absl::StrCat("web1;touch ", dir_.Join("x"));
  ORVEL_ASSERT_OK(adapter_->Deliver(base::Context(), d));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("x")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("y")));
  EXPECT_EQ(Calls(), absl::StrCat("argv: [-s] [orvel: PROBLEM] [", d.address,
                                  "]\nstdin:PROBLEM for ", d.macro.host_name, "\n"));
}

TEST_F(MailCommandTest, AddressThatReadsAsAnOptionIsPermanent) {
  const base::Status st = adapter_->Deliver(base::Context(), NewDelivery("-fevil@example.com"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "deliver: mail invalid address \"-fevil@example.com\": "
            "deliver: permanent delivery failure");
  EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  // No call is recorded, because the address is refused before the program is started.
  EXPECT_EQ(Calls(), "");
}

// The middle delivery succeeds between two failures, which shows that the first failure does not
// stop the loop and that a success adds nothing to the joined error.
TEST_F(MailCommandTest, DigestRunsMailOncePerDeliveryAndJoinsFailures) {
  std::vector<deliver::Delivery> batch = Batch();
  batch[0].address = "fail0@example.com";
  batch[2].address = "fail2@example.com";
  const base::Status st = adapter_->DeliverBatch(base::Context(), batch);
  ASSERT_FALSE(st.ok());
  // The stub's output ends in LF and Join puts another between the errors, which makes the blank
  // line between the two.
  EXPECT_EQ(st.error().Text(),
            "deliver: command exited 1: mail: no such user fail0@example.com\n\n"
            "deliver: command exited 1: mail: no such user fail2@example.com\n");
  EXPECT_EQ(Calls(),
            "argv: [-s] [orvel: PROBLEM] [fail0@example.com]\nstdin:PROBLEM for web1\n"
            "argv: [-s] [orvel: PROBLEM] [oncall1@example.com]\nstdin:PROBLEM for web1\n"
            "argv: [-s] [orvel: PROBLEM] [fail2@example.com]\nstdin:PROBLEM for web1\n");
}

}  // namespace
