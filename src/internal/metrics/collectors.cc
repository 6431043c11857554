/*
 * Computes gauge values afresh at each registry read instead of keeping them updated between
 * reads. One collector asks the log for its tip, then walks the registered followers under a mutex
 * and subtracts what each has applied; the other tallies the rows of a projection table. Describe
 * hands out the same descriptors that Collect attaches to its samples, so the two must be changed
 * together.
 */
#include "internal/metrics/collectors.h"

#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "internal/metrics/families.h"
#include "state/enums.h"

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

EventlogLagCollector::EventlogLagCollector(std::shared_ptr<lifecycle::LogTip> src)
    : src_(std::move(src)),
      last_seq_desc_("orvel_eventlog_last_seq",
                     "Seq assigned to the most recently appended event log entry."),
      lag_desc_("orvel_eventlog_consumer_lag",
                "Number of event log entries a follower has not yet applied.", {"follower"}),
      last_applied_desc_("orvel_eventlog_consumer_last_applied_timestamp_seconds",
                         "Unix time of the event the named follower most recently applied; "
                         "absent for followers that do not report it.",
                         {"follower"}) {}

std::shared_ptr<EventlogLagCollector> NewEventlogLagCollector(
    std::shared_ptr<lifecycle::LogTip> src) {
  return std::shared_ptr<EventlogLagCollector>(new EventlogLagCollector(std::move(src)));
}

void EventlogLagCollector::RegisterFollower(const std::string& name,
                                            const lifecycle::Drainer& follower) {
  base::MutexLock lock(mu_);
  followers_[name] = &follower;
}

void EventlogLagCollector::UnregisterFollower(const std::string& name) {
  // Collect holds this mutex while it calls the followers. Once this method returns, no read is
  // still using the pointer stored under name, so the caller may then destroy the follower.
  base::MutexLock lock(mu_);
  followers_.erase(name);
}

void EventlogLagCollector::Describe(std::vector<pm::Desc>& out) const {
  out.push_back(last_seq_desc_);
  out.push_back(lag_desc_);
  out.push_back(last_applied_desc_);
}

base::Status EventlogLagCollector::Collect(std::vector<pm::ConstMetric>& out) const {
  // Read before taking the lock, so a slow log does not hold up registering or unregistering.
  base::Result<uint64_t> last = src_->LastSeq(base::Context::Background());
  // An unreadable log leaves this read without lag series rather than
  // failing the whole scrape.
  if (!last.ok()) return base::OkStatus();
  out.push_back({.desc = last_seq_desc_,
                 .type = pm::MetricType::kGauge,
                 .value = static_cast<double>(*last)});
  base::MutexLock lock(mu_);
  for (const auto& [name, follower] : followers_) {
    const uint64_t applied = follower->AppliedSeq();
    // The tip was read first, so a follower may have moved past it by now. The operands are
    // unsigned and a plain subtraction would wrap: tip 100 with 60 applied gives 40, with 130
    // applied it gives 0.
    const uint64_t lag = *last > applied ? *last - applied : 0;
    out.push_back({.desc = lag_desc_,
                   .type = pm::MetricType::kGauge,
                   .label_values = {name},
                   .value = static_cast<double>(lag)});
    // A cross cast: it succeeds when the follower's class derives from AppliedAtSource as well as
    // Drainer, and gives null otherwise.
    const auto* at = dynamic_cast<const AppliedAtSource*>(follower);
    if (at == nullptr) continue;
    const base::Time t = at->AppliedAt();
    if (t.IsZero()) continue;
    out.push_back({.desc = last_applied_desc_,
                   .type = pm::MetricType::kGauge,
                   .label_values = {name},
                   .value = Seconds(t.instant() - absl::UnixEpoch())});
  }
  return base::OkStatus();
}

ObjectsCollector::ObjectsCollector(std::shared_ptr<const projection::Table> src)
    : src_(std::move(src)),
      desc_("orvel_objects", "Number of monitored objects by kind and current status.",
            {"kind", "state"}) {}

std::shared_ptr<ObjectsCollector> NewObjectsCollector(
    std::shared_ptr<const projection::Table> src) {
  return std::shared_ptr<ObjectsCollector>(new ObjectsCollector(std::move(src)));
}

void ObjectsCollector::Describe(std::vector<pm::Desc>& out) const { out.push_back(desc_); }

base::Status ObjectsCollector::Collect(std::vector<pm::ConstMetric>& out) const {
  // The keys only borrow their text until the second loop copies it into strings, so what
  // state::String returns has to outlive the counting loop.
  std::map<std::pair<std::string_view, std::string_view>, int64_t> counts;
  for (const projection::Object& row : src_->Objects()) {
    const std::string_view kind = row.id.IsHost() ? "host" : "service";
    // A new pair starts at zero, so two OK hosts end as 2 under host and OK.
    ++counts[{kind, state::String(row.state.status)}];
  }
  for (const auto& [pair, n] : counts) {
    out.push_back({.desc = desc_,
                   .type = pm::MetricType::kGauge,
                   .label_values = {std::string(pair.first), std::string(pair.second)},
                   .value = static_cast<double>(n)});
  }
  return base::OkStatus();
}

}  // namespace orvel::metrics
