#include "config/diff.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "calendar/period.h"
#include "state/check.h"

namespace orvel::config {
namespace {

// Compares periods by content. A reload builds every period afresh, so the
// old and new objects differ even when nothing was edited; exclusions form
// a graph without cycles (the configuration refuses them) in which one
// period may be reached many ways, so answers are kept per pair.
class PeriodComparer {
 public:
  bool Equal(const calendar::PeriodPtr& a, const calendar::PeriodPtr& b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    const std::pair<const calendar::Period*, const calendar::Period*> key(a.get(), b.get());
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    const bool equal = EqualContent(*a, *b);
    known_.emplace(key, equal);
    return equal;
  }

 private:
  bool EqualContent(const calendar::Period& a, const calendar::Period& b) {
    if (a.name() != b.name() || a.location().name() != b.location().name() ||
        a.rules() != b.rules() || a.excludes().size() != b.excludes().size()) {
      return false;
    }
    for (size_t i = 0; i < a.excludes().size(); ++i) {
      if (!Equal(a.excludes()[i], b.excludes()[i])) return false;
    }
    return true;
  }

  absl::flat_hash_map<std::pair<const calendar::Period*, const calendar::Period*>, bool> known_;
};

bool SameCheck(PeriodComparer& periods, const state::Check& a, const state::Check& b) {
  return a.check_interval == b.check_interval && a.retry_interval == b.retry_interval &&
         a.max_attempts == b.max_attempts && a.timeout == b.timeout && a.flap == b.flap &&
         a.warning_is_down == b.warning_is_down && a.accept_passive == b.accept_passive &&
         periods.Equal(a.check_period, b.check_period);
}

const CheckSpec* SpecOf(const Config& c, const state::ObjectID& id) {
  auto it = c.specs.find(id);
  return it == c.specs.end() ? nullptr : &it->second;
}

bool SpecChanged(const CheckSpec* a, const CheckSpec* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return *a != *b;  // kind first, then every field
}

std::string_view ZoneOf(const Config& c, const state::ObjectID& id) {
  auto it = c.zones.find(id);
  return it == c.zones.end() ? std::string_view() : std::string_view(it->second);
}

using Checked = std::vector<std::pair<state::ObjectID, const state::Check*>>;

// Every host and service of c with its check, in ObjectID order.
Checked Objects(const Config* c) {
  Checked out;
  if (c == nullptr) return out;
  out.reserve(c->hosts.size() + c->services.size());
  for (const state::Host& h : c->hosts) out.emplace_back(h.ID(), &h.check);
  for (const state::Service& s : c->services) out.emplace_back(s.ID(), &s.check);
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.first.Compare(y.first) < 0; });
  return out;
}

}  // namespace

Delta Diff(const Config* old_config, const Config* new_config) {
  const Checked before = Objects(old_config);
  const Checked after = Objects(new_config);
  PeriodComparer periods;
  Delta d;
  // Both lists are in ObjectID order, so one merge walk keeps every output
  // list sorted.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    const int order = b == before.end() ? 1 : a == after.end() ? -1 : b->first.Compare(a->first);
    if (order < 0) {
      d.removed.push_back((b++)->first);
      continue;
    }
    if (order > 0) {
      d.added.push_back((a++)->first);
      continue;
    }
    const state::ObjectID& id = a->first;
    const bool changed = !SameCheck(periods, *b->second, *a->second) ||
                         SpecChanged(SpecOf(*old_config, id), SpecOf(*new_config, id)) ||
                         ZoneOf(*old_config, id) != ZoneOf(*new_config, id);
    (changed ? d.changed : d.unchanged).push_back(id);
    ++a;
    ++b;
  }
  return d;
}

}  // namespace orvel::config
