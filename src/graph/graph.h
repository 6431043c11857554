#pragma once
// The host topology of one configuration (parents, children, services) and
// the reachability of hosts and services derived from which hosts are down
// (not UP: a problem, soft or hard).
//
// A Graph is immutable once built and may be read from any thread. A
// Reachability has no lock: one thread (the engine's) owns and uses it.
//
//   ORVEL_ASSIGN_OR_RETURN(graph::Graph g, graph::NewGraph(hosts, services));
//   graph::Reachability r = graph::NewReachability(std::make_shared<const graph::Graph>(g));
//   for (const state::ObjectID& id : r.SetHostDown("core", true)) { ... }

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.h"
#include "state/object_id.h"
#include "state/objects.h"
#include "state/transition.h"

namespace orvel::graph {

// Whether a host in state s counts as down for its children and services:
// any problem, soft or hard. A host check's WARNING is taken as UP before it
// reaches the state (unless the check says otherwise), so it never gets here.
inline bool HostDown(const state::State& s) { return state::IsProblem(s.status); }

class Reachability;

// Which hosts are the parents of which, and the services of each host.
class Graph {
 public:
  // A graph without hosts.
  Graph() = default;

  // A copy of the host's service names in configured order; empty for a host
  // without services and for a host the graph does not know.
  std::vector<std::string> Services(std::string_view host) const;

 private:
  friend base::Result<Graph> NewGraph(std::span<const state::Host> hosts,
                                      std::span<const state::Service> services);
  friend class Reachability;

  static constexpr uint32_t kNone = UINT32_MAX;
  // The host's index, or kNone.
  uint32_t Find(std::string_view host) const;

  // Hosts are numbered in configured order; every list below holds indices.
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> index_;
  std::vector<std::vector<uint32_t>> parents_;      // as configured, repeats kept
  std::vector<std::vector<uint32_t>> children_;     // in host order, one entry per naming
  std::vector<std::vector<std::string>> services_;  // in configured order
  // Positions into services_[h] in byte order of the names, and each host's
  // position among the names in byte order: together the ObjectID order.
  std::vector<std::vector<uint32_t>> services_sorted_;
  std::vector<uint32_t> rank_;
};

// Builds the topology from the hosts' names and parents and the services'
// host and name (nothing else is read). Checked in this order, the first
// failure ending it:
//   duplicate host "a"
//   host "b": unknown parent "x"
//   service "disk": unknown host "x"
//   duplicate service "disk" on host "a"
//   parent cycle involving hosts: a, b, c
// The cycle message names every host on a cycle and every host below one,
// sorted byte by byte. A host that names itself as parent is a cycle.
base::Result<Graph> NewGraph(std::span<const state::Host> hosts,
                             std::span<const state::Service> services);

// Which hosts are down, and which of them are unreachable: a host is
// unreachable when it is down itself and every one of its parents is down
// too (a parent that is down stands for everything above it), so a host
// whose own check passes is reachable whatever its parents do. Services
// are unreachable while their host is down.
class Reachability {
 public:
  // True for a host unless it is unreachable; for a service or process id,
  // false when a host of its Host name is down. Ids of unknown hosts are
  // reachable.
  bool IsReachable(const state::ObjectID& id) const;

  // Marks the host down or up and returns the ids whose IsReachable answer
  // changed, sorted by ObjectID::Compare: the host itself, its services and
  // its children. An unknown host, or one already in the asked state,
  // changes nothing and gives an empty list.
  std::vector<state::ObjectID> SetHostDown(std::string_view host, bool down);

 private:
  friend Reachability NewReachability(std::shared_ptr<const Graph> graph);
  explicit Reachability(std::shared_ptr<const Graph> graph);

  bool HostReachable(uint32_t h) const { return unreachable_[h] == 0; }
  bool ServicesReachable(uint32_t h) const { return down_[h] == 0; }
  // Whether h is down with every parent down.
  bool Blocked(uint32_t h) const;

  std::shared_ptr<const Graph> graph_;
  std::vector<uint8_t> down_;
  std::vector<uint8_t> unreachable_;

  // Scratch space of SetHostDown, kept so that a call does not allocate it.
  struct Affected {
    uint32_t host;
    bool host_reachable;
    bool services_reachable;
  };
  struct Change {
    uint32_t host;
    bool host_changed;
    bool services_changed;
  };
  std::vector<Affected> affected_;
  std::vector<Change> changes_;
  std::vector<uint32_t> seen_;  // generation of the walk that last saw a host
  uint32_t generation_ = 0;
};

// A reachability over graph with nothing down. A null graph is an empty one.
Reachability NewReachability(std::shared_ptr<const Graph> graph);

}  // namespace orvel::graph
