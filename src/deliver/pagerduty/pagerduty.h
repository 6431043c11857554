#pragma once
// Delivery as an event of the PagerDuty Events API v2, routed by the
// contact's address (the routing key) and de-duplicated by the alert key.
// The contact routes fill the fields; the adapter is immutable after that
// and may be called from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/httpclient/client.h"

namespace orvel::deliver::pagerduty {

struct Adapter final : deliver::Adapter {
  std::shared_ptr<const httpclient::Client> client;
  std::string base_url;  // events go to <base_url>/v2/enqueue

  // deliver::Adapter. PROBLEM and STATUS_CHANGE trigger, RECOVERY resolves,
  // ACKNOWLEDGEMENT acknowledges; any other kind sends nothing and is ok.
  // The summary, "[PROBLEM] web1/http is CRITICAL: <output>", is cut to
  // 1024 bytes and then back to the start of a UTF-8 character. Only a 202 answer is a success.
  // Failures name the URL by scheme and host[:port] only:
  //   deliver: pagerduty request: Post "https://events.example.com": <cause>
  //   deliver: pagerduty status 200
  //   deliver: pagerduty status 400: deliver: permanent delivery failure
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;
};

}  // namespace orvel::deliver::pagerduty
