// A configuration using every check kind, built and rendered field by field
// as text that is compared with testdata/*.golden. Set ORVEL_UPDATE_GOLDEN=1
// to write the rendering over the golden file instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "state/enums.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace state = orvel::state;

std::string Q(std::string_view s) { return base::Quote(s); }
std::string D(absl::Duration d) { return base::FormatDuration(d); }

std::string List(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items) quoted.push_back(Q(s));
  return absl::StrCat("[", absl::StrJoin(quoted, " "), "]");
}

template <class Map>
std::string Vars(const Map& vars) {
  std::vector<std::string> items;
  for (const auto& [k, v] : vars) items.push_back(absl::StrCat(Q(k), "=", Q(v)));
  return absl::StrCat("{", absl::StrJoin(items, " "), "}");
}

std::string B(bool b) { return b ? "true" : "false"; }

std::string Check(const state::Check& c) {
  return absl::StrFormat(
      "interval=%s retry=%s timeout=%s max_attempts=%d flap={enabled=%s alpha=%g high=%g "
      "low=%g notify_on_stop=%s} period=%s",
      D(c.check_interval), D(c.retry_interval), D(c.timeout), c.max_attempts, B(c.flap.enabled),
      c.flap.alpha, c.flap.high_threshold, c.flap.low_threshold, B(c.flap.notify_on_stop),
      c.check_period == nullptr ? "none" : Q(c.check_period->name()));
}

std::string Spec(const config::CheckSpec& spec) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, config::TCPSpec>) {
          return absl::StrCat("tcp address=", Q(s.address));
        } else if constexpr (std::is_same_v<T, config::HTTPSpec>) {
          return absl::StrCat("http url=", Q(s.url));
        } else if constexpr (std::is_same_v<T, config::DNSSpec>) {
          return absl::StrCat("dns server=", Q(s.server), " name=", Q(s.name));
        } else if constexpr (std::is_same_v<T, config::ICMPSpec>) {
          return absl::StrCat("icmp host=", Q(s.host));
        } else if constexpr (std::is_same_v<T, config::TLSSpec>) {
          return absl::StrCat("tls address=", Q(s.address), " warn_within=", D(s.warn_within),
                              " crit_within=", D(s.crit_within));
        } else if constexpr (std::is_same_v<T, config::SNMPSpec>) {
          return absl::StrCat("snmp address=", Q(s.address), " community=", Q(s.community),
                              " user=", Q(s.user), " auth_proto=", Q(s.auth_proto),
                              " auth_pass=", Q(s.auth_pass), " priv_proto=", Q(s.priv_proto),
                              " priv_pass=", Q(s.priv_pass), " oid=", Q(s.oid), " warn=", Q(s.warn),
                              " crit=", Q(s.crit), " expect=", Q(s.expect), " label=", Q(s.label),
                              " uom=", Q(s.uom));
        } else if constexpr (std::is_same_v<T, config::LegacySpec>) {
          return absl::StrCat("legacy path=", Q(s.path), " args=", List(s.args));
        } else if constexpr (std::is_same_v<T, config::WASMSpec>) {
          return absl::StrCat("wasm module=", Q(s.module), " args=", List(s.args));
        } else {
          static_assert(std::is_same_v<T, config::PassiveSpec>);
          return absl::StrCat("passive threshold=", D(s.freshness.threshold), " stale_status=",
                              base::ToAbsl(state::String(s.freshness.stale_status)));
        }
      },
      spec);
}

std::string Macros(const orvel::macro::Context& m) {
  return absl::StrCat("host_name=", Q(m.host_name), " host_address=", Q(m.host_address),
                      " host_vars=", Vars(m.host_vars), " service_desc=", Q(m.service_desc),
                      " service_vars=", Vars(m.service_vars), " is_service=", B(m.is_service),
                      " args=", List(m.args), " resources=", Vars(m.resources),
                      " runtime_vars=", Vars(m.runtime_vars));
}

// The keys of a map whose values only later builders fill in.
template <class Map>
void Keys(std::ostringstream& out, std::string_view field, const Map& map) {
  out << field << ":";
  if (map.empty()) out << " {}";
  out << "\n";
  for (const auto& entry : map) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, state::ObjectID>) {
      out << "  " << entry.first.String() << "\n";
    } else {
      out << "  " << Q(entry.first) << "\n";
    }
  }
}

std::string Render(const config::Config& c) {
  std::ostringstream out;
  out << "hosts:\n";
  for (const state::Host& h : c.hosts) {
    out << "  " << Q(h.name) << " address=" << Q(h.address) << " parents=" << List(h.parents)
        << "\n    check " << Check(h.check) << "\n";
  }
  out << "services:\n";
  for (const state::Service& s : c.services) {
    out << "  " << Q(s.host) << " " << Q(s.name) << "\n    check " << Check(s.check) << "\n";
  }
  out << "graph:\n";
  for (const state::Host& h : c.hosts) {
    out << "  " << Q(h.name) << " services=" << List(c.graph->Services(h.name)) << "\n";
  }
  out << "specs:\n";
  for (const auto& [id, spec] : c.specs) out << "  " << id.String() << ": " << Spec(spec) << "\n";
  Keys(out, "contacts", c.contacts);
  Keys(out, "policies", c.policies);
  out << "macros:\n";
  for (const auto& [id, m] : c.macros) out << "  " << id.String() << ": " << Macros(m) << "\n";
  out << "zones:\n";
  for (const auto& [id, zone] : c.zones) out << "  " << id.String() << ": " << Q(zone) << "\n";
  out << "labels: " << c.labels->Len() << " objects\n";
  for (const auto& [id, spec] : c.specs) {
    std::map<std::string, std::string> set;
    c.labels->Of(id).All([&](std::string_view k, std::string_view v) {
      set.emplace(k, v);
      return true;
    });
    out << "  " << id.String() << ": " << Vars(set) << "\n";
  }
  Keys(out, "contact_labels", c.contact_labels);
  Keys(out, "contact_periods", c.contact_periods);
  out << "timezone: " << Q(c.timezone) << "\n";
  Keys(out, "time_periods", c.time_periods);
  Keys(out, "downtimes", c.downtimes);
  Keys(out, "dependencies", c.dependencies);
  Keys(out, "handlers", c.handlers);
  out << "views:\n";
  for (const auto& [key, v] : c.views) {
    out << "  " << Q(key) << ": name=" << Q(v.name) << " selector=" << Q(v.selector.String())
        << " description=" << Q(v.description) << "\n";
  }
  Keys(out, "slos", c.slos);
  Keys(out, "sinks", c.sinks);
  Keys(out, "datasources", c.datasources);
  out << "ui: datasource=" << Q(c.ui.datasource)
      << " availability=" << (c.ui.availability == nullptr ? "none" : Q(c.ui.availability->ds))
      << "\n";
  Keys(out, "  panels", c.ui.panels);
  out << "processes: " << c.processes.Len() << "\n";
  return out.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NewConfig, EveryCheckKindMatchesTheGolden) {
  const std::string dir = ORVEL_TESTDATA;
  base::Result<std::shared_ptr<const config::Config>> c =
      config::NewConfigFromJSON(ReadFile(dir + "/all_kinds.json"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string got = Render(**c);
  const std::string golden = dir + "/all_kinds.golden";
  if (const char* update = std::getenv("ORVEL_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(golden));
}

}  // namespace
