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
#include "base/result.h"
#include "clock/clock.h"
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
  // failures are logged and counted, never returned. Call once.
  base::Status RunLoop(const base::Context& ctx);

  // The lowest AppliedSeq of the sinks that are running, backing off or
  // being rebuilt (a sink whose first build has not succeeded counts as 0);
  // with none of them, the highest value, as nothing is left to drain.
  // Any thread.
  uint64_t AppliedSeq() const;

 private:
  struct Entry;
  friend std::unique_ptr<Manager> NewManager(Builder&, std::vector<SpecHash>,
                                             std::optional<base::Chan<SpecHashMap>>,
                                             std::shared_ptr<const clock::Clock>,
                                             base::log::Logger, std::shared_ptr<ManagerObserver>);
  Manager(Builder& build, std::vector<SpecHash> initial,
          std::optional<base::Chan<SpecHashMap>> reloads, std::shared_ptr<const clock::Clock> clk,
          base::log::Logger logger, std::shared_ptr<ManagerObserver> obs);

  void Start(const base::Context& ctx, const std::string& name, const std::string& hash);
  base::Status Supervise(const base::Context& ctx, Entry& entry, std::shared_ptr<Runner> runner);
  void CloseRunner(const std::string& name, Runner& runner);
  bool Swap(Entry& entry, std::shared_ptr<Runner> runner, bool& first);
  void Reconcile(const base::Context& ctx, const SpecHashMap& next);
  void Stop(const std::string& name);
  void StopAll();
  void Count(std::string_view sink, std::string_view transition);

  Builder& build_;
  const std::vector<SpecHash> initial_;
  const std::optional<base::Chan<SpecHashMap>> reloads_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  const std::shared_ptr<ManagerObserver> obs_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> running_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> order_ ABSL_GUARDED_BY(mu_);  // start order of running_
};

// initial in start order; reloads absent when the process takes none;
// obs may be null. build must outlive the manager.
std::unique_ptr<Manager> NewManager(Builder& build, std::vector<SpecHash> initial,
                                    std::optional<base::Chan<SpecHashMap>> reloads,
                                    std::shared_ptr<const clock::Clock> clk,
                                    base::log::Logger logger,
                                    std::shared_ptr<ManagerObserver> obs);

}  // namespace orvel::sink
