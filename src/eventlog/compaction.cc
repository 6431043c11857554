/*
 * Runs event log compaction as a blocking loop: make a pass, log its outcome, wait on a timer that
 * the context can cut short. The service carries nothing from one pass to the next, so a failed
 * pass is simply followed by another after the usual wait.
 */
#include "eventlog/compaction.h"

#include <optional>
#include <utility>

#include "base/chan.h"

namespace orvel::eventlog {

CompactionService::CompactionService(Compactor& target, Retention retention,
                                     absl::Duration interval,
                                     std::shared_ptr<const clock::Clock> clk,
                                     base::log::Logger logger)
    : target_(target),
      retention_(retention),
      interval_(interval > absl::ZeroDuration() ? interval : kDefaultCompactionInterval),
      clock_(std::move(clk)),
      logger_(std::move(logger)) {}

base::Status CompactionService::RunLoop(const base::Context& ctx) {
  for (;;) {
    base::Result<int> deleted = target_.Compact(ctx, retention_, clock_->Now());
    // Tested before the result, so that an error brought on by ctx ending isn't logged as a failed
    // pass.
    if (ctx.Done()) return ctx.Err();
    if (!deleted.ok()) {
      logger_.Error("event log compaction", {{"error", deleted.error()}});
    } else if (*deleted > 0) {
      logger_.Info("event log compaction", {{"deleted", *deleted}});
    }
    // Started only after the pass returns, so passes in this loop can't overlap: with a one-hour
    // interval, a ten-minute pass puts the next start 70 minutes after the last.
    const base::Chan<base::Time> timer = clock_->After(interval_);
    base::Result<int> woken =
        base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}));
    // The timer is the sole case, so the index in woken tells nothing; a failed Select is taken as
    // ctx having ended.
    if (!woken.ok()) return ctx.Err();
  }
}

std::unique_ptr<CompactionService> NewCompactionService(Compactor& target, Retention retention,
                                                        absl::Duration interval,
                                                        std::shared_ptr<const clock::Clock> clk,
                                                        base::log::Logger logger) {
  // std::make_unique can't reach the private constructor; this function can, as a friend.
  return std::unique_ptr<CompactionService>(
      new CompactionService(target, retention, interval, std::move(clk), std::move(logger)));
}

}  // namespace orvel::eventlog
