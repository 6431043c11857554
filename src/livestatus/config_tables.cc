// The tables drawn mostly from the configuration: "contacts",
// "contactgroups", "commands", "timeperiods" and "status".

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "livestatus/tables_internal.h"

namespace orvel::livestatus::detail {
namespace {

constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kFloat = ColumnType::kFloat;
constexpr ColumnType kList = ColumnType::kList;
constexpr ColumnType kTime = ColumnType::kTime;

// What the contact columns read for one row. The references borrow from locals of the table's rows
// function and from the configuration it holds, so a context must not outlive that call.
struct ContactCtx {
  const notify::ContactID& name;
  const config::ContactSpec& contact;
  const config::Config& config;
  const projection::Program& program;
  const std::map<std::string, std::vector<std::string>>& groups;
  base::Time now;

  // The name and the kind must both match, so a contact with host notifications off still counts
  // as enabled for services. The list is searched from the front for each call.
  bool Disabled(state::Kind kind) const {
    return std::find(program.contacts_disabled.begin(), program.contacts_disabled.end(),
                     projection::ContactScope{name, kind}) != program.contacts_disabled.end();
  }
  // Null stands both for a contact without an entry and for an entry that holds no period, so
  // callers have one case to handle. Otherwise the pointer leads into the configuration's own map.
  const calendar::PeriodPtr* PeriodPtr() const {
    const auto it = config.contact_periods.find(name);
    return it == config.contact_periods.end() || !it->second ? nullptr : &it->second;
  }
  // A contact without a period shows an empty name, while InPeriod gives 1 for the same contact.
  Value Period() const {
    const calendar::PeriodPtr* p = PeriodPtr();
    return NewStringValue(p ? (*p)->name() : "");
  }
  // No period means no restriction, so the null test comes first; it also keeps the dereference
  // after it from running on null.
  Value InPeriod() const {
    const calendar::PeriodPtr* p = PeriodPtr();
    return FlagValue(p == nullptr || (*p)->Contains(now));
  }
};

// The table's first columns keep the order they always had.
const ColumnDef<ContactCtx> kContactColumns[] = {
    {"name", kString, [](ContactCtx& c) { return NewStringValue(c.name); }, "Contact name"},
    {"alias", kString, [](ContactCtx& c) { return NewStringValue(c.name); }, "Alias (the name)"},
    {"email", kString,
     [](ContactCtx& c) {
       // Other kinds of contact have no address here and show an empty string rather than an
       // error.
       const auto* email = std::get_if<config::EmailSpec>(&c.contact);
       return NewStringValue(email ? email->address : "");
     },
     "Address of an e-mail contact"},
    {"host_notifications_enabled", kInt,
     [](ContactCtx& c) { return FlagValue(!c.Disabled(state::Kind::kHost)); },
     "Whether host notifications go to the contact (0/1)"},
    {"service_notifications_enabled", kInt,
     [](ContactCtx& c) { return FlagValue(!c.Disabled(state::Kind::kService)); },
     "Whether service notifications go to the contact (0/1)"},
    {"host_notification_period", kString, [](ContactCtx& c) { return c.Period(); },
     "Name of the contact's notification period"},
    {"service_notification_period", kString, [](ContactCtx& c) { return c.Period(); },
     "Name of the contact's notification period"},
    {"in_host_notification_period", kInt, [](ContactCtx& c) { return c.InPeriod(); },
     "Whether the contact's notification period is open now (0/1)"},
    {"in_service_notification_period", kInt, [](ContactCtx& c) { return c.InPeriod(); },
     "Whether the contact's notification period is open now (0/1)"},
    {"pager", kString, [](ContactCtx&) { return NewStringValue(""); }, "Pager (none)"},
    {"can_submit_commands", kInt, [](ContactCtx&) { return NewIntValue(1); },
     "Whether the contact may send commands (always 1: Livestatus checks no sender)"},
    {"contactgroups", kList,
     [](ContactCtx& c) {
       // Group membership is stored from group to members, so the contact's groups are found by
       // trying each group. The map's order makes the resulting names sorted.
       std::vector<std::string> out;
       for (const auto& [group, members] : c.groups) {
         // The binary search needs every member list sorted; with an unsorted one a contact could
         // be missed without any error. The filter in NewContactgroupsTable depends on the same
         // order.
         if (std::binary_search(members.begin(), members.end(), c.name)) out.push_back(group);
       }
       return NewListValue(std::move(out));
     },
     "Names of the contact groups the contact is in"},
};

// Both references point into one entry of the map from ContactGroups, which has to live until the
// row is appended.
struct ContactGroupCtx {
  const std::string& name;
  const std::vector<std::string>& members;
};

const ColumnDef<ContactGroupCtx> kContactGroupColumns[] = {
    {"name", kString, [](ContactGroupCtx& c) { return NewStringValue(c.name); }, "Group name"},
    {"alias", kString, [](ContactGroupCtx& c) { return NewStringValue(c.name); },
     "Alias (the name)"},
    {"members", kList, [](ContactGroupCtx& c) { return NewListValue(c.members); },
     "Names of the member contacts"},
};

// For a check both strings have the same text, since its command line serves as its name; for an
// event handler they are its name and the line from HandlerLine.
struct CommandCtx {
  const std::string& name;
  const std::string& line;
};

const ColumnDef<CommandCtx> kCommandColumns[] = {
    {"name", kString, [](CommandCtx& c) { return NewStringValue(c.name); },
     "Name: a check's command line, as check_command shows it, or an event handler's name"},
    {"line", kString, [](CommandCtx& c) { return NewStringValue(c.line); }, "Command line"},
};

// This holds the clock and not a moment, unlike ContactCtx, so the time is read when the column
// "in" is worked out for a row. Two rows of one answer may therefore use slightly different times.
struct PeriodCtx {
  const std::string& name;
  const calendar::PeriodPtr& period;
  const clock::Clock& clock;
};

const ColumnDef<PeriodCtx> kTimePeriodColumns[] = {
    {"name", kString, [](PeriodCtx& c) { return NewStringValue(c.name); }, "Period name"},
    {"alias", kString, [](PeriodCtx& c) { return NewStringValue(c.name); }, "Alias (the name)"},
    {"in", kInt,
     [](PeriodCtx& c) { return FlagValue(calendar::Contains(c.period, c.clock.Now())); },
     "Whether the period is open now (0/1)"},
};

// What the single status row reads. Configuration counts, switches, log size and counters come
// from separate sources, so the row is not one snapshot of them all.
struct StatusCtx {
  const config::Config& config;
  // Each switch column asks for the program state anew. The state records what is disabled while
  // the columns tell what is enabled, hence the negation in each of them.
  const Projection& projection;
  base::Time start;
  int64_t pid;
  // Read once for the row, so that all the rates are taken at the same moment.
  base::Time now;
  const LogRing& ring;
  // May be null; Total and Rate then give 0, and the columns stay in the table with their types.
  Activity* activity;

