/*
 * Assembles the registry of Livestatus tables and holds the helpers the table builders share.
 * NewTables registers the tables built over one common catalog first, then those that read the
 * configuration store and the other sources directly, and last "columns", which describes what is
 * registered by then. The helpers take the configuration as an argument and work out group
 * membership, states, contacts and command lines from it, keeping nothing between calls. Interned
 * is the exception: it keeps every text it is given, behind a mutex.
 */
#include "livestatus/tables.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "absl/strings/str_join.h"
#include "base/mutex.h"
#include "livestatus/tables_internal.h"
#include "notify/downtime.h"

namespace orvel::livestatus {
namespace detail {

// Keeps pointers into config.views rather than copies, so config must outlive this object and its
// views must stay unchanged. The prefix is compared with the selector's text, not with the view's
// name.
GroupViews::GroupViews(const config::Config& config, std::string_view prefix) {
  // The map walks its names in ascending byte order.
  for (const auto& [name, view] : config.views) {
    if (view.selector.String().starts_with(prefix)) views_.push_back(&view);
  }
}

std::vector<std::string> GroupViews::Matching(const labels::Set& labels) const {
  std::vector<std::string> out;
  for (const labels::View* v : views_) {
    if (v->selector.Matches(labels)) out.push_back(v->name);
  }
  return out;
}

const labels::Set& LabelsOf(const config::Config& config, const state::ObjectID& id) {
  // Returned by reference, so the empty set has to outlive the call. It also answers for a
  // configuration that has no label index.
  static const labels::Set kNone;
  return config.labels ? config.labels->Of(id) : kNone;
}

std::string CheckCommandName(const config::CheckSpec* check) {
  if (check == nullptr) return "";
  if (const auto* legacy = std::get_if<config::LegacySpec>(check)) {
    // Returning early keeps a trailing blank off a command without arguments. With arguments "-w"
    // and "5", a path "/p/check" becomes "/p/check -w 5".
    if (legacy->args.empty()) return legacy->path;
    return absl::StrCat(legacy->path, " ", absl::StrJoin(legacy->args, " "));
  }
  if (const auto* wasm = std::get_if<config::WASMSpec>(check)) {
    if (wasm->args.empty()) return wasm->module;
    return absl::StrCat(wasm->module, " ", absl::StrJoin(wasm->args, " "));
  }
  return "";
}

int64_t ActiveDowntimeDepth(const config::Config& config, const base::Time& now,
                            const state::ObjectID& id, const notify::Suppression& suppression) {
  int64_t depth = suppression.ActiveDowntimes(now);
  if (const auto it = config.downtimes.find(id); it != config.downtimes.end()) {
    for (const state::RecurringDowntime& d : it->second) {
      // Each open recurring downtime counts separately: one active downtime and two open periods
      // give a depth of 3.
      if (calendar::Contains(d.period, now)) ++depth;
    }
  }
  return depth;
}

int64_t HostState(const projection::Object& row) {
  // Reachability is tested first, so an unreachable host answers 2 even when its own status is a
  // problem.
  if (!row.reachable) return 2;
  return state::IsProblem(row.state.status) ? 1 : 0;
}

int64_t ServiceState(const projection::Object& row) {
  const auto s = static_cast<int64_t>(row.state.status);
  // Status values 0 and 1 both answer 0, and higher ones move down by one, so 4 becomes 3.
  return s == 0 ? 0 : s - 1;
}

std::vector<std::string> ContactsOf(const config::Config& config, const state::ObjectID& id) {
  std::vector<std::string> out;
  const auto it = config.policies.find(id);
  if (it == config.policies.end()) return out;
  for (const notify::EscalationLevel& level : it->second.levels) {
    for (const notify::ContactID& c : level.contacts) {
      // The search keeps the first occurrence: levels {a, b} and {b, c} give a, b, c.
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

namespace {

bool HasContact(const config::Config& config, std::string_view contact, const state::ObjectID& id) {
  const auto it = config.policies.find(id);
  if (it == config.policies.end()) return false;
  for (const notify::EscalationLevel& level : it->second.levels) {
    if (std::find(level.contacts.begin(), level.contacts.end(), contact) != level.contacts.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool MaySee(const config::Config& config, std::string_view contact, const state::ObjectID& id) {
  if (HasContact(config, contact, id)) return true;
  // This works in one direction only: a contact of a service alone does not get to see its host.
  return id.IsService() && HasContact(config, contact, state::NewHostID(id.host));
}

std::map<std::string, std::vector<std::string>> ContactGroups(const config::Config& config) {
  constexpr std::string_view kPrefix = "contactgroup.";
  std::map<std::string, std::vector<std::string>> out;
  // The map walks contacts in byte order, so each member list is sorted.
  for (const auto& [contact, set] : config.contact_labels) {
    set.All([&, &contact = contact](std::string_view key, std::string_view) {
      // A key that is only the prefix would name an empty group, so it is passed over. The key
      // "contactgroup.ops" files the contact under "ops".
      if (key.starts_with(kPrefix) && key.size() > kPrefix.size()) {
        out[std::string(key.substr(kPrefix.size()))].push_back(contact);
      }
      return true;
    });
  }
  return out;
}

std::string_view Interned(std::string text) {
  static base::Mutex mu;
  // A deque does not move its elements when it grows at the end, so views handed out earlier stay
  // valid; a vector would move short strings along with their characters. It is never deleted, so
  // the views also hold during program exit. Equal texts are stored again each time.
  static auto* kept = new std::deque<std::string>();
  base::MutexLock lock(mu);
  return kept->emplace_back(std::move(text));
}

Table NewColumnsTable(const Tables& registry) {
  Table t;
  t.name = "columns";
  t.columns = {{"name", ColumnType::kString, "Column name"},
               {"table", ColumnType::kString, "Name of the table it belongs to"},
               {"type", ColumnType::kString, "Type: string, int, float, list or dict"},
               {"description", ColumnType::kString, "What the column holds"}};
  // The registry never changes once built, so neither do these rows. It
  // holds this table only afterwards, so this table's own rows come from t.
  auto rows = std::make_shared<std::vector<Row>>();
  auto add = [&rows](const Table& table) {
    // Sorts a copy, since the table's own column order must stay as declared.
    std::vector<Column> sorted = table.columns;
    std::sort(sorted.begin(), sorted.end(),
              [](const Column& a, const Column& b) { return a.name < b.name; });
    for (const Column& c : sorted) {
      rows->push_back({NewStringValue(c.name), NewStringValue(table.name),
                       NewStringValue(std::string(ColumnTypeName(c.type))),
                       NewStringValue(c.description)});
    }
  };
  bool added_self = false;
  for (const auto& [name, table] : registry) {
    // Slots this table in before the first greater name, which relies on the registry being walked
    // in ascending order. "columns" sorts before "commands", for example.
    if (!added_self && t.name < name) {
      add(t);
      added_self = true;
    }
    add(table);
  }
  // Reached with an empty registry, or when every registered name sorts before this one.
  if (!added_self) add(t);
  // Every request shares the one finished list, whatever columns or filter it asks for.
  t.rows = [rows = RowList(std::move(rows))](const RowRequest&) { return rows; };
  return t;
}

}  // namespace detail

Tables NewTables(const ConfigStore& store, const Projection& projection, base::Time start,
                 std::shared_ptr<const clock::Clock> clock, const LogRing& ring,
                 const audit::Log& audit, Activity* activity) {
  const int64_t pid = ::getpid();
  Tables tables;
  auto add = [&tables](Table t) {
    // The key is copied out before t is moved into the same entry.
    std::string name = t.name;
    tables.emplace(std::move(name), std::move(t));
  };
  std::shared_ptr<detail::Catalog> catalog = detail::NewCatalog(store, projection);
  add(detail::NewHostsTable(catalog, clock));
  add(detail::NewServicesTable(catalog, clock));
  add(detail::NewHostgroupsTable(catalog, clock));
  add(detail::NewServicegroupsTable(catalog, clock));
  add(detail::NewHostsByGroupTable(catalog, clock));
  add(detail::NewServicesByGroupTable(catalog, clock));
  add(detail::NewServicesByHostgroupTable(catalog, clock));
  add(detail::NewDowntimesTable(catalog, clock));
  add(detail::NewCommentsTable(catalog, clock));
  add(detail::NewContactsTable(store, projection, clock));
  add(detail::NewContactgroupsTable(store));
  add(detail::NewCommandsTable(store));
  add(detail::NewTimePeriodsTable(store, clock));
  add(detail::NewStatusTable(store, projection, start, pid, clock, ring, activity));
  add(detail::NewLogTable(store, projection, ring, audit));
  // Has to come last: its rows are made during this call, so a table added afterwards would be
  // absent from them.
  add(detail::NewColumnsTable(tables));
  return tables;
}

}  // namespace orvel::livestatus
