#include "exec/tcp_probe.h"

#include "absl/strings/str_cat.h"
#include "exec/probe_net.h"

namespace orvel::exec {
namespace {

// The OK text and perfdata of a connection made in elapsed; "; close:
// <error>" follows the text when the close failed.
std::pair<std::string, std::string> OKText(std::string_view prefix, absl::Duration elapsed,
                                           base::Status closed) {
  std::string output;
  output.reserve(prefix.size() + 16);
  output.append(prefix);
  AppendSeconds(output, elapsed, 3);
  output.push_back('s');
  if (!closed.ok()) absl::StrAppend(&output, "; close: ", closed.error().Text());
  return {std::move(output), PerfSeconds("time", elapsed)};
}

}  // namespace

TCPRunner::TCPRunner(Probe probe, std::string addr)
    : probe_(std::move(probe)),
      addr_(std::move(addr)),
      ok_prefix_(absl::StrCat("TCP OK - connected to ", addr_, " in ")) {
  base::Result<detail::HostPort> hp = detail::SplitHostPort(addr_);
  if (!hp.ok()) return;
  base::Result<uint16_t> port = detail::ParsePort(hp->port);
  if (!port.ok()) return;
  // An empty host means this machine, as DialTCP reads it.
  if (std::optional<detail::IPAddr> ip =
          detail::ParseIP(hp->host.empty() ? std::string_view("127.0.0.1") : hp->host)) {
    literal_ = ip->WithPort(*port);
  }
}

state::CheckResult TCPRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  if (literal_.has_value()) {
    // Nothing to look up: the connect's own wait keeps to the time-out, and
    // the run needs no context of its own.
    const absl::Time deadline = probe_.Deadline();
    base::Result<detail::UniqueFd> conn = detail::DialIP(ctx, *literal_, deadline);
    if (!conn.ok()) {
      return probe_.Result(ctx, deadline, start, id, state::Status::kCritical,
                           "TCP CRITICAL - " + conn.error().Text(), "");
    }
    const absl::Duration elapsed = probe_.clk->Now() - start;
    auto [output, perfdata] = OKText(ok_prefix_, elapsed, conn->Close());
    return probe_.Result(ctx, deadline, start, id, state::Status::kOk, std::move(output),
                         std::move(perfdata));
  }
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  base::Result<detail::UniqueFd> conn = detail::DialTCP(run_ctx, addr_);
  if (!conn.ok()) {
    state::CheckResult r = probe_.Result(run_ctx, start, id, state::Status::kCritical,
                                         "TCP CRITICAL - " + conn.error().Text(), "");
    cancel();
    return r;
  }
  const absl::Duration elapsed = probe_.clk->Now() - start;
  auto [output, perfdata] = OKText(ok_prefix_, elapsed, conn->Close());
  state::CheckResult r =
      probe_.Result(run_ctx, start, id, state::Status::kOk, std::move(output), std::move(perfdata));
  cancel();
  return r;
}

std::unique_ptr<TCPRunner> NewTCPRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr) {
  return std::unique_ptr<TCPRunner>(new TCPRunner(Probe{std::move(clk), timeout}, std::move(addr)));
}

}  // namespace orvel::exec
