#include <algorithm>
#include <tuple>

#include "calendar/period.h"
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

}  // namespace orvel::config
