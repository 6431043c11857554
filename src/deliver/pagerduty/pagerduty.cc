/*
 * Turns a delivery into one JSON event and posts it to the events endpoint. The notice kind
 * decides first: Action gives the event's verb, and a kind without one ends the call before any
 * request is made. Otherwise Summary and Severity derive their fields from the delivery, and
 * PostJSON sends the body and judges the answer by kOutcome.
 */
#include "deliver/pagerduty/pagerduty.h"

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "deliver/http_outcome.h"
#include "deliver/httppost/httppost.h"
#include "state/enums.h"

namespace orvel::deliver::pagerduty {
namespace {

constexpr HTTPOutcome kOutcome("pagerduty", Accept::kOnly202);
constexpr size_t kMaxSummary = 1024;  // bytes

// "" for a kind that has no event.
std::string_view Action(state::NotifyKind kind) {
  switch (kind) {
    case state::NotifyKind::kProblem:
    case state::NotifyKind::kStatusChange:
      return "trigger";
    case state::NotifyKind::kRecovery:
      return "resolve";
    case state::NotifyKind::kAcknowledgement:
      return "acknowledge";
    default:
      return "";
  }
}

std::string_view Severity(state::Status status) {
  switch (status) {
    case state::Status::kOk:
      return "info";
    case state::Status::kWarning:
      return "warning";
    case state::Status::kCritical:
      return "critical";
    default:
      return "error";
  }
}

// Cut so that no character is split.
std::string Summary(const Delivery& d) {
  std::string s = absl::StrCat("[", base::ToAbsl(state::String(d.kind)), "] ", d.object_id.String(),
                               " is ", base::ToAbsl(state::String(d.status)), ": ", d.output);
  if (s.size() > kMaxSummary) {
    // s[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte (10xxxxxx), a
    // character straddles the limit, so the cut moves back to that character's first byte. With
    // "é" at bytes 1023 and 1024, s[1024] is 0xA9, and the cut becomes 1023.
    size_t cut = kMaxSummary;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

}  // namespace

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& delivery) {
  const std::string_view action = Action(delivery.kind);
  if (action.empty()) return base::OkStatus();
  return httppost::PostJSON(
      ctx, *client, kOutcome, absl::StrCat(base_url, "/v2/enqueue"), {}, [&](base::JSONWriter& w) {
        w.BeginObject();
        w.Key("routing_key").String(delivery.address);
        w.Key("event_action").String(action);
        // A resolve or acknowledge reaches the alert its trigger opened by carrying the same key,
        // so the key must not vary with the kind of notice.
        w.Key("dedup_key").String(delivery.AlertKey());
        w.Key("payload").BeginObject();
        w.Key("summary").String(Summary(delivery));
        w.Key("source").String(delivery.object_id.String());
        w.Key("severity").String(Severity(delivery.status));
        w.Key("timestamp").String(base::FormatLayout(delivery.at, base::kRFC3339));
        w.Key("custom_details").BeginObject();
        w.Key("level").Int(delivery.level);
        w.Key("contact").String(delivery.contact);
        w.Key("perfdata").String(delivery.perfdata);
        w.EndObject();
        w.EndObject();
        w.EndObject();
      });
}

}  // namespace orvel::deliver::pagerduty
