#pragma once
// Reload: one new configuration on its way to the engine loop, built once by
// the reload service and passed by value down the relay chain; nobody
// changes it on the way. HardStatusSource: the loop's hard statuses as
// business-process rules read them.

#include <memory>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "bp/program.h"
#include "bp/rule.h"
#include "config/config.h"
#include "config/diff.h"
#include "engine/assembly.h"
#include "graph/graph.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::engine {

struct Reload {
  std::shared_ptr<const config::Config> config;  // shared read-only with every relay
  Assembly assembly;                             // built from config
  // Over the new host graph, with no host marked down yet. The loop works
  // on a copy of its own, so the message may be applied again.
  std::shared_ptr<graph::Reachability> reach;
  config::Delta delta;  // hosts and services only
  bp::Program processes;
};

// The last hard status of every object that has one.
using HardStatusMap = absl::flat_hash_map<state::ObjectID, state::Status>;

// Records next's status for id when next is hard. Whether the hard status
// changed by it, an object without one counting as pending.
inline bool RecordHardStatus(HardStatusMap& statuses, const state::ObjectID& id,
                             const state::State& next) {
  if (next.type != state::StateType::kHard) return false;
  auto it = statuses.find(id);
  const state::Status known = it == statuses.end() ? state::Status::kPending : it->second;
  if (next.status == known) return false;
  statuses[id] = next.status;
  return true;
}

// A hard-status map seen as a bp::StatusSource: an object's recorded hard
// status, or none. The map must outlive the source.
class HardStatusSource final : public bp::StatusSource {
 public:
  explicit HardStatusSource(const HardStatusMap& statuses) : statuses_(statuses) {}
  // bp::StatusSource
  std::optional<state::Status> HardStatus(const state::ObjectID& id) override {
    auto it = statuses_.find(id);
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const HardStatusMap& statuses_;
};

}  // namespace orvel::engine
