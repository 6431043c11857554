#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "calendar/period.h"
#include "config/build.h"
#include "config/config.h"

namespace orvel::config {
namespace {

std::string NameOf(const calendar::PeriodPtr& p) {
  return p == nullptr ? std::string() : p->name();
}

// The check of the host or service `id`, or null. Hosts and services are
// sorted and unique (the graph refuses duplicates), so the binary search
// finds what a scan for the first match would, without making a query over
// every object quadratic.
const state::Check* CheckOf(const Config& c, const state::ObjectID& id) {
  if (id.IsHost()) {
    auto it = std::lower_bound(
        c.hosts.begin(), c.hosts.end(), id.host,
        [](const state::Host& h, const std::string& name) { return h.name < name; });
    if (it != c.hosts.end() && it->name == id.host) return &it->check;
  } else if (id.IsService()) {
    auto it =
        std::lower_bound(c.services.begin(), c.services.end(), id,
                         [](const state::Service& s, const state::ObjectID& want) {
                           return std::tie(s.host, s.name) < std::tie(want.host, want.service);
                         });
    if (it != c.services.end() && it->host == id.host && it->name == id.service) {
      return &it->check;
    }
  }
  return nullptr;
}

}  // namespace

PeriodNames Config::PeriodNames(const state::ObjectID& id) const {
  config::PeriodNames names;
  if (const state::Check* check = CheckOf(*this, id); check != nullptr) {
    names.check = NameOf(check->check_period);
  }
  if (auto it = policies.find(id); it != policies.end()) {
    names.notification = NameOf(it->second.period);
  }
  return names;
}

namespace detail {

base::Status BuildObjectPeriods(Draft& draft) {
  Config& c = draft.config;
  std::vector<ObjectPeriods> all;
  all.reserve(c.hosts.size() + c.services.size());
  for (const state::Host& h : c.hosts) {
    if (h.check.check_period != nullptr) {
      all.push_back({.id = h.ID(), .check = h.check.check_period});
    }
  }
  for (const state::Service& s : c.services) {
    if (s.check.check_period != nullptr) {
      all.push_back({.id = s.ID(), .check = s.check.check_period});
    }
  }
  for (const auto& [id, policy] : c.policies) {
    if (policy.period != nullptr) all.push_back({.id = id, .notification = policy.period});
  }
  for (const auto& [id, list] : c.downtimes) {
    if (!list.empty()) all.push_back({.id = id, .downtimes = list});
  }
  // An object comes at most once from each source above, so its entries
  // fill different fields.
  std::stable_sort(all.begin(), all.end(), [](const ObjectPeriods& a, const ObjectPeriods& b) {
    return a.id.Compare(b.id) < 0;
  });
  std::vector<ObjectPeriods>& out = c.object_periods;
  out.clear();
  out.reserve(all.size());
  for (ObjectPeriods& e : all) {
    if (out.empty() || out.back().id != e.id) {
      out.push_back(std::move(e));
      continue;
    }
    ObjectPeriods& into = out.back();
    if (e.check != nullptr) into.check = std::move(e.check);
    if (e.notification != nullptr) into.notification = std::move(e.notification);
    if (!e.downtimes.empty()) into.downtimes = std::move(e.downtimes);
  }
  out.shrink_to_fit();
  return base::OkStatus();
}

}  // namespace detail
}  // namespace orvel::config
