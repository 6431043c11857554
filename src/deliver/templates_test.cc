/*
 * Checks the way from a delivery to finished text: copying fields, parsing, rendering, and the
 * wording of errors. Two helpers parse and render in one call and return either the output or the
 * error text, so a test compares both kinds of result as strings. The default texts are rendered
 * over fixed probe records, while the copying tests build deliveries of their own with other
 * values.
 */
#include "deliver/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "deliver/dispatcher.h"
#include "deliver/test_helpers.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace state = orvel::state;
namespace tmpl = orvel::tmpl;
using deliver::testing::NewYear;

// A parse error comes back as the parser words it; a render error carries the prefix that
// RenderTemplate adds.
std::string Render(std::string_view name, std::string_view text,
                   const deliver::TemplateData& data) {
  base::Result<tmpl::Template> t = deliver::NewTemplate(name, text);
  if (!t.ok()) return t.error().Text();
  base::Result<std::string> out = deliver::RenderTemplate(*t, data);
  return out.ok() ? *out : out.error().Text();
}

std::string RenderDigest(std::string_view name, std::string_view text,
                         const deliver::DigestData& data) {
  base::Result<tmpl::Template> t = deliver::NewTemplate(name, text);
  if (!t.ok()) return t.error().Text();
  // The qualified name picks the function under test, not this helper of the same name.
  base::Result<std::string> out = deliver::RenderDigest(*t, data);
  return out.ok() ? *out : out.error().Text();
}

TEST(DefaultTemplates, RenderTheProbeByteForByte) {
  // The probe's problem start and send time are the same instant, hence the zero duration. The
  // digest probe lists this item twice, so the digest body is its heading plus item + item.
  const std::string item =
      "[PROBLEM] web1/http is CRITICAL: connection refused\n"
      "  Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s), level 1\n";
  struct Case {
    std::string_view name;
    std::string_view text;
    bool digest;
    std::string want;
  };
  const Case cases[] = {
      {"subject_template", deliver::kDefaultSubjectTemplate, false,
       "[orvel] PROBLEM web1/http is CRITICAL"},
      {"body_template", deliver::kDefaultBodyTemplate, false,
       "Object: web1/http\nKind: PROBLEM\nStatus: CRITICAL\nOutput: connection refused\n"
       "Comment: looking into it (oncall)\n"
       "Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\nLevel: 1\nContact: oncall\n"
       "At: 2026-01-01 00:00:00 UTC\n"},
      {"digest_subject_template", deliver::kDefaultDigestSubjectTemplate, true,
       "[orvel] 2 notifications"},
      {"digest_body_template", deliver::kDefaultDigestBodyTemplate, true,
       "2 notifications for oncall:\n\n" + item + item},
      {"template", deliver::kDefaultTelegramTemplate, false,
       "[PROBLEM] web1/http is CRITICAL\nconnection refused\n\noncall: looking into it\n"
       "Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\nLevel 1"},
      {"digest_template", deliver::kDefaultDigestTemplate, true,
       "2 notifications:\n[PROBLEM] web1/http is CRITICAL: connection refused\n"
       "[PROBLEM] web1/http is CRITICAL: connection refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest ? RenderDigest(c.name, c.text, deliver::NewDigestProbe())
                       : Render(c.name, c.text, deliver::NewTemplateProbe()),
              c.want);
  }
}

TEST(TemplateProbe, EveryFieldShowsItsValue) {
  const deliver::TemplateData probe = deliver::NewTemplateProbe();
  EXPECT_EQ(Render("t",
                   "{{.Object}}|{{.Kind}}|{{.Status}}|{{.Level}}|{{.Contact}}|{{.Output}}|"
                   "{{.Perfdata}}|{{.Duration}}|{{.Author}}|{{.Comment}}",
                   probe),
            "web1/http|PROBLEM|CRITICAL|1|oncall|connection refused|time=0.5s|0d 0h 0m 0s|"
            "oncall|looking into it");
  EXPECT_EQ(Render("t",
                   R"({{.At.Format "2006-01-02 15:04:05 MST"}} )"
                   R"({{.ProblemSince.Format "2006-01-02 15:04:05 MST"}})",
                   probe),
            "2026-01-01 00:00:00 UTC 2026-01-01 00:00:00 UTC");
}

