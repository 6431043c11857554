// Time periods, the period names objects use, and dependencies.

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "base/strings.h"
#include "calendar/rule.h"
#include "importer/nagios/builder.h"
#include "importer/nagios/tables.h"

namespace orvel::importer::nagios {

using detail::Has;
using detail::SourceOf;
using detail::Val;

namespace {

// Splits a time-period line into its date expression and its time ranges.
// The reader cuts a directive at its first blank, which leaves
// "january 1 00:00-24:00" as the key "january"; the ranges begin with the
// first word that holds a ":".
// The words of text joined by single blanks.
std::string Words(std::string_view text) {
  std::string out;
  // Uniform spacing makes "january  1" and "january 1" the same expression, which matters because
  // the expression becomes a map key.
  for (const std::string_view word : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Rejoins key and value, then cuts at the last blank before the first ":". For "january" and "1
// 00:00-24:00" the line is "january 1 00:00-24:00": the colon is at 12, the blank before it at 9,
// so the ranges start at 10 and the result is {"january 1", "00:00-24:00"}.
std::pair<std::string, std::string> SplitRangeLine(std::string_view key, std::string_view value) {
  const std::string line =
      value.empty() ? std::string(key) : absl::StrCat(base::ToAbsl(key), " ", base::ToAbsl(value));
  size_t colon = line.find(':');
  // Without a ":" the whole line is the expression and the ranges are empty; the rule parser then
  // decides whether that is acceptable.
  if (colon == std::string::npos) return {Words(line), ""};
  size_t start = line.find_last_of(" \t", colon);
  // With no blank before the colon the line is all ranges, and the expression comes out empty.
  start = start == std::string::npos ? 0 : start + 1;
  return {Words(std::string_view(line).substr(0, start)),
          std::string(base::TrimSpace(std::string_view(line).substr(start)))};
}

// "web1/http" and "db1/sql" give "web1_http-on-db1_sql". Different targets can share a name, since
// "a/b" and "a_b" both become "a_b"; BuildDependencies settles such clashes.
std::string DependencyName(std::string_view dependent, std::string_view master) {
  return absl::StrCat(absl::StrReplaceAll(base::ToAbsl(dependent), {{"/", "_"}}), "-on-",
                      absl::StrReplaceAll(base::ToAbsl(master), {{"/", "_"}}));
}

// The object with host_name and hostgroup_name taken from the dependent
// directives, with their positions; a key without its dependent is removed.
Resolved RenameDependentHostKeys(const Resolved& obj) {
  Resolved out = obj;
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"host_name", "dependent_host_name"}, {"hostgroup_name", "dependent_hostgroup_name"}};
  for (const auto& [key, dependent] : keys) {
    // Removed before the dependent key is looked up, so the master's hosts cannot stand in for
    // dependents that were not declared. The lookup reads obj, not the copy being changed.
    out.fields.Remove(key);
    if (auto it = obj.fields.find(dependent); it != obj.fields.end()) {
      out.fields.Add(std::string(key), it->second);
    }
  }
  return out;
}

}  // namespace

void EmitBuilder::BuildTimeperiods() {
  model_.timezone = timezone_;
  for (const auto& [name, obj] : timeperiods_by_name_) {
    model_.timeperiods.insert_or_assign(name, BuildTimePeriod(name, *obj));
  }
  // Recorded once for the whole model, with an empty position because no single line causes it,
  // and only when there is a period the zone could affect.
  if (!model_.timeperiods.empty()) {
    Record("timeperiods", "timezone", Kind::kApproximated, Position(),
           absl::StrCat("Nagios evaluated timeperiods in the process's zone; emitted as the "
                        "top-level timezone ",
                        timezone_, " from -timezone"));
  }
}

// Takes the ranges from the definition's own directives but the exclusions from the resolved
// object. A bad range or an unknown exclusion is reported and left out, and the period is still
// returned with what remains.
EmitTimePeriod EmitBuilder::BuildTimePeriod(const std::string& name, const Resolved& obj) {
  EmitTimePeriod tp;
  tp.name = name;
  const std::string object = absl::StrCat("timeperiod/", name);
  // Ranges are not inherited, so the definition's own lines are the ones
  // that count; read there, two lines of one weekday both survive.
  std::vector<const Directive*> lines;
  // The resolved object is matched to its definition by file and line, the pair that keys the
  // lookup. If nothing matches, lines stays empty and the period gets no ranges.
  if (auto it = timeperiod_objects_.find(
          std::make_pair(std::string_view(obj.pos.File()), obj.pos.Line()));
      it != timeperiod_objects_.end()) {
    for (const Directive& d : it->second->directives) {
      // Whatever is not a known setting or template keyword counts as a range line, so a directive
      // missing from this filter would reach the rule parser as a date expression.
      if (TimeperiodNonRangeKeys().contains(d.key) || d.key == "name" || d.key == "use" ||
          d.key == "register") {
        continue;
      }
      lines.push_back(&d);
    }
  }
  // Each range keeps its directive so that a parse failure can be reported at the exact line.
  std::vector<std::pair<std::string, std::pair<std::string, const Directive*>>> ranges;
  for (const Directive* d : lines) {
    auto [expr, times] = SplitRangeLine(d->key, d->value);
    ranges.push_back({std::move(expr), {std::move(times), d}});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [expr, range] : ranges) {
    // The parse serves as validation only: the model stores the text, not the parsed rule. A
    // rejected line fails at its own position and the loop goes on to the others.
    base::Result<calendar::Rule> rule = calendar::ParseRule(expr, range.first);
    if (!rule.ok()) {
      Fail(range.second->pos, absl::StrCat(expr, ": ", rule.error().Text()));
      continue;
    }
    tp.ranges.insert_or_assign(expr, std::move(range.first));
  }
  if (const std::string_view exclude = Val(obj, "exclude"); !exclude.empty()) {
    const Position& pos = SourceOf(obj, "exclude");
    for (const std::string_view item : SplitTrimComma(exclude)) {
      // An undefined name would make the configuration refuse the period.
      std::string excluded = ResolvePeriod(object, "exclude", item, pos);
      if (!excluded.empty()) tp.exclude.push_back(std::move(excluded));
    }
  }
  return tp;
}

// Returns the name if it is defined, otherwise an empty string. An empty name is simply "not set"
// and passes silently, while an unknown one is also reported through Fail, so callers can store
// the result without checking it again.
std::string EmitBuilder::ResolvePeriod(std::string_view object, std::string_view field,
                                       std::string_view name, const Position& pos) {
  if (name.empty()) return "";
  if (timeperiods_by_name_.contains(name)) return std::string(name);
  Fail(pos, absl::StrCat(base::ToAbsl(object), ": ", base::ToAbsl(field), ": unknown timeperiod ",
                         base::Quote(name)));
  return "";
}

// Collects the dependencies of both kinds first, then sorts and removes repeated names across all
// of them, since a host and a service dependency share one set of names.
void EmitBuilder::BuildDependencies() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type == "hostdependency") BuildDependency(obj, false);
    if (obj.type == "servicedependency") BuildDependency(obj, true);
  }
  std::vector<EmitDependency>& deps = model_.dependencies;
  // The sort puts equal names next to each other, so comparing with kept.back() is enough to find
  // repeats. It must be stable: only then is the first of a run the one defined first.
  std::stable_sort(deps.begin(), deps.end(), [](const EmitDependency& a, const EmitDependency& b) {
    return a.name < b.name;
  });
  // One CUE key cannot hold two dependencies: the first definition stays.
  std::vector<EmitDependency> kept;
  kept.reserve(deps.size());
  for (EmitDependency& dep : deps) {
    if (!kept.empty() && kept.back().name == dep.name) {
      Record(dep.object, dep.name, Kind::kUnsupported, dep.pos, DuplicateDetail(kept.back().pos));
      continue;
    }
    kept.push_back(std::move(dep));
  }
  deps = std::move(kept);
}

