#include "config/load.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/diagnostics.h"
#include "platform/cue/loader.h"

namespace orvel::config {
namespace {

constexpr char kSchemaFile[] = "orvel-embedded-schema.cue";

const cue::ProblemList* ProblemsOf(const base::Error& err) {
  return base::As<cue::ProblemList>(err);
}

// The problems an error carries, or the error as one problem wrapped under
// `stage` when it carries none.
cue::ProblemList Promote(const base::Error& err, std::string_view stage) {
  if (const cue::ProblemList* list = ProblemsOf(err)) return *list;
  cue::ProblemList out;
  out.Add(cue::Problem::Wrap(cue::Problem::At({}, "%s", {err.Text()}), std::string(stage)));
  return out;
}

void SortList(cue::ProblemList& list) {
  list.Sort();
  list.Deduplicate();
}

// ---- refinement of union members against their own branch

struct UnionRef {
  std::string label;
  cue::Value value;
};

// The branch names of a union definition in byte order; empty when it
// cannot be listed.
std::vector<std::string> ValidUnionTypes(const cue::Value& def) {
  std::vector<std::string> names;
  for (const cue::Value::Field& f : def.Fields()) names.push_back(f.label);
  std::sort(names.begin(), names.end());
  return names;
}

// The problems of `branch` unified with `member`, wrapped under the label;
// empty when the member satisfies the branch.
cue::ProblemList UnifyWrapped(const cue::Value& branch, const UnionRef& member) {
  const cue::Value unified = branch.Unify(member.value);
  cue::ProblemList found = unified.Err();
  found.Append(unified.Validate(true));
  cue::ProblemList out;
  for (const cue::Problem& p : found) out.Add(cue::Problem::Wrap(p, "%s", {member.label}));
  return out;
}

cue::ProblemList RefineUnion(const cue::Value& def, std::string_view kind, const UnionRef& member) {
  cue::ProblemList out;
  base::Result<std::string> type = member.value.LookupField("type").String();
  if (!type.ok()) {
    out.Add(cue::Problem::At(member.value.Pos(),
                             "%s: type: missing or not a concrete string, must be one of %v",
                             {member.label, ValidUnionTypes(def)}));
    return out;
  }
  const cue::Value branch = def.LookupField(*type);
  if (!branch.Exists()) {
    out.Add(cue::Problem::At(member.value.Pos(), "%s: unknown %s type %q, must be one of %v",
                             {member.label, std::string(kind), *type, ValidUnionTypes(def)}));
    return out;
  }
  return UnifyWrapped(branch, member);
}

// The SQL shape for a query with `sql`, else the PromQL one for `promql`,
// else the semantic one: the alternatives of #PanelQuery in written order.
cue::ProblemList RefinePanelQuery(const cue::Value& def, const UnionRef& member) {
  const std::vector<cue::Value> alts = def.Alternatives();
  if (alts.size() != 3) return {};
  const cue::Value& chosen = member.value.LookupField("sql").Exists()      ? alts[1]
                             : member.value.LookupField("promql").Exists() ? alts[2]
                                                                           : alts[0];
  return UnifyWrapped(chosen, member);
}

// Each member of `map` (a field of the package), labelled prefix + name.
void CollectMembers(const cue::Value& map, std::string_view prefix, std::vector<UnionRef>& out) {
  for (cue::Value::Field& f : map.Fields()) {
    out.push_back({absl::StrCat(base::ToAbsl(prefix), f.label), std::move(f.value)});
  }
}

bool OnRefinedSubject(std::span<const std::string> path) {
  for (const std::string& label : path) {
    if (label == "check" || label == "contacts" || label == "sinks" || label == "datasources" ||
        label == "ui") {
      return true;
    }
  }
  return false;
}

// Reports malformed checks, contacts, sinks, data sources and panel queries
// against their own branch instead of as a failed union; the collected
// problems on other subjects follow. Empty when no member yields a problem.
cue::ProblemList RefineProblems(const cue::Value& pkg, const cue::ProblemList& collected) {
  const cue::Value checks_def = pkg.LookupField("#Checks");
  const cue::Value contacts_def = pkg.LookupField("#Contacts");
  const cue::Value sinks_def = pkg.LookupField("#Sinks");
  const cue::Value datasources_def = pkg.LookupField("#Datasources");
  const cue::Value panel_query_def = pkg.LookupField("#PanelQuery");

  std::vector<UnionRef> checks, contacts, sinks, datasources, queries;
  for (const cue::Value::Field& host : pkg.LookupField("hosts").Fields()) {
    if (cue::Value check = host.value.LookupField("check"); check.Exists()) {
      checks.push_back({absl::StrCat("hosts.", host.label, ".check"), check});
    }
    const cue::Value services = host.value.LookupField("services");
    if (!services.Exists()) continue;
    for (const cue::Value::Field& svc : services.Fields()) {
      if (cue::Value check = svc.value.LookupField("check"); check.Exists()) {
        checks.push_back(
            {absl::StrCat("hosts.", host.label, ".services.", svc.label, ".check"), check});
      }
    }
  }
  CollectMembers(pkg.LookupField("contacts"), "contacts.", contacts);
  CollectMembers(pkg.LookupField("sinks"), "sinks.", sinks);
  CollectMembers(pkg.LookupField("datasources"), "datasources.", datasources);
  for (const cue::Value::Field& panel : pkg.LookupPath("ui.panels").Fields()) {
    if (cue::Value query = panel.value.LookupField("query"); query.Exists()) {
      queries.push_back({absl::StrCat("ui.panels.", panel.label, ".query"), query});
    }
  }

  cue::ProblemList refined;
  for (const UnionRef& m : checks) refined.Append(RefineUnion(checks_def, "check", m));
  for (const UnionRef& m : contacts) refined.Append(RefineUnion(contacts_def, "contact", m));
  for (const UnionRef& m : sinks) refined.Append(RefineUnion(sinks_def, "sink", m));
  for (const UnionRef& m : datasources) {
    refined.Append(RefineUnion(datasources_def, "datasource", m));
  }
  for (const UnionRef& m : queries) refined.Append(RefinePanelQuery(panel_query_def, m));
  if (refined.empty()) return refined;

  cue::ProblemList rest = collected;
  rest.Sort();
  for (const cue::Problem& p : rest) {
    if (!OnRefinedSubject(p.EffectivePath())) refined.Add(p);
  }
  return refined;
}

// ---- template hints

// Adds one hint per check that rejects fields with "field not allowed": a
// template written `#Fast: {...}` is closed by itself and refuses the
// check's own fields.
void EnrichTemplateErrors(cue::ProblemList& list) {
  cue::ProblemList sorted = list;
  sorted.Sort();
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const cue::Problem& p : sorted) {
    if (p.format != "field not allowed" || p.path.size() < 2 ||
        p.path[p.path.size() - 2] != "check") {
      continue;
    }
    std::string label =
        absl::StrJoin(std::span<const std::string>(p.path).first(p.path.size() - 1), ".");
    if (seen.insert(label).second) labels.push_back(std::move(label));
  }
  for (const std::string& label : labels) {
    list.Add(cue::Problem::At(
        {},
        "%s: this looks like a check template that isn't anchored on the schema; a bare template "
        "(e.g. `#Fast: {...}`) is closed and rejects the check's own fields \xE2\x80\x94 anchor it "
        "on #Check instead, e.g. `#Fast: #Check & {...}`",
        {label}));
  }
}

base::Error Fail(std::string_view header, cue::ProblemList list) {
  EnrichTemplateErrors(list);
  SortList(list);
  return NewDiagnosticsError(header, list);
}

// The errors of the files' own value, before the schema applies.
cue::ProblemList BuildProblems(const cue::Value& pkg) {
  cue::ProblemList out = pkg.Err();
  out.Append(pkg.Validate(false));
  return out;
}

}  // namespace