  // True as soon as one object of that kind has a passive spec. With no specs at all it is false,
  // so an empty configuration reports no freshness checks.
  bool AnyPassive(state::Kind kind) const {
    return std::any_of(config.specs.begin(), config.specs.end(), [kind](const auto& entry) {
      return entry.first.kind == kind && std::holds_alternative<config::PassiveSpec>(entry.second);
    });
  }
  // The counter is cast because integer columns carry a signed 64-bit value.
  Value Total(Activity::Counter c) const {
    return NewIntValue(activity ? static_cast<int64_t>(activity->Total(c)) : 0);
  }
  // The same rule for null as in Total, but as a float to match the column's declared type.
  Value Rate(Activity::Counter c) const {
    return NewFloatValue(activity ? activity->Rate(c, now) : 0);
  }
};

// Several columns have a fixed answer and share these two functions. They take the context they do
// not use because a column's function must have that signature.
Value One(StatusCtx&) { return NewIntValue(1); }
Value Zero(StatusCtx&) { return NewIntValue(0); }

// The table's first columns keep the order they always had.
const ColumnDef<StatusCtx> kStatusColumns[] = {
    {"program_start", kTime, [](StatusCtx& c) { return TimeValue(c.start); },
     "When this process started serving (Unix seconds)"},
    {"num_hosts", kInt,
     [](StatusCtx& c) { return NewIntValue(static_cast<int64_t>(c.config.hosts.size())); },
     "Number of configured hosts"},
    {"num_services", kInt,
     [](StatusCtx& c) { return NewIntValue(static_cast<int64_t>(c.config.services.size())); },
     "Number of configured services"},
    {"livestatus_version", kString, [](StatusCtx&) { return NewStringValue("orvel-livestatus-1"); },
     "Version of the Livestatus interface"},
    {"program_version", kString, [](StatusCtx&) { return NewStringValue("orvel"); },
     "The program's name"},
    {"accept_passive_host_checks", kInt, One, "Whether passive host results are taken (1)"},
    {"accept_passive_service_checks", kInt, One, "Whether passive service results are taken (1)"},
    {"check_external_commands", kInt, One, "Whether commands are taken (1)"},
    {"check_host_freshness", kInt,
     [](StatusCtx& c) { return FlagValue(c.AnyPassive(state::Kind::kHost)); },
     "Whether some host is checked passively, and so watched for freshness (0/1)"},
    {"check_service_freshness", kInt,
     [](StatusCtx& c) { return FlagValue(c.AnyPassive(state::Kind::kService)); },
     "Whether some service is checked passively, and so watched for freshness (0/1)"},
    {"enable_event_handlers", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().event_handlers_disabled); },
     "Whether event handlers run (0/1)"},
    {"enable_flap_detection", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().flap_detection_disabled); },
     "Whether flapping is detected (0/1)"},
    {"enable_notifications", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().notifications_disabled); },
     "Whether notifications are sent (0/1)"},
    {"execute_host_checks", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().host_checks_disabled); },
     "Whether host checks run (0/1)"},
    {"execute_service_checks", kInt,
     [](StatusCtx& c) { return FlagValue(!c.projection.Program().service_checks_disabled); },
     "Whether service checks run (0/1)"},
    {"last_command_check", kInt, Zero, "Not kept (0)"},
    {"last_log_rotation", kInt, Zero, "Not kept (0)"},
    {"nagios_pid", kInt, [](StatusCtx& c) { return NewIntValue(c.pid); },
     "Process id of the running process"},
    {"obsess_over_hosts", kInt, Zero, "Whether host results go to an obsessive command (0)"},
    {"obsess_over_services", kInt, Zero, "Whether service results go to an obsessive command (0)"},
    {"process_performance_data", kInt, One, "Whether performance data is processed (1)"},
    {"interval_length", kInt, [](StatusCtx&) { return NewIntValue(60); },
     "Seconds of one interval of check_interval and retry_interval"},
    {"connections", kInt, [](StatusCtx& c) { return c.Total(Activity::kConnections); },
     "Livestatus connections accepted since the start"},
    {"connections_rate", kFloat, [](StatusCtx& c) { return c.Rate(Activity::kConnections); },
     "Connections per second over about the last minute"},
    {"requests", kInt, [](StatusCtx& c) { return c.Total(Activity::kRequests); },
     "Livestatus requests read since the start"},
    {"requests_rate", kFloat, [](StatusCtx& c) { return c.Rate(Activity::kRequests); },
     "Requests per second over about the last minute"},
    {"external_commands", kInt, [](StatusCtx& c) { return c.Total(Activity::kCommands); },
     "COMMAND lines read since the start"},
    {"external_commands_rate", kFloat, [](StatusCtx& c) { return c.Rate(Activity::kCommands); },
     "COMMAND lines per second over about the last minute"},
    {"host_checks", kInt, [](StatusCtx& c) { return c.Total(Activity::kHostChecks); },
     "Host check results seen since the start"},
    {"host_checks_rate", kFloat, [](StatusCtx& c) { return c.Rate(Activity::kHostChecks); },
     "Host check results per second over about the last minute"},
    {"service_checks", kInt, [](StatusCtx& c) { return c.Total(Activity::kServiceChecks); },
     "Service check results seen since the start"},
    {"service_checks_rate", kFloat, [](StatusCtx& c) { return c.Rate(Activity::kServiceChecks); },
     "Service check results per second over about the last minute"},
    {"cached_log_messages", kInt,
     [](StatusCtx& c) { return NewIntValue(static_cast<int64_t>(c.ring.Size())); },
     "Lines the log table holds"},
};

}  // namespace

