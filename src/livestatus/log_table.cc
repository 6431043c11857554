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

constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kList = ColumnType::kList;

struct LogCtx {
  const config::Config& config;
  const Projection& projection;
  const GroupViews& host_groups;
  const GroupViews& service_groups;
  // Exactly one of entry and record is set.
  const LogEntry* entry;
  const audit::Record* record;
  int64_t position;  // of record in the audit read, newest 0

  std::string_view AuditType() const {
    if (record->outcome == audit::kOutcomeAccepted) return "EXTERNAL COMMAND";
    if (record->outcome == audit::kOutcomeApplied) return "EXTERNAL COMMAND APPLIED";
    return "EXTERNAL COMMAND REJECTED";
  }
  std::string AuditDetail() const {
    const bool taken =
        record->outcome == audit::kOutcomeAccepted || record->outcome == audit::kOutcomeApplied;
    return absl::StrCat(record->rpc, ";", taken ? record->command : record->reason);
  }

  // The "current" columns describe the line's object as it is now; program
  // lines and audit records have none.
  bool HasObject() const {
    return entry != nullptr &&
           !(entry->id.host.empty() && entry->id.service.empty() && entry->id.IsHost());
  }
  state::ObjectID HostID() const { return state::NewHostID(entry->id.host); }
};

Value Str(std::string_view s) { return NewStringValue(std::string(s)); }

const std::array<ColumnDef<LogCtx>, 18> kLogColumns = {{
    {"time", kInt, [](LogCtx& c) { return TimeValue(c.entry ? c.entry->at : c.record->at); }},
    {"lineno", kInt,
     [](LogCtx& c) {
       return NewIntValue(c.entry ? static_cast<int64_t>(c.entry->seq) : c.position);
     }},
    {"class", kInt,
     [](LogCtx& c) {
       return NewIntValue(c.entry ? c.entry->log_class : int64_t{kLogClassCommand});
     }},
    {"type", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->type : c.AuditType()); }},
    {"message", kString,
     [](LogCtx& c) {
       if (c.entry)
         return NewStringValue(absl::StrCat(base::ToAbsl(c.entry->type), ": ", c.entry->message));
       return NewStringValue(absl::StrCat(base::ToAbsl(c.AuditType()), ": ", c.AuditDetail()));
     }},
    {"options", kString,
     [](LogCtx& c) { return NewStringValue(c.entry ? c.entry->options() : c.AuditDetail()); }},
    {"host_name", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->id.host : ""); }},
    {"service_description", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->id.service : ""); }},
    {"state", kInt, [](LogCtx& c) { return NewIntValue(c.entry ? c.entry->state : 0); }},
    {"state_type", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->state_type : ""); }},
    {"attempt", kInt, [](LogCtx& c) { return NewIntValue(c.entry ? c.entry->attempt : 0); }},
    {"plugin_output", kString, [](LogCtx& c) { return Str(c.entry ? c.entry->output : ""); }},
    {"contact_name", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->contact : c.record->principal.name); }},
    {"command_name", kString,
     [](LogCtx& c) { return Str(c.entry ? c.entry->command_name : c.record->rpc); }},
    {"current_host_state", kInt,
     [](LogCtx& c) {
       int64_t st = 0;
       if (c.HasObject()) {
         c.projection.ReadRow(c.HostID(), [&st](const projection::Object* row) {
           if (row != nullptr) st = HostState(*row);
         });
       }
       return NewIntValue(st);
     }},
    {"current_service_state", kInt,
     [](LogCtx& c) {
       int64_t st = 0;
       if (c.HasObject() && c.entry->id.IsService()) {
         c.projection.ReadRow(c.entry->id, [&st](const projection::Object* row) {
           if (row != nullptr) st = ServiceState(*row);
         });
       }
       return NewIntValue(st);
     }},
    {"current_host_groups", kList,
     [](LogCtx& c) {
       if (!c.HasObject()) return NewListValue({});
       return NewListValue(c.host_groups.Matching(LabelsOf(c.config, c.HostID())));
     }},
    {"current_service_groups", kList,
     [](LogCtx& c) {
       if (!c.HasObject() || !c.entry->id.IsService()) return NewListValue({});
       return NewListValue(c.service_groups.Matching(LabelsOf(c.config, c.entry->id)));
     }},
}};

}  // namespace

Table NewLogTable(const ConfigStore& store, const Projection& projection, const LogRing& ring,
                  const audit::Log& audit) {
  Table t;
  t.name = "log";
  t.columns = Columns<LogCtx>(kLogColumns);
  t.rows = [&store, &projection, &ring, &audit](const RowRequest& request) -> RowList {
    const std::shared_ptr<const config::Config> current = store.Current();
    static const config::Config kEmpty;
    const config::Config& config = current ? *current : kEmpty;
    const GroupViews host_groups(config, "hostgroup.");
    const GroupViews service_groups(config, "servicegroup.");
    RowBuilder<LogCtx> builder(kLogColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const LogEntry& e : ring.Entries()) {
      LogCtx ctx{config, projection, host_groups, service_groups, &e, nullptr, 0};
      builder.Append(ctx, *rows);
    }
    const int limit =
        static_cast<int>(std::min<size_t>(ring.Capacity(), std::numeric_limits<int>::max()));
    // A log that cannot be read leaves only the ring's lines; the client is
    // not told.
    base::Result<std::vector<audit::Record>> records =
        audit.Read(base::Context::Background(), base::Time(), limit);
    if (!records.ok()) return rows;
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
