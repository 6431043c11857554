/*
 * Runs each added service on its own thread and stops the services one at a time. When a run
 * returns, its thread stores the status, reports a death if the context was still live, and then
 * closes done. Stop works from a copy of the list, so mu_ is not held while it waits. It cancels a
 * service, waits on done, and goes on to the next. Between the two groups of stops it polls the
 * drainers against the log's tip.
 */
#include "internal/lifecycle/supervisor.h"

#include <cstddef>
#include <tuple>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvel::lifecycle {

namespace {

// About one "still waiting" record a second per drainer.
constexpr absl::Duration kBarrierPoll = absl::Milliseconds(20);
constexpr int kPollsPerProgressRecord = 50;

}  // namespace

// Shared by the registrations_ list and the service's thread. err is a plain field, so other
// threads may read it only once done is closed.
struct Supervisor::Registration {
  std::string name;
  Service* svc = nullptr;
  Drainer* drainer = nullptr;  // svc as a Drainer, or null
  base::Context ctx;
  base::Canceler cancel;
  // Closed once the run has returned; err is written before that.
  base::Chan<int> done{0};
  base::Status err;
};

base::Result<uint64_t> NoopLogTip::LastSeq(const base::Context&) { return uint64_t{0}; }

Supervisor::Supervisor(std::shared_ptr<const clock::Clock> clk, base::log::Logger logger)
    : clk_(std::move(clk)), logger_(std::move(logger)) {}

std::unique_ptr<Supervisor> NewSupervisor(std::shared_ptr<const clock::Clock> clk,
                                          base::log::Logger logger) {
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(clk), std::move(logger)));
}

// Cancels everything before joining anything, so the services wind down side by side. The threads
// use this, so they must end before the members go.
Supervisor::~Supervisor() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mu_);
    for (const auto& reg : registrations_) reg->cancel();
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

void Supervisor::Add(std::string name, Service& svc) {
  auto reg = std::make_shared<Registration>();
  reg->name = std::move(name);
  reg->svc = &svc;
  // Service and Drainer are unrelated bases, so this is a cross-cast that depends on the object's
  // real type.
  reg->drainer = dynamic_cast<Drainer*>(&svc);
  // A fresh root: the process context must not stop a service behind the
  // supervisor's back, or the stop order would be lost.
  std::tie(reg->ctx, reg->cancel) = base::WithCancel(base::Context::Background());

  base::MutexLock lock(mu_);
  registrations_.push_back(reg);
  threads_.emplace_back([this, reg] {
    base::Status result = reg->svc->RunLoop(reg->ctx);
    reg->err = result;
    // A context that is still live means nobody asked for the stop. This test must come before the
    // cancel below, or no death would be noticed. Fail also precedes Close, so whoever sees done
    // closed can count on the death being reported.
    if (!reg->ctx.Done()) Fail(reg->name, result);
    reg->done.Close();
    reg->cancel();
  });
}

// The queue holds one entry, but that alone would let a second death in once the first was read.
// The once flag keeps it out.
void Supervisor::Fail(const std::string& name, const base::Status& result) {
  const base::Error err = result.ok() ? base::Error("stopped on its own") : result.error();
  logger_.Error("service died", {{"service", name}, {"error", err}});
  // TrySend, not Send: a queue nobody reads must not keep a dead service's
  // thread from ending.
  std::call_once(fail_once_, [&] { failed_.TrySend(base::Wrap(err, name)); });
}

