#pragma once
// Business processes: objects of kind process whose status is a rule over
// other objects, and Program, the configured set in evaluation order.
//
// A Program is built once per configuration by NewProgram and is read-only
// afterwards; it may be read from several threads at once.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/result.h"
#include "bp/rule.h"
#include "state/object_id.h"

namespace orvel::bp {

struct Process {
  std::string name;
  int impact = 0;            // a weight for display and reports
  std::string notification;  // the policy for the process's own notices; empty for none
  Rule rule;

  friend bool operator==(const Process&, const Process&) = default;
};

class Program {
 public:
  // The program without processes.
  Program() = default;

  // Every process once, each after every configured process its rule
  // refers to; among processes ready at once, the smallest name first.
  const std::vector<Process>& Ordered() const { return order_; }
  // The names, ascending, of the processes whose rule refers to `id`
  // directly; empty when none. Lives as long as this program.
  std::span<const std::string> DependentsOf(const state::ObjectID& id) const;
  // Refs of the named process's rule; empty for a name not configured.
  std::vector<state::ObjectID> RefsOf(std::string_view name) const;
  // The named process, or null. Lives as long as this program.
  const Process* Get(std::string_view name) const;
  // Whether `id` is of kind process and names a configured process.
  bool Has(const state::ObjectID& id) const;
  int Len() const { return static_cast<int>(procs_.size()); }
  // The same processes under the same names with equal fields and
  // structurally equal rules; the order is not compared.
  bool Equal(const Program& other) const;

 private:
  friend base::Result<Program> NewProgram(std::map<std::string, Process> procs);

  std::map<std::string, Process, std::less<>> procs_;
  std::vector<Process> order_;
  absl::flat_hash_map<state::ObjectID, std::vector<std::string>> dependents_;
};

// The program of `procs` (name to process). Fails when processes refer to
// each other in a cycle, naming every process that cannot be ordered (those
// on a cycle and those depending on one), ascending:
//   bp: cycle among processes [a b c]
// A reference to a process that is not configured orders nothing.
base::Result<Program> NewProgram(std::map<std::string, Process> procs);

// A copy of `node` in which every "ref" node naming a process configured in
// `program` gets that process's rule, evaluated against `source` and
// expanded in turn, as its one child; the "ref" node keeps its own status
// (the one `source` gave for the process). Terminates because a Program
// has no cycles.
Node Expand(const Program& program, StatusSource& source, const Node& node);

}  // namespace orvel::bp
