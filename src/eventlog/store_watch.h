#pragma once
// Watching the storage under a transport that lives in local files (the
// embedded store): StorageWatch is what such a transport offers, and the
// process runs a StorageWatchService over it, so that a folder removed or
// replaced under a running process stops it instead of losing what it
// writes from then on.
//
//   if (auto* w = dynamic_cast<eventlog::StorageWatch*>(transport.get())) {
//     auto svc = eventlog::NewStorageWatchService(*w, eventlog::kStorageCheckInterval, clock,
//     logger); supervisor.Register("store-watch", ...svc->RunLoop(ctx)...);
//   }

#include <memory>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clock/clock.h"

namespace orvel::eventlog {

class StorageWatch {
 public:
  virtual ~StorageWatch() = default;
  // Ok while the storage is the one the transport opened; else the first
  // change found, for good: every later flush fails with it too. Ok after
  // the transport is closed. Callable from any thread.
  virtual base::Status CheckStorage() = 0;
};

inline constexpr absl::Duration kStorageCheckInterval = absl::Seconds(2);

// Checks a watched storage until it changes.
class StorageWatchService {
 public:
  StorageWatchService(const StorageWatchService&) = delete;
  StorageWatchService& operator=(const StorageWatchService&) = delete;

  // A check at once, then one each interval, until ctx ends (then ctx's
  // error) or a check fails: that failure is logged at error as "event log
  // storage changed" with "error" and returned.
  base::Status RunLoop(const base::Context& ctx);

 private:
  friend std::unique_ptr<StorageWatchService> NewStorageWatchService(
      StorageWatch& target, absl::Duration interval, std::shared_ptr<const clock::Clock> clk,
      base::log::Logger logger);
  StorageWatchService(StorageWatch& target, absl::Duration interval,
                      std::shared_ptr<const clock::Clock> clk, base::log::Logger logger)
      : target_(target), interval_(interval), clock_(std::move(clk)), logger_(std::move(logger)) {}

  StorageWatch& target_;
  const absl::Duration interval_;
  const std::shared_ptr<const clock::Clock> clock_;
  const base::log::Logger logger_;
};

// A service over target, which must outlive it. An interval of zero or less
// stands for kStorageCheckInterval.
std::unique_ptr<StorageWatchService> NewStorageWatchService(StorageWatch& target,
                                                            absl::Duration interval,
                                                            std::shared_ptr<const clock::Clock> clk,
                                                            base::log::Logger logger);

}  // namespace orvel::eventlog
