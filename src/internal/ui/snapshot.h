#pragma once
// The status snapshot: every object of the status projection as one
// indented JSON array, written once at shutdown when -snapshot-out is set.
//
//   ORVEL_RETURN_IF_ERROR(ui::WriteSnapshots(out, *table));

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "projection/table.h"

namespace orvel::internal::ui {

struct DowntimeSnapshot {
  std::string id;
  std::string author;
  std::string comment;
  base::Time start;  // the scheduled window
  base::Time end;
  std::string kind;              // "fixed", "flexible" or "triggered"
  int64_t duration_seconds = 0;  // flexible only, whole seconds; left out when 0
  std::string triggered_by;      // triggered only; left out when empty
  // The interval a flexible or triggered downtime has actually run; both
  // left out while it has not begun.
  std::optional<base::Time> active_from;
  std::optional<base::Time> active_until;

  friend bool operator==(const DowntimeSnapshot&, const DowntimeSnapshot&) = default;
};

struct CommentSnapshot {
  std::string id;
  std::string author;
  std::string text;
  base::Time at;

  friend bool operator==(const CommentSnapshot&, const CommentSnapshot&) = default;
};

// One object, its members written in this order.
struct Snapshot {
  std::string host;        // for a business process its name
  std::string service;     // left out when empty
  std::string status;      // "PENDING", "OK", ...
  std::string state_type;  // "SOFT" or "HARD"
  bool flapping = false;
  bool reachable = true;
  std::string output;
  base::Time last_change;  // left out when zero
  bool acked = false;
  std::string ack_author;  // always written
  std::string ack_comment;
  bool ack_sticky = false;
  std::vector<DowntimeSnapshot> downtimes;  // in the projection's order
  std::vector<CommentSnapshot> comments;    // in their stored order
  std::string kind;                         // "host", "service" or "process"

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot NewSnapshot(const projection::Object& object);
DowntimeSnapshot NewDowntimeSnapshot(const notify::Downtime& downtime);

// Appends the snapshots as one JSON array indented two blanks per level,
// "[]" when there are none, and a line feed.
base::Status AppendSnapshotsJSON(std::string& out, const std::vector<Snapshot>& snapshots);

// Writes every object of table, sorted by id, to out, in pieces of about
// a megabyte. Errors: "ui: ...".
base::Status WriteSnapshots(base::Writer& out, const projection::Table& table);

}  // namespace orvel::internal::ui
