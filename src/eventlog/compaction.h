#pragma once
// Compaction: ageing out old events of the kinds that have a retention.
// Compactor is what a transport offers when it ages events out by itself in
// passes (the embedded store; NATS on servers without per-message time to
// live); the process looks for it on its transport
// and then runs a CompactionService over it.
//
//   if (auto* c = dynamic_cast<eventlog::Compactor*>(transport.get())) {
//     auto svc = eventlog::NewCompactionService(*c, retention, interval, clock, logger);
//     supervisor.Register("compaction", ...svc->RunLoop(ctx)...);
//   }

#include <memory>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/log.h"

namespace orvel::eventlog {

class Compactor {
 public:
  virtual ~Compactor() = default;
  // Deletes the events that are older than their kind's retention at now,
  // and returns how many it deleted. On failure (ctx's end included) the
  // count means nothing; the embedded store then deleted nothing, the NATS
  // transport keeps the kinds it purged before the failure purged.
  virtual base::Result<int> Compact(const base::Context& ctx, const Retention& retention,
                                    base::Time now) = 0;
};

inline constexpr absl::Duration kDefaultCompactionInterval = absl::Hours(1);

// Runs compaction passes one after another.
class CompactionService {
 public:
  CompactionService(const CompactionService&) = delete;
  CompactionService& operator=(const CompactionService&) = delete;

  // A pass at once, then one each time the interval has passed since the
  // previous pass ended, each with the retention and the clock's time,
  // until ctx ends; then returns ctx's error. A failed pass is logged at
  // error as "event log compaction" with "error", a pass that deleted
  // events at info with "deleted"; a pass cut short by ctx's end is not
  // logged.
  base::Status RunLoop(const base::Context& ctx);

 private:
  friend std::unique_ptr<CompactionService> NewCompactionService(
      Compactor& target, Retention retention, absl::Duration interval,
      std::shared_ptr<const clock::Clock> clk, base::log::Logger logger);
  CompactionService(Compactor& target, Retention retention, absl::Duration interval,
                    std::shared_ptr<const clock::Clock> clk, base::log::Logger logger);

  Compactor& target_;
  const Retention retention_;
  const absl::Duration interval_;
  const std::shared_ptr<const clock::Clock> clock_;
  const base::log::Logger logger_;
};

// A service over target, which must outlive it. An interval of zero or less
// stands for kDefaultCompactionInterval.
std::unique_ptr<CompactionService> NewCompactionService(Compactor& target, Retention retention,
                                                        absl::Duration interval,
                                                        std::shared_ptr<const clock::Clock> clk,
                                                        base::log::Logger logger);

}  // namespace orvel::eventlog
