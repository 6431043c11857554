#pragma once
// WorkMetrics: remote work, both sides: the dispatcher's dispatches and
// time-outs, and what a -target worker took off its queue. Safe for use
// from any number of threads.
//
//   auto m = metrics::NewWorkMetrics(*registry);

#include <memory>
#include <string_view>

#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"
#include "work/dispatcher.h"
#include "work/worker.h"

namespace orvel::metrics {

class WorkMetrics final : public work::Observer, public work::WorkerObserver {
 public:
  WorkMetrics(const WorkMetrics&) = delete;
  WorkMetrics& operator=(const WorkMetrics&) = delete;

  // work::Observer
  void Dispatched(std::string_view zone) override;
  void LateResult() override;
  void Redispatched(std::string_view zone) override;
  void Rejected(std::string_view zone) override;
  void TimedOut(std::string_view zone) override;

  // work::WorkerObserver
  void ObserveHandled(std::string_view zone, std::string_view outcome) override;

 private:
  friend std::shared_ptr<WorkMetrics> NewWorkMetrics(platform::metrics::Registry& registry);
  explicit WorkMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> work_dispatched_;
  const std::shared_ptr<platform::metrics::CounterVec> work_timeouts_;
  const std::shared_ptr<platform::metrics::CounterVec> work_redispatched_;
  const std::shared_ptr<platform::metrics::CounterVec> work_rejected_;
  const std::shared_ptr<platform::metrics::Counter> work_late_results_;
  const std::shared_ptr<platform::metrics::CounterVec> work_handled_;
};

// WorkMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<WorkMetrics> NewWorkMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
