/*
 * Settles a reply at most once and passes the outcome on. The first Complete stores it under the
 * mutex, then closes the channel Wait listens on and runs the stored functions; later calls change
 * nothing. Destroying a Responder goes through Complete too, unless Pass was called.
 */
#include "command/reply.h"

#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace orvel::command {

base::Error NewOutcomeError(const base::Error& kind, std::string text) {
  return base::Error::Wrapping(std::move(text), {kind});
}

base::Error WrapOutcomeError(const base::Error& kind, const base::Error& cause,
                             std::string_view text) {
  return base::Error::Wrapping(absl::StrCat(base::ToAbsl(text), ": ", cause.Text()), {kind, cause});
}

bool Reply::Complete(base::Status outcome) {
  std::vector<std::function<void(const base::Status&)>> then;
  // outcome_ never changes once set, so it is read without the lock.
  const base::Status* set = nullptr;
  {
    base::MutexLock lock(mu_);
    if (outcome_) return false;
    outcome_ = std::move(outcome);
    set = &*outcome_;
    // Taken under the lock that sets outcome_, so a function is either in this list or finds the
    // outcome in OnComplete, and runs once.
    then.swap(then_);
  }
  // Must follow the store to outcome_: Wait dereferences Outcome() once this wakes it.
  done_.Close();
  for (const auto& f : then) f(*set);
  return true;
}

base::Status Reply::Wait(const base::Context& ctx) const {
  base::Result<int> waited = base::Select(ctx, base::OnRecv(done_, [](std::optional<int>) {}));
  if (!waited.ok()) {
    // An outcome that is there wins over the end of ctx.
    if (std::optional<base::Status> o = Outcome()) return *o;
    return waited.status();
  }
  return *Outcome();
}

std::optional<base::Status> Reply::Outcome() const {
  base::MutexLock lock(mu_);
  return outcome_;
}

void Reply::OnComplete(std::function<void(const base::Status&)> f) {
  const base::Status* set = nullptr;
  {
    base::MutexLock lock(mu_);
    if (!outcome_) {
      then_.push_back(std::move(f));
      return;
    }
    set = &*outcome_;
  }
  f(*set);
}

Responder::~Responder() {
  if (passed_.load(std::memory_order_acquire)) return;
  reply_->Complete(NewOutcomeError(kErrUnavailable, "command: dropped before it was applied"));
}

std::pair<Request, std::shared_ptr<Reply>> NewRequest(Command c) {
  auto reply = std::make_shared<Reply>();
  // The returned reply holds no reference to the Responder, so a waiter cannot keep an abandoned
  // request unanswered.
  return {Request(std::move(c), std::make_shared<Responder>(reply)), reply};
}

}  // namespace orvel::command
