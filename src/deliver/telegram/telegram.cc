/*
 * Renders one delivery or a batch through a configured template and posts the result to the bot's
 * sendMessage URL. Both paths check the token and the template before rendering and return a
 * worded failure at the first step that does not hold, so a request goes out only with a rendered
 * text. They meet in one helper that builds the URL and the JSON body.
 */
#include "deliver/telegram/telegram.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "deliver/http_outcome.h"
#include "deliver/httppost/httppost.h"
#include "deliver/templates.h"

namespace orvel::deliver::telegram {
namespace {

constexpr HTTPOutcome kOutcome("telegram", Accept::kAny2xx, RequestText::kCauseOnly);

base::Status Send(const base::Context& ctx, const Adapter& a, std::string_view chat_id,
                  std::string_view message) {
  // base_url must come without a trailing slash, since "/bot" supplies it.
  return httppost::PostJSON(ctx, *a.client, kOutcome,
                            absl::StrCat(a.base_url, "/bot", a.token, "/sendMessage"), {},
                            [&](base::JSONWriter& w) {
                              w.BeginObject();
                              w.Key("chat_id").String(chat_id);
                              w.Key("text").String(message);
                              w.Key("disable_web_page_preview").Bool(true);
                              w.EndObject();
                            });
}

}  // namespace

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& delivery) {
  if (token.empty()) return kOutcome.NoToken();
  if (!text) return kOutcome.Render(kErrNoTemplate);
  base::Result<std::string> message = RenderTemplate(*text, NewTemplateData(delivery));
  if (!message.ok()) return kOutcome.Render(message.error());
  return Send(ctx, *this, delivery.address, *message);
}

base::Status Adapter::DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) {
  // The token check precedes the empty check, so an empty batch without a token fails, while one
  // with a token succeeds and sends nothing.
  if (token.empty()) return kOutcome.NoToken();
  if (batch.empty()) return base::OkStatus();
  if (!digest) return kOutcome.RenderDigest(kErrNoTemplate);
  // From here on batch has an element, as NewDigestData and batch.front() require.
  base::Result<std::string> message = RenderDigest(*digest, NewDigestData(batch));
  if (!message.ok()) return kOutcome.RenderDigest(message.error());
  return Send(ctx, *this, batch.front().address, *message);
}

}  // namespace orvel::deliver::telegram
