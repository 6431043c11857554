#pragma once
// OpenSSL over the non-blocking sockets of probe_net.h: driving an SSL call
// under a Context, the text of a failed call, and keeping SIGPIPE away from
// the process while OpenSSL writes to a socket the peer may have reset.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/context.h"
#include "exec/probe_net.h"

namespace orvel::exec::detail {

// OpenSSL writes to its socket with write(2), which raises SIGPIPE on a
// connection the peer has reset. While one of these lives, SIGPIPE is
// blocked on its thread and one raised meanwhile is taken off again, so the
// process's disposition never sees it.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The text of a failed SSL call: the first queued OpenSSL error, else the
// system error; the queue is cleared.
std::string SSLErrorText(int ssl_error, int sys_errno);

// Runs op (an SSL call on ssl, whose socket is fd) until it returns a
// positive value, waiting on the socket as it asks. The error text on
// failure, or ctx's when ctx ends first.
template <class Op>
std::optional<std::string> DriveSSL(const base::Context& ctx, SSL* ssl, int fd, Op op) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = op();
    if (rc > 0) return std::nullopt;
    const int sys_errno = errno;
    const int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return SSLErrorText(err, sys_errno);
    }
    if (base::Status st = WaitFd(ctx, fd, events); !st.ok()) return st.error().Text();
  }
}

}  // namespace orvel::exec::detail
