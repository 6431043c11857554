#pragma once
// Delivery as an alert event of the incidentio service, to the alert
// source whose configuration id is the contact's address, with a bearer
// token. The contact routes fill the fields; the adapter is immutable after
// that and may be called from any thread.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/httpclient/client.h"

namespace orvel::deliver::incidentio {

struct Adapter final : deliver::Adapter {
  std::shared_ptr<const httpclient::Client> client;
  std::string base_url;  // events go to <base_url>/v2/alert_events/http/<address>
  std::string token;

  // deliver::Adapter. An empty token fails first, for every kind, sending
  // nothing:
  //   deliver: incidentio token not configured: deliver: permanent delivery failure
  // PROBLEM and STATUS_CHANGE are "firing", RECOVERY "resolved"; any other
  // kind sends nothing and is ok. Failures name the URL by scheme and
  // host[:port] only:
  //   deliver: incidentio request: Post "https://api.example.com": <cause>
  //   deliver: incidentio status 503 (or 404 with the permanent cause)
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;
};

}  // namespace orvel::deliver::incidentio
