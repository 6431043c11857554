// The tables drawn from what the projection holds of objects: "downtimes"
// and "comments".

#include <array>
#include <variant>

#include "absl/time/time.h"
#include "livestatus/tables_internal.h"
#include "notify/downtime.h"

namespace orvel::livestatus::detail {
namespace {

constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;

// What a column function sees of one row. It holds references only, so it is built anew for each
// downtime and must not outlive the loop step that made it.
struct DowntimeCtx {
  const state::ObjectID& id;
  const notify::Downtime& downtime;
  const base::Time& now;
};

// Both the column list and the RowBuilder use this array, which keeps names and cells in step. Its
// size is written out: raise it when adding an entry, since too many entries do not compile and
// too few leave empty ones at the end.
const std::array<ColumnDef<DowntimeCtx>, 12> kDowntimeColumns = {{
    {"host_name", kString, [](DowntimeCtx& c) { return NewStringValue(c.id.host); }},
    {"service_description", kString, [](DowntimeCtx& c) { return NewStringValue(c.id.service); }},
    {"author", kString,
     [](DowntimeCtx& c) { return NewStringValue(notify::Meta(c.downtime).author); }},
    {"comment", kString,
     [](DowntimeCtx& c) { return NewStringValue(notify::Meta(c.downtime).comment); }},
    {"start_time", kInt, [](DowntimeCtx& c) { return TimeValue(notify::Window(c.downtime).from); }},
    {"end_time", kInt, [](DowntimeCtx& c) { return TimeValue(notify::Window(c.downtime).until); }},
    {"id", kString, [](DowntimeCtx& c) { return NewStringValue(notify::Meta(c.downtime).id); }},
    {"fixed", kInt,
     [](DowntimeCtx& c) {
       // Flexible and triggered downtimes both answer 0; a triggered one can be told by its
       // triggered_by cell.
       return FlagValue(std::holds_alternative<notify::FixedDowntime>(c.downtime));
     }},
    {"duration", kInt,
     [](DowntimeCtx& c) {
       // get_if yields null for the other kinds, which then answer 0. A flexible downtime of 30
       // minutes answers 1800, and fractions of a second are cut off.
       const auto* flexible = std::get_if<notify::FlexibleDowntime>(&c.downtime);
       return NewIntValue(flexible ? absl::ToInt64Seconds(flexible->duration) : 0);
     }},
    {"triggered_by", kString,
     [](DowntimeCtx& c) {
       const auto* triggered = std::get_if<notify::TriggeredDowntime>(&c.downtime);
       return NewStringValue(triggered ? triggered->by : "");
     }},
    // 0 while active, 1 while pending or over.
    {"type", kInt,
     [](DowntimeCtx& c) { return NewIntValue(notify::IsActive(c.downtime, c.now) ? 0 : 1); }},
    {"is_service", kInt, [](DowntimeCtx& c) { return FlagValue(c.id.IsService()); }},
}};

// These are the values clients read in entry_type, so renumbering them would change the answers.
constexpr int64_t kUserComment = 1;
constexpr int64_t kDowntimeComment = 2;
constexpr int64_t kAckComment = 4;

// Lets three different sources share one set of columns. Time and type are held by value, so they
// can come from any expression, while the ID and the texts must outlive the Append call.
struct CommentCtx {
  const state::ObjectID& id;
  const std::string& author;
  const std::string& text;
  base::Time entry_time;
  int64_t entry_type;
};

const std::array<ColumnDef<CommentCtx>, 6> kCommentColumns = {{
    {"host_name", kString, [](CommentCtx& c) { return NewStringValue(c.id.host); }},
    {"service_description", kString, [](CommentCtx& c) { return NewStringValue(c.id.service); }},
    {"author", kString, [](CommentCtx& c) { return NewStringValue(c.author); }},
    {"comment", kString, [](CommentCtx& c) { return NewStringValue(c.text); }},
    {"entry_time", kInt, [](CommentCtx& c) { return TimeValue(c.entry_time); }},
    {"entry_type", kInt, [](CommentCtx& c) { return NewIntValue(c.entry_type); }},
}};

}  // namespace

// Lists the projection's downtimes first, then the current occurrences of the recurring ones from
// the configuration. The table keeps references to the store and the projection, so both must
// outlive it; the clock is shared.
Table NewDowntimesTable(const ConfigStore& store, const Projection& projection,
                        std::shared_ptr<const clock::Clock> clock) {
  Table t;
  t.name = "downtimes";
  t.columns = Columns<DowntimeCtx>(kDowntimeColumns);
  t.rows = [&store, &projection, clock = std::move(clock)](const RowRequest& request) -> RowList {
    // Read once per query, so that the type cells and the choice of occurrences in one answer rest
    // on the same moment.
    const base::Time now = clock->Now();
    // Holding the pointer keeps this configuration alive for the whole loop, even if the store
    // moves on to another one meanwhile. It may be null, in which case the downtimes gathered so
    // far are the answer.
    const std::shared_ptr<const config::Config> config = store.Current();
    RowBuilder<DowntimeCtx> builder(kDowntimeColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const DowntimeRow& d : projection.Downtimes()) {
      DowntimeCtx ctx{d.id, d.downtime, now};
      builder.Append(ctx, *rows);
    }
    if (!config || config->downtimes.empty()) return rows;
    // Occurrences of recurring downtimes, for objects the projection knows.
    for (const projection::Object& row : projection.Rows()) {
      const auto it = config->downtimes.find(row.id);
      if (it == config->downtimes.end()) continue;
      for (const state::RecurringDowntime& recurring : it->second) {
        std::optional<notify::FixedDowntime> occurrence =
            notify::NewRecurringOccurrence(row.id, now, recurring);
        if (!occurrence) continue;
        // Stored as a general Downtime, the occurrence passes through the same columns as the
        // others and answers fixed 1, duration 0 and an empty triggered_by.
        const notify::Downtime d = std::move(*occurrence);
        DowntimeCtx ctx{row.id, d, now};
        builder.Append(ctx, *rows);
      }
    }
    return rows;
  };
  return t;
}

// Puts together comments from three sources: acknowledgements, user comments and downtimes. Per
// object the acknowledgement precedes the user comments, and the downtimes follow after all
// objects. It reads neither clock nor configuration, so occurrences of recurring downtimes
// computed by the downtimes table are not added here.
Table NewCommentsTable(const Projection& projection) {
  Table t;
  t.name = "comments";
  t.columns = Columns<CommentCtx>(kCommentColumns);
  t.rows = [&projection](const RowRequest& request) -> RowList {
    RowBuilder<CommentCtx> builder(kCommentColumns, request);
    auto rows = std::make_shared<std::vector<Row>>();
    for (const projection::Object& row : projection.Rows()) {
      // At most one such row per object. For an object that changed at 12:00 and was acknowledged
      // at 12:20, entry_time answers 12:00.
      if (row.suppression.acked) {
        // The projection keeps no time of the acknowledgement itself.
        CommentCtx ctx{row.id, row.ack_author, row.ack_comment, row.state.last_change, kAckComment};
        builder.Append(ctx, *rows);
      }
      for (const projection::Comment& comment : row.comments) {
        CommentCtx ctx{row.id, comment.author, comment.text, comment.at, kUserComment};
        builder.Append(ctx, *rows);
      }
    }
    // Takes these downtimes whether or not they are active. entry_time is the start of the window,
    // so for a pending downtime it lies in the future.
    for (const DowntimeRow& d : projection.Downtimes()) {
      const notify::DowntimeMeta& meta = notify::Meta(d.downtime);
      CommentCtx ctx{d.id, meta.author, meta.comment, notify::Window(d.downtime).from,
                     kDowntimeComment};
      builder.Append(ctx, *rows);
    }
    return rows;
  };
  return t;
}

}  // namespace orvel::livestatus::detail
