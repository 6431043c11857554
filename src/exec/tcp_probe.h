#pragma once
// TCPRunner: a check that connects to a TCP address and closes the
// connection again.
//
//   auto runner = exec::NewTCPRunner(clk, absl::Seconds(10), "db1:5432");

#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/net.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// Immutable once made; any number of runs may go on at once.
class TCPRunner final : public Runner {
 public:
  TCPRunner(const TCPRunner&) = delete;
  TCPRunner& operator=(const TCPRunner&) = delete;

  // exec::Runner. Connects to the address (every address of its host in
  // turn) under the time-out:
  //   OK       "TCP OK - connected to db1:5432 in 0.012s", perfdata time=0.012345s
  //   CRITICAL "TCP CRITICAL - dial tcp 10.0.0.5:5432: connect: connection refused",
  //            no perfdata
  // A failure to close the connection appends "; close: <error>" to the OK text.
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;
  // With a literal address the connect is begun here, and concludes here
  // when the peer answers at once (this machine's, usually); a name is
  // looked up by Run.
  bool Begins() const override { return literal_.has_value(); }
  std::optional<state::CheckResult> Begin(const base::Context& ctx, const state::ObjectID& id,
                                          std::shared_ptr<Runner>& rest) override;

 private:
  friend std::unique_ptr<TCPRunner> NewTCPRunner(std::shared_ptr<const clock::Clock>,
                                                 absl::Duration, std::string);
  TCPRunner(Probe probe, std::string addr);

  const Probe probe_;
  const std::string addr_;  // host:port
  // The address when its host is a literal (or empty), read once; a name is
  // looked up on every run.
  std::optional<base::net::IPAddr> literal_;
  const std::string ok_prefix_;  // "TCP OK - connected to <addr> in "
};

std::unique_ptr<TCPRunner> NewTCPRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr);

}  // namespace orvel::exec