// Turns one definition into one dependency for each pair of dependent and master. Unsupported
// parts are recorded first, then the failing states are read, and only then are targets expanded,
// so a definition without usable states returns before its targets are looked at.
void EmitBuilder::BuildDependency(const Resolved& obj, bool service) {
  std::string_view host_text = Val(obj, "host_name");
  // Only the label used in records falls back to the host group; the targets themselves come from
  // ExpandHostTargets.
  if (host_text.empty()) host_text = Val(obj, "hostgroup_name");
  std::string object =
      absl::StrCat(service ? "servicedependency/" : "hostdependency/", base::ToAbsl(host_text));
  if (service) absl::StrAppend(&object, "/", base::ToAbsl(Val(obj, "service_description")));

  if (service) {
    // Recording a service group does not end the work: targets given by host and description are
    // still expanded below.
    for (std::string_view key : {"servicegroup_name", "dependent_servicegroup_name"}) {
      if (!Has(obj, key)) continue;
      Record(object, key, Kind::kUnsupported, SourceOf(obj, key),
             absl::StrCat(base::ToAbsl(key),
                          " targets are not resolved for dependencies (out of scope); this axis "
                          "was skipped"));
    }
  }
  for (std::string_view key : {"execution_failure_criteria", "execution_failure_options"}) {
    if (!Has(obj, key)) continue;
    Record(object, key, Kind::kUnsupported, SourceOf(obj, key),
           "execution dependencies are not modelled; checks keep running while the master fails");
    // One record per definition is enough, even when both spellings are declared.
    break;
  }
  std::optional<std::vector<std::string>> fails_on =
      DependencyFailsOn(obj, service ? ServiceStateLetters() : HostStateLetters(), object);
  // DependencyFailsOn has already recorded why nothing is emitted.
  if (!fails_on) return;

  std::vector<std::string> masters = ExpandHostTargets(obj, object);
  // With the dependent keys renamed, the same host expansion serves both sides.
  const Resolved dependent = RenameDependentHostKeys(obj);
  std::vector<std::string> dependents = ExpandHostTargets(dependent, object);
  // For services both lists change from host names to "host/description"; each side pairs its own
  // hosts with its own descriptions.
  if (service) {
    masters = ExpandServiceTargets(masters, Val(obj, "service_description"), "service_description",
                                   SourceOf(obj, "service_description"), object);
    dependents = ExpandServiceTargets(dependents, Val(obj, "dependent_service_description"),
                                      "dependent_service_description",
                                      SourceOf(obj, "dependent_service_description"), object);
  }
  // A leading integer above zero turns inheritance on; text without digits reads as 0 and leaves
  // it off.
  const bool inherits = AtoiPrefix(Val(obj, "inherits_parent")) > 0;
  // Resolved once ahead of the loops, so an unknown period is reported once and not for each pair.
  // The dependencies are then still emitted, with an empty period.
  const std::string period =
      ResolvePeriod(object, "dependency_period", Val(obj, "dependency_period"),
                    SourceOf(obj, "dependency_period"));
  // Dependents web1 and web2 with master db1 give web1-on-db1 and web2-on-db1. If either side is
  // empty, nothing is added.
  for (const std::string& d : dependents) {
    for (const std::string& m : masters) {
      EmitDependency dep{.name = DependencyName(d, m),
                         .dependent = d,
                         .master = m,
                         .fails_on = *fails_on,
                         .inherits = inherits,
                         .period = period,
                         .object = object,
                         .pos = obj.pos};
      Record(object, dep.name, Kind::kMapped, Position(),
             absl::StrCat(d, " depends on ", m, " (D5)"));
      model_.dependencies.push_back(std::move(dep));
    }
  }
}

