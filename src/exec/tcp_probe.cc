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

// The result of a connect to a literal address begun at start under
// deadline.
state::CheckResult Concluded(const Probe& probe, std::string_view ok_prefix,
                             const base::Context& ctx, absl::Time deadline, base::Time start,
                             const state::ObjectID& id, base::Result<detail::UniqueFd> conn) {
  if (!conn.ok()) {
    return probe.Result(ctx, deadline, start, id, state::Status::kCritical,
                        "TCP CRITICAL - " + conn.error().Text(), "");
  }
  const absl::Duration elapsed = probe.clk->Now() - start;
  auto [output, perfdata] = OKText(ok_prefix, elapsed, conn->Close());
  return probe.Result(ctx, deadline, start, id, state::Status::kOk, std::move(output),
                      std::move(perfdata));
}

// The rest of a check whose connect Begin started: it waits for the
// connect under the check's deadline.
class Connecting final : public Runner {
 public:
  Connecting(Probe probe, std::string ok_prefix, detail::IPAddr target, detail::UniqueFd fd,
             base::Time start, absl::Time deadline)
      : probe_(std::move(probe)),
        ok_prefix_(std::move(ok_prefix)),
        target_(target),
        fd_(std::move(fd)),
        start_(start),
        deadline_(deadline) {}

  // Runs once, for the one check it was made for.
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override {
    return Concluded(probe_, ok_prefix_, ctx, deadline_, start_, id,
                     detail::FinishDialIP(ctx, std::move(fd_), target_, deadline_));
  }

 private:
  const Probe probe_;
  const std::string ok_prefix_;
  const detail::IPAddr target_;
  detail::UniqueFd fd_;
  const base::Time start_;
  const absl::Time deadline_;
};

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
    return Concluded(probe_, ok_prefix_, ctx, deadline, start, id,
                     detail::DialIP(ctx, *literal_, deadline));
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

std::optional<state::CheckResult> TCPRunner::Begin(const base::Context& ctx,
                                                   const state::ObjectID& id,
                                                   std::shared_ptr<Runner>& rest) {
  if (!literal_.has_value()) return std::nullopt;
  const base::Time start = probe_.clk->Now();
  const absl::Time deadline = probe_.Deadline();
  bool done = false;
  base::Result<detail::UniqueFd> conn = detail::BeginDialIP(ctx, *literal_, done);
  if (!done) {
    rest = std::make_shared<Connecting>(probe_, ok_prefix_, *literal_, std::move(*conn), start,
                                        deadline);
    return std::nullopt;
  }
  return Concluded(probe_, ok_prefix_, ctx, deadline, start, id, std::move(conn));
}

std::unique_ptr<TCPRunner> NewTCPRunner(std::shared_ptr<const clock::Clock> clk,
                                        absl::Duration timeout, std::string addr) {
  return std::unique_ptr<TCPRunner>(new TCPRunner(Probe{std::move(clk), timeout}, std::move(addr)));
}

}  // namespace orvel::exec
