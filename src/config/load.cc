#include "config/load.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "absl/strings/numbers.h"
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
  std::vector<std::string> at;  // the labels of `label`, as the package names them
};

// A problem found on the way, before it is worded for the operator: `core`
// is the evaluator's problem, with a path relative to the refined member
// `at` (labelled `label`) or, when `at` is empty, to the root.
struct Item {
  std::vector<std::string> at;
  std::string label;
  cue::Problem core;
};

// The branch names of a union definition in byte order; empty when it
// cannot be listed.
std::vector<std::string> ValidUnionTypes(const cue::Value& def) {
  std::vector<std::string> names;
  for (const cue::Value::Field& f : def.Fields()) names.push_back(f.label);
  std::sort(names.begin(), names.end());
  return names;
}

// The problems of `branch` unified with `member`, to be wrapped under the
// label; empty when the member satisfies the branch.
std::vector<Item> UnifyWrapped(const cue::Value& branch, const UnionRef& member) {
  const cue::Value unified = branch.Unify(member.value);
  cue::ProblemList found = unified.Err();
  found.Append(unified.Validate(true));
  std::vector<Item> out;
  for (const cue::Problem& p : found) out.push_back({member.at, member.label, p});
  return out;
}

std::vector<Item> RefineUnion(const cue::Value& def, std::string_view kind,
                              const UnionRef& member) {
  std::vector<Item> out;
  base::Result<std::string> type = member.value.LookupField("type").String();
  if (!type.ok()) {
    out.push_back({{},
                   {},
                   cue::Problem::At(member.value.Pos(),
                                    "%s: type: missing or not a concrete string, must be "
                                    "one of %v",
                                    {member.label, ValidUnionTypes(def)})});
    return out;
  }
  const cue::Value branch = def.LookupField(*type);
  if (!branch.Exists()) {
    out.push_back(
        {{},
         {},
         cue::Problem::At(member.value.Pos(), "%s: unknown %s type %q, must be one of %v",
                          {member.label, std::string(kind), *type, ValidUnionTypes(def)})});
    return out;
  }
  return UnifyWrapped(branch, member);
}

// The SQL shape for a query with `sql`, else the PromQL one for `promql`,
// else the semantic one: the alternatives of #PanelQuery in written order.
std::vector<Item> RefinePanelQuery(const cue::Value& def, const UnionRef& member) {
  const std::vector<cue::Value> alts = def.Alternatives();
  if (alts.size() != 3) return {};
  const cue::Value& chosen = member.value.LookupField("sql").Exists()      ? alts[1]
                             : member.value.LookupField("promql").Exists() ? alts[2]
                                                                           : alts[0];
  return UnifyWrapped(chosen, member);
}

