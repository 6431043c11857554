/*
 * Turns a delivery into one alert event and posts it through httppost::PostJSON, with kOutcome
 * wording the failures. The token is checked first, then the kind decides whether there is an
 * event at all; problems and recoveries share one JSON layout and differ in their values.
 */
#include "deliver/incidentio/incidentio.h"

#include <string_view>

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "base/strings.h"
#include "deliver/http_outcome.h"
#include "deliver/httppost/httppost.h"
#include "state/enums.h"

namespace orvel::deliver::incidentio {
namespace {

// Takes the defaults: any 2xx is delivered, and request failures name the origin. The token
// travels in a header, so the origin does not reveal it.
constexpr HTTPOutcome kOutcome("incidentio");

// "" for a kind that has no alert event.
std::string_view AlertStatus(state::NotifyKind kind) {
  switch (kind) {
    case state::NotifyKind::kProblem:
    case state::NotifyKind::kStatusChange:
      return "firing";
    case state::NotifyKind::kRecovery:
      return "resolved";
    default:
      return "";
  }
}

}  // namespace

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& delivery) {
  if (token.empty()) return kOutcome.NoToken();
  const std::string_view status = AlertStatus(delivery.kind);
  // Ok and not an error, so a kind without an event is neither retried nor reported as failed.
  if (status.empty()) return base::OkStatus();
  const std::string object = delivery.object_id.String();
  // The lambda captures object and status by reference. That holds because PostJSON calls it
  // before returning and does not keep it.
  return httppost::PostJSON(
      ctx, *client, kOutcome, absl::StrCat(base_url, "/v2/alert_events/http/", delivery.address),
      {{"Authorization", absl::StrCat("Bearer ", token)}}, [&](base::JSONWriter& w) {
        w.BeginObject();
        w.Key("title").String(absl::StrCat("[", base::ToAbsl(state::String(delivery.kind)), "] ",
                                           object, " is ",
                                           base::ToAbsl(state::String(delivery.status))));
        w.Key("description").String(delivery.output);
        // For the test's sample this is "web1/http|2026-01-01T00:00:00Z", the object and the time
        // its problem began.
        w.Key("deduplication_key").String(delivery.AlertKey());
        w.Key("status").String(status);
        // Keys in sorted order.
        w.Key("metadata").BeginObject();
        w.Key("contact").String(delivery.contact);
        // Written as a JSON string: level 12 becomes "12", not 12.
        w.Key("level").String(absl::StrCat(delivery.level));
        w.Key("object").String(object);
        w.Key("perfdata").String(delivery.perfdata);
        w.EndObject();
        w.EndObject();
      });
}

}  // namespace orvel::deliver::incidentio
