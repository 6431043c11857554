// The "log" table: the ring's lines, newest first, then the newest records
// of the command audit log as external-command lines.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "absl/strings/str_cat.h"
#include "audit/record.h"
#include "base/context.h"
#include "base/strings.h"
#include "livestatus/tables_internal.h"

namespace orvel::livestatus::detail {
namespace {

// Builds each row of the table through one context type that stands for either a ring line or an
// audit record, so a single set of column functions serves both. NewLogTable stores a function
// that runs for each query: it takes the current configuration, walks a copy of the ring's lines
// and then, for a caller without a contact restriction, the audit records. The "current" columns
// look up the projection and the configuration at that time, not what held when the line was
// written.
constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kList = ColumnType::kList;

// Made anew for each row and only borrows: the configuration, group views and entry or record it
// refers to must outlive the Append call that uses it.
struct LogCtx {
  const config::Config& config;
  const Projection& projection;
  const GroupViews& host_groups;
  const GroupViews& service_groups;
  // Exactly one of entry and record is set.
  const LogEntry* entry;
  const audit::Record* record;
  int64_t position;  // of record in the audit read, newest 0

  // Needs record to be set. An outcome other than accepted or applied reads as rejected.
  std::string_view AuditType() const {
    if (record->outcome == audit::kOutcomeAccepted) return "EXTERNAL COMMAND";
    if (record->outcome == audit::kOutcomeApplied) return "EXTERNAL COMMAND APPLIED";
    return "EXTERNAL COMMAND REJECTED";
  }
  // The reason replaces the command text for a command that was not taken, such as
  // "SCHEDULE_HOST_DOWNTIME;start: must be before end".
  std::string AuditDetail() const {
    const bool taken =
        record->outcome == audit::kOutcomeAccepted || record->outcome == audit::kOutcomeApplied;
    return absl::StrCat(record->rpc, ";", taken ? record->command : record->reason);
  }

  // The "current" columns describe the line's object as it is now; program
  // lines and audit records have none.
  bool HasObject() const {
    // The null test comes first because audit records have no entry to look into. Program lines
    // carry the zero id, which counts as a host with no name.
    return entry != nullptr &&
           !(entry->id.host.empty() && entry->id.service.empty() && entry->id.IsHost());
  }
  // Gives the host of a service line as well, web for web/http. Call it only after HasObject,
  // since it reads entry unchecked.
  state::ObjectID HostID() const { return state::NewHostID(entry->id.host); }
};

Value Str(std::string_view s) { return NewStringValue(std::string(s)); }

// Column order is set here once, as the same array goes to both Columns and RowBuilder. The size
// must match the list: too many columns do not compile, but too few would leave blank definitions
// at the end.
const std::array<ColumnDef<LogCtx>, 18> kLogColumns = {{
    {"time", kInt, [](LogCtx& c) { return TimeValue(c.entry ? c.entry->at : c.record->at); },
     "Time of the line (Unix seconds)"},
    {"lineno", kInt,
     [](LogCtx& c) {
       // The cast keeps both branches signed; without it position would be converted to uint64_t.
       return NewIntValue(c.entry ? static_cast<int64_t>(c.entry->seq) : c.position);
     },
     "Sequence number of the event of a line; position of a command among the audit records, "
     "newest 0"},
    {"class", kInt,
     [](LogCtx& c) {
       return NewIntValue(c.entry ? c.entry->log_class : int64_t{kLogClassCommand});
     },
     "0 event handler, 1 alert, 2 program, 3 notification, 4 passive check, 5 command"},
    {"type", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->type : c.AuditType()); },
     "Kind of line, such as HOST ALERT"},
    {"message", kString,
     [](LogCtx& c) {
       if (c.entry)
         return NewStringValue(absl::StrCat(base::ToAbsl(c.entry->type), ": ", c.entry->message));
       return NewStringValue(absl::StrCat(base::ToAbsl(c.AuditType()), ": ", c.AuditDetail()));
     },
     "Type and details"},
    {"options", kString,
     [](LogCtx& c) { return NewStringValue(c.entry ? c.entry->options() : c.AuditDetail()); },
     "Details"},
    {"host_name", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->id.host : ""); },
     "Host name"},
    {"service_description", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->id.service : ""); }, "Service name"},
    {"state", kInt, [](LogCtx& c) { return NewIntValue(c.entry ? c.entry->state : 0); },
     "State number"},
    {"state_type", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->state_type : ""); },
     "SOFT or HARD, for alerts"},
    {"attempt", kInt, [](LogCtx& c) { return NewIntValue(c.entry ? c.entry->attempt : 0); },
     "Attempt, for alerts"},
    {"plugin_output", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->output : ""); },
     "Output of the check or handler"},
    {"contact_name", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->contact : c.record->principal.name); },
     "Contact or author"},
    {"command_name", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->command_name : c.record->rpc); },
     "Event handler, or the command of an audit record"},
    {"current_host_state", kInt,
     [](LogCtx& c) {
       int64_t st = 0;
       if (c.HasObject()) {
         // The callback writes to a local by reference, so it has to run before ReadRow returns.
         // An object the projection does not hold gives a null row and leaves 0.
         c.projection.ReadRow(c.HostID(), [&st](const projection::Object* row) {
           if (row != nullptr) st = HostState(*row);
         });
       }
       return NewIntValue(st);
     },
     "State of the host now"},
    {"current_service_state", kInt,
     [](LogCtx& c) {
       int64_t st = 0;
       if (c.HasObject() && c.entry->id.IsService()) {
         c.projection.ReadRow(c.entry->id, [&st](const projection::Object* row) {
           if (row != nullptr) st = ServiceState(*row);
         });
       }
       return NewIntValue(st);
     },
     "State of the service now"},
    {"current_host_groups", kList,
     [](LogCtx& c) {
       if (!c.HasObject()) return NewListValue({});
       // Groups come from labels in the configuration, so a configured host has them even before
       // the projection has seen it.
       return NewListValue(c.host_groups.Matching(LabelsOf(c.config, c.HostID())));
     },
     "Groups of the host now"},
    {"current_service_groups", kList,
     [](LogCtx& c) {
       if (!c.HasObject() || !c.entry->id.IsService()) return NewListValue({});
       return NewListValue(c.service_groups.Matching(LabelsOf(c.config, c.entry->id)));
     },
     "Groups of the service now"},
}};

}  // namespace

