#include "livestatus/activity.h"

#include "absl/time/time.h"
#include "base/mutex.h"

namespace orvel::livestatus {

namespace {
constexpr absl::Duration kSampleEvery = absl::Seconds(10);
constexpr absl::Duration kWindow = absl::Minutes(1);
}  // namespace

Activity::Activity(base::Time start) { samples_[0].at = start; }

double Activity::Rate(Counter c, base::Time now) {
  const uint64_t total = Total(c);
  base::MutexLock lock(mu_);
  // Samples are taken as rates are read, so an idle server keeps none.
  if (now - samples_[newest_].at >= kSampleEvery) {
    newest_ = (newest_ + 1) % kSamples;
    samples_[newest_].at = now;
    for (int k = 0; k < kCounters; ++k) samples_[newest_].totals[k] = Total(Counter(k));
    if (count_ < kSamples) ++count_;
  }
  // The newest sample at least a window old, else the oldest one.
  const Sample* from = &samples_[(newest_ - (count_ - 1) + kSamples) % kSamples];
  for (int i = count_ - 2; i >= 0; --i) {
    const Sample& s = samples_[(newest_ - i + kSamples) % kSamples];
    if (now - s.at >= kWindow) from = &s;
  }
  const double seconds = absl::ToDoubleSeconds(now - from->at);
  if (seconds <= 0) return 0;
  return static_cast<double>(total - from->totals[c]) / seconds;
}

}  // namespace orvel::livestatus
