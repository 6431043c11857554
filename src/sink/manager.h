#pragma once
// Manager: runs every selected sink of a process as an independent Runner,
// rebuilds one whose run (or build) fails after a growing back-off (1, 2,
// 4 ... 32, then 60 s), and applies reloads by each sink's specification
// hash: removed sinks stop, changed ones restart, new ones start. It does
// not know how a sink is built; a Builder makes a Runner for a name.
//
//   auto m = sink::NewManager(builder, hashes, reloads, clk, logger, recorder);
//   supervisor: m->RunLoop(ctx)      // service "sinks"
//   shutdown:   m->AppliedSeq()      // from any thread

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "clock/clock.h"
#include "sink/health.h"
#include "sink/sink.h"

namespace orvel::sink {

// A selected sink and the hash of its specification (64 hex digits).
struct SpecHash {
  std::string name;
  std::string hash;

  friend bool operator==(const SpecHash&, const SpecHash&) = default;
};

// The complete set of sinks after a reload, by name.
using SpecHashMap = std::map<std::string, SpecHash>;

class Builder {
 public:
  virtual ~Builder() = default;
  // A runner for the sink from the current configuration. Called from the
  // manager's thread and from the sinks' supervision threads, several at a
  // time.
  virtual base::Result<std::unique_ptr<Runner>> Build(const base::Context& ctx,
                                                      std::string_view name) = 0;
};

// Told of every transition: "started", "build_error", "failed", "restarted"
// or "stopped". Called from several threads at once.
class ManagerObserver {
 public:
  virtual ~ManagerObserver() = default;
  virtual void ObserveSinkTransition(std::string_view sink, std::string_view transition) = 0;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Starts the initial sinks in order and applies each reload map until ctx
  // ends or the reload channel is closed; then stops every sink, the last
  // started first, each after its final write. Always returns ok: a sink's
  // failures are logged and counted, never returned. A sink that is down
  // when it stops, or whose final write finds its destination down, logs
  // one info line "sink stopped while its destination is down". Call once.
  base::Status RunLoop(const base::Context& ctx);

  // The lowest AppliedSeq of the sinks that are running; with none, the
  // highest value, as nothing is left to drain. A sink that is down (backing
  // off or being rebuilt after a failure, or never built) does not count:
  // it cannot catch up, and what it did not deliver stays in the log, from
  // where its next start reads it. Any thread.
  uint64_t AppliedSeq() const;

 private:
  struct Entry;
  friend std::unique_ptr<Manager> NewManager(Builder&, std::vector<SpecHash>,
                                             std::optional<base::Chan<SpecHashMap>>,
                                             std::shared_ptr<const clock::Clock>, base::log::Logger,
                                             std::shared_ptr<ManagerObserver>,
                                             std::shared_ptr<Health>);
  Manager(Builder& build, std::vector<SpecHash> initial,
          std::optional<base::Chan<SpecHashMap>> reloads, std::shared_ptr<const clock::Clock> clk,
          base::log::Logger logger, std::shared_ptr<ManagerObserver> obs,
          std::shared_ptr<Health> health);

  void Start(const base::Context& ctx, const std::string& name, const std::string& hash);
  base::Status Supervise(const base::Context& ctx, Entry& entry, std::shared_ptr<Runner> runner);
  void CloseRunner(const std::string& name, Runner& runner);
  bool Swap(Entry& entry, std::shared_ptr<Runner> runner, bool& first);
  void Reconcile(const base::Context& ctx, const SpecHashMap& next);
  void Stop(const std::string& name);
  void StopAll();
  void Count(std::string_view sink, std::string_view transition);
  // The sink's run or build failed with st; it is down until a rebuilt
  // runner replaces it.
  void Down(Entry& entry, const base::Status& st);
  // Logs or reports to health a failed build, and counts it.
  void BuildFailed(const std::string& name, const base::Error& err);

  Builder& build_;
  const std::vector<SpecHash> initial_;
  const std::optional<base::Chan<SpecHashMap>> reloads_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  const std::shared_ptr<ManagerObserver> obs_;
  const std::shared_ptr<Health> health_;  // may be null

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> running_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> order_ ABSL_GUARDED_BY(mu_);  // start order of running_
};

// initial in start order; reloads absent when the process takes none;
// obs may be null. build must outlive the manager. With health, a run or
// build that fails because of the sink's own settings (kErrMisconfigured)
// is reported there, which logs it once a minute, instead of an error line
// at every retry; a stopped sink is forgotten.
std::unique_ptr<Manager> NewManager(Builder& build, std::vector<SpecHash> initial,
                                    std::optional<base::Chan<SpecHashMap>> reloads,
                                    std::shared_ptr<const clock::Clock> clk,
                                    base::log::Logger logger, std::shared_ptr<ManagerObserver> obs,
                                    std::shared_ptr<Health> health = nullptr);

}  // namespace orvel::sink
