#include "exec/tcp_probe.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "exec/probe_net.h"

namespace orvel::exec {

state::CheckResult TCPRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  base::Result<detail::UniqueFd> conn = detail::DialTCP(run_ctx, addr_);
  if (!conn.ok()) {
    state::CheckResult r = probe_.Result(run_ctx, start, id, state::Status::kCritical,
                                         "TCP CRITICAL - " + conn.error().Text(), "");
    cancel();
    return r;
  }
  const absl::Duration elapsed = probe_.clk->Now() - start;
  std::string output =
      absl::StrFormat("TCP OK - connected to %s in %.3fs", addr_, absl::ToDoubleSeconds(elapsed));
  if (base::Status st = conn->Close(); !st.ok()) {
    absl::StrAppend(&output, "; close: ", st.error().Text());
  }
  state::CheckResult r = probe_.Result(run_ctx, start, id, state::Status::kOk, std::move(output),
                                       PerfSeconds("time", elapsed));
  cancel();
  return r;
}

std::unique_ptr<TCPRunner> NewTCPRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr) {
  return std::unique_ptr<TCPRunner>(new TCPRunner(Probe{std::move(clk), timeout}, std::move(addr)));
}

}  // namespace orvel::exec
