#include "deliver/templates.h"

#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "deliver/dispatcher.h"
#include "state/enums.h"

namespace orvel::deliver {

const tmpl::Shape& TemplateDataShape() {
  static const tmpl::Shape shape = tmpl::ShapeBuilder<TemplateData>("deliver.TemplateData")
                                       .Field("Object", &TemplateData::object)
                                       .Field("Kind", &TemplateData::kind)
                                       .Field("Status", &TemplateData::status)
                                       .Field("Level", &TemplateData::level)
                                       .Field("Contact", &TemplateData::contact)
                                       .Field("Output", &TemplateData::output)
                                       .Field("Perfdata", &TemplateData::perfdata)
                                       .Field("At", &TemplateData::at)
                                       .Field("ProblemSince", &TemplateData::problem_since)
                                       .Field("Duration", &TemplateData::duration)
                                       .Field("Author", &TemplateData::author)
                                       .Field("Comment", &TemplateData::comment)
                                       .Build();
  return shape;
}

const tmpl::Shape& DigestDataShape() {
  static const tmpl::Shape shape = tmpl::ShapeBuilder<DigestData>("deliver.DigestData")
                                       .Field("Count", &DigestData::count)
                                       .Field("Contact", &DigestData::contact)
                                       .List("Items", &DigestData::items, TemplateDataShape())
                                       .Build();
  return shape;
}

TemplateData NewTemplateData(const Delivery& delivery) {
  return TemplateData{.object = delivery.object_id.String(),
                      .kind = std::string(state::String(delivery.kind)),
                      .status = std::string(state::String(delivery.status)),
                      .level = delivery.level,
                      .contact = delivery.contact,
                      .output = delivery.output,
                      .perfdata = delivery.perfdata,
                      .at = delivery.at,
                      .problem_since = delivery.problem_since,
                      .duration = deliver::FormatDuration(delivery.at - delivery.problem_since),
                      .author = delivery.author,
                      .comment = delivery.comment};
}

DigestData NewDigestData(std::span<const Delivery> batch) {
  DigestData data{.count = static_cast<int>(batch.size()), .contact = batch.front().contact};
  data.items.reserve(batch.size());
  for (const Delivery& d : batch) data.items.push_back(NewTemplateData(d));
  return data;
}

base::Result<tmpl::Template> NewTemplate(std::string_view name, std::string_view text) {
  return tmpl::Parse(name, text);
}

namespace {

// `what` names the kind of template in the error: "template" or "digest".
base::Result<std::string> RenderView(const tmpl::Template& t, const tmpl::RecordView& data,
                                     std::string_view what) {
  base::Result<std::string> out = t.Render(data);
  if (!out.ok()) {
    return base::Wrap(out.error(),
                      absl::StrFormat("deliver: render %s %s", what, base::Quote(t.name())));
  }
  return out;
}

}  // namespace

base::Result<std::string> RenderTemplate(const tmpl::Template& t, const TemplateData& data) {
  return RenderView(t, tmpl::RecordView(TemplateDataShape(), data), "template");
}

base::Result<std::string> RenderDigest(const tmpl::Template& t, const DigestData& data) {
  return RenderView(t, tmpl::RecordView(DigestDataShape(), data), "digest");
}

TemplateData NewTemplateProbe() {
  const base::Time new_year(
      absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
  return TemplateData{.object = "web1/http",
                      .kind = "PROBLEM",
                      .status = "CRITICAL",
                      .level = 1,
                      .contact = "oncall",
                      .output = "connection refused",
                      .perfdata = "time=0.5s",
                      .at = new_year,
                      .problem_since = new_year,
                      .duration = "0d 0h 0m 0s",
                      .author = "oncall",
                      .comment = "looking into it"};
}

DigestData NewDigestProbe() {
  const TemplateData probe = NewTemplateProbe();
  return DigestData{.count = 2, .contact = "oncall", .items = {probe, probe}};
}

}  // namespace orvel::deliver