base::Result<LoadedValue> LoadValue(std::span<const std::string_view> texts,
                                    std::span<const std::string> paths) {
  if (paths.empty()) return base::Error("config: no input files");
  std::error_code ec;
  const std::filesystem::path first = std::filesystem::absolute(paths[0], ec);
  if (ec) return base::Error("config: " + ec.message());
  // Normal, as the loader looks overlay names up in their normal form.
  const std::filesystem::path dir = first.lexically_normal().parent_path();

  cue::LoadConfig cfg;
  std::vector<std::string> names;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string name = (dir / (i == 0 ? std::string(kSchemaFile)
                                      : absl::StrFormat("orvel-embedded-schema-%d.cue", i)))
                           .string();
    cfg.overlay[name] = std::string(texts[i]);
    names.push_back(std::move(name));
  }
  names.insert(names.end(), paths.begin(), paths.end());

  std::vector<cue::Instance> instances = cue::Load(names, cfg);
  if (instances.size() != 1) {
    return base::Error(absl::StrFormat(
        "config: inputs resolve to %d CUE packages, want 1: pass individual .cue files, not "
        "directories",
        instances.size()));
  }
  if (!instances[0].problems.empty()) {
    return NewDiagnosticsError("config: load:", instances[0].problems);
  }

  LoadedValue out;
  out.ctx = std::make_unique<cue::Context>();
  base::Result<cue::Value> built = cue::Build(*out.ctx, std::move(instances[0]));
  if (!built.ok()) return Fail("config: build:", Promote(built.error(), "build"));
  const cue::Value pkg = *built;

  const cue::Value schema = pkg.LookupField("#Schema");
  if (!schema.Exists()) return base::Error("config: schema: #Schema definition missing");

  const cue::Value unified = schema.Unify(pkg);
  cue::ProblemList problems = unified.Err();
  problems.Append(unified.Validate(true));
  if (problems.empty()) {
    out.value = unified;
    return out;
  }
  // Asked only now: an error of the files' own value stays an error once
  // the schema is unified with it, so a valid result implies there is none.
  if (cue::ProblemList build = BuildProblems(pkg); !build.empty()) {
    return Fail("config: build:", std::move(build));
  }
  if (cue::ProblemList refined = RefineProblems(pkg, problems); !refined.empty()) {
    problems = std::move(refined);
  }
  return Fail("config: invalid:", std::move(problems));
}

base::Result<std::string> LoadJSON(std::span<const std::string_view> texts,
                                   std::span<const std::string> paths) {
  ORVEL_ASSIGN_OR_RETURN(LoadedValue loaded, LoadValue(texts, paths));
  base::Result<std::string> json = loaded.value.ExportJSON();
  if (!json.ok()) {
    cue::ProblemList list = Promote(json.error(), "validate");
    SortList(list);
    return NewDiagnosticsError("config: invalid:", list);
  }
  return json;
}

base::Result<std::shared_ptr<const Config>> NewConfig(std::string_view profile,
                                                      std::span<const std::string> paths) {
  ORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> texts, SchemaSources(profile));
  ORVEL_ASSIGN_OR_RETURN(std::string json, LoadJSON(texts, paths));
  return NewConfigFromJSON(json);
}

}  // namespace orvel::config
