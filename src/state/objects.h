#pragma once
// The configured objects: host and service records, freshness rules,
// recurring downtimes and Objects, the read-only registry of configured
// checks that the engine consults.
//
// Objects is built once per configuration and never changed afterwards; it
// may then be read from several threads at once without locking.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "state/check.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::state {

// The staleness rule of a passive object.
struct Freshness {
  // How long a result stays fresh; zero: results never go stale.
  absl::Duration threshold;
  Status stale_status = Status::kPending;  // the status of the stale result
  // On going stale the object's runner (its stale check) runs, and its
  // result stands for the stale verdict.
  bool run_check = false;

  bool Stales() const { return threshold > absl::ZeroDuration(); }
  // When an object whose last result came at `last` goes stale; only when
  // Stales().
  base::Time StaleAt(const base::Time& last) const { return last + threshold; }
};

// One configured recurring downtime of an object.
struct RecurringDowntime {
  std::string name;
  std::string comment;
  std::shared_ptr<const calendar::Period> period;
};

inline RecurringDowntime NewRecurringDowntime(std::string name, std::string comment,
                                              std::shared_ptr<const calendar::Period> period) {
  return {std::move(name), std::move(comment), std::move(period)};
}

struct Host {
  std::string name;
  std::string address;
  std::vector<std::string> parents;  // host names
  state::Check check;

  ObjectID ID() const { return NewHostID(name); }
};

inline Host NewHost(std::string name, std::string address, std::vector<std::string> parents,
                    state::Check check) {
  return {std::move(name), std::move(address), std::move(parents), std::move(check)};
}

struct Service {
  std::string host;  // the host's name
  std::string name;
  state::Check check;

  ObjectID ID() const { return NewServiceID(host, name); }
};

inline Service NewService(std::string host, std::string name, state::Check check) {
  return {std::move(host), std::move(name), std::move(check)};
}

class Objects;

// An option of NewObjects, applied in the order given.
struct ObjectsOption {
  std::function<void(Objects&)> apply;
};

// The registry of configured checks.
class Objects {
 public:
  // An empty registry.
  Objects() = default;

  // The object's check, or the zero Check (interval 0, attempts 0, flap
  // detection off) when the id is not configured. The reference lives as
  // long as this registry.
  const state::Check& Check(const ObjectID& id) const;
  // Whether the id has a configured check.
  bool Has(const ObjectID& id) const { return checks_.contains(id); }
  // The object's check, null when the id is not configured: Has and Check
  // in one look-up.
  const state::Check* Find(const ObjectID& id) const;
  // The object's freshness rule; none for an object that is not passive.
  std::optional<state::Freshness> Freshness(const ObjectID& id) const;
  // The object's recurring downtimes in configuration order, empty when it
  // has none. The span lives as long as this registry.
  std::span<const RecurringDowntime> RecurringDowntimes(const ObjectID& id) const;

  // Every configured id and every passive id, sorted by the byte order of
  // their texts (not by Compare): host "a", host "a-b", service "a/x".
  // Fresh copies, which the caller may change.
  std::vector<ObjectID> IDs() const { return ids_; }
  std::vector<ObjectID> PassiveIDs() const { return passive_ids_; }

 private:
  template <class... Options>
  requires(std::same_as<std::remove_cvref_t<Options>, ObjectsOption>&&...) friend Objects
      NewObjects(absl::flat_hash_map<ObjectID, state::Check> checks,
                 absl::flat_hash_map<ObjectID, state::Freshness> freshness,
                 const Options&... options);
  friend ObjectsOption WithRecurringDowntimes(
      absl::flat_hash_map<ObjectID, std::vector<RecurringDowntime>> by_object);

  Objects(absl::flat_hash_map<ObjectID, state::Check> checks,
          absl::flat_hash_map<ObjectID, state::Freshness> freshness);

  absl::flat_hash_map<ObjectID, state::Check> checks_;
  absl::flat_hash_map<ObjectID, state::Freshness> freshness_;
  absl::flat_hash_map<ObjectID, std::vector<RecurringDowntime>> recurring_;
  std::vector<ObjectID> ids_;          // keys of checks_, by text
  std::vector<ObjectID> passive_ids_;  // keys of freshness_, by text
};

// Records each object's recurring downtimes (the map and its lists are the
// registry's own copies).
inline ObjectsOption WithRecurringDowntimes(
    absl::flat_hash_map<ObjectID, std::vector<RecurringDowntime>> by_object) {
  return {[by_object = std::move(by_object)](Objects& o) { o.recurring_ = by_object; }};
}

// A registry of the given checks and freshness rules (taken by value, so the
// caller's maps stay its own), then the options in order.
template <class... Options>
requires(std::same_as<std::remove_cvref_t<Options>, ObjectsOption>&&...) Objects
    NewObjects(absl::flat_hash_map<ObjectID, state::Check> checks,
               absl::flat_hash_map<ObjectID, state::Freshness> freshness,
               const Options&... options) {
  Objects o(std::move(checks), std::move(freshness));
  (options.apply(o), ...);
  return o;
}

}  // namespace orvel::state