Table NewLogTable(const ConfigStore& store, const Projection& projection, const LogRing& ring,
                  const audit::Log& audit) {
  Table t;
  t.name = "log";
  t.columns = Columns<LogCtx>(kLogColumns);
  // Captures by reference, so the store, projection, ring and audit log must outlive the returned
  // table.
  t.rows = [&store, &projection, &ring, &audit](const RowRequest& request) -> RowList {
    // Holding the pointer keeps this configuration alive for the whole query even if a reload
    // replaces it meanwhile. With none loaded yet, an empty one stands in and no object has
    // groups.
    const std::shared_ptr<const config::Config> current = store.Current();
    static const config::Config kEmpty;
    const config::Config& config = current ? *current : kEmpty;
    const GroupViews host_groups(config, "hostgroup.");
    const GroupViews service_groups(config, "servicegroup.");
    RowBuilder<LogCtx> builder(kLogColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    const std::string* auth = request.auth_user;
    // The copy lives until the loop ends, so pointers to its entries stay valid while events go on
    // being applied.
    for (const LogEntry& e : ring.Entries()) {
      LogCtx ctx{config, projection, host_groups, service_groups, &e, nullptr, 0};
      // A contact sees the lines of what it may see, and no program lines.
      if (auth != nullptr && (!ctx.HasObject() || !MaySee(config, *auth, e.id))) continue;
      builder.Append(ctx, *rows);
    }
    // Commands are not a contact's to see: they name any object.
    if (auth != nullptr) return rows;
    // Capacity is a size_t and the limit an int, so a larger value is cut to the int maximum
    // instead of wrapping to a negative one. A capacity of 500000 passes unchanged, for up to a
    // million rows from both sources.
    const int limit =
        static_cast<int>(std::min<size_t>(ring.Capacity(), std::numeric_limits<int>::max()));
    // A log that cannot be read leaves only the ring's lines; the client is
    // not told.
    base::Result<std::vector<audit::Record>> records =
        audit.Read(base::Context::Background(), base::Time(), limit);
    if (!records.ok()) return rows;
    // The index doubles as lineno, so it depends on Read returning the newest record first.
    for (size_t i = 0; i < records->size(); ++i) {
      LogCtx ctx{config,
                 projection,
                 host_groups,
                 service_groups,
                 nullptr,
                 &(*records)[i],
                 static_cast<int64_t>(i)};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

}  // namespace orvel::livestatus::detail
