/*
 * Turns the performance data text of a check result into rows with values in base units. NewRows
 * picks the check out of an event and calls AppendRows, which parses the text and lets Fill write
 * a row for each item, with the unit, factor and kind chosen by Normalise. AppendRows can write
 * over rows left from earlier use, so the length it returns, not the vector's size, tells how many
 * rows are current.
 */
#include "sink/row.h"

#include <array>
#include <utility>
#include <variant>

#include "exec/perfdata.h"
#include "exec/threshold.h"

namespace orvel::sink {
namespace {

// A lower-case spelling and the kUnits key it stands for. Spellings in neither table, such as
// "kB", count as unknown units.
struct Alias {
  std::string_view written;
  std::string_view read_as;
};

constexpr std::array<Alias, 5> kAliases = {{
    {"b", "B"},
    {"kb", "KB"},
    {"mb", "MB"},
    {"gb", "GB"},
    {"tb", "TB"},
}};

// Holds views only. Those of a table entry point at literals, but for an unknown unit they point
// into the text given to Normalise, so the result must not outlive that text.
struct UnitNorm {
  std::string_view uom;
  std::string_view unit;
  double factor;
  std::string_view kind;
};

// "KB" and "KiB" (and each such pair) mean the same power of 1024.
constexpr std::array<UnitNorm, 17> kUnits = {{
    {"", "1", 1, "gauge"},
    {"s", "s", 1, "gauge"},
    {"ms", "s", 0.001, "gauge"},
    {"us", "s", 0.000001, "gauge"},
    {"ns", "s", 0.000000001, "gauge"},
    {"B", "By", 1, "gauge"},
    {"KB", "By", 1024.0, "gauge"},
    {"MB", "By", 1048576.0, "gauge"},
    {"GB", "By", 1073741824.0, "gauge"},
    {"TB", "By", 1099511627776.0, "gauge"},
    {"PB", "By", 1125899906842624.0, "gauge"},
    {"KiB", "By", 1024.0, "gauge"},
    {"MiB", "By", 1048576.0, "gauge"},
    {"GiB", "By", 1073741824.0, "gauge"},
    {"TiB", "By", 1099511627776.0, "gauge"},
    {"%", "%", 1, "gauge"},
    {"c", "1", 1, "counter"},
}};

// Matching is exact and case-sensitive, first through the aliases and then the units: "kb" becomes
// "KB", which gives "By" with factor 1024.
UnitNorm Normalise(std::string_view uom) {
  for (const Alias& a : kAliases) {
    if (a.written == uom) {
      uom = a.read_as;
      break;
    }
  }
  for (const UnitNorm& u : kUnits) {
    if (u.uom == uom) return u;
  }
  // An unknown unit is its own normalised unit, and factor 1 leaves the value as written.
  return {uom, uom, 1, "gauge"};
}

// Sets each field of Row, since r may still hold an earlier item; a field added to Row must be set
// here too. Using assign lets the strings keep their storage.
void Fill(Row& r, const exec::PerfdataPoint& p, uint64_t seq, const base::Time& at,
          std::string_view origin, std::string_view object_text) {
  const UnitNorm u = Normalise(p.uom);
  r.seq = seq;
  r.object_id.assign(object_text);
  r.at = at;
  r.origin.assign(origin);
  r.label.assign(p.label);
  // 250 with "ms" becomes 250 * 0.001 = 0.25, while raw_value keeps 250.
  r.value = p.value * u.factor;
  r.uom.assign(p.uom);
  r.unit.assign(u.unit);
  r.kind.assign(u.kind);
  r.raw_value = p.value;
  // The thresholds and bounds take the same factor as the value, so they stay comparable with it:
  // 10:20 in ms becomes 0.01:0.02.
  r.warn = p.warn.Scale(u.factor).String();
  r.crit = p.crit.Scale(u.factor).String();
  // Tests whether a bound was given, not whether it is non-zero, so a minimum of 0 is kept.
  r.min = p.min ? std::optional<double>(*p.min * u.factor) : std::nullopt;
  r.max = p.max ? std::optional<double>(*p.max * u.factor) : std::nullopt;
}

}  // namespace

namespace detail {

// Needs len <= rows.size(), because the vector grows by one row only when the two are equal. Rows
// past the returned length keep their old content.
size_t AppendRows(const eventlog::CheckExecuted& check, uint64_t seq, const base::Time& at,
                  std::string_view object_text, std::vector<Row>& rows, size_t len) {
  if (check.result.perfdata.empty()) return len;
  const std::string_view origin = eventlog::String(check.origin);
  for (const exec::PerfdataPoint& p : exec::ParsePerfdata(check.result.perfdata)) {
    if (len == rows.size()) rows.emplace_back();
    Fill(rows[len++], p, seq, at, origin, object_text);
  }
  return len;
}

}  // namespace detail

std::vector<Row> NewRows(const eventlog::Event& event) {
  std::vector<Row> rows;
  // A default-constructed event has no payload and gives no rows.
  if (event.payload == nullptr) return rows;
  const auto* check = std::get_if<eventlog::CheckExecuted>(event.payload.get());
  if (check == nullptr) return rows;
  const size_t n =
      detail::AppendRows(*check, event.seq, event.at, check->result.object_id.String(), rows, 0);
  rows.resize(n);
  return rows;
}

}  // namespace orvel::sink
