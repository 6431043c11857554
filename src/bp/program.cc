/*
 * Turns a set of processes into a fixed evaluation order and an index from each referenced object
 * to the processes that refer to it, then answers lookups from those tables. NewProgram counts the
 * prerequisites of each process and repeatedly places one whose count has reached zero; processes
 * that never get there are reported as a cycle. Expand relies on that absence of cycles for its
 * recursion to end.
 */
#include "bp/program.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::bp {

std::span<const std::string> Program::DependentsOf(const state::ObjectID& id) const {
  const auto it = dependents_.find(id);
  if (it == dependents_.end()) return {};
  return it->second;
}

std::vector<state::ObjectID> Program::RefsOf(std::string_view name) const {
  const Process* p = Get(name);
  return p == nullptr ? std::vector<state::ObjectID>{} : Refs(p->rule);
}

const Process* Program::Get(std::string_view name) const {
  const auto it = procs_.find(name);
  return it == procs_.end() ? nullptr : &it->second;
}

bool Program::Has(const state::ObjectID& id) const {
  // The kind is checked too, because a host may bear the name of a process.
  return id.IsProcess() && procs_.contains(id.host);
}

bool Program::Equal(const Program& other) const {
  if (procs_.size() != other.procs_.size()) return false;
  for (const auto& [name, p] : procs_) {
    // With equal sizes, finding each name in the other program proves the name sets equal, so no
    // search the other way is needed.
    const Process* q = other.Get(name);
    if (q == nullptr || !(p == *q)) return false;
  }
  return true;
}

base::Result<Program> NewProgram(std::map<std::string, Process> procs) {
  Program prog;
  // For each process, the processes waiting for it, and how many distinct
  // configured processes it still waits for.
  absl::flat_hash_map<std::string, std::vector<std::string>> waiting;
  absl::flat_hash_map<std::string, int> pending;
  for (const auto& [name, p] : procs) {
    absl::flat_hash_set<std::string> prerequisites;
    for (state::ObjectID& id : Refs(p.rule)) {
      // Only distinct, configured processes count; one that is not configured is never placed, so
      // a count including it would never reach zero.
      if (id.IsProcess() && procs.contains(id.host) && prerequisites.insert(id.host).second) {
        waiting[id.host].push_back(name);
      }
      prog.dependents_[std::move(id)].push_back(name);
    }
    pending[name] = static_cast<int>(prerequisites.size());
  }
  // Names arrive in ascending order from the map already; sorting keeps
  // that promise independent of how the lists were filled.
  for (auto& [id, names] : prog.dependents_) std::sort(names.begin(), names.end());

  std::set<std::string> ready;
  for (const auto& [name, count] : pending) {
    if (count == 0) ready.insert(name);
  }
  prog.order_.reserve(procs.size());
  while (!ready.empty()) {
    const std::string name = std::move(ready.extract(ready.begin()).value());
    prog.order_.push_back(procs.at(name));
    // What remains in pending at the end could not be ordered. A process still waiting has a count
    // above zero, so the decrement below never meets an erased name.
    pending.erase(name);
    const auto it = waiting.find(name);
    if (it == waiting.end()) continue;
    for (const std::string& next : it->second) {
      if (--pending[next] == 0) ready.insert(next);
    }
  }
  if (!pending.empty()) {
    std::vector<std::string> left;
    left.reserve(pending.size());
    for (const auto& [name, count] : pending) left.push_back(name);
    std::sort(left.begin(), left.end());
    return base::Error(absl::StrCat("bp: cycle among processes ", base::FormatList(left)));
  }
  // Moved only now, since the ordering loop still copies processes out of procs.
  prog.procs_.insert(std::make_move_iterator(procs.begin()), std::make_move_iterator(procs.end()));
  return prog;
}

Node Expand(const Program& program, StatusSource& source, const Node& node) {
  Node out{
      .op = node.op, .ref = node.ref, .need = node.need, .warn = node.warn, .status = node.status};
  if (node.op == Op::kRef) {
    if (program.Has(node.ref)) {
      // The reference keeps the status it came with, while the rule beneath is evaluated afresh,
      // so the two may differ.
      out.children.push_back(
          Expand(program, source, Evaluate(program.Get(node.ref.host)->rule, source)));
    } else {
      out.children = node.children;
    }
    return out;
  }
  out.children.reserve(node.children.size());
  for (const Node& c : node.children) out.children.push_back(Expand(program, source, c));
  return out;
}

}  // namespace orvel::bp
