#pragma once
// The mail adapter: a contact of kind "email" gets each notification as one
// plain-text message, and each digest as one message, over SMTP to a relay;
// without a relay host each delivery goes to the system's `mail` program.
//
//   ORVEL_ASSIGN_OR_RETURN(auto a, email::NewAdapter(cfg, std::move(templates)));
//   base::Status st = a->Deliver(ctx, delivery);
//
// An adapter holds no mutable state: any number of deliveries may run at
// once, each over a connection of its own.

#include <openssl/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/template/template.h"

namespace orvel::deliver::email {

struct SMTPConfig {
  std::string host;  // the relay; empty selects the mail program
  int port = 25;
  std::string username;  // empty: no authentication
  std::string password;  // sent only over TLS or to a relay on this machine, never logged
  std::string from;      // envelope sender and From: header
};

// The contact's four texts (its own or the defaults of deliver/templates.h).
struct Templates {
  tmpl::Template subject;
  tmpl::Template body;
  tmpl::Template digest_subject;
  tmpl::Template digest_body;
};

// How long the mail program may run.
inline constexpr absl::Duration kMailCommandTimeout = absl::Seconds(30);

// The bytes of one delivery's message: the header block
//   From: <from>\r\nTo: <address>\r\nSubject: <rendered subject>\r\n
//   Date: Thu, 01 Jan 2026 02:00:00 +0200\r\n        (At in its own zone)
//   Message-ID: <notif-<16 hex digits>@orvel>\r\nMIME-Version: 1.0\r\n
//   Content-Type: text/plain; charset=utf-8\r\n\r\n
// then the rendered body with every CR removed and every LF written as CRLF.
// The Message-ID is the XXH64 of the notification id, "|" and the contact,
// so it is the same for every attempt. Every CR and LF of the From, To and
// Subject values becomes a blank. A render failure is permanent:
//   deliver: smtp render: <template error>: deliver: permanent delivery failure
base::Result<std::string> BuildMessage(std::string_view from, const Delivery& delivery,
                                       const Templates& templates);

// The digest of a batch (at least one delivery, all for one contact, sorted
// by At): the digest texts over NewDigestData(batch), To the first
// delivery's address, Date the last one's At, the Message-ID the XXH64 of
// the notification ids joined by "|", then "|" and the first contact.
//   deliver: smtp render digest: <template error>: deliver: permanent delivery failure
base::Result<std::string> BuildDigest(std::string_view from, std::span<const Delivery> batch,
                                      const Templates& templates);

class Adapter final : public deliver::Adapter, public deliver::BatchAdapter {
 public:
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // deliver::Adapter. Over SMTP: one connection, EHLO localhost (HELO when
  // refused), STARTTLS when offered with the relay's certificate verified
  // for cfg.host, AUTH PLAIN when a user is set, MAIL FROM, RCPT TO, DATA,
  // QUIT. Errors:
  //   deliver: smtp invalid address "a<b": deliver: permanent delivery failure
  //   deliver: smtp dial 127.0.0.1:25: <connect or greeting error>
  //   deliver: smtp starttls: <TLS error>
  //   deliver: smtp auth: unencrypted connection       (nothing sent)
  //   deliver: smtp auth: 535 5.7.8 authentication failed
  //   deliver: smtp rcpt to: 550 5.1.1 unknown user: deliver: permanent delivery failure
  //   deliver: smtp rcpt to: 451 4.3.0 try again later
  //   deliver: smtp write body: <write error>
  // A 5xx reply at "mail from", "rcpt to", "data", "close data" or "quit" is
  // permanent; every other failure, ctx's end included, is retried.
  //
  // Without a host: `mail -s "orvel: <NOTIFICATIONTYPE>" <address>`, no
  // shell, "<NOTIFICATIONTYPE> for <HOSTNAME>\n" on its input, with the
  // outcomes of nagios::RunCommand; an address beginning with "-" fails
  // permanently:
  //   deliver: mail invalid address "-f": deliver: permanent delivery failure
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;

  // deliver::BatchAdapter. Over SMTP one digest message (BuildDigest) to the
  // first delivery's address, with Deliver's errors. Without a host each
  // delivery goes to the mail program in order, whatever the others gave;
  // the failures are joined.
  base::Status DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) override;

 private:
  friend base::Result<std::unique_ptr<Adapter>> NewAdapter(SMTPConfig, Templates, std::string);
  Adapter(SMTPConfig cfg, Templates templates, SSL_CTX* tls)
      : cfg_(std::move(cfg)), templates_(std::move(templates)), tls_(tls) {}

  base::Status Send(const base::Context& ctx, const std::string& to, const std::string& message);

  const SMTPConfig cfg_;
  const Templates templates_;
  SSL_CTX* const tls_;  // owned; null without a host
};

// An adapter for one contact. roots_file names the PEM certificates that
// may sign the relay's; empty trusts the system's roots (only tests set it).
//   deliver: smtp roots "ca.pem": <OpenSSL's reason>
base::Result<std::unique_ptr<Adapter>> NewAdapter(SMTPConfig cfg, Templates templates,
                                                  std::string roots_file = "");

}  // namespace orvel::deliver::email
