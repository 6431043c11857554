#pragma once
// TLSRunner: a check of the expiry of a TLS server's certificate. It reads
// the certificate the server presents without verifying it (neither its
// chain nor its name), so self-signed and expired certificates are judged
// too; the TLS context that skips verification belongs to the runner alone.
//
//   auto runner = exec::NewTLSRunner(clk, absl::Seconds(10), "www.example.com:443",
//                                    absl::Hours(14 * 24), absl::Hours(3 * 24));

#include <openssl/types.h>

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// Immutable once made; any number of runs may go on at once.
class TLSRunner final : public Runner {
 public:
  ~TLSRunner() override;
  TLSRunner(const TLSRunner&) = delete;
  TLSRunner& operator=(const TLSRunner&) = delete;

  // exec::Runner. Connects, completes a handshake sending the host part of
  // the address as server name (not for an IP address), and judges the
  // time left until the leaf certificate's notAfter, by the clock:
  //   "TLS OK - certificate for web:443 expires in 20 day(s) (2030-01-21)"
  //   WARNING within warn_within, CRITICAL within crit_within (same text),
  //   "TLS CRITICAL - certificate for web:443 expired 1 day(s) ago (2029-12-30)"
  //   at or past notAfter; day counts are whole days, truncated; the date is
  //   notAfter's in UTC. Perfdata "expiry=<left>s;<warn>;<crit>" in whole
  //   seconds (negative once expired).
  // A connect or handshake failure: CRITICAL "TLS CRITICAL - <error>", no
  // perfdata. A failure to close appends "; close: <error>".
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<TLSRunner> NewTLSRunner(std::shared_ptr<const clock::Clock>,
                                                 absl::Duration, std::string, absl::Duration,
                                                 absl::Duration);
  TLSRunner(Probe probe, std::string addr, absl::Duration warn_within, absl::Duration crit_within);

  const Probe probe_;
  const std::string addr_;  // host:port
  const absl::Duration warn_within_;
  const absl::Duration crit_within_;
  // Client context without verification; null when it could not be made
  // (every run then reports why).
  SSL_CTX* ssl_ctx_ = nullptr;
};

std::unique_ptr<TLSRunner> NewTLSRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr,
                                        absl::Duration warn_within, absl::Duration crit_within);

}  // namespace orvel::exec
