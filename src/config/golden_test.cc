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
#include "bp/dependency.h"
#include "bp/program.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "config/config.h"
#include "config/output.h"
#include "state/enums.h"
#include "testutil/paths.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace state = orvel::state;

// Quoting keeps an empty text visible as "" in the golden and marks where each value ends.
std::string Q(std::string_view s) { return base::Quote(s); }
std::string D(absl::Duration d) { return base::FormatDuration(d); }

// Each item is quoted before joining, so one item "a b" gives ["a b"] and two items give ["a"
// "b"]. An empty list gives [].
std::string List(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items) quoted.push_back(Q(s));
  return absl::StrCat("[", absl::StrJoin(quoted, " "), "]");
}

// A template, so that it takes any map whose keys and values can be quoted. The pairs come out in
// the map's own order, so the golden is stable only for maps that iterate in a fixed order.
template <class Map>
std::string Vars(const Map& vars) {
  std::vector<std::string> items;
  for (const auto& [k, v] : vars) items.push_back(absl::StrCat(Q(k), "=", Q(v)));
  return absl::StrCat("{", absl::StrJoin(items, " "), "}");
}

std::string B(bool b) { return b ? "true" : "false"; }

// The period is shown by name alone, or as none without quotes when there is no period, which a
// period named "none" could not be mistaken for. The %g fields drop trailing zeros and keep six
// significant digits, so 0.50 appears as 0.5 and a smaller difference does not show.
std::string Check(const state::Check& c) {
  return absl::StrFormat(
      "interval=%s retry=%s timeout=%s max_attempts=%d flap={enabled=%s alpha=%g high=%g "
      "low=%g notify_on_stop=%s} period=%s",
      D(c.check_interval), D(c.retry_interval), D(c.timeout), c.max_attempts, B(c.flap.enabled),
      c.flap.alpha, c.flap.high_threshold, c.flap.low_threshold, B(c.flap.notify_on_stop),
      c.check_period == nullptr ? "none" : Q(c.check_period->name()));
}

// Picks the rendering at compile time from the type held in the variant. Each branch starts with
// the kind, so two kinds with the same fields, such as tcp and the start of tls, still read
// differently.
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
        } else if constexpr (std::is_same_v<T, config::Boxed<config::SNMPSpec>>) {
          // This alternative is boxed, so its fields are reached through the arrow and the type
          // test names the box, not the spec inside it.
          return absl::StrCat("snmp address=", Q(s->address), " community=", Q(s->community),
                              " user=", Q(s->user), " auth_proto=", Q(s->auth_proto),
                              " auth_pass=", Q(s->auth_pass), " priv_proto=", Q(s->priv_proto),
                              " priv_pass=", Q(s->priv_pass), " oid=", Q(s->oid),
                              " warn=", Q(s->warn), " crit=", Q(s->crit), " expect=", Q(s->expect),
                              " label=", Q(s->label), " uom=", Q(s->uom));
        } else if constexpr (std::is_same_v<T, config::LegacySpec>) {
          return absl::StrCat("legacy path=", Q(s.path), " args=", List(s.args));
        } else if constexpr (std::is_same_v<T, config::WASMSpec>) {
          return absl::StrCat("wasm module=", Q(s.module), " args=", List(s.args));
        } else {
          // The last branch takes whatever is left. The assertion makes a newly added check kind a
          // compile error here until it gets a rendering of its own.
          static_assert(std::is_same_v<T, config::PassiveSpec>);
          return absl::StrCat("passive threshold=", D(s.freshness.threshold), " stale_status=",
                              base::ToAbsl(state::String(s.freshness.stale_status)));
        }
      },
      spec);
}

// Prints empty fields too, so a macro value that starts or stops being set changes the golden.
std::string Macros(const orvel::macro::Context& m) {
  return absl::StrCat("host_name=", Q(m.host_name), " host_address=", Q(m.host_address),
                      " host_vars=", Vars(m.host_vars), " service_desc=", Q(m.service_desc),
                      " service_vars=", Vars(m.service_vars), " is_service=", B(m.is_service),
                      " args=", List(m.args), " resources=", Vars(m.resources),
                      " runtime_vars=", Vars(m.runtime_vars));
}