// Translates the state letters into words through the given table, which differs for hosts and
// services. Returns no value, after recording the reason, when the definition should yield no
// dependency; a returned list therefore has at least one entry.
std::optional<std::vector<std::string>> EmitBuilder::DependencyFailsOn(
    const Resolved& obj, const std::map<char, std::string>& letters, std::string_view object) {
  std::string_view key = "notification_failure_criteria";
  // The criteria spelling wins when both are present. With neither, key keeps that spelling, so
  // the record below names it as the required one.
  if (!Has(obj, key) && Has(obj, "notification_failure_options")) {
    key = "notification_failure_options";
  }
  Position pos = SourceOf(obj, key);
  // An empty position means the directive has no source of its own, so the record points at the
  // definition instead.
  if (pos.File().empty() && pos.Line() == 0) pos = obj.pos;
  const std::string_view value = Val(obj, key);
  if (value.empty()) {
    Record(object, key, Kind::kUnsupported, pos,
           absl::StrCat(base::ToAbsl(key), " is required; no dependency was emitted"));
    return std::nullopt;
  }
  const std::vector<std::string_view> items = SplitTrimComma(value);
  // Only a lone "n" switches the dependency off. That is a valid setting, hence recorded as mapped
  // and not as unsupported.
  if (items.size() == 1 && items[0] == "n") {
    Record(object, key, Kind::kMapped, pos,
           absl::StrCat(base::ToAbsl(key), " n: the dependency never fails, nothing emitted"));
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const std::string_view item : items) {
    // Items longer than one character and letters outside the table are passed over without a
    // record, as long as another item names a state.
    if (item.size() != 1) continue;
    if (auto it = letters.find(item[0]); it != letters.end()) out.push_back(it->second);
  }
  if (out.empty()) {
    // fails_on needs at least one state.
    Record(object, key, Kind::kUnsupported, pos,
           absl::StrCat(base::ToAbsl(key), " ", base::Quote(value),
                        " names no state this dependency can fail on; no dependency was emitted"));
    return std::nullopt;
  }
  return out;
}

// Expands the descriptions separately for every host, because each host has its own set of
// services. With "*" and a host web1 that has http and ssh, the result is "web1/http" and
// "web1/ssh".
std::vector<std::string> EmitBuilder::ExpandServiceTargets(std::span<const std::string> hosts,
                                                           std::string_view descriptions,
                                                           std::string_view field,
                                                           const Position& pos,
                                                           std::string_view object) {
  if (descriptions.empty() || hosts.empty()) return {};
  // Decided before the loop, since the answer depends on the text alone: the record is made once,
  // not per host, and an engaged list yields no targets.
  if (RegexpEngaged(descriptions, use_regexp_, use_true_regexp_)) {
    RecordEngaged(object, field, pos);
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& host : hosts) {
    for (const std::string& d : ExpandList(descriptions, ServiceDescriptions(host), pos).names) {
      out.push_back(absl::StrCat(host, "/", d));
    }
  }
  // Sorting and removing repeats keeps a host listed twice from producing the same target twice.
  return DedupSorted(std::move(out));
}

}  // namespace orvel::importer::nagios
