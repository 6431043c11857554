/*
 * Renders short templates over the sample notification and compares the text, which pins the field
 * names templates may use, the probe values and the wording of an error.
 */
#include "config/template_shapes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/template/template.h"

namespace {

namespace config = orvel::config;
namespace tmpl = orvel::tmpl;

std::string RenderProbe(std::string_view text) {
  orvel::base::Result<tmpl::Template> t = tmpl::Parse("t", text);
  // A failure in parsing or rendering comes back as its text, so a test compares errors and output
  // the same way.
  if (!t.ok()) return t.error().Text();
  const config::TemplateData probe = config::NewTemplateProbe();
  orvel::base::Result<std::string> out =
      t->Render(tmpl::RecordView(config::TemplateDataShape(), probe));
  return out.ok() ? *out : out.error().Text();
}

TEST(TemplateProbe, EveryFieldShowsItsValue) {
  EXPECT_EQ(RenderProbe("[orvel] {{.Kind}} {{.Object}} is {{.Status}}"),
            "[orvel] PROBLEM web1/http is CRITICAL");
  EXPECT_EQ(RenderProbe("{{.Level}}|{{.Contact}}|{{.Output}}|{{.Perfdata}}|{{.Duration}}|"
                        "{{.Author}}|{{.Comment}}"),
            "1|oncall|connection refused|time=0.5s|0d 0h 0m 0s|oncall|looking into it");
  EXPECT_EQ(RenderProbe(R"({{.At.Format "2006-01-02 15:04:05 MST"}} )"
                        R"({{.ProblemSince.Format "2006-01-02 15:04:05 MST"}})"),
            "2026-01-01 00:00:00 UTC 2026-01-01 00:00:00 UTC");
  // In "t:1:3", t is the name given to Parse, 1 the line and 3 the column where .Foo begins after
  // the two braces.
  EXPECT_EQ(RenderProbe("{{.Foo}}"),
            "template: t:1:3: executing \"t\" at <.Foo>: can't evaluate field Foo in type "
            "deliver.TemplateData");
}

}  // namespace