// Each member of `map` (the field `prefix` of the package), labelled
// prefix.name.
void CollectMembers(const cue::Value& map, std::string_view prefix, std::vector<UnionRef>& out) {
  for (cue::Value::Field& f : map.Fields()) {
    out.push_back({absl::StrCat(base::ToAbsl(prefix), ".", f.label),
                   std::move(f.value),
                   {std::string(prefix), f.label}});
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
std::vector<Item> RefineProblems(const cue::Value& pkg, const cue::ProblemList& collected) {
  const cue::Value checks_def = pkg.LookupField("#Checks");
  const cue::Value contacts_def = pkg.LookupField("#Contacts");
  const cue::Value sinks_def = pkg.LookupField("#Sinks");
  const cue::Value datasources_def = pkg.LookupField("#Datasources");
  const cue::Value panel_query_def = pkg.LookupField("#PanelQuery");

  std::vector<UnionRef> checks, contacts, sinks, datasources, queries;
  for (const cue::Value::Field& host : pkg.LookupField("hosts").Fields()) {
    if (cue::Value check = host.value.LookupField("check"); check.Exists()) {
      checks.push_back(
          {absl::StrCat("hosts.", host.label, ".check"), check, {"hosts", host.label, "check"}});
    }
    const cue::Value services = host.value.LookupField("services");
    if (!services.Exists()) continue;
    for (const cue::Value::Field& svc : services.Fields()) {
      if (cue::Value check = svc.value.LookupField("check"); check.Exists()) {
        checks.push_back({absl::StrCat("hosts.", host.label, ".services.", svc.label, ".check"),
                          check,
                          {"hosts", host.label, "services", svc.label, "check"}});
      }
    }
  }
  CollectMembers(pkg.LookupField("contacts"), "contacts", contacts);
  CollectMembers(pkg.LookupField("sinks"), "sinks", sinks);
  CollectMembers(pkg.LookupField("datasources"), "datasources", datasources);
  for (const cue::Value::Field& panel : pkg.LookupPath("ui.panels").Fields()) {
    if (cue::Value query = panel.value.LookupField("query"); query.Exists()) {
      queries.push_back({absl::StrCat("ui.panels.", panel.label, ".query"),
                         query,
                         {"ui", "panels", panel.label, "query"}});
    }
  }

  std::vector<Item> refined;
  auto append = [&refined](std::vector<Item> items) {
    for (Item& i : items) refined.push_back(std::move(i));
  };
  for (const UnionRef& m : checks) append(RefineUnion(checks_def, "check", m));
  for (const UnionRef& m : contacts) append(RefineUnion(contacts_def, "contact", m));
  for (const UnionRef& m : sinks) append(RefineUnion(sinks_def, "sink", m));
  for (const UnionRef& m : datasources) append(RefineUnion(datasources_def, "datasource", m));
  for (const UnionRef& m : queries) append(RefinePanelQuery(panel_query_def, m));
  if (refined.empty()) return refined;

  cue::ProblemList rest = collected;
  rest.Sort();
  for (const cue::Problem& p : rest) {
    if (!OnRefinedSubject(p.EffectivePath())) refined.push_back({{}, {}, p});
  }
  return refined;
}

// ---- wording for the operator

// Says each problem where the operator wrote the mistake and what is
// expected there: a conflict is placed at the user's value with the
// schema's place after it, a field the files never wrote is a required
// field of the struct they did write, and the failed alternatives of one
// disjunction become one problem listing what is allowed.
class Wording {
 public:
  Wording(const cue::Value& pkg, std::span<const std::string> embedded, std::string_view profile)
      : pkg_(pkg), embedded_(embedded), profile_(profile) {}

  cue::ProblemList Word(std::vector<Item> items) const {
    CollapseDisjunctions(items);
    cue::ProblemList out;
    std::set<std::string> seen;
    for (Item& item : items) {
      Place(item);
      cue::Problem p = item.at.empty() ? std::move(item.core) : Labelled(item);
      // The same complaint about the same field once, however many
      // constraints of the schema led to it.
      std::string key = absl::StrCat(absl::StrJoin(p.EffectivePath(), "."), "\n", p.ChainMessage());
      if (seen.insert(std::move(key)).second) out.Add(std::move(p));
    }
    return out;
  }

 private:
  bool IsUser(const cue::Position& pos) const {
    return pos.IsValid() &&
           std::find(embedded_.begin(), embedded_.end(), pos.filename) == embedded_.end();
  }
  // A text of the profile narrowing the schema: any embedded text but the first.
  bool InProfile(const cue::Position& pos) const {
    return pos.IsValid() && embedded_.size() > 1 &&
           std::find(embedded_.begin() + 1, embedded_.end(), pos.filename) != embedded_.end();
  }
  std::string ProfileSuffix() const {
    return profile_.empty() ? std::string(" in this profile")
                            : absl::StrCat(" in the ", base::ToAbsl(profile_), " profile");
  }

  static bool IsDisjunction(const cue::Problem& p) {
    return p.wrapped != nullptr && p.format.starts_with("empty disjunction");
  }

  // The failed alternatives of one disjunction, met at one path, become one
  // problem when each says why the user's value is not that alternative.
  void CollapseDisjunctions(std::vector<Item>& items) const {
    std::map<std::string, std::vector<size_t>> groups;
    std::vector<std::string> order;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!IsDisjunction(items[i].core)) continue;
      std::string key = absl::StrCat(items[i].label, "\n", absl::StrJoin(items[i].core.path, "."));
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(i);
    }
    std::vector<bool> drop(items.size(), false);
    for (const std::string& key : order) {
      const std::vector<size_t>& group = groups[key];
      std::vector<const cue::Problem*> cores;
      for (size_t i : group) cores.push_back(&items[i].core);
      if (std::optional<cue::Problem> one = Collapse(cores)) {
        items[group[0]].core = std::move(*one);
        for (size_t k = 1; k < group.size(); ++k) drop[group[k]] = true;
        continue;
      }
      for (size_t i : group) items[i].core = Unwound(items[i].core);
    }
    std::vector<Item> kept;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(items[i]));
    }
    items = std::move(kept);
  }

  // The reason under the disjunction wrappers.
  static const cue::Problem& Leaf(const cue::Problem& p) {
    const cue::Problem* leaf = &p;
    while (IsDisjunction(*leaf)) leaf = leaf->wrapped.get();
    return *leaf;
  }

  // A reason that cannot be listed as an alternative, said with its own
  // path under the note that no alternative matched.
  static cue::Problem Unwound(const cue::Problem& p) {
    const cue::Problem& leaf = Leaf(p);
    cue::Problem out =
        cue::Problem::At(leaf.pos, "no alternative matches: %s", {leaf.ChainMessage()});
    for (const cue::Position& pos : p.Positions()) {
      if (!(pos == leaf.pos)) out.inputs.push_back(pos);
    }
    out.path = leaf.path;
    return out;
  }

  std::optional<cue::Problem> Collapse(std::span<const cue::Problem* const> cores) const {
    struct Reason {
      std::vector<std::string> values;  // the texts that may be the user's value
      std::string alt;                  // set for a bound or a validator
      const cue::Problem* leaf;
      std::vector<std::string> path;  // of the field the reason is about
    };
    std::vector<Reason> reasons;
    for (const cue::Problem* core : cores) {
      const cue::Problem& leaf = Leaf(*core);
      if (leaf.args.size() != 2 || !std::holds_alternative<std::string>(leaf.args[0]) ||
          !std::holds_alternative<std::string>(leaf.args[1])) {
        return std::nullopt;
      }
      const std::string& a = std::get<std::string>(leaf.args[0]);
      const std::string& b = std::get<std::string>(leaf.args[1]);
      // The deepest path of the chain: a disjunction nested in an
      // alternative stands at the field it constrains.
      std::vector<std::string> path;
      for (const cue::Problem* p = core; p != nullptr; p = p->wrapped.get()) {
        if (!p->path.empty()) path = p->path;
      }
      if (leaf.format == "conflicting values %s and %s") {
        reasons.push_back({{a, b}, "", &leaf, std::move(path)});
      } else if (leaf.format == "invalid value %s (out of bound %s)" ||
                 leaf.format == "invalid value %s (does not satisfy %s)") {
        reasons.push_back({{a}, b, &leaf, std::move(path)});
      } else {
        return std::nullopt;
      }
    }
    if (reasons.size() < 2) return std::nullopt;
    // The user's value is the one text that every reason names.
    std::vector<std::string> common = reasons[0].values;
    for (const Reason& r : reasons) {
      std::erase_if(common, [&r](const std::string& v) {
        return std::find(r.values.begin(), r.values.end(), v) == r.values.end();
      });
    }
    if (common.size() != 1) return std::nullopt;
    const std::string& value = common[0];

    struct Alt {
      std::string text;
      cue::Position pos;  // where the schema writes it
    };
    std::vector<Alt> alts;
    cue::Position at;
    const std::vector<std::string>& leaf_path = reasons[0].path;
    bool same_path = true;
    for (const Reason& r : reasons) {
      std::string text = r.alt;
      if (text.empty()) text = r.values[0] == value ? r.values[1] : r.values[0];
      Alt alt{std::move(text), {}};
      for (const cue::Position& pos : r.leaf->Positions()) {
        if (IsUser(pos)) {
          if (!at.IsValid()) at = pos;
        } else if (!alt.pos.IsValid()) {
          alt.pos = pos;
        }
      }
      alts.push_back(std::move(alt));
      same_path = same_path && r.path == leaf_path;
    }
    // When the profile narrows the schema, only what it keeps is allowed.
    const bool narrowed =
        std::any_of(alts.begin(), alts.end(), [this](const Alt& a) { return InProfile(a.pos); });
    if (narrowed) std::erase_if(alts, [this](const Alt& a) { return !InProfile(a.pos); });
    std::stable_sort(alts.begin(), alts.end(),
                     [](const Alt& a, const Alt& b) { return ComparePositions(a.pos, b.pos) < 0; });
    std::vector<std::string> texts;
    for (const Alt& a : alts) {
      if (std::find(texts.begin(), texts.end(), a.text) == texts.end()) texts.push_back(a.text);
    }
    const bool duration = std::find(texts.begin(), texts.end(), "time.Duration") != texts.end();
    cue::Problem out =
        duration
            ? cue::Problem::At(at, "%s is not a duration such as \"90s\" or \"1h30m\"", {value})
            : cue::Problem::At(
                  at, "%s is not one of %s%s",
                  {value, absl::StrJoin(texts, ", "), narrowed ? ProfileSuffix() : std::string()});
    if (!alts.empty() && alts[0].pos.IsValid()) out.inputs.push_back(alts[0].pos);
    out.path = same_path ? leaf_path : cores[0]->path;
    return out;
  }

  static bool IsIncomplete(const cue::Problem& p) {
    return p.format.starts_with("incomplete value") ||
           p.format.starts_with("unresolved disjunction");
  }

  // Puts the user's own place first; a problem that has none is placed at
  // the nearest struct the files wrote on its path.
  void Place(Item& item) const {
    cue::Problem& p = item.core;
    if (IsUser(p.pos)) return;
    for (auto in = p.inputs.begin(); in != p.inputs.end(); ++in) {
      if (!IsUser(*in)) continue;
      cue::Position user = std::move(*in);
      p.inputs.erase(in);
      if (p.pos.IsValid()) p.inputs.push_back(std::move(p.pos));
      p.pos = std::move(user);
      return;
    }
    std::vector<std::string> full = item.at;
    full.insert(full.end(), p.path.begin(), p.path.end());
    cue::Value v = pkg_;
    size_t depth = 0;
    for (; depth < full.size(); ++depth) {
      cue::Value next = v.LookupField(full[depth]);
      if (!next.Exists()) break;
      v = std::move(next);
    }
    const cue::Position written = v.Pos();
    if (depth == 0 || depth < item.at.size() || !IsUser(written)) return;
    const cue::Position schema = p.pos;
    if (depth < full.size() && IsIncomplete(p)) {
      cue::Problem required = cue::Problem::At(written, "field %q is required", {full[depth]});
      required.path.assign(full.begin() + static_cast<ptrdiff_t>(item.at.size()),
                           full.begin() + static_cast<ptrdiff_t>(depth));
      if (schema.IsValid()) required.inputs.push_back(schema);
      p = std::move(required);
      return;
    }
    if (depth == full.size() && p.format == "invalid value %s (does not satisfy %s)" &&
        p.args.size() == 2 && std::holds_alternative<std::string>(p.args[1])) {
      int limit = 0;
      const std::string& validator = std::get<std::string>(p.args[1]);
      if (absl::SimpleAtoi(base::ToAbsl(StripCall(validator, "struct.MaxFields")), &limit)) {
        cue::Problem capped =
            cue::Problem::At(written, "%d entries, at most %d allowed%s",
                             {static_cast<int64_t>(v.Fields().size()), static_cast<int64_t>(limit),
                              InProfile(schema) ? ProfileSuffix() : std::string()});
        capped.path = p.path;
        capped.inputs.push_back(schema);
        p = std::move(capped);
        return;
      }
    }
    p.pos = written;
    if (schema.IsValid()) p.inputs.push_back(schema);
  }

  // The argument text of `name(...)`; empty when `call` is not a call of it.
  static std::string_view StripCall(std::string_view call, std::string_view name) {
    if (!call.starts_with(name) || !call.ends_with(")") || call.size() < name.size() + 2 ||
        call[name.size()] != '(') {
      return {};
    }
    return call.substr(name.size() + 1, call.size() - name.size() - 2);
  }

  // A refined problem: its path, relative to the member, leads its message,
  // and the member's label wraps it.
  static cue::Problem Labelled(const Item& item) {
    const cue::Problem& p = item.core;
    cue::Problem flat = p.path.empty()
                            ? cue::Problem::At(p.EffectivePosition(), "%s", {p.ChainMessage()})
                            : cue::Problem::At(p.EffectivePosition(), "%s: %s",
                                               {absl::StrJoin(p.path, "."), p.ChainMessage()});
    std::vector<cue::Position> all = p.Positions();
    if (!all.empty()) all.erase(all.begin());
    flat.inputs = std::move(all);
    return cue::Problem::Wrap(std::move(flat), "%s", {item.label});
  }

  const cue::Value& pkg_;
  std::span<const std::string> embedded_;
  std::string_view profile_;
};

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