TEST(DefaultTemplates, CommentLinesOnlyWithAComment) {
  deliver::TemplateData quiet = deliver::NewTemplateProbe();
  // The default texts test only .Comment, so clearing it is what removes the comment line and the
  // author with it.
  quiet.comment = "";
  quiet.author = "";
  EXPECT_EQ(Render("body_template", deliver::kDefaultBodyTemplate, quiet),
            "Object: web1/http\nKind: PROBLEM\nStatus: CRITICAL\nOutput: connection refused\n"
            "Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\nLevel: 1\nContact: oncall\n"
            "At: 2026-01-01 00:00:00 UTC\n");
  // The blank line stays: the newline before the author is inside the if block, but the one after
  // {{end}} is outside it and follows the newline after the output.
  EXPECT_EQ(Render("template", deliver::kDefaultTelegramTemplate, quiet),
            "[PROBLEM] web1/http is CRITICAL\nconnection refused\n\n"
            "Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\nLevel 1");
}

TEST(Templates, AMissingFieldFailsTheCheckAndTheRender) {
  // Parsing sees only the text, not the record, so an unknown field passes here and fails in Check
  // or Render.
  base::Result<tmpl::Template> t = deliver::NewTemplate("subject_template", "{{.Foo}}");
  ASSERT_TRUE(t.ok());
  // Check needs the shape but no data; its error says "checking" where a render says "executing".
  // Column 3 is the dot after the two opening braces.
  EXPECT_EQ(t->Check(deliver::TemplateDataShape()).ToString(),
            "template: subject_template:1:3: checking \"subject_template\" at <.Foo>: can't "
            "evaluate field Foo in type deliver.TemplateData");
  EXPECT_EQ(Render("subject_template", "{{.Foo}}", deliver::NewTemplateProbe()),
            "deliver: render template \"subject_template\": template: subject_template:1:3: "
            "executing \"subject_template\" at <.Foo>: can't evaluate field Foo in type "
            "deliver.TemplateData");
  // Inside range the dot is one item, so the error names TemplateData. Column 29 is the dot of
  // .Foo: 10 characters of the first action, 16 of the range and two braces come before it. The
  // count already rendered is not returned, only the error.
  EXPECT_EQ(RenderDigest("digest_template", "{{.Count}}{{range .Items}}{{.Foo}}{{end}}",
                         deliver::NewDigestProbe()),
            "deliver: render digest \"digest_template\": template: digest_template:1:29: "
            "executing \"digest_template\" at <.Foo>: can't evaluate field Foo in type "
            "deliver.TemplateData");
  // Outside a range the dot is the digest itself, which has no Object.
  EXPECT_EQ(RenderDigest("digest_template", "{{.Object}}", deliver::NewDigestProbe()),
            "deliver: render digest \"digest_template\": template: digest_template:1:3: "
            "executing \"digest_template\" at <.Object>: can't evaluate field Object in type "
            "deliver.DigestData");
}

// Builds a delivery whose kind, level, contact and texts differ from the probe's. The problem
// start is fixed at NewYear(), so the duration is how far at lies past it.
deliver::Delivery NewDelivery(std::string host, base::Time at) {
  // Must read host before object_id moves it away; initializers in braces run in the order
  // written.
  return deliver::Delivery{.notification_id = host + "|PROBLEM|1|1|2026-01-01T00:00:00Z",
                           .object_id = state::NewServiceID(std::move(host), "http"),
                           .kind = state::NotifyKind::kRecovery,
                           .level = 2,
                           .contact = "ops",
                           .address = "ops@example.com",
                           .at = at,
                           .status = state::Status::kOk,
                           .output = "HTTP OK",
                           .perfdata = "time=0.1s",
                           .problem_since = NewYear(),
                           .author = "alice",
                           .comment = "fixed"};
}

