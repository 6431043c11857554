/*
 * Turns a delivery into a status along one of two paths, picked by whether the configured host is
 * empty. With a host, the whole message is rendered before SendSMTP is called, so a template error
 * costs no connection. Without one, each delivery becomes an argv and a line of input for the mail
 * program. NewAdapter makes the TLS context once, and later sends share it until the destructor
 * frees it.
 */
#include "deliver/email/email.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "deliver/email/smtp.h"
#include "deliver/nagios/nagios.h"
#include "exec/tls_io.h"

namespace orvel::deliver::email {
namespace {

// The mail program takes an argument beginning with "-" as an option.
base::Status MailCommand(const base::Context& ctx, const Delivery& d) {
  if (d.address.starts_with('-')) {
    return base::Wrap(kErrPermanent,
                      absl::StrCat("deliver: mail invalid address ", base::Quote(d.address)));
  }
  const absl::string_view type = base::ToAbsl(nagios::NotificationType(d.kind));
  const std::vector<std::string> argv = {"mail", "-s", absl::StrCat("orvel: ", type), d.address};
  return nagios::RunCommand(ctx, argv, absl::StrCat(type, " for ", d.macro.host_name, "\n"),
                            kMailCommandTimeout);
}

}  // namespace

// SSL_CTX_free accepts null, so an adapter without a host needs no test here.
Adapter::~Adapter() { SSL_CTX_free(tls_); }

base::Status Adapter::Send(const base::Context& ctx, const std::string& to,
                           const std::string& message) {
  return detail::SendSMTP(ctx, tls_,
                          {.host = cfg_.host,
                           .port = cfg_.port,
                           .username = cfg_.username,
                           .password = cfg_.password,
                           .from = cfg_.from,
                           .to = to},
                          message);
}

base::Status Adapter::Deliver(const base::Context& ctx, const Delivery& d) {
  if (cfg_.host.empty()) return MailCommand(ctx, d);
  ORVEL_ASSIGN_OR_RETURN(const std::string message, BuildMessage(cfg_.from, d, templates_));
  return Send(ctx, d.address, message);
}

base::Status Adapter::DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) {
  if (batch.empty()) return base::OkStatus();
  if (cfg_.host.empty()) {
    std::vector<base::Status> errs;
    // A failure does not end the loop: for three deliveries Join gets three statuses, the OK ones
    // among them.
    for (const Delivery& d : batch) errs.push_back(MailCommand(ctx, d));
    return base::Join(errs);
  }
  ORVEL_ASSIGN_OR_RETURN(const std::string message, BuildDigest(cfg_.from, batch, templates_));
  return Send(ctx, batch.front().address, message);
}

base::Result<std::unique_ptr<Adapter>> NewAdapter(SMTPConfig cfg, Templates templates,
                                                  std::string roots_file) {
  SSL_CTX* tls = nullptr;
  if (!cfg.host.empty()) {
    tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) {
      return base::Error(
          absl::StrCat("deliver: smtp tls: ", exec::detail::SSLErrorText(SSL_ERROR_SSL, 0)));
    }
    // A client context accepts any certificate by default; this makes a failed chain check end the
    // handshake.
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    const int loaded = roots_file.empty()
                           ? SSL_CTX_set_default_verify_paths(tls)
                           : SSL_CTX_load_verify_locations(tls, roots_file.c_str(), nullptr);
    if (loaded != 1) {
      // The reason is read before the free, and tls must be freed here because no adapter exists
      // yet to own it.
      const std::string why = exec::detail::SSLErrorText(SSL_ERROR_SSL, 0);
      SSL_CTX_free(tls);
      return base::Error(absl::StrCat("deliver: smtp roots ", base::Quote(roots_file), ": ", why));
    }
  }
  // The constructor is private and make_unique is no friend of the class, so new is called
  // directly.
  return std::unique_ptr<Adapter>(new Adapter(std::move(cfg), std::move(templates), tls));
}

}  // namespace orvel::deliver::email
