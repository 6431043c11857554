/*
 * Turns the configured contacts into lookup tables of adapters, addresses and group waits.
 * NewContactRoutes walks the contacts in key order, gives each one a Builder and lets std::visit
 * choose the overload for the kind of its spec. Overloads that use templates get them from
 * Prepare, so a bad template shows up while the routes are built rather than at delivery. Each
 * Route is then spread over the tables; the first error ends the walk, and the partly filled
 * tables are dropped with it.
 */
#include "deliver/route/route.h"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/strings.h"
#include "deliver/incidentio/incidentio.h"
#include "deliver/nagios/nagios.h"
#include "deliver/pagerduty/pagerduty.h"
#include "deliver/slack/slack.h"
#include "deliver/telegram/telegram.h"
#include "deliver/templates.h"
#include "deliver/webhook/webhook.h"
#include "platform/template/template.h"

namespace orvel::deliver::route {
namespace {

// Applies to every command contact alike; the command overload reads no limit from the spec.
constexpr absl::Duration kCommandTimeout = absl::Seconds(30);

// One contact's route before it joins the tables.
struct Route {
  std::shared_ptr<Adapter> adapter;
  std::string address;
  // Zero means no wait, and the contact then gets no entry in group_waits.
  absl::Duration group_wait;
};

// Ends without a colon, as in `deliver: contact "ops"`, so callers that append text with StrCat
// put ": " in front of it.
std::string ContactPrefix(std::string_view contact) {
  return absl::StrCat("deliver: contact ", base::ToAbsl(base::Quote(contact)));
}

// What a template is rendered over.
enum class Over { kMessage, kDigest };

// Parses the contact's text (the default when empty), renders it over the
// probe and checks every branch against the record it will see.
base::Result<tmpl::Template> Prepare(std::string_view contact, std::string_view name,
                                     std::string_view own, std::string_view fallback, Over over) {
  // Names the contact and the template in front of the cause: for contact "tg" and name "template"
  // the text begins `deliver: contact "tg": template: `.
  auto fail = [&](const base::Error& cause) {
    return base::Wrap(cause, absl::StrCat(ContactPrefix(contact), ": ", base::ToAbsl(name)));
  };
  base::Result<tmpl::Template> t = NewTemplate(name, own.empty() ? fallback : own);
  if (!t.ok()) return fail(t.error());
  // Rendering follows only the branches that the probe's values select, so success here does not
  // clear the others.
  base::Result<std::string> probed = over == Over::kMessage ? RenderTemplate(*t, NewTemplateProbe())
                                                            : RenderDigest(*t, NewDigestProbe());
  if (!probed.ok()) return fail(probed.error());
  const tmpl::Shape& shape = over == Over::kMessage ? TemplateDataShape() : DigestDataShape();
  // Covers the branches the rendering skipped. With an author in the probe, `{{if
  // .Author}}{{else}}{{.Foo}}{{end}}` renders without trouble, and the unknown field Foo is found
  // only here.
  if (base::Status st = t->Check(shape); !st.ok()) return fail(st.error());
  return t;
}

// The visitor for a contact's spec. std::visit needs a matching overload for every alternative of
// config::ContactSpec, so a kind added there needs one here before this compiles. Each overload
// returns a complete Route or an error that already names the contact.
class Builder {
 public:
  Builder(std::string_view contact, std::shared_ptr<const httpclient::Client> client,
          std::string_view telegram_token, std::string_view incidentio_token,
          const email::SMTPConfig& smtp, const Options& options)
      : contact_(contact),
        client_(std::move(client)),
        telegram_token_(telegram_token),
        incidentio_token_(incidentio_token),
        smtp_(smtp),
        options_(options) {}

  base::Result<Route> operator()(const config::SlackSpec& spec) const {
    auto a = std::make_shared<slack::Adapter>();
    a->client = client_;
    // The empty own text makes Prepare fall back to the default, as for the other digest templates
    // in this class.
    ORVEL_ASSIGN_OR_RETURN(
        a->digest, Prepare(contact_, "digest_template", "", kDefaultDigestTemplate, Over::kDigest));
    return Route{std::move(a), spec.webhook_url, spec.group_wait};
  }

  base::Result<Route> operator()(const config::WebhookSpec& spec) const {
    auto a = std::make_shared<webhook::Adapter>();
    a->client = client_;
    // The URL is stored twice, in the adapter and as the contact's address in the Route.
    a->url = spec.url;
    return Route{std::move(a), spec.url, spec.group_wait};
  }

  base::Result<Route> operator()(const config::TelegramSpec& spec) const {
    auto a = std::make_shared<telegram::Adapter>();
    a->client = client_;
    a->base_url = options_.telegram_base_url;
    // Copied into a string because telegram_token_ is only a view of the caller's text, while the
    // adapter lives on in the routes.
    a->token = std::string(telegram_token_);
    ORVEL_ASSIGN_OR_RETURN(a->text, Prepare(contact_, "template", spec.template_text,
                                            kDefaultTelegramTemplate, Over::kMessage));
    ORVEL_ASSIGN_OR_RETURN(
        a->digest, Prepare(contact_, "digest_template", "", kDefaultDigestTemplate, Over::kDigest));
    return Route{std::move(a), spec.chat_id, spec.group_wait};
  }

