// The tables drawn mostly from the configuration: "hostgroups",
// "servicegroups", "contacts", "timeperiods" and "status".

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "absl/strings/str_cat.h"
#include "livestatus/tables_internal.h"

namespace orvel::livestatus::detail {
namespace {

constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kList = ColumnType::kList;

// A view is a group when its selector is one requirement that only asks
// for a key with the prefix: no value, operator, list or second part.
bool IsSingleGroupSelector(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && text.find_first_of("!=(), ") == std::string_view::npos;
}

struct GroupCtx {
  const config::Config& config;
  const labels::View& view;
  bool services;  // members as "host,service"
};

const std::array<ColumnDef<GroupCtx>, 3> kGroupColumns = {{
    {"name", kString, [](GroupCtx& c) { return NewStringValue(c.view.name); }},
    {"alias", kString,
     [](GroupCtx& c) {
       return NewStringValue(c.view.description.empty() ? c.view.name : c.view.description);
     }},
    {"members", kList,
     [](GroupCtx& c) {
       std::vector<std::string> members;
       if (c.config.labels) {
         // Every selected object is a member, whatever its kind: a host in a
         // service group is its name and a lone comma.
         for (const state::ObjectID& id : c.config.labels->Select(c.view.selector)) {
           members.push_back(c.services ? absl::StrCat(id.host, ",", id.service) : id.host);
         }
       }
       return NewListValue(std::move(members));
     }},
}};

Table NewGroupTable(const ConfigStore& store, std::string name, std::string_view prefix,
                    bool services) {
  Table t;
  t.name = std::move(name);
  t.columns = Columns<GroupCtx>(kGroupColumns);
  t.rows = [&store, prefix, services](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> config = store.Current();
    if (!config) return nullptr;
    RowBuilder<GroupCtx> builder(kGroupColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const auto& [view_name, view] : config->views) {
      if (!IsSingleGroupSelector(view.selector.String(), prefix)) continue;
      GroupCtx ctx{*config, view, services};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

struct ContactCtx {
  const notify::ContactID& name;
  const config::ContactSpec& contact;
  const config::Config& config;
  const projection::Program& program;

  bool Disabled(state::Kind kind) const {
    return std::find(program.contacts_disabled.begin(), program.contacts_disabled.end(),
                     projection::ContactScope{name, kind}) != program.contacts_disabled.end();
  }
  Value Period() const {
    const auto it = config.contact_periods.find(name);
    if (it == config.contact_periods.end() || !it->second) return NewStringValue("");
    return NewStringValue(it->second->name());
  }
};

const std::array<ColumnDef<ContactCtx>, 7> kContactColumns = {{
    {"name", kString, [](ContactCtx& c) { return NewStringValue(c.name); }},
    {"alias", kString, [](ContactCtx& c) { return NewStringValue(c.name); }},
    {"email", kString,
     [](ContactCtx& c) {
       const auto* email = std::get_if<config::EmailSpec>(&c.contact);
       return NewStringValue(email ? email->address : "");
     }},
    {"host_notifications_enabled", kInt,
     [](ContactCtx& c) { return FlagValue(!c.Disabled(state::Kind::kHost)); }},
    {"service_notifications_enabled", kInt,
     [](ContactCtx& c) { return FlagValue(!c.Disabled(state::Kind::kService)); }},
    {"host_notification_period", kString, [](ContactCtx& c) { return c.Period(); }},
    {"service_notification_period", kString, [](ContactCtx& c) { return c.Period(); }},
}};

struct PeriodCtx {
  const std::string& name;
  const calendar::PeriodPtr& period;
  const clock::Clock& clock;
};

const std::array<ColumnDef<PeriodCtx>, 3> kTimePeriodColumns = {{
    {"name", kString, [](PeriodCtx& c) { return NewStringValue(c.name); }},
    {"alias", kString, [](PeriodCtx& c) { return NewStringValue(c.name); }},
    {"in", kInt,
     [](PeriodCtx& c) { return FlagValue(calendar::Contains(c.period, c.clock.Now())); }},
}};

struct StatusCtx {
  const config::Config& config;
  const Projection& projection;
  base::Time start;
  int64_t pid;

  bool AnyPassive(state::Kind kind) const {
    return std::any_of(config.specs.begin(), config.specs.end(), [kind](const auto& entry) {
      return entry.first.kind == kind && std::holds_alternative<config::PassiveSpec>(entry.second);
    });
  }
};

Value One(StatusCtx&) { return NewIntValue(1); }
Value Zero(StatusCtx&) { return NewIntValue(0); }

const std::array<ColumnDef<StatusCtx>, 22> kStatusColumns = {{
    {"program_start", kInt, [](StatusCtx& c) { return TimeValue(c.start); }},
    {"num_hosts", kInt,
     [](StatusCtx& c) { return NewIntValue(static_cast<int64_t>(c.config.hosts.size())); }},
    {"num_services", kInt,
     [](StatusCtx& c) { return NewIntValue(static_cast<int64_t>(c.config.services.size())); }},
    {"livestatus_version", kString,
     [](StatusCtx&) { return NewStringValue("orvel-livestatus-1"); }},
    {"program_version", kString, [](StatusCtx&) { return NewStringValue("orvel"); }},
    {"accept_passive_host_checks", kInt, One},
    {"accept_passive_service_checks", kInt, One},
    {"check_external_commands", kInt, One},
    {"check_host_freshness", kInt,
     [](StatusCtx& c) { return FlagValue(c.AnyPassive(state::Kind::kHost)); }},
    {"check_service_freshness", kInt,
     [](StatusCtx& c) { return FlagValue(c.AnyPassive(state::Kind::kService)); }},
    {"enable_event_handlers", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().event_handlers_disabled); }},
    {"enable_flap_detection", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().flap_detection_disabled); }},
    {"enable_notifications", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().notifications_disabled); }},
    {"execute_host_checks", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().host_checks_disabled); }},
    {"execute_service_checks", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().service_checks_disabled); }},
    {"last_command_check", kInt, Zero},
    {"last_log_rotation", kInt, Zero},
    {"nagios_pid", kInt, [](StatusCtx& c) { return NewIntValue(c.pid); }},
    {"obsess_over_hosts", kInt, Zero},
    {"obsess_over_services", kInt, Zero},
    {"process_performance_data", kInt, One},
    {"interval_length", kInt, [](StatusCtx&) { return NewIntValue(60); }},
}};

}  // namespace

