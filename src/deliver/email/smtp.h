#pragma once
// Our SMTP client, small and just what the mail adapter needs: one message
// per connection, every wait under the caller's Context. Kept apart from the
// adapter so that the outcome rules (which command got which reply) sit in
// one file.
//
// Not on libcurl's SMTP (curl 7.88), which the rest of our outgoing traffic
// uses: curl sends QUIT while tearing the connection down and drops its
// reply, so a 554 there could not fail the delivery; it ends the session
// when HELO is refused too, where we let the next command report the
// refusal; and a refused command comes back as a curl code with the bare
// number ("RCPT failed: 550"), not the relay's reply lines that our errors
// carry.

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvel::deliver::email::detail {

// What the relay said: the payload of a reply error, whose text is the
// reply as sent, lines joined by "\n" ("550 5.1.1 unknown user").
struct Reply {
  int code = 0;
};

struct Envelope {
  std::string host;  // relay name or address, as configured
  int port = 25;
  std::string username;  // empty: no AUTH
  std::string password;
  std::string from;
  std::string to;
};

// Sends message (CRLF line ends) to env.to through env.host with TLS
// contexts from tls (verify mode already set). Errors as Adapter::Deliver
// documents them, all but those classified permanent to be retried.
base::Status SendSMTP(const base::Context& ctx, SSL_CTX* tls, const Envelope& env,
                      std::string_view message);

// "deliver: smtp <stage>: <err>", with ": deliver: permanent delivery
// failure" added when err carries a reply from 500 to 599.
base::Error ClassifySMTPErr(std::string_view stage, const base::Error& err);

}  // namespace orvel::deliver::email::detail
