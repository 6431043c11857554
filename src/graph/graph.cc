/*
 * Turns configured hosts and services into a graph of indices, then reports whose reachability
 * changes as one host at a time goes down or up. NewGraph checks while it builds, and its passes
 * depend on each other: parents and services are resolved through the name index filled first.
 * Reachability keeps two flags per host over the shared graph, down_ as the input and unreachable_
 * as the value derived from it. SetHostDown updates both, so IsReachable is a plain lookup.
 */
#include "graph/graph.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"

namespace orvel::graph {
namespace {

// The positions 0..names.size()-1 ordered by the bytes of the names.
std::vector<uint32_t> SortedPositions(const std::vector<std::string>& names) {
  std::vector<uint32_t> pos(names.size());
  std::iota(pos.begin(), pos.end(), 0);
  // std::string compares its chars as unsigned bytes, so case and locale play no part: {"ping",
  // "disk"} gives {1, 0}. Equal names would have no fixed order, but both callers pass lists
  // already checked for duplicates.
  std::sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  return pos;
}

}  // namespace

uint32_t Graph::Find(std::string_view host) const {
  auto it = index_.find(base::ToAbsl(host));
  return it == index_.end() ? kNone : it->second;
}

std::vector<std::string> Graph::Services(std::string_view host) const {
  uint32_t h = Find(host);
  if (h == kNone) return {};
  return services_[h];
}

base::Result<Graph> NewGraph(std::span<const state::Host> hosts,
                             std::span<const state::Service> services) {
  Graph g;
  const size_t n = hosts.size();
  g.names_.reserve(n);
  g.index_.reserve(n);
  for (const state::Host& host : hosts) {
    // The new index is the current size of names_, which keeps map and vector in step: hosts a and
    // b get 0 and 1. An existing entry is left alone and reported through inserted.
    auto [it, inserted] = g.index_.try_emplace(host.name, static_cast<uint32_t>(g.names_.size()));
    if (!inserted) {
      return base::Error(absl::StrFormat("duplicate host %s", base::Quote(host.name)));
    }
    g.names_.push_back(host.name);
  }

  g.parents_.resize(n);
  g.children_.resize(n);
  // Needs the complete index, since a host may name a parent configured after it.
  for (uint32_t h = 0; h < n; ++h) {
    for (const std::string& parent : hosts[h].parents) {
      uint32_t p = g.Find(parent);
      if (p == Graph::kNone) {
        return base::Error(absl::StrFormat("host %s: unknown parent %s", base::Quote(hosts[h].name),
                                           base::Quote(parent)));
      }
      g.parents_[h].push_back(p);
      g.children_[p].push_back(h);
    }
  }

  g.services_.resize(n);
  // One set per host: "disk" may exist on both a and b, but not twice on a.
  std::vector<absl::flat_hash_set<std::string>> seen_services(n);
  for (const state::Service& svc : services) {
    uint32_t h = g.Find(svc.host);
    if (h == Graph::kNone) {
      return base::Error(absl::StrFormat("service %s: unknown host %s", base::Quote(svc.name),
                                         base::Quote(svc.host)));
    }
    if (!seen_services[h].insert(svc.name).second) {
      return base::Error(absl::StrFormat("duplicate service %s on host %s", base::Quote(svc.name),
                                         base::Quote(svc.host)));
    }
    g.services_[h].push_back(svc.name);
  }

  // Kahn's algorithm; children_ has one entry per naming, so a parent listed
  // twice is resolved twice.
  std::vector<size_t> unresolved(n);
  std::vector<uint32_t> work;
  for (uint32_t h = 0; h < n; ++h) {
    unresolved[h] = g.parents_[h].size();
    if (unresolved[h] == 0) work.push_back(h);
  }
  size_t taken = 0;
  while (!work.empty()) {
    uint32_t h = work.back();
    work.pop_back();
    ++taken;
    for (uint32_t c : g.children_[h]) {
      if (--unresolved[c] == 0) work.push_back(c);
    }
  }
  // A host on a cycle never gets down to zero unresolved parents, and neither does a host below
  // it, so fewer hosts are taken than exist.
  if (taken != n) {
    std::vector<std::string> stuck;
    for (uint32_t h = 0; h < n; ++h) {
      if (unresolved[h] > 0) stuck.push_back(g.names_[h]);
    }
    std::sort(stuck.begin(), stuck.end());
    return base::Error(
        absl::StrFormat("parent cycle involving hosts: %s", absl::StrJoin(stuck, ", ")));
  }

  g.rank_.resize(n);
  std::vector<uint32_t> by_name = SortedPositions(g.names_);
  // Inverts the permutation: for names c, a, b, by_name is {1, 2, 0} and rank_ becomes {2, 0, 1}.
  for (uint32_t r = 0; r < n; ++r) g.rank_[by_name[r]] = r;
  g.services_sorted_.resize(n);
  for (uint32_t h = 0; h < n; ++h) g.services_sorted_[h] = SortedPositions(g.services_[h]);
  return g;
}

Reachability NewReachability(std::shared_ptr<const Graph> graph) {
  if (graph == nullptr) graph = std::make_shared<const Graph>();
  return Reachability(std::move(graph));
}

// graph_ is declared first and therefore initialized first; the sizes must come from it, as the
// parameter has been moved from by then. All zeros is a consistent start: nothing down, so nothing
// unreachable.
Reachability::Reachability(std::shared_ptr<const Graph> graph)
    : graph_(std::move(graph)),
      down_(graph_->names_.size(), 0),
      unreachable_(graph_->names_.size(), 0),
      seen_(graph_->names_.size(), 0) {}

bool Reachability::IsReachable(const state::ObjectID& id) const {
  uint32_t h = graph_->Find(id.host);
  if (h == Graph::kNone) return true;
  return id.IsHost() ? HostReachable(h) : ServicesReachable(h);
}

bool Reachability::Blocked(uint32_t h) const {
  const std::vector<uint32_t>& parents = graph_->parents_[h];
  // all_of is true for an empty range, so without the empty check a host that has no parents would
  // become unreachable by its own failure.
  return down_[h] != 0 && !parents.empty() &&
         std::all_of(parents.begin(), parents.end(), [&](uint32_t p) { return down_[p] != 0; });
}

std::vector<state::ObjectID> Reachability::SetHostDown(std::string_view host, bool down) {
  const Graph& g = *graph_;
  const uint32_t root = g.Find(host);
  if (root == Graph::kNone || (down_[root] != 0) == down) return {};

  // Only the host and its children can change: a grandchild looks at its
  // own parents, whose state this call leaves alone.
  if (++generation_ == 0) {
    // After the counter wraps, old stamps could match new generations; clearing them and going on
    // from 1 keeps 0 as never seen.
    std::fill(seen_.begin(), seen_.end(), 0);
    generation_ = 1;
  }
  affected_.clear();
  // The old answers must be saved before down_ is written, or there would be nothing to compare
  // with.
  affected_.push_back({root, HostReachable(root), ServicesReachable(root)});
  seen_[root] = generation_;
  for (uint32_t c : g.children_[root]) {
    // A child naming this parent twice is in the list twice, but must be reported once.
    if (seen_[c] == generation_) continue;
    seen_[c] = generation_;
    affected_.push_back({c, HostReachable(c), ServicesReachable(c)});
  }

  down_[root] = down ? 1 : 0;
  // Blocked reads down_, so the root's flag has to be set before this.
  for (const Affected& a : affected_) unreachable_[a.host] = Blocked(a.host) ? 1 : 0;

  // Keep the hosts with any change, in name order: then a host's own id and
  // its services by name give ObjectID order without comparing a string.
  changes_.clear();
  size_t count = 0;
  for (const Affected& a : affected_) {
    const bool host_changed = a.host_reachable != HostReachable(a.host);
    // Only the root's down_ flag has moved, so this can be true for the root alone.
    const bool services_changed =
        a.services_reachable != ServicesReachable(a.host) && !g.services_[a.host].empty();
    if (!host_changed && !services_changed) continue;
    count += (host_changed ? 1 : 0) + (services_changed ? g.services_[a.host].size() : 0);
    changes_.push_back({a.host, host_changed, services_changed});
  }
  std::sort(changes_.begin(), changes_.end(),
            [&](const Change& a, const Change& b) { return g.rank_[a.host] < g.rank_[b.host]; });

  std::vector<state::ObjectID> changed;
  changed.reserve(count);
  for (const Change& c : changes_) {
    const std::string& name = g.names_[c.host];
    if (c.host_changed) changed.push_back(state::NewHostID(name));
    if (c.services_changed) {
      const std::vector<std::string>& svcs = g.services_[c.host];
      for (uint32_t s : g.services_sorted_[c.host]) {
        changed.push_back(state::NewServiceID(name, svcs[s]));
      }
    }
  }
  return changed;
}

}  // namespace orvel::graph
