#pragma once
// Supervisor: runs a role's long-lived components as named services, each on
// a thread of its own, and stops them in order: the services that do not
// follow the event log newest first, then, once the log followers (drainers)
// have caught up with the log's last entry, the drainers newest first.
// Nothing is restarted; the first service that ends on its own is reported
// on Failed().
//
//   auto sup = lifecycle::NewSupervisor(clk, logger);
//   sup->Add("engine-tail", tail);           // starts it now
//   ... wait on ctx and sup->Failed() ...
//   base::Status st = sup->Stop(tip, absl::Seconds(30));

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "clock/clock.h"

namespace orvel::lifecycle {

// A long-running component. RunLoop runs until ctx is cancelled; returning
// while ctx is still live means the service died.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status RunLoop(base::Context ctx) = 0;
};

// A service that applies the event log. AppliedSeq is called from other
// threads while the service advances it, so implementations keep it in an
// atomic word.
class Drainer {
 public:
  virtual ~Drainer() = default;
  // The sequence number of the last event-log entry applied.
  virtual uint64_t AppliedSeq() const = 0;
};

// The drain barrier's target: the sequence number of the log's last entry.
class LogTip {
 public:
  virtual ~LogTip() = default;
  virtual base::Result<uint64_t> LastSeq(const base::Context& ctx) = 0;
};

// The tip of roles without an event log: 0, so the barrier waits for nothing.
class NoopLogTip final : public LogTip {
 public:
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
};

// Thread-safe: Add, Failed and Stuck may be called from any thread; Stop is
// called once, from the role's main thread. Not reusable after Stop.
class Supervisor {
 public:
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Cancels every service that is still running and waits for its thread.
  // After Stuck() that wait does not end: the caller ends the process
  // instead of destroying the supervisor.
  ~Supervisor();

  // Registers svc under name and starts svc.RunLoop at once on a new thread,
  // with a context that only this supervisor cancels. A service that is
  // also a Drainer is waited for by the drain barrier. svc must outlive
  // Stop (and, for a service that did not stop, the process).
  void Add(std::string name, Service& svc);

  // Receives (through base::Select) the first service failure, as "<name>: <error>" (the error is
  // "stopped on its own" for a run that returned ok). Later failures are only
  // logged. Capacity 1; nobody has to read it.
  base::Chan<base::Error> Failed() const { return failed_; }

  // Stops every service added so far: the non-drainers newest first, then
  // the drain barrier (each drainer, oldest first, waited for until its
  // AppliedSeq reaches tip.LastSeq, under one deadline `timeout` from now),
  // then the drainers newest first. Each stop waits at most `timeout` for the
  // service to return. Returns the failures joined in the order they arose:
  //   <name>: <error>                               the run returned an error
  //                                                 other than a cancellation
  //   <name>: did not catch up before shutdown: context deadline exceeded
  //   <name>: did not stop within <timeout>
  // A tip that cannot be read skips the barrier and adds nothing.
  base::Status Stop(LogTip& tip, absl::Duration timeout);

  // True once Stop gave up on a service that did not return in time; its
  // thread is still running.
  bool Stuck() const { return stuck_.load(std::memory_order_acquire); }

 private:
  struct Registration;
  friend std::unique_ptr<Supervisor> NewSupervisor(std::shared_ptr<const clock::Clock> clk,
                                                   base::log::Logger logger);
  Supervisor(std::shared_ptr<const clock::Clock> clk, base::log::Logger logger);

  void Fail(const std::string& name, const base::Status& result);
  base::Status StopOne(Registration& reg, absl::Duration timeout);
  base::Status WaitApplied(const base::Context& deadline, const Registration& reg, uint64_t target);

  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  const base::Chan<base::Error> failed_{1};
  std::once_flag fail_once_;
  std::atomic<bool> stuck_{false};

  base::Mutex mu_;
  std::vector<std::shared_ptr<Registration>> registrations_ ABSL_GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ ABSL_GUARDED_BY(mu_);
};

// An empty supervisor; clk is its time for elapsed times, stop bounds and
// the barrier's polls.
std::unique_ptr<Supervisor> NewSupervisor(std::shared_ptr<const clock::Clock> clk,
                                          base::log::Logger logger);

}  // namespace orvel::lifecycle
