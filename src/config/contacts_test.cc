/*
 * Builds small JSON configurations with a "contacts" object and checks either the records that
 * come out or the exact text of the first error. Contacts wraps contact members into a whole
 * document, and Email and Telegram use it for a single contact whose templates are under test.
 * Documents meant to load go through Build, and the record is then taken from the contacts map
 * with std::get, which throws, and so fails the test, when the record has another type. Documents
 * meant to be refused go through BuildError, whose result is compared as a whole, so wording,
 * contact name and template position all count. Each test builds its own documents and depends on
 * no other test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "config/build_testing.h"
#include "config/config.h"
#include "config/contact.h"
#include "config/test_documents.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
using config::testing::Build;
using config::testing::BuildError;
using config::testing::Doc;
using config::testing::Host;
using config::testing::TCPCheck;
using ::testing::IsEmpty;

// A document with the given contacts (JSON members) and further members.
std::string Contacts(std::string_view members, std::string_view more = "") {
  // The comma is written only when `more` has something to follow it, because JSON allows no
  // trailing comma. With `more` set to "timezone":"Nowhere" the text becomes
  // "contacts":{...},"timezone":"Nowhere".
  return Doc(absl::StrCat(R"("contacts":{)", base::ToAbsl(members), "}", more.empty() ? "" : ",",
                          base::ToAbsl(more)));
}

// One email contact whose templates are `subject` and `body`.
std::string Email(std::string_view subject, std::string_view body) {
  // The key "ops" is fixed, so callers look the record up under it and expect it in error texts.
  // The templates go through base::Quote because they may hold quotes and line breaks, which would
  // otherwise end or break the JSON string.
  return Contacts(absl::StrCat(R"("ops":{"type":"email","address":"ops@example.org",)",
                               R"("subject_template":)", base::Quote(subject),
                               R"(,"body_template":)", base::Quote(body), "}"));
}

// One telegram contact, always keyed "chat", with `text` quoted into its template. The chat id is
// a JSON string, not a number.
std::string Telegram(std::string_view text) {
  return Contacts(absl::StrCat(R"("chat":{"type":"telegram","chat_id":"-100","template":)",
                               base::Quote(text), "}"));
}

// Puts all seven contact types in one document and compares whole records. A member left out of an
// expected record must therefore hold its default, which also catches a value stored in the wrong
// member.
TEST(Contacts, EveryTypeBuildsItsRecord) {
  auto c = Build(Contacts(
      R"("mail":{"type":"email","address":"ops@example.org","subject_template":"{{.Kind}}",)"
      R"("body_template":"","group_wait":"2m"},)"
      R"("hook":{"type":"webhook","url":"https://hooks.example.org/x","group_wait":"0s"},)"
      R"("chat":{"type":"slack","webhook_url":"https://hooks.slack.com/T","group_wait":"30s"},)"
      R"("tg":{"type":"telegram","chat_id":"-100","template":"","group_wait":""},)"
      R"("pd":{"type":"pagerduty","routing_key":"R0UT1NG"},)"
      R"("inc":{"type":"incidentio","alert_source_config_id":"01H"},)"
      R"("pager":{"type":"command","command":"page","args":["-u","$CONTACTNAME$"],)"
      R"("address":"ops@example.org"})",
      R"("commands":{"page":{"line":"/usr/bin/page $NOTIFICATIONTYPE$ $SERVICEDESC$ $ARG1$",)"
      R"("shell":true}})"));

  // The template text is kept as written, with {{.Kind}} not yet rendered.
  EXPECT_EQ(std::get<config::EmailSpec>(c->contacts.at("mail")),
            (config::EmailSpec{.address = "ops@example.org",
                               .subject_template = "{{.Kind}}",
                               .body_template = "",
                               .group_wait = absl::Minutes(2)}));
  // The document says "0s" while the expected record names no group_wait, so an explicit zero must
  // equal the default.
  EXPECT_EQ(std::get<config::WebhookSpec>(c->contacts.at("hook")),
            (config::WebhookSpec{.url = "https://hooks.example.org/x"}));
  EXPECT_EQ(std::get<config::SlackSpec>(c->contacts.at("chat")),
            (config::SlackSpec{.webhook_url = "https://hooks.slack.com/T",
                               .group_wait = absl::Seconds(30)}));
  // An empty template and an empty group_wait must give the same record as leaving both out.
  EXPECT_EQ(std::get<config::TelegramSpec>(c->contacts.at("tg")),
            (config::TelegramSpec{.chat_id = "-100"}));
  EXPECT_EQ(std::get<config::PagerDutySpec>(c->contacts.at("pd")),
            (config::PagerDutySpec{.routing_key = "R0UT1NG"}));
  EXPECT_EQ(std::get<config::IncidentIOSpec>(c->contacts.at("inc")),
            (config::IncidentIOSpec{.alert_source_config_id = "01H"}));
  // Macros that exist only when a notification is sent stay as written.
  EXPECT_EQ(
      std::get<config::CommandContactSpec>(c->contacts.at("pager")),
      (config::CommandContactSpec{.line = "/usr/bin/page $NOTIFICATIONTYPE$ $SERVICEDESC$ $ARG1$",
                                  .shell = true,
                                  .args = {"-u", "$CONTACTNAME$"},
                                  .address = "ops@example.org"}));
  // Each contact has an entry in contact_labels even though none here sets labels, so a lookup by
  // contact name works for all seven. contact_periods differs: it stays empty because no contact
  // names a period.
  EXPECT_EQ(c->contacts.size(), 7u);
  EXPECT_EQ(c->contact_labels.size(), 7u);
  EXPECT_THAT(c->contact_periods, IsEmpty());
}

TEST(Contacts, GroupWaitIsADurationAndEmptyIsZero) {
  struct Case {
    std::string text;
    absl::Duration want;
  };
  // Units add up, so "1h30m" is 60 + 30 = 90 minutes. A negative wait is accepted and keeps its
  // sign; it is neither refused nor raised to zero.
  const Case cases[] = {{"", absl::ZeroDuration()},
                        {"0s", absl::ZeroDuration()},
                        {"5m", absl::Minutes(5)},
                        {"1h30m", absl::Minutes(90)},
                        {"-10s", absl::Seconds(-10)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = Build(Contacts(absl::StrCat(R"("tg":{"type":"telegram","chat_id":"1","group_wait":)",
                                         base::Quote(k.text), "}")));
    EXPECT_EQ(std::get<config::TelegramSpec>(c->contacts.at("tg")).group_wait, k.want);
  }
  // These contacts carry nothing but a type and the bad wait, with no address, url or chat id, and
  // the wait is still the problem reported. The message is the same for all four types.
  for (std::string type : {"email", "webhook", "slack", "telegram"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(
        BuildError(Contacts(absl::StrCat(R"("c":{"type":")", type, R"(","group_wait":"soon"})"))),
        R"(config: contact "c": group_wait: "soon" is not a duration such as "90s" or "1h30m")");
  }
}

// Templates that a delivery could fail to render are refused when the
// configuration loads, whichever branch holds the fault.
TEST(Contacts, TemplatesAreParsedProbedAndChecked) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // Positions are line:column counted from 1. For an unclosed action the column is that of its
  // braces: "[orvel] " is 8 characters, so 1:9. For a bad field it is that of the field: in
  // "[{{.Kind}}] {{.Foo}}" twelve characters and two braces come first, so 1:15. "executing" marks
  // a fault met while the probe runs the template, "checking" one found in a branch the probe
  // skips. In the last case both templates are broken and only the subject is reported.
  const Case cases[] = {
      {"unclosed action in the subject", Email("[orvel] {{.Kind", ""),
       R"(config: contact "ops": subject_template: template: subject_template:1:9: )"
       R"(unclosed action)"},
      {"unclosed block in the body", Email("", "{{if .Comment}}x"),
       R"(config: contact "ops": body_template: template: body_template:1:3: )"
       R"(unexpected EOF: {{if}} has no {{end}})"},
      {"a function the engine does not offer", Telegram("{{printf .Object}}"),
       R"(config: contact "chat": template: template: template:1:3: function "printf" not defined)"},
      {"a field the probe lacks", Telegram("[{{.Kind}}] {{.Foo}}"),
       R"(config: contact "chat": template: template: template:1:15: executing "template" at )"
       R"(<.Foo>: can't evaluate field Foo in type deliver.TemplateData)"},
      {"a field in a branch the probe does not take",
       Email("", "{{if .Comment}}{{.Comment}}{{else}}{{.Foo}}{{end}}"),
       R"(config: contact "ops": body_template: template: body_template:1:38: checking )"
       R"("body_template" at <.Foo>: can't evaluate field Foo in type deliver.TemplateData)"},
      {"a bad call in a branch the probe does not take",
       Telegram("{{if .Author}}ok{{else}}{{.At.Format}}{{end}}"),
       R"(config: contact "chat": template: template: template:1:27: checking "template" at )"
       R"(<.At.Format>: wrong number of args for Format: want 1 got 0)"},
      {"subject before body", Email("{{", "{{"),
       R"(config: contact "ops": subject_template: template: subject_template:1:1: )"
       R"(unclosed action)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(BuildError(k.doc), k.want);
  }
}

TEST(Contacts, DeliveryDefaultTemplatesAreAccepted) {
  // A layout in the style of Go's reference time, which the Format calls in the templates below
  // take as their argument.
  const std::string date = R"(2006-01-02 15:04:05 MST)";
  const std::string subject = "[orvel] {{.Kind}} {{.Object}} is {{.Status}}";
  // Quoting happens twice. base::Quote(date) makes the layout a string literal inside the
  // template, and Email then quotes the whole body again for JSON. Leaving out the inner quoting
  // would break the template, not the document.
  const std::string body = absl::StrCat(
      "Object: {{.Object}}\nKind: {{.Kind}}\nStatus: {{.Status}}\nOutput: {{.Output}}\n"
      "{{if .Comment}}Comment: {{.Comment}} ({{.Author}})\n{{end}}Since: {{.ProblemSince.Format ",
      base::Quote(date),
      "}} ({{.Duration}})\nLevel: {{.Level}}\nContact: {{.Contact}}\nAt: ", "{{.At.Format ",
      base::Quote(date), "}}\n");
  const std::string telegram = absl::StrCat(
      "[{{.Kind}}] {{.Object}} is {{.Status}}\n{{.Output}}\n{{if .Comment}}\n{{.Author}}: "
      "{{.Comment}}{{end}}\nSince: {{.ProblemSince.Format ",
      base::Quote(date), "}} ({{.Duration}})\nLevel {{.Level}}");
  auto mail = Build(Email(subject, body));
  // Compares with the text passed in, so the line breaks and inner quotes must survive the JSON
  // round trip and the template must be stored unrendered.
  EXPECT_EQ(std::get<config::EmailSpec>(mail->contacts.at("ops")).body_template, body);
  auto chat = Build(Telegram(telegram));
  EXPECT_EQ(std::get<config::TelegramSpec>(chat->contacts.at("chat")).template_text, telegram);
  // Every field once, in a branch the probe does not take.
  Build(Telegram(
      "{{if .Output}}{{else}}{{.Object}}{{.Kind}}{{.Status}}{{.Level}}{{.Contact}}{{.Perfdata}}"
      "{{.At}}{{.ProblemSince}}{{.Duration}}{{.Author}}{{.Comment}}{{end}}"));
}

// A command contact may run a command of its own for host notices, and
// its lines see the configuration's resources as $USER1$ ...
TEST(Contacts, CommandContactHostCommandAndResources) {
  // "pager" has separate commands and arguments for the two kinds of notice, while "plain" has
  // only a command, to show what the host members hold when nothing is given.
  auto c = Build(Contacts(
      R"("pager":{"type":"command","command":"svc","args":["s"],"host_command":"host",)"
      R"("host_args":["h"]},"plain":{"type":"command","command":"svc"})",
      R"("commands":{"svc":{"line":"$USER1$/page $SERVICEDESC$"},)"
      R"("host":{"line":"$USER1$/page-host","shell":true}},"resources":{"USER1":"/opt/bin"})"));
  // The reference points into the map owned by `c`, so `c` must stay alive while it is used.
  const auto& pager = std::get<config::CommandContactSpec>(c->contacts.at("pager"));
  // $USER1$ is not replaced by /opt/bin when the configuration is built. The line keeps the macro
  // and the value travels beside it in pager.resources, checked below.
  EXPECT_EQ(pager.line, "$USER1$/page $SERVICEDESC$");
  EXPECT_EQ(pager.args, std::vector<std::string>{"s"});
  EXPECT_EQ(pager.host_line, "$USER1$/page-host");
  EXPECT_TRUE(pager.host_shell);
  EXPECT_EQ(pager.host_args, std::vector<std::string>{"h"});
  EXPECT_THAT(pager.resources, ::testing::ElementsAre(::testing::Pair("USER1", "/opt/bin")));
  // Without a host_command the host line is empty; the ordinary line is not copied into it.
  EXPECT_EQ(std::get<config::CommandContactSpec>(c->contacts.at("plain")).host_line, "");

  // The error names the member host_command. An unknown `command` is reported without such a
  // prefix, as the "unknown command" case of FirstProblemIsReported shows.
  EXPECT_EQ(BuildError(Contacts(R"("pager":{"type":"command","command":"svc","host_command":"x"})",
                                R"("commands":{"svc":{"line":"/bin/true"}})")),
            "config: contact \"pager\": host_command: unknown command \"x\"");
}

TEST(Contacts, LabelsAndNotificationPeriods) {
  // "night" sets both labels and a period. "day" sets no labels and an empty period, which counts
  // as having none.
  auto c =
      Build(Contacts(R"("night":{"type":"pagerduty","routing_key":"k","labels":{"team":"db"},)"
                     R"("notification_period":"nights"},)"
                     R"("day":{"type":"pagerduty","routing_key":"k","notification_period":""})",
                     R"("timeperiods":{"nights":{"ranges":{"monday":"00:00-06:00"}}})"));
  EXPECT_EQ(c->contact_labels.at("night").Get("team"), "db");
  EXPECT_EQ(c->contact_labels.at("day").Len(), 0);
  // Only "night" may have an entry. The size is asserted first so that a stray entry for "day"
  // fails here, before the lookup.
  ASSERT_EQ(c->contact_periods.size(), 1u);
  EXPECT_EQ(c->contact_periods.at("night"), c->time_periods.at("nights"));
}

TEST(Contacts, FirstProblemIsReported) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // The first four cases hold one problem each; the later ones hold several and fix which is
  // reported. Within a contact the order is record, labels, period. Between contacts it is by name
  // in byte order, not document order: "B" sorts before "b", so its unknown period is reported
  // although "b" is written first with an unknown type. Across the document, time zone problems
  // come before contacts and contacts before hosts. Changing the order of the build steps changes
  // these messages.
  const Case cases[] = {
      {"unknown type", Contacts(R"("x":{"type":"sms"})"),
       R"(config: contact "x": unknown contact type "sms")"},
      {"unknown command", Contacts(R"("x":{"type":"command","command":"page"})"),
       R"(config: contact "x": unknown command "page")"},
      {"labels", Contacts(R"("x":{"type":"pagerduty","labels":{"Team":"db"}})"),
       R"(config: contact "x": labels: invalid key "Team")"},
      {"notification period",
       Contacts(R"("x":{"type":"pagerduty","notification_period":"nights"})"),
       R"(config: contact "x": notification_period: unknown timeperiod "nights")"},
      {"record before labels before period",
       Contacts(R"("x":{"type":"email","group_wait":"x","labels":{"K":"v"},)"
                R"("notification_period":"p"})"),
       R"(config: contact "x": group_wait: "x" is not a duration such as "90s" or "1h30m")"},
      {"labels before period",
       Contacts(R"("x":{"type":"slack","labels":{"K":"v"},"notification_period":"p"})"),
       R"(config: contact "x": labels: invalid key "K")"},
      {"contacts by name",
       Contacts(R"("b":{"type":"sms"},"B":{"type":"pagerduty","notification_period":"p"})"),
       R"(config: contact "B": notification_period: unknown timeperiod "p")"},
      {"time periods before contacts", Contacts(R"("x":{"type":"sms"})", R"("timezone":"Nowhere")"),
       R"(config: timezone: unknown time zone "Nowhere")"},
      {"contacts before hosts",
       Contacts(
           R"("x":{"type":"sms"})",
           absl::StrCat(R"("hosts":{"web":)", Host(TCPCheck(), R"("notification":"none")"), "}")),
       R"(config: contact "x": unknown contact type "sms")"},
  };
  // The trace carries the case name, as the messages alone do not tell which document gave them.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(BuildError(k.doc), k.want);
  }
}

}  // namespace
