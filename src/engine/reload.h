#pragma once
// Reload: one new configuration on its way to the engine loop, built once by
// the reload service and passed by value down the relay chain; nobody
// changes it on the way.

#include <memory>

#include "bp/program.h"
#include "config/config.h"
#include "config/diff.h"
#include "engine/assembly.h"
#include "graph/graph.h"

namespace orvel::engine {

struct Reload {
  std::shared_ptr<const config::Config> config;  // shared read-only with every relay
  Assembly assembly;                             // built from config
  // Over the new host graph, with no host marked down yet.
  std::shared_ptr<graph::Reachability> reach;
  config::Delta delta;  // hosts and services only
  bp::Program processes;
};

}  // namespace orvel::engine
