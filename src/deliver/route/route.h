#pragma once
// The contact routes: for every configured contact, the adapter that
// delivers to it, its address and its group wait, as the dispatcher takes
// them. Every template a contact uses is parsed, checked against the data it
// will see and rendered once over the probe data here, so that a template
// that would fail at delivery stops the process at start instead.
//
//   ORVEL_ASSIGN_OR_RETURN(route::ContactRoutes r,
//                          route::NewContactRoutes(cfg.contacts, client, telegram_token,
//                                                  incidentio_token, smtp));
//   auto d = deliver::NewDispatcher(clk, log,
//                                   std::make_shared<deliver::StaticResolver>(r.addresses),
//                                   r.routes, r.group_waits, ...);

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "base/result.h"
#include "config/contact.h"
#include "deliver/dispatcher.h"
#include "deliver/email/email.h"
#include "notify/contact_id.h"
#include "platform/httpclient/client.h"

namespace orvel::deliver::route {

// Where the paging and chat adapters send; settings, so that tests can point
// them at a local server.
struct Options {
  std::string telegram_base_url = "https://api.telegram.org";
  std::string pagerduty_base_url = "https://events.pagerduty.com";
  std::string incidentio_base_url = "https://api.incident.io";
};

struct ContactRoutes {
  Routes routes;                                                  // every contact
  absl::flat_hash_map<notify::ContactID, std::string> addresses;  // every contact
  GroupWaits group_waits;                                         // non-zero waits only
};

// Builds the routes of every contact, visiting them in name order so that
// of several bad contacts the same one is always reported. By kind:
//   slack      the webhook URL; the digest template
//   webhook    the URL
//   telegram   the chat id; the message and digest templates
//   pagerduty  the routing key; never a group wait
//   email      the address; SMTP over smtp (the mail program without a
//              host); subject, body, digest subject and digest body
//   command    the address; the line, shell flag and args, 30 s to run;
//              never a group wait
//   incidentio the alert source config id; never a group wait
// A contact's own template text is used when not empty, else the default;
// digest templates are always the defaults. Failures, the first one ending
// the construction:
//   deliver: contact "ops": template: <parse, check or probe render error>
//   deliver: contact "ops": group_wait set but adapter does not support batching
//   deliver: contact "ops": <the mail adapter's error>
// and a contact of no kind at all gets the "no route" error with "<nil>".
// The tokens may be empty; the adapters then fail each delivery permanently.
base::Result<ContactRoutes> NewContactRoutes(
    const std::map<notify::ContactID, config::ContactSpec>& contacts,
    std::shared_ptr<const httpclient::Client> client, std::string_view telegram_token,
    std::string_view incidentio_token, const email::SMTPConfig& smtp, const Options& options = {});

}  // namespace orvel::deliver::route