base::Status Supervisor::Stop(LogTip& tip, absl::Duration timeout) {
  std::vector<std::shared_ptr<Registration>> regs;
  {
    base::MutexLock lock(mu_);
    regs = registrations_;
  }
  const base::Time start = clk_->Now();
  size_t drainers = 0;
  for (const auto& reg : regs) drainers += reg->drainer != nullptr;
  const size_t non_drainers = regs.size() - drainers;

  logger_.Info("shutdown starting",
               {{"services", regs.size()}, {"drainers", drainers}, {"non_drainers", non_drainers}});
  logger_.Info("stopping non-drainer services", {{"count", non_drainers}});
  // Holds ok results too; Join leaves them out of the returned status.
  std::vector<base::Status> failures;
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
    if ((*it)->drainer == nullptr) failures.push_back(StopOne(**it, timeout));
  }

  // One deadline covers the tip read and all drainers together, while each StopOne gets a fresh
  // bound.
  auto [deadline, cancel_deadline] = clk_->WithTimeout(base::Context::Background(), timeout);
  logger_.Info("waiting for drain barrier", {{"drainers", drainers}, {"timeout", timeout}});
  base::Result<uint64_t> target = tip.LastSeq(deadline);
  // Without a target there is nothing to compare against, so the drainers go straight to being
  // stopped.
  if (!target.ok()) {
    logger_.Error("determine final event log seq", {{"error", target.error()}});
  } else {
    logger_.Info("drain barrier target determined", {{"seq", *target}});
    for (const auto& reg : regs) {
      if (reg->drainer == nullptr) continue;
      base::Status st = WaitApplied(deadline, *reg, *target);
      if (st.ok()) continue;
      logger_.Error("service did not catch up before shutdown",
                    {{"service", reg->name}, {"error", st}});
      failures.push_back(base::Wrap(st, reg->name + ": did not catch up before shutdown"));
    }
  }
  cancel_deadline();

  logger_.Info("stopping drainer services", {{"count", drainers}});
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
    if ((*it)->drainer != nullptr) failures.push_back(StopOne(**it, timeout));
  }
  logger_.Info("shutdown complete", {{"elapsed", clk_->Now() - start}});
  return base::Join(failures);
}

base::Status Supervisor::StopOne(Registration& reg, absl::Duration timeout) {
  logger_.Info("stopping service", {{"service", reg.name}});
  const base::Time began = clk_->Now();
  reg.cancel();
  {
    auto [bound, cancel_bound] = clk_->WithTimeout(base::Context::Background(), timeout);
    // The result is ignored because IsClosed below decides, so a service that ends right at the
    // bound still counts as stopped.
    reg.done.Recv(bound).status().IgnoreError();
    cancel_bound();
  }
  const absl::Duration elapsed = clk_->Now() - began;
  if (!reg.done.IsClosed()) {
    // Joining would hang the stop of every service behind this one; the
    // role ends the process once its closes are done.
    stuck_.store(true, std::memory_order_release);
    logger_.Error("service did not stop", {{"service", reg.name}, {"elapsed", elapsed}});
    return base::Error(
        absl::StrFormat("%s: did not stop within %s", reg.name, base::FormatDuration(timeout)));
  }
  // A service that died earlier also comes through here, and its error is returned again.
  if (reg.err.ok() || base::Is(reg.err, base::kErrCanceled)) {
    logger_.Info("service stopped", {{"service", reg.name}, {"elapsed", elapsed}});
    return base::OkStatus();
  }
  logger_.Error("service stopped",
                {{"service", reg.name}, {"elapsed", elapsed}, {"error", reg.err}});
  return base::Wrap(reg.err, reg.name);
}

base::Status Supervisor::WaitApplied(const base::Context& deadline, const Registration& reg,
                                     uint64_t target) {
  logger_.Info("drain barrier waiting on service", {{"service", reg.name}, {"target", target}});
  for (int polls = 1;; ++polls) {
    // A drainer that has caught up passes even after the deadline.
    if (reg.drainer->AppliedSeq() >= target) return base::OkStatus();
    if (deadline.Done()) return deadline.Err();
    // If the deadline ends during this sleep, the wait fails without another look at AppliedSeq.
    if (!clk_->After(kBarrierPoll).Recv(deadline).ok()) return deadline.Err();
    // polls restarts for each drainer: the 50th sleep of 20 ms ends 1 s into its wait.
    if (polls % kPollsPerProgressRecord == 0) {
      logger_.Info(
          "drain barrier still waiting",
          {{"service", reg.name}, {"applied", reg.drainer->AppliedSeq()}, {"target", target}});
    }
  }
}

}  // namespace orvel::lifecycle
