/*
 * Dials a TCP address, completes a TLS handshake and turns the time left on the peer's leaf
 * certificate into a check result. The constructor makes one client context, from which each run
 * takes its own SSL session. Run hands the context from RunContext to the dial, the handshake and
 * the result, and every exit passes through finish, which cancels it. An error while closing is
 * added to the text but leaves the status as judged.
 */
#include "exec/tls_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "base/strings.h"
#include "exec/probe_net.h"
#include "exec/tls_io.h"

namespace orvel::exec {
namespace {

std::optional<absl::Time> NotAfter(const X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  tm parts{};
  // The null test must come first, because ASN1_TIME_to_tm reads a null time as the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return std::nullopt;
  // tm counts years from 1900 and months from 0, so year 130 with month 0 is January 2030.
  return absl::FromCivil(
      absl::CivilSecond(int64_t{parts.tm_year} + 1900, parts.tm_mon + 1, parts.tm_mday,
                        parts.tm_hour, parts.tm_min, parts.tm_sec),
      absl::UTCTimeZone());
}

}  // namespace

TLSRunner::TLSRunner(Probe probe, std::string addr, absl::Duration warn_within,
                     absl::Duration crit_within)
    : probe_(std::move(probe)),
      addr_(std::move(addr)),
      warn_within_(warn_within),
      crit_within_(crit_within) {
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx_ != nullptr) SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_NONE, nullptr);
  ERR_clear_error();
}

TLSRunner::~TLSRunner() { SSL_CTX_free(ssl_ctx_); }

state::CheckResult TLSRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  auto finish = [&, &run_ctx = run_ctx, &cancel = cancel](state::Status status, std::string output,
                                                          std::string perfdata) {
    // Result is given run_ctx, so it comes before cancel(); the other order would hand it a
    // context that had already ended.
    state::CheckResult r =
        probe_.Result(run_ctx, start, id, status, std::move(output), std::move(perfdata));
    cancel();
    return r;
  };
  auto fail = [&](std::string_view why) {
    return finish(state::Status::kCritical, absl::StrCat("TLS CRITICAL - ", base::ToAbsl(why)), "");
  };

  // "web:443" gives "web"; an address that does not split stays whole and is left to DialTCP.
  std::string server_name = addr_;
  if (base::Result<detail::HostPort> hp = detail::SplitHostPort(addr_); hp.ok()) {
    server_name = hp->host;
  }
  if (ssl_ctx_ == nullptr) return fail("tls: no client context");
  base::Result<detail::UniqueFd> conn = detail::DialTCP(run_ctx, addr_);
  if (!conn.ok()) return fail(conn.error().Text());

  // Declared before ssl and so destroyed after it: the block covers the handshake, the shutdown
  // and SSL_free.
  detail::SigpipeBlock no_sigpipe;
  std::unique_ptr<SSL, detail::SSLFree> ssl(SSL_new(ssl_ctx_));
  if (ssl == nullptr || SSL_set_fd(ssl.get(), conn->get()) != 1) {
    return fail(absl::StrCat("tls: ", detail::SSLErrorText(SSL_ERROR_SSL, 0)));
  }
  // Server names are host names; an address is never sent as one.
  if (!server_name.empty() && !detail::ParseIP(server_name)) {
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  }
  SSL_set_connect_state(ssl.get());
  if (std::optional<std::string> err = detail::DriveSSL(
          run_ctx, ssl.get(), conn->get(), [&] { return SSL_do_handshake(ssl.get()); })) {
    return fail(absl::StrCat("tls handshake: ", *err));
  }

  state::Status status = state::Status::kCritical;
  std::string output;
  std::string perfdata;
  const X509* leaf = SSL_get0_peer_certificate(ssl.get());
  std::optional<absl::Time> not_after = leaf ? NotAfter(leaf) : std::nullopt;
  if (leaf == nullptr) {
    output = "TLS CRITICAL - tls: the server presented no certificate";
  } else if (!not_after) {
    output = "TLS CRITICAL - tls: unreadable certificate expiry";
  } else {
    const absl::Duration left = *not_after - probe_.clk->Now().instant();
    perfdata =
        absl::StrFormat("expiry=%ds;%d;%d", absl::ToInt64Seconds(left),
                        absl::ToInt64Seconds(warn_within_), absl::ToInt64Seconds(crit_within_));
    const std::string date = absl::FormatTime("%Y-%m-%d", *not_after, absl::UTCTimeZone());
    absl::Duration rest;  // whole days only, truncated toward zero
    if (left <= absl::ZeroDuration()) {
      output = absl::StrFormat("TLS CRITICAL - certificate for %s expired %d day(s) ago (%s)",
                               addr_, absl::IDivDuration(-left, absl::Hours(24), &rest), date);
    } else {
      // Critical is tested first and both limits are inclusive: with limits of 14 and 3 days,
      // exactly 14 days left is a warning and exactly 3 is critical.
      status = left <= crit_within_   ? state::Status::kCritical
               : left <= warn_within_ ? state::Status::kWarning
                                      : state::Status::kOk;
      output = absl::StrFormat("TLS %s - certificate for %s expires in %d day(s) (%s)",
                               state::String(status), addr_,
                               absl::IDivDuration(left, absl::Hours(24), &rest), date);
    }
  }

  // One close_notify, not waiting for the server's: the connection ends here.
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_shutdown(ssl.get());
  std::optional<std::string> close_error;
  // A return of 0 means that the close_notify was sent and the peer's has not arrived, which is
  // enough here.
  if (rc < 0) {
    const int sys_errno = errno;
    const int err = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket these two only mean "not now"; the run does not wait and reports no
    // error for them.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      close_error = detail::SSLErrorText(err, sys_errno);
    }
  }
  ERR_clear_error();
  // Close runs even after a shutdown error, but the earlier error is the one reported. ssl does
  // not own the descriptor, so the later SSL_free does not close it again.
  if (base::Status st = conn->Close(); !st.ok() && !close_error) close_error = st.error().Text();
  if (close_error) absl::StrAppend(&output, "; close: ", *close_error);
  return finish(status, std::move(output), std::move(perfdata));
}

std::unique_ptr<TLSRunner> NewTLSRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr,
                                        absl::Duration warn_within, absl::Duration crit_within) {
  return std::unique_ptr<TLSRunner>(
      new TLSRunner(Probe{std::move(clk), timeout}, std::move(addr), warn_within, crit_within));
}

}  // namespace orvel::exec