Table NewHostgroupsTable(const ConfigStore& store) {
  return NewGroupTable(store, "hostgroups", "hostgroup.", false);
}

Table NewServicegroupsTable(const ConfigStore& store) {
  return NewGroupTable(store, "servicegroups", "servicegroup.", true);
}

Table NewContactsTable(const ConfigStore& store, const Projection& projection) {
  Table t;
  t.name = "contacts";
  t.columns = Columns<ContactCtx>(kContactColumns);
  t.rows = [&store, &projection](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> config = store.Current();
    if (!config) return nullptr;
    const projection::Program program = projection.Program();
    RowBuilder<ContactCtx> builder(kContactColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const auto& [name, spec] : config->contacts) {
      ContactCtx ctx{name, spec, *config, program};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

Table NewTimePeriodsTable(const ConfigStore& store, std::shared_ptr<const clock::Clock> clock) {
  Table t;
  t.name = "timeperiods";
  t.columns = Columns<PeriodCtx>(kTimePeriodColumns);
  t.rows = [&store, clock = std::move(clock)](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> config = store.Current();
    if (!config) return nullptr;
    RowBuilder<PeriodCtx> builder(kTimePeriodColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const auto& [name, period] : config->time_periods) {
      PeriodCtx ctx{name, period, *clock};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

Table NewStatusTable(const ConfigStore& store, const Projection& projection, base::Time start,
                     int64_t pid) {
  Table t;
  t.name = "status";
  t.columns = Columns<StatusCtx>(kStatusColumns);
  t.rows = [&store, &projection, start, pid](const RowRequest& request) -> RowList {
    // One row even without a configuration, which then counts nothing.
    const std::shared_ptr<const config::Config> current = store.Current();
    static const config::Config kEmpty;
    StatusCtx ctx{current ? *current : kEmpty, projection, start, pid};
    RowBuilder<StatusCtx> builder(kStatusColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    builder.Append(ctx, *rows);
    return rows;
  };
  return t;
}

}  // namespace orvel::livestatus::detail
