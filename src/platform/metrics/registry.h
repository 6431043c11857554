#pragma once
// Registry: the collectors a process serves, read together by Gather. Safe
// for concurrent use; reads may run while collectors are registered.
//
//   metrics::Registry registry;
//   registry.MustRegister(metrics::NewProcessCollector());
//   ORVEL_ASSIGN_OR_RETURN(auto families, registry.Gather());
//   metrics::WriteText(families, body);

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"

namespace orvel::platform::metrics {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds collector with every family it describes, or nothing when one of
  // them is unusable. Errors: a description's own (Desc::Err, wrapping
  // kErrInvalidDesc), and for a name that is taken, also within the
  // collector itself (wrapping kErrAlreadyRegistered):
  //   metrics: metric "orvel_x": already registered
  base::Status Register(std::shared_ptr<Collector> collector);
  // Register for start-up code that must not go on without the metric: on
  // an error it writes the error's text to standard error and ends the
  // process with status 1.
  void MustRegister(std::shared_ptr<Collector> collector);

  // Every family collected now, sorted by name, each with its series sorted
  // by label values; a family with no series is left out. Errors: the first
  // collector's error, as it gave it; and, naming the metric, a series of a
  // family its collector did not describe, with a description other than
  // the one registered, with a wrong number of label values, or twice.
  base::Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Entry {
    Desc desc;
    size_t collector;  // index into collectors_
  };

  mutable base::SharedMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, Entry> descs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvel::platform::metrics
