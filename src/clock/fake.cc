#include "clock/fake.h"

#include <vector>

namespace orvel::clock {

Fake::Fake(base::Time start) : now_(start) {}

base::Time Fake::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

base::Chan<base::Time> Fake::After(absl::Duration d) const {
  base::Chan<base::Time> ch(1);
  std::lock_guard lock(mu_);
  if (d <= absl::ZeroDuration()) {
    ch.TrySend(now_);
    return ch;
  }
  timers_.emplace(std::make_pair(now_.instant() + d, next_seq_++), ch);
  added_.Close();
  added_ = base::Chan<int>();
  return ch;
}

void Fake::Advance(absl::Duration d) {
  std::vector<std::pair<base::Time, base::Chan<base::Time>>> due;
  {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
    while (!timers_.empty() && timers_.begin()->first.first <= now_.instant()) {
      auto node = timers_.extract(timers_.begin());
      due.emplace_back(base::Time(node.key().first, now_.zone()), std::move(node.mapped()));
    }
  }
  // Each channel has room for exactly the one value it ever gets.
  for (auto& [when, ch] : due) ch.TrySend(when);
}

size_t Fake::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

base::Status Fake::WaitForTimers(const base::Context& ctx, size_t n) const {
  for (;;) {
    base::Chan<int> added;
    {
      std::lock_guard lock(mu_);
      if (timers_.size() >= n) return base::OkStatus();
      added = added_;
    }
    base::Result<int> r = added.Recv(ctx);
    if (!r.ok() && !base::Is(r.error(), base::kErrChanClosed)) return r.error();
  }
}

}  // namespace orvel::clock
