/*
 * Serves canned statuses and dependency answers to tests and logs each query as text, so that a
 * test can check the calls as well as the result. Both status getters go through Find with their
 * own map and log word, while the two yes-or-no queries look in a set. Tests fill the public maps
 * and sets before evaluating.
 */
#pragma once
// A DependencySource over maps for the tests of this folder, which records
// the order in which it is asked.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bp/dependency.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::bp::testing {

inline state::ObjectID H(const std::string& host) { return state::NewHostID(host); }
inline state::ObjectID S(const std::string& host, const std::string& service) {
  return state::NewServiceID(host, service);
}
inline state::ObjectID P(const std::string& name) { return state::NewProcessID(name); }

class FakeSource final : public DependencySource {
 public:
  std::map<state::ObjectID, state::Status> hard;
  std::map<state::ObjectID, state::Status> current;
  // An object absent from this set counts as reachable, and one absent from the next as not
  // failing.
  std::set<state::ObjectID> unreachable;
  std::set<state::ObjectID> failing;  // objects whose own dependencies fail
  std::vector<std::string> asked;     // "hard db1", "reachable db1", ...

  std::optional<state::Status> HardStatus(const state::ObjectID& id) override {
    return Find(hard, "hard", id);
  }
  std::optional<state::Status> CurrentStatus(const state::ObjectID& id) override {
    return Find(current, "current", id);
  }
  bool DependencyFails(const state::ObjectID& id) override {
    asked.push_back("fails " + id.String());
    return failing.contains(id);
  }
  bool Reachable(const state::ObjectID& id) override {
    asked.push_back("reachable " + id.String());
    return !unreachable.contains(id);
  }

 private:
  std::optional<state::Status> Find(const std::map<state::ObjectID, state::Status>& m,
                                    const std::string& what, const state::ObjectID& id) {
    // Logged before the lookup, so a query for an object without a status is recorded too.
    asked.push_back(what + " " + id.String());
    const auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace orvel::bp::testing
