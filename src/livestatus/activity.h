#pragma once
// Activity: what the server and its read model did since they started,
// counted for the "status" table. Any thread may count and read.

#include <array>
#include <atomic>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "base/time.h"

namespace orvel::livestatus {

class Activity {
 public:
  enum Counter : uint8_t {
    kConnections = 0,  // connections accepted
    kRequests,         // requests read, queries and commands
    kCommands,         // COMMAND lines
    kHostChecks,       // host check results the read model applied
    kServiceChecks,    // service check results the read model applied
    kCounters,
  };

  // Counting starts at start, which the first rates reach back to.
  explicit Activity(base::Time start);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void Add(Counter c, uint64_t n = 1) { totals_[c].fetch_add(n, std::memory_order_relaxed); }
  uint64_t Total(Counter c) const { return totals_[c].load(std::memory_order_relaxed); }
  // Per second over about the last minute before now (since the start, when
  // that is more recent); 0 when no time passed.
  double Rate(Counter c, base::Time now);

 private:
  struct Sample {
    base::Time at;
    std::array<uint64_t, kCounters> totals{};
  };
  static constexpr int kSamples = 7;  // one per 10 s: a minute between oldest and newest

  std::array<std::atomic<uint64_t>, kCounters> totals_{};
  base::Mutex mu_;
  std::array<Sample, kSamples> samples_ ABSL_GUARDED_BY(mu_);
  int newest_ ABSL_GUARDED_BY(mu_) = 0;
  int count_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace orvel::livestatus