TEST(TemplateData, CarriesTheDeliveryAsTemplatesSeeIt) {
  // 2 * 3600 + 5 * 60 + 7 is 7507 seconds, expected below as 0d 2h 5m 7s.
  const deliver::TemplateData got = deliver::NewTemplateData(
      NewDelivery("web1", NewYear() + absl::Seconds(2 * 3600 + 5 * 60 + 7)));
  EXPECT_EQ(got.object, "web1/http");
  EXPECT_EQ(got.kind, "RECOVERY");
  EXPECT_EQ(got.status, "OK");
  EXPECT_EQ(got.level, 2);
  EXPECT_EQ(got.contact, "ops");
  EXPECT_EQ(got.output, "HTTP OK");
  EXPECT_EQ(got.perfdata, "time=0.1s");
  EXPECT_EQ(got.at, NewYear() + absl::Seconds(7507));
  EXPECT_EQ(got.problem_since, NewYear());
  EXPECT_EQ(got.duration, "0d 2h 5m 7s");
  EXPECT_EQ(got.author, "alice");
  EXPECT_EQ(got.comment, "fixed");

  deliver::Delivery odd = NewDelivery("web1", NewYear());
  // A value without a name of its own must turn into UNKNOWN, not into an empty text or a failure.
  odd.kind = static_cast<state::NotifyKind>(42);
  odd.status = static_cast<state::Status>(42);
  const deliver::TemplateData unknown = deliver::NewTemplateData(odd);
  EXPECT_EQ(unknown.kind, "UNKNOWN");
  EXPECT_EQ(unknown.status, "UNKNOWN");
}

TEST(TemplateData, DurationSaturatesAndNeverGoesNegative) {
  struct Case {
    std::string name;
    base::Time since;
    std::string want;
  };
  const Case cases[] = {
      {"zero problem start", base::Time(), "106751d 23h 47m 16s"},
      {"problem start after at", NewYear() + absl::Hours(1), "0d 0h 0m 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // at is NewYear() in both cases. A start one hour later gives minus one hour, which shows as
    // zero; the default Time lies so far back that the duration stops at its cap.
    deliver::Delivery d = NewDelivery("web1", NewYear());
    d.problem_since = c.since;
    EXPECT_EQ(deliver::NewTemplateData(d).duration, c.want);
  }
}

TEST(DigestData, ListsTheBatchInItsOrder) {
  // The times differ, so checking items[1].at, ten seconds past NewYear(), shows that an item
  // keeps its own delivery's time.
  const std::vector<deliver::Delivery> batch = {NewDelivery("a", NewYear()),
                                                NewDelivery("b", NewYear() + absl::Seconds(10)),
                                                NewDelivery("c", NewYear() + absl::Seconds(59))};
  const deliver::DigestData got = deliver::NewDigestData(batch);
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.contact, "ops");
  std::vector<std::string> objects;
  for (const deliver::TemplateData& item : got.items) objects.push_back(item.object);
  EXPECT_THAT(objects, ::testing::ElementsAre("a/http", "b/http", "c/http"));
  EXPECT_EQ(got.items[1].at, NewYear() + absl::Seconds(10));
}

// Fractions of a second are dropped, not rounded: 59.9 s gives 59s, and 25 h 1 min 1.5 s gives 1d
// 1h 1m 1s. A negative duration gives zero, and an infinite one gives the cap.
TEST(FormatDuration, WholeSecondsAsDaysHoursMinutesSeconds) {
  struct Case {
    absl::Duration d;
    std::string want;
  };
  const Case cases[] = {
      {absl::Milliseconds(59900), "0d 0h 0m 59s"},
      {absl::Hours(24), "1d 0h 0m 0s"},
      {absl::Seconds(-5), "0d 0h 0m 0s"},
      {absl::ZeroDuration(), "0d 0h 0m 0s"},
      {absl::Hours(25) + absl::Minutes(1) + absl::Milliseconds(1500), "1d 1h 1m 1s"},
      {absl::InfiniteDuration(), "106751d 23h 47m 16s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.d));
    EXPECT_EQ(deliver::FormatDuration(c.d), c.want);
  }
}

}  // namespace
