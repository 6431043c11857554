/*
 * Keeps a broken pipe from reaching the process during TLS writes, and turns a failed OpenSSL call
 * into one line of text.
 */
#include "exec/tls_io.h"

#include <openssl/err.h>
#include <time.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "base/file.h"

namespace orvel::exec::detail {

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  // A thread that already had SIGPIPE blocked keeps its mask and any pending signal. Otherwise the
  // pending signal must be drained before the mask is restored, as unblocking would deliver it at
  // once.
  if (!sigismember(&old_, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0 || errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
}

std::string SSLErrorText(int ssl_error, int sys_errno) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
  if (ssl_error == SSL_ERROR_SYSCALL && sys_errno != 0) return base::ErrnoText(sys_errno);
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    return "connection closed by peer";
  }
  return absl::StrCat("ssl error ", ssl_error);
}

}  // namespace orvel::exec::detail
