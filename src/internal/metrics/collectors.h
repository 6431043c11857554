#pragma once
// Collectors that compute their values when the registry is read: the
// event-log lag of every registered follower, and the number of monitored
// objects by kind and status. Both are safe to read from any thread.
//
//   auto lag = metrics::NewEventlogLagCollector(tip);
//   registry->MustRegister(lag);
//   lag->RegisterFollower("ui", ui_follower);   // a lifecycle::Drainer

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/lifecycle/supervisor.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "projection/table.h"

namespace orvel::metrics {

// Offered by a follower that knows when the event it applied last occurred;
// the lag collector then adds its timestamp series. Called from the
// registry's reading thread.
class AppliedAtSource {
 public:
  virtual ~AppliedAtSource() = default;
  // The zero time while nothing is known.
  virtual base::Time AppliedAt() const = 0;
};

// Yields orvel_eventlog_last_seq, and for each registered follower
// orvel_eventlog_consumer_lag{follower} and, when it offers a non-zero
// AppliedAt, orvel_eventlog_consumer_last_applied_timestamp_seconds{follower}.
// A read whose source cannot give the last sequence number yields nothing.
class EventlogLagCollector final : public platform::metrics::Collector {
 public:
  EventlogLagCollector(const EventlogLagCollector&) = delete;
  EventlogLagCollector& operator=(const EventlogLagCollector&) = delete;

  // Adds or replaces the follower under name; it must stay alive until it
  // is unregistered. Its AppliedSeq (and AppliedAt) is called from the
  // registry's reading thread.
  void RegisterFollower(const std::string& name, const lifecycle::Drainer& follower);
  // Removes the follower; an unknown name is ignored.
  void UnregisterFollower(const std::string& name);

  // platform::metrics::Collector
  void Describe(std::vector<platform::metrics::Desc>& out) const override;
  base::Status Collect(std::vector<platform::metrics::ConstMetric>& out) const override;

 private:
  friend std::shared_ptr<EventlogLagCollector> NewEventlogLagCollector(
      std::shared_ptr<lifecycle::LogTip> src);
  explicit EventlogLagCollector(std::shared_ptr<lifecycle::LogTip> src);

  const std::shared_ptr<lifecycle::LogTip> src_;
  mutable base::Mutex mu_;
  std::map<std::string, const lifecycle::Drainer*> followers_ ABSL_GUARDED_BY(mu_);
  const platform::metrics::Desc last_seq_desc_;
  const platform::metrics::Desc lag_desc_;
  const platform::metrics::Desc last_applied_desc_;
};

// A lag collector over the event log's last sequence number, with no
// followers.
std::shared_ptr<EventlogLagCollector> NewEventlogLagCollector(
    std::shared_ptr<lifecycle::LogTip> src);

// Yields orvel_objects{kind,state}: the rows of a projection table counted
// by kind ("host", or "service" for services and business processes) and
// upper-case status text. Pairs without rows are not yielded.
class ObjectsCollector final : public platform::metrics::Collector {
 public:
  ObjectsCollector(const ObjectsCollector&) = delete;
  ObjectsCollector& operator=(const ObjectsCollector&) = delete;

  // platform::metrics::Collector
  void Describe(std::vector<platform::metrics::Desc>& out) const override;
  base::Status Collect(std::vector<platform::metrics::ConstMetric>& out) const override;

 private:
  friend std::shared_ptr<ObjectsCollector> NewObjectsCollector(
      std::shared_ptr<const projection::Table> src);
  explicit ObjectsCollector(std::shared_ptr<const projection::Table> src);

  const std::shared_ptr<const projection::Table> src_;
  const platform::metrics::Desc desc_;
};

std::shared_ptr<ObjectsCollector> NewObjectsCollector(std::shared_ptr<const projection::Table> src);

}  // namespace orvel::metrics
