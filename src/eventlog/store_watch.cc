#include "eventlog/store_watch.h"

#include <optional>
#include <utility>

#include "base/chan.h"

namespace orvel::eventlog {

base::Status StorageWatchService::RunLoop(const base::Context& ctx) {
  for (;;) {
    if (base::Status st = target_.CheckStorage(); !st.ok()) {
      logger_.Error("event log storage changed", {{"error", st}});
      return st;
    }
    const base::Chan<base::Time> timer = clock_->After(interval_);
    base::Result<int> woken =
        base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}));
    if (!woken.ok()) return ctx.Err();
  }
}

std::unique_ptr<StorageWatchService> NewStorageWatchService(StorageWatch& target,
                                                            absl::Duration interval,
                                                            std::shared_ptr<const clock::Clock> clk,
                                                            base::log::Logger logger) {
  return std::unique_ptr<StorageWatchService>(new StorageWatchService(
      target, interval > absl::ZeroDuration() ? interval : kStorageCheckInterval, std::move(clk),
      std::move(logger)));
}

}  // namespace orvel::eventlog
