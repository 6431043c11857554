/*
 * Writes deliveries as JSON and posts them through httppost::PostJSON, singly or as one array.
 * Both paths share one body writer, so a digest entry has the same shape as a single notification.
 * Each request carries an idempotency key built from notification ids.
 */
#include "deliver/webhook/webhook.h"

#include <xxhash.h>

#include "absl/strings/str_format.h"
#include "base/json.h"
#include "deliver/http_outcome.h"
#include "deliver/httppost/httppost.h"
#include "state/enums.h"

namespace orvel::deliver::webhook {
namespace {

constexpr HTTPOutcome kOutcome("webhook");

void WriteBody(base::JSONWriter& w, const Delivery& d) {
  w.BeginObject();
  w.Key("notification_id").String(d.notification_id);
  w.Key("object_id").String(d.object_id.String());
  w.Key("kind").String(state::String(d.kind));
  w.Key("level").Int(d.level);
  w.Key("contact").String(d.contact);
  w.Key("at").Instant(d.at);
  w.Key("status").String(state::String(d.status));
  w.Key("output").String(d.output);
  if (!d.perfdata.empty()) w.Key("perfdata").String(d.perfdata);
  w.Key("problem_since");
  // A zero time is written as "", so problem_since is present in each body, unlike the optional
  // keys around it.
  if (d.problem_since.IsZero()) {
    w.String("");
  } else {
    w.Instant(d.problem_since);
  }
  if (!d.author.empty()) w.Key("author").String(d.author);
  if (!d.comment.empty()) w.Key("comment").String(d.comment);
  w.EndObject();
}

// Needs a non-empty batch, because front() is undefined on an empty span. The "|" after each id
// keeps ids "ab", "c" apart from "a", "bc". The order of the batch changes the key.
std::string DigestKey(std::span<const Delivery> batch) {
  std::string text;
  for (const Delivery& d : batch) {
    text += d.notification_id;
    text.push_back('|');
  }
  text += batch.front().contact;
  // Zero padding keeps the key at 16 digits when the hash is small.
  return absl::StrFormat("%016x", XXH64(text.data(), text.size(), 0));
}

}  // namespace

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& delivery) {
  return httppost::PostJSON(ctx, *client, kOutcome, url,
                            {{"Idempotency-Key", delivery.notification_id}},
                            [&](base::JSONWriter& w) { WriteBody(w, delivery); });
}

base::Status Adapter::DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) {
  // Returns before DigestKey reads front(); an empty batch sends no request.
  if (batch.empty()) return base::OkStatus();
  return httppost::PostJSON(ctx, *client, kOutcome, url, {{"Idempotency-Key", DigestKey(batch)}},
                            [&](base::JSONWriter& w) {
                              w.BeginObject().Key("notifications").BeginArray();
                              for (const Delivery& d : batch) WriteBody(w, d);
                              w.EndArray().EndObject();
                            });
}

}  // namespace orvel::deliver::webhook
