#pragma once
// LivestatusMetrics: the Livestatus server's connections, queries and
// commands. Safe for use from any number of threads.
//
//   auto m = metrics::NewLivestatusMetrics(*registry);

#include <memory>
#include <string_view>

#include "internal/metrics/families.h"
#include "livestatus/handler.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

class LivestatusMetrics final : public livestatus::Observer {
 public:
  LivestatusMetrics(const LivestatusMetrics&) = delete;
  LivestatusMetrics& operator=(const LivestatusMetrics&) = delete;

  // livestatus::Observer
  void ObserveConnection() override;
  void ObserveQuery(std::string_view outcome) override;
  void ObserveCommand(std::string_view outcome) override;

 private:
  friend std::shared_ptr<LivestatusMetrics> NewLivestatusMetrics(
      platform::metrics::Registry& registry);
  explicit LivestatusMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::Counter> livestatus_conns_;
  const std::shared_ptr<platform::metrics::CounterVec> livestatus_queries_;
  const std::shared_ptr<platform::metrics::CounterVec> livestatus_commands_;
};

// LivestatusMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<LivestatusMetrics> NewLivestatusMetrics(platform::metrics::Registry& registry);

}  // namespace orvel::metrics