// The table keeps references to the store and the projection, so both must outlive it; the clock
// is shared and kept alive by the table itself. Nothing is read from them until a request calls
// rows, so each answer reflects the configuration current at that time.
Table NewContactsTable(const ConfigStore& store, const Projection& projection,
                       std::shared_ptr<const clock::Clock> clock) {
  Table t;
  t.name = "contacts";
  t.columns = Columns<ContactCtx>(kContactColumns);
  t.rows = [&store, &projection, clock = std::move(clock)](const RowRequest& request) -> RowList {
    // Holding the shared pointer for the whole call keeps this configuration alive even if the
    // store moves on to another one meanwhile. The references in the contexts below depend on it.
    const std::shared_ptr<const config::Config> config = store.Current();
    // Null says there is no configuration to answer from, which differs from the empty list a user
    // without a matching contact gets.
    if (!config) return nullptr;
    // Taken once for all rows, so every contact is judged by the same list of disabled
    // notifications.
    const projection::Program program = projection.Program();
    // Worked out once per request and lent to each row, instead of again for every contact.
    const std::map<std::string, std::vector<std::string>> groups = ContactGroups(*config);
    RowBuilder<ContactCtx> builder(kContactColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    // One moment for all rows: two contacts with the same period cannot disagree on whether it is
    // open.
    const base::Time now = clock->Now();
    for (const auto& [name, spec] : config->contacts) {
      // A contact sees its own row only.
      if (request.auth_user != nullptr && *request.auth_user != name) continue;
      // The values are matched to the struct's fields by position, so a field added or moved there
      // has to be followed here.
      ContactCtx ctx{name, spec, *config, program, groups, now};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

// Groups are derived from the configuration at each request. The table borrows the store, which
// must outlive it.
Table NewContactgroupsTable(const ConfigStore& store) {
  Table t;
  t.name = "contactgroups";
  t.columns = Columns<ContactGroupCtx>(kContactGroupColumns);
  t.rows = [&store](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> config = store.Current();
    if (!config) return nullptr;
    RowBuilder<ContactGroupCtx> builder(kContactGroupColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    // The loop keeps the result of ContactGroups alive until it ends, so the references put into
    // each context hold while its row is built.
    for (const auto& [name, members] : ContactGroups(*config)) {
      // With a user set, only the groups that list this user are shown. A user in no group gets an
      // empty list, not null.
      if (request.auth_user != nullptr &&
          !std::binary_search(members.begin(), members.end(), *request.auth_user)) {
        continue;
      }
      ContactGroupCtx ctx{name, members};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

namespace {

// Gives the text shown for a handler of any kind. Arguments are joined by single spaces without
// quoting, so {"a", "b c"} after /bin/h reads "/bin/h a b c"; it is for display and cannot be
// split back into the same arguments.
std::string HandlerLine(const config::HandlerSpec& spec) {
  if (const auto* legacy = std::get_if<config::LegacyHandlerSpec>(&spec)) {
    // The case without arguments is kept apart so that the line does not end in a space.
    return legacy->args.empty() ? legacy->path
                                : absl::StrCat(legacy->path, " ", absl::StrJoin(legacy->args, " "));
  }
  if (const auto* wasm = std::get_if<config::WASMHandlerSpec>(&spec)) {
    return wasm->args.empty() ? wasm->module
                              : absl::StrCat(wasm->module, " ", absl::StrJoin(wasm->args, " "));
  }
  // The last alternative is fetched without a test. A further kind of handler spec would need its
  // own branch above, since std::get throws when the variant holds something else.
  return std::get<config::CommandHandlerSpec>(spec).line;
}

}  // namespace

// Lists the commands in use, gathered anew for each request from the checks and then from the
// handlers. The loops apply no filter for the request's user, unlike the contact tables.
Table NewCommandsTable(const ConfigStore& store) {
  Table t;
  t.name = "commands";
  t.columns = Columns<CommandCtx>(kCommandColumns);
  t.rows = [&store](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> config = store.Current();
    if (!config) return nullptr;
    // The configuration keeps each object's expanded command rather than
    // the definitions: one row per command line in use, and one per handler.
    std::map<std::string, std::string> commands;
    // The map is keyed by the line itself, so three services with the same check command give one
    // row. A spec without a command line gives an empty string and is left out.
    for (const auto& [id, spec] : config->specs) {
      std::string line = CheckCommandName(&spec);
      if (!line.empty()) commands.emplace(line, line);
    }
    // emplace keeps the entry that is already there. A handler named by several objects shows the
    // line met first, and one whose name equals a check's command line adds no row.
    for (const auto& [id, handlers] : config->handlers) {
      for (const config::Handler& h : handlers) commands.emplace(h.name, HandlerLine(h.spec));
    }
    RowBuilder<CommandCtx> builder(kCommandColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    // Rows come out sorted by name, as the map orders them, whatever order the objects have. The
    // contexts borrow from the map, which outlives the loop.
    for (const auto& [name, line] : commands) {
      CommandCtx ctx{name, line};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

// One row for each configured period, whoever asks. The store is borrowed and must outlive the
// table, while the clock is shared with it.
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
      // The context borrows the clock owned by the lambda, so it is valid for as long as the call
      // runs.
      PeriodCtx ctx{name, period, *clock};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

// start and pid are copied into the table and stay fixed, while the rest is read at each request.
// The store, projection, ring and, when given, activity are borrowed and must outlive the table.
Table NewStatusTable(const ConfigStore& store, const Projection& projection, base::Time start,
                     int64_t pid, std::shared_ptr<const clock::Clock> clock, const LogRing& ring,
                     Activity* activity) {
  Table t;
  t.name = "status";
  t.columns = Columns<StatusCtx>(kStatusColumns);
  t.rows = [&store, &projection, start, pid, clock = std::move(clock), &ring,
            activity](const RowRequest& request) -> RowList {
    // One row even without a configuration, which then counts nothing.
    const std::shared_ptr<const config::Config> current = store.Current();
    // Static, so that it is built once and the reference in the context has something lasting to
    // point to. With it the host and service counts are 0, while the switches still come from the
    // projection.
    static const config::Config kEmpty;
    // Both arms of the conditional are const objects of the same type, so it yields a reference
    // and the configuration is not copied. current has to stay in scope until the row is appended.
    StatusCtx ctx{
        current ? *current : kEmpty, projection, start, pid, clock->Now(), ring, activity};
    RowBuilder<StatusCtx> builder(kStatusColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    builder.Append(ctx, *rows);
    return rows;
  };
  return t;
}

}  // namespace orvel::livestatus::detail
