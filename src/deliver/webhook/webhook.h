#pragma once
// Delivery as a JSON POST to a user's webhook URL: one notification per
// request, or a digest of several. The contact routes fill the fields; the
// adapter is immutable after that and may be called from any thread.

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/httpclient/client.h"

namespace orvel::deliver::webhook {

struct Adapter final : deliver::Adapter, deliver::BatchAdapter {
  std::shared_ptr<const httpclient::Client> client;
  std::string url;  // the contact's URL, also its delivery address

  // deliver::Adapter. Posts the notification's body with "Idempotency-Key"
  // set to its notification id, the same for every contact of it. Failures
  // name the URL by scheme and host[:port] only:
  //   deliver: webhook request: Post "https://hooks.example.com": <cause>
  //   deliver: webhook status 503
  //   deliver: webhook status 404: deliver: permanent delivery failure
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;
  // deliver::BatchAdapter. Posts {"notifications": [body, ...]} in batch
  // order with "Idempotency-Key" the XXH64 of the ids joined by "|", "|"
  // and the first delivery's contact, as 16 lower-case hex digits.
  base::Status DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) override;
};

}  // namespace orvel::deliver::webhook