  base::Result<Route> operator()(const config::PagerDutySpec& spec) const {
    auto a = std::make_shared<pagerduty::Adapter>();
    a->client = client_;
    a->base_url = options_.pagerduty_base_url;
    // With a zero wait the contact skips the batching check in NewContactRoutes, so this adapter
    // need not be a BatchAdapter.
    return Route{std::move(a), spec.routing_key, absl::ZeroDuration()};
  }

  base::Result<Route> operator()(const config::EmailSpec& spec) const {
    // The four templates are prepared as locals because email::NewAdapter takes them together.
    // Their order decides which error is reported: if subject and body are both bad, only the
    // subject is named.
    ORVEL_ASSIGN_OR_RETURN(tmpl::Template subject,
                           Prepare(contact_, "subject_template", spec.subject_template,
                                   kDefaultSubjectTemplate, Over::kMessage));
    ORVEL_ASSIGN_OR_RETURN(tmpl::Template body,
                           Prepare(contact_, "body_template", spec.body_template,
                                   kDefaultBodyTemplate, Over::kMessage));
    ORVEL_ASSIGN_OR_RETURN(tmpl::Template digest_subject,
                           Prepare(contact_, "digest_subject_template", "",
                                   kDefaultDigestSubjectTemplate, Over::kDigest));
    ORVEL_ASSIGN_OR_RETURN(
        tmpl::Template digest_body,
        Prepare(contact_, "digest_body_template", "", kDefaultDigestBodyTemplate, Over::kDigest));
    base::Result<std::unique_ptr<email::Adapter>> a =
        email::NewAdapter(smtp_, email::Templates{.subject = std::move(subject),
                                                  .body = std::move(body),
                                                  .digest_subject = std::move(digest_subject),
                                                  .digest_body = std::move(digest_body)});
    // This failure belongs to no single template, so only the contact is put in front of it.
    if (!a.ok()) return base::Wrap(a.error(), ContactPrefix(contact_));
    // The unique_ptr gives up its adapter to a shared_ptr of the base type, which is what the
    // routes table holds.
    return Route{std::shared_ptr<Adapter>(std::move(a).value()), spec.address, spec.group_wait};
  }

  base::Result<Route> operator()(const config::CommandContactSpec& spec) const {
    // The plain and the host_ fields are both handed over; no choice between them is made here.
    auto a = nagios::NewAdapter({.line = spec.line,
                                 .args = spec.args,
                                 .shell = spec.shell,
                                 .timeout = kCommandTimeout,
                                 .host_line = spec.host_line,
                                 .host_args = spec.host_args,
                                 .host_shell = spec.host_shell,
                                 .resources = spec.resources});
    return Route{std::shared_ptr<Adapter>(std::move(a)), spec.address, absl::ZeroDuration()};
  }

  base::Result<Route> operator()(const config::IncidentIOSpec& spec) const {
    auto a = std::make_shared<incidentio::Adapter>();
    a->client = client_;
    a->base_url = options_.incidentio_base_url;
    a->token = std::string(incidentio_token_);
    // The address is the alert source config id, and the zero wait keeps the contact out of
    // group_waits.
    return Route{std::move(a), spec.alert_source_config_id, absl::ZeroDuration()};
  }

 private:
  // The views and references here borrow the arguments of NewContactRoutes, so a Builder must not
  // outlive that call. The client is the exception: it is shared, and the adapters that send
  // through it keep their own pointer.
  const std::string_view contact_;
  const std::shared_ptr<const httpclient::Client> client_;
  const std::string_view telegram_token_;
  const std::string_view incidentio_token_;
  const email::SMTPConfig& smtp_;
  const Options& options_;
};

}  // namespace

base::Result<ContactRoutes> NewContactRoutes(
    const std::map<notify::ContactID, config::ContactSpec>& contacts,
    std::shared_ptr<const httpclient::Client> client, std::string_view telegram_token,
    std::string_view incidentio_token, const email::SMTPConfig& smtp, const Options& options) {
  ContactRoutes out;
  for (const auto& [contact, spec] : contacts) {
    // The closed union of contact kinds can only fail to name one when empty.
    if (spec.valueless_by_exception()) {
      // std::visit throws std::bad_variant_access on a valueless variant, so this return has to
      // come before the visit.
      return base::Error(absl::StrCat(ContactPrefix(contact), ": no route for spec type <nil>"));
    }
    // Made anew for each contact because it carries the name that Prepare puts into errors.
    const Builder build(contact, client, telegram_token, incidentio_token, smtp, options);
    base::Result<Route> r = std::visit(build, spec);
    if (!r.ok()) return r.error();
    out.addresses[contact] = r->address;
    if (r->group_wait != absl::ZeroDuration()) {
      // A wait is of use only if deliveries can be sent together, which the adapter's dynamic type
      // shows. A Slack contact with 30 s passes and gets a group_waits entry; one with 0 s never
      // reaches this check.
      if (dynamic_cast<BatchAdapter*>(r->adapter.get()) == nullptr) {
        return base::Error(absl::StrCat(ContactPrefix(contact),
                                        ": group_wait set but adapter does not support batching"));
      }
      out.group_waits[contact] = r->group_wait;
    }
    // Moved last, since the cast above still reads the adapter through r.
    out.routes[contact] = std::move(r->adapter);
  }
  return out;
}

}  // namespace orvel::deliver::route
