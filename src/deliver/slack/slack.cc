/*
 * Turns one delivery, or a batch of them, into a single text and posts it as a one-key JSON
 * object. A single delivery uses a fixed format built here, a batch goes through the digest
 * template, and both end in the same helper. One shared outcome object words the failures, so the
 * two paths report alike.
 */
#include "deliver/slack/slack.h"

#include <string>

#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "deliver/http_outcome.h"
#include "deliver/httppost/httppost.h"
#include "deliver/templates.h"
#include "state/enums.h"

namespace orvel::deliver::slack {
namespace {

constexpr HTTPOutcome kOutcome("slack", Accept::kAny2xx, RequestText::kCauseOnly);

base::Status Post(const base::Context& ctx, const httpclient::Client& client,
                  std::string_view address, std::string_view text) {
  return httppost::PostJSON(ctx, client, kOutcome, address, {}, [&](base::JSONWriter& w) {
    w.BeginObject().Key("text").String(text).EndObject();
  });
}

}  // namespace

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& delivery) {
  // With problem_since five minutes before at, the text ends in (0d 0h 5m 0s).
  const std::string text = absl::StrFormat(
      "[%s] %s is %s (level %d)\n%s\nSince: %s (%s)", base::ToAbsl(state::String(delivery.kind)),
      delivery.object_id.String(), base::ToAbsl(state::String(delivery.status)), delivery.level,
      delivery.output, base::FormatLayout(delivery.problem_since, base::kRFC3339),
      deliver::FormatDuration(delivery.at - delivery.problem_since));
  return Post(ctx, *client, delivery.address, text);
}

base::Status Adapter::DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) {
  // An empty batch succeeds without a request; NewDigestData and batch.front() below need at least
  // one element.
  if (batch.empty()) return base::OkStatus();
  if (!digest) return kOutcome.RenderDigest(kErrNoTemplate);
  base::Result<std::string> text = RenderDigest(*digest, NewDigestData(batch));
  if (!text.ok()) return kOutcome.RenderDigest(text.error());
  return Post(ctx, *client, batch.front().address, *text);
}

}  // namespace orvel::deliver::slack