// Walks the rule tree by calling itself for each operand, so nesting appears as nested
// parentheses. An and over host web and a negated service web/http gives and(host:web,
// not(service:web/http)).
std::string Rule(const orvel::bp::Rule& rule) {
  namespace bp = orvel::bp;
  // Operands keep their order in the rule, so reordering them in the document changes the
  // rendering.
  auto operands = [](const std::vector<bp::Rule>& of) {
    std::vector<std::string> items;
    for (const bp::Rule& r : of) items.push_back(Rule(r));
    return absl::StrCat("(", absl::StrJoin(items, ", "), ")");
  };
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, bp::Ref>) {
          // An identity that is neither host nor service is shown as a process. The prefix tells
          // apart a host and a process of the same name.
          const char* kind = r.id.IsHost() ? "host" : r.id.IsService() ? "service" : "process";
          return absl::StrCat(kind, ":", r.id.String());
        } else if constexpr (std::is_same_v<T, bp::And>) {
          return absl::StrCat("and", operands(r.of));
        } else if constexpr (std::is_same_v<T, bp::Or>) {
          return absl::StrCat("or", operands(r.of));
        } else if constexpr (std::is_same_v<T, bp::Not>) {
          return absl::StrCat("not(", Rule(r.of), ")");
        } else {
          static_assert(std::is_same_v<T, bp::Quorum>);
          // The operand list follows the numbers directly: need 2 and warn 3 over hosts a, b and c
          // give quorum need=2 warn=3(host:a, host:b, host:c).
          return absl::StrCat("quorum need=", r.need, " warn=", r.warn, operands(r.of));
        }
      },
      rule.kind());
}

// Status names are printed without quotes, in the order of the list.
std::string Statuses(const std::vector<state::Status>& statuses) {
  std::vector<std::string> items;
  for (state::Status s : statuses) items.emplace_back(state::String(s));
  return absl::StrCat("[", absl::StrJoin(items, " "), "]");
}

// A null period is allowed and gives none, so callers need not check for it.
std::string Period(const orvel::calendar::PeriodPtr& p) {
  return p == nullptr ? "none" : Q(p->name());
}

// The visitor also captures the whole variant, because the kind is asked of the sink and not of
// the alternative that it holds.
std::string Sink(const config::SinkSpec& sink) {
  return std::visit(
      [&](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // The fields shared by the sinks come first, so each branch below only appends what is
        // particular to its type.
        std::string out =
            absl::StrFormat("%s input=%s selector=%s batch_size=%d flush_interval=%s",
                            base::ToAbsl(config::SinkKind(sink)), Q(s.common.input),
                            Q(s.common.selector), s.common.batch_size, D(s.common.flush_interval));
        if constexpr (std::is_same_v<T, config::ClickHouseSinkSpec>) {
          absl::StrAppend(&out, " url=", Q(s.url), " table=", Q(s.table),
                          " cluster=", Q(s.cluster));
        } else if constexpr (std::is_same_v<T, config::RemoteWriteSinkSpec>) {
          absl::StrAppend(&out, " url=", Q(s.url), " cursor=", Q(s.cursor));
        } else if constexpr (std::is_same_v<T, config::ArchiveSinkSpec>) {
          absl::StrAppend(&out, " url=", Q(s.url), " segment_bytes=", s.segment_bytes);
        } else if constexpr (std::is_same_v<T, config::HTTPSinkSpec> ||
                             std::is_same_v<T, config::OTLPSinkSpec>) {
          // HTTP and OTLP sinks have the same fields to show and share this branch; the kind at
          // the start of the line tells them apart.
          absl::StrAppend(&out, " url=", Q(s.url), " headers=", Vars(s.headers),
                          " cursor=", Q(s.cursor));
        } else if constexpr (std::is_same_v<T, config::ExecSinkSpec>) {
          absl::StrAppend(&out, " command=", List(s.command), " cursor=", Q(s.cursor));
        } else {
          // As in Spec, a new sink type does not compile until it has a branch.
          static_assert(std::is_same_v<T, config::FileSinkSpec>);
          absl::StrAppend(&out, " path=", Q(s.path), " rotate_bytes=", s.rotate_bytes,
                          " cursor=", Q(s.cursor));
        }
        return out;
      },
      sink);
}

// Tests for one alternative and takes the other for granted. A third type would compile here, and
// std::get would throw when it met one.
std::string Datasource(const config::DatasourceSpec& ds) {
  if (const auto* ch = std::get_if<config::ClickHouseDatasourceSpec>(&ds)) {
    return absl::StrCat("clickhouse url=", Q(ch->url), " table=", Q(ch->table));
  }
  return absl::StrCat("prometheus url=", Q(std::get<config::PrometheusDatasourceSpec>(ds).url));
}

// A semantic query shows the parsed selector beside the raw text, so a change in how selectors are
// parsed is visible even when the document stays the same. The last line relies on PromQL being
// the only type left, and std::get throws otherwise.
std::string Query(const config::PanelQuery& query) {
  if (const auto* q = std::get_if<config::SemanticQuery>(&query)) {
    return absl::StrCat("semantic selector=", Q(q->selector.String()), " raw=", Q(q->raw_selector),
                        " metric=", Q(q->metric), " agg=", Q(q->agg));
  }
  if (const auto* q = std::get_if<config::SQLQuery>(&query)) return "sql " + Q(q->sql);
  return "promql " + Q(std::get<config::PromQLQuery>(query).promql);
}

