#pragma once
// DNSRunner: a check that resolves a name through one given name server.
//
//   auto runner = exec::NewDNSRunner(clk, absl::Seconds(5), "10.0.0.53:53", "www.example.com");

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
class DNSRunner final : public Runner {
 public:
  DNSRunner(const DNSRunner&) = delete;
  DNSRunner& operator=(const DNSRunner&) = delete;

  // exec::Runner. Asks the server alone (over UDP, and TCP for truncated
  // answers; never the hosts file or the system's name servers) for the A
  // and AAAA records of the name:
  //   OK       "DNS OK - www.example.com resolved to 10.0.0.1, 10.0.0.2 in 0.004s",
  //            the addresses in the order of the answers, perfdata time=0.004321s
  //   CRITICAL "DNS CRITICAL - lookup nx.example.com on 10.0.0.53:53: Domain name
  //            not found" (any failure, the server's address included), no perfdata
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<DNSRunner> NewDNSRunner(std::shared_ptr<const clock::Clock>,
                                                 absl::Duration, std::string, std::string);
  DNSRunner(Probe probe, std::string server, std::string name)
      : probe_(std::move(probe)), server_(std::move(server)), name_(std::move(name)) {}

  const Probe probe_;
  const std::string server_;  // host:port of the name server
  const std::string name_;    // the name to resolve
};

std::unique_ptr<DNSRunner> NewDNSRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string server,
                                        std::string name);

}  // namespace orvel::exec