// Each folder among paths replaced by the .cue files directly inside it, in
// byte order of their names. Names beginning with "." are left out: they
// are editors' and the reload's temporary files, never an operator's.
base::Result<std::vector<std::string>> ExpandFolders(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      out.push_back(path);
      continue;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      const std::string name = entry.path().filename().string();
      std::error_code type_ec;
      if (name.starts_with('.') || !name.ends_with(".cue") || entry.is_directory(type_ec)) continue;
      names.push_back(name);
    }
    if (ec) {
      return base::Error(
          absl::StrFormat("config: read folder %s: %s", base::Quote(path), ec.message()));
    }
    if (names.empty()) {
      return base::Error(
          absl::StrFormat("config: folder %s holds no .cue file", base::Quote(path)));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      out.push_back((std::filesystem::path(path) / name).string());
  }
  return out;
}

}  // namespace

base::Result<LoadedValue> LoadValue(std::span<const std::string_view> texts,
                                    std::span<const std::string> given, std::string_view profile) {
  if (given.empty()) return base::Error("config: no input files");
  ORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> paths, ExpandFolders(given));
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
  const std::vector<std::string> embedded = names;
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
  std::vector<Item> items = RefineProblems(pkg, problems);
  if (items.empty()) {
    for (const cue::Problem& p : problems) items.push_back({{}, {}, p});
  }
  return Fail("config: invalid:", Wording(pkg, embedded, profile).Word(std::move(items)));
}

base::Result<std::string> LoadJSON(std::span<const std::string_view> texts,
                                   std::span<const std::string> paths, std::string_view profile) {
  ORVEL_ASSIGN_OR_RETURN(LoadedValue loaded, LoadValue(texts, paths, profile));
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
  ORVEL_ASSIGN_OR_RETURN(std::string json, LoadJSON(texts, paths, profile));
  return NewConfigFromJSON(json);
}

}  // namespace orvel::config