// The keys of a map whose values only later builders fill in.
template <class Map>
void Keys(std::ostringstream& out, std::string_view field, const Map& map) {
  // An empty map gives "contacts: {}" on one line, so an empty section differs from one left out.
  // Values are not printed, so a change in a value alone leaves the golden as it is.
  out << field << ":";
  if (map.empty()) out << " {}";
  out << "\n";
  for (const auto& entry : map) {
    // Object identities are printed through String() without quotes, other keys as quoted text.
    // The choice must be made at compile time, since both branches would otherwise have to compile
    // for each key type.
    if constexpr (std::is_same_v<std::decay_t<decltype(entry.first)>, state::ObjectID>) {
      out << "  " << entry.first.String() << "\n";
    } else {
      out << "  " << Q(entry.first) << "\n";
    }
  }
}

// Writes the sections in a fixed order, and that order is part of the golden. A field newly added
// to the configuration appears only once it is printed here, and nothing fails to compile in the
// meantime.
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
  // The graph is asked about each configured host in turn, so a host without services still gets a
  // line, with [].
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
  // The objects are taken from the specs, so one that has labels but no spec would show up only in
  // the count above.
  for (const auto& [id, spec] : c.specs) {
    // The ordered map sorts the labels by key, whatever order the index yields them in.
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
  out << "dependencies:\n";
  for (const auto& [id, list] : c.dependencies) {
    out << "  " << id.String() << "\n";
    for (const orvel::bp::Dependency& d : list) {
      // Suppress is printed as its number, so renumbering its values changes the golden even when
      // the meaning is unchanged.
      out << "    " << Q(d.name) << " rule=" << Rule(d.rule) << " fails_on=" << Statuses(d.fails_on)
          << " unreachable=" << B(d.fails_on_unreachable)
          << " suppress=" << static_cast<int>(d.suppress) << " soft=" << B(d.soft)
          << " inherits=" << B(d.inherits) << " period=" << Period(d.period) << "\n";
    }
  }
  Keys(out, "handlers", c.handlers);
  out << "views:\n";
  // Key and name are both printed, which shows whether the two agree.
  for (const auto& [key, v] : c.views) {
    out << "  " << Q(key) << ": name=" << Q(v.name) << " selector=" << Q(v.selector.String())
        << " description=" << Q(v.description) << "\n";
  }
  out << "slos:\n";
  for (const auto& [key, slo] : c.slos) {
    // Prints the resolved period as well as the name kept for it, so a period that was named but
    // not resolved would read as none beside its name.
    out << "  " << Q(key) << ": name=" << Q(slo.name) << " selector=" << Q(slo.selector.String())
        << " target=" << absl::StrFormat("%g", slo.target) << " period=" << Period(slo.period)
        << " period_name=" << Q(slo.period_name)
        << " exclude_downtimes=" << B(slo.exclude_downtimes)
        << " down_statuses=" << Statuses(slo.down_statuses) << "\n";
  }
  out << "sinks:\n";
  for (const auto& [name, sink] : c.sinks) out << "  " << Q(name) << ": " << Sink(sink) << "\n";
  out << "datasources:\n";
  for (const auto& [name, ds] : c.datasources) {
    out << "  " << Q(name) << ": " << Datasource(ds) << "\n";
  }
  // Availability is optional, and its fields are read only when it is set.
  out << "ui: datasource=" << Q(c.ui.datasource) << " availability="
      << (c.ui.availability == nullptr ? "none"
                                       : absl::StrFormat("%s target=%g", Q(c.ui.availability->ds),
                                                         c.ui.availability->target))
      << "\n  panels:\n";
  for (const auto& [name, p] : c.ui.panels) {
    out << "    " << Q(name) << ": ds=" << Q(p.ds) << " range=" << D(p.range)
        << " type=" << Q(p.type) << " " << Query(p.query) << "\n";
  }
  out << "processes: " << c.processes.Len() << "\n";
  for (const orvel::bp::Process& p : c.processes.Ordered()) {
    out << "  " << Q(p.name) << ": impact=" << p.impact << " notification=" << Q(p.notification)
        << " rule=" << Rule(p.rule) << "\n";
  }
  return out.str();
}

// Binary mode keeps the bytes as they are, line ends included. A file that cannot be opened gives
// an empty text and no error here, so the failure surfaces in the caller: in the parse of the
// document or in the comparison with the golden.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NewConfig, EveryCheckKindMatchesTheGolden) {
  const std::string dir = orvel::testutil::TestData();
  base::Result<std::shared_ptr<const config::Config>> c =
      config::NewConfigFromJSON(ReadFile(dir + "/all_kinds.json"));
  // Stops the test on a failed build, since the next step dereferences first the result and then
  // the pointer inside it.
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string got = Render(**c);
  const std::string golden = dir + "/all_kinds.golden";
  // Only the first character is looked at: "1" writes the file, while "0" or an empty value leaves
  // it alone.
  if (const char* update = std::getenv("ORVEL_UPDATE_GOLDEN"); update && *update == '1') {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the comparison below reads it back. An update run therefore still fails if the file
    // could not be written and its old content differs.
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(golden));
}

}  // namespace
