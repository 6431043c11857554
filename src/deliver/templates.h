#pragma once
// Notification templates: what a template sees (TemplateData for one
// notification, DigestData for a digest), parsing and rendering, the default
// texts, and the probe data every template is rendered over once when the
// contact routes are built, so that a template that would fail at delivery
// stops the process at start instead. A parsed template is immutable and
// may be rendered from any number of threads at once.
//
//   ORVEL_ASSIGN_OR_RETURN(tmpl::Template t,
//                          deliver::NewTemplate("subject_template", text));
//   ORVEL_RETURN_IF_ERROR(deliver::RenderTemplate(t, deliver::NewTemplateProbe()).status());
//   ... at delivery:
//   ORVEL_ASSIGN_OR_RETURN(std::string subject,
//                          deliver::RenderTemplate(t, deliver::NewTemplateData(delivery)));

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "deliver/delivery.h"
#include "notify/template_data.h"
#include "platform/template/shape.h"
#include "platform/template/template.h"

namespace orvel::deliver {

// The records templates see are notify's (notify/template_data.h).
using notify::DigestData;
using notify::DigestDataShape;
using notify::NewDigestProbe;
using notify::NewTemplateProbe;
using notify::TemplateData;
using notify::TemplateDataShape;

TemplateData NewTemplateData(const Delivery& delivery);
// Precondition: batch is not empty.
DigestData NewDigestData(std::span<const Delivery> batch);

// The template name (a configuration key or a digest role, named in every
// error) parsed from text; a field the data lacks fails the render. The
// parser's error is returned unchanged.
base::Result<tmpl::Template> NewTemplate(std::string_view name, std::string_view text);

// The whole text rendered over data, or
//   deliver: render template "subject_template": <the engine's error>
base::Result<std::string> RenderTemplate(const tmpl::Template& t, const TemplateData& data);
// Likewise over a digest, or
//   deliver: render digest "digest_template": <the engine's error>
base::Result<std::string> RenderDigest(const tmpl::Template& t, const DigestData& data);

// The default texts, by the name each serves. Instants print as
// "2026-01-01 00:00:00 UTC".
//   "subject_template": the email subject
inline constexpr std::string_view kDefaultSubjectTemplate =
    "[orvel] {{.Kind}} {{.Object}} is {{.Status}}";
//   "body_template": the email body
inline constexpr std::string_view kDefaultBodyTemplate =
    "Object: {{.Object}}\nKind: {{.Kind}}\nStatus: {{.Status}}\nOutput: {{.Output}}\n"
    "{{if .Comment}}Comment: {{.Comment}} ({{.Author}})\n{{end}}"
    "Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}})\n"
    "Level: {{.Level}}\nContact: {{.Contact}}\n"
    "At: {{.At.Format \"2006-01-02 15:04:05 MST\"}}\n";
//   "digest_subject_template": the email digest subject
inline constexpr std::string_view kDefaultDigestSubjectTemplate =
    "[orvel] {{.Count}} notifications";
//   "digest_body_template": the email digest body
inline constexpr std::string_view kDefaultDigestBodyTemplate =
    "{{.Count}} notifications for {{.Contact}}:\n\n"
    "{{range .Items}}[{{.Kind}}] {{.Object}} is {{.Status}}: {{.Output}}\n"
    "  Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}}), "
    "level {{.Level}}\n{{end}}";
//   "template": the telegram message
inline constexpr std::string_view kDefaultTelegramTemplate =
    "[{{.Kind}}] {{.Object}} is {{.Status}}\n{{.Output}}\n"
    "{{if .Comment}}\n{{.Author}}: {{.Comment}}{{end}}\n"
    "Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}})\n"
    "Level {{.Level}}";
//   "digest_template": the telegram and slack digest
inline constexpr std::string_view kDefaultDigestTemplate =
    "{{.Count}} notifications:\n"
    "{{range .Items}}[{{.Kind}}] {{.Object}} is {{.Status}}: {{.Output}}\n{{end}}";

}  // namespace orvel::deliver
