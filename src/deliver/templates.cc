/*
 * Copies deliveries into the plain records that templates read, parses template texts, and renders
 * them. A delivery becomes a TemplateData, and a batch becomes a DigestData holding one such
 * record per delivery. Both render functions pair their record with its shape and use one helper,
 * which adds context to a failure.
 */
#include "deliver/templates.h"

#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "deliver/dispatcher.h"
#include "state/enums.h"

namespace orvel::deliver {

// Enums and the object id become strings here, and the duration is worked out from at and
// problem_since: 7507 seconds apart gives 0d 2h 5m 7s, and a start later than at gives 0d 0h 0m
// 0s.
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
  // batch.front() is undefined on an empty span. The first delivery's contact stands for the whole
  // digest, while the items keep their own.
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
    // t.name() is the name given to NewTemplate, so the error tells which text failed.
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

}  // namespace orvel::deliver
