#pragma once
// Health: which sinks of a process cannot deliver because their own
// settings are wrong (kErrMisconfigured: an address or credentials that
// the destination refuses, or that cannot reach it), for "/healthz", a
// gauge per sink and the log. A sink that is
// merely down (5xx, refused connections) is not listed: that is not the
// operator's to fix. Thread-safe: the manager reports failures and stops,
// the forwarders successes, and a health check reads it at any time.
//
//   auto health = std::make_shared<sink::Health>(clk, logger, recorder);
//   manager:   health->Refused("otel", err);  health->Forget("otel");
//   forwarder: health->Delivered("otel");
//   /healthz:  health->Problems()

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/clock.h"

namespace orvel::sink {

// Told whether each sink's destination refuses its settings; called under
// Health's lock, so it must not call back.
class HealthObserver {
 public:
  virtual ~HealthObserver() = default;
  virtual void ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) = 0;
};

struct SinkProblem {
  std::string sink;
  std::string error;  // the last refused write's error, which names the address and status
  base::Time since;   // when the first refusal in a row was reported
};

class Health {
 public:
  // obs may be null.
  Health(std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
         std::shared_ptr<HealthObserver> obs = nullptr);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The sink's run or build ended with err, which wraps kErrMisconfigured.
  // Logs "sink misconfigured" at error level (sink, error, since,
  // refused_since_last_log) at the first refusal and then at most once a
  // minute while refusals go on.
  void Refused(std::string_view sink, const base::Error& err);
  // A write of the sink succeeded; a sink that was refused is healthy again
  // and says so at info level ("sink delivers again").
  void Delivered(std::string_view sink);
  // The sink started, or stopped (it is forgotten, and its gauge reads 0).
  void Started(std::string_view sink);
  void Forget(std::string_view sink);

  // The refused sinks in byte order of names.
  std::vector<SinkProblem> Problems() const;

 private:
  struct Entry {
    SinkProblem problem;
    base::Time logged;
    uint64_t unlogged = 0;  // refusals since the last line
  };

  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  const std::shared_ptr<HealthObserver> obs_;
  mutable base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> refused_ ABSL_GUARDED_BY(mu_);
  // refused_.size(), so that a success of a healthy sink takes no lock.
  std::atomic<size_t> count_{0};
};

}  // namespace orvel::sink
