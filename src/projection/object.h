#pragma once
// The rows of the status read model and the rules that fold events into
// them: Object (one monitored object), Program (the program-wide switches),
// HistoryEntry (one recorded state change), and the pure Fold and
// FoldProgram that every consumer of the log shares, so that all of them
// derive the same picture from the same events.
//
//   projection::Object row = projection::NewObject(id);
//   row = projection::Fold(std::move(row), event);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "notify/contact_id.h"
#include "notify/suppression.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::base {
class JSONReader;
class JSONWriter;
}  // namespace orvel::base

namespace orvel::projection {

struct Comment {
  std::string id;
  std::string author;
  std::string text;
  base::Time at;  // when it was added

  friend bool operator==(const Comment&, const Comment&) = default;
};

inline Comment NewComment(std::string id, std::string author, std::string text, base::Time at) {
  return {std::move(id), std::move(author), std::move(text), at};
}

// Per-object switches; false means on.
struct ObjectToggles {
  bool checks_disabled = false;
  bool flap_detection_disabled = false;
  bool event_handler_disabled = false;

  // A copy with the toggle's switch set to !enabled. kNone and values
  // outside the enumeration give an unchanged copy.
  ObjectToggles Set(state::ObjectToggle toggle, bool enabled) const;

  friend bool operator==(const ObjectToggles&, const ObjectToggles&) = default;
};

// When a downtime of suppression.downtimes was scheduled (the time of its
// scheduling event), by its id.
struct DowntimeEntry {
  std::string id;
  base::Time at;

  friend bool operator==(const DowntimeEntry&, const DowntimeEntry&) = default;
};

// What status clients show of an object besides its state; each field
// stays zero until the first event that sets it.
struct StatusHistory {
  state::Status last_hard_status = state::Status::kPending;
  base::Time last_hard_change;                              // when the hard status last changed
  state::Status previous_status = state::Status::kPending;  // before the last state change
  // The execution time of the last result of each status. A host's problem
  // result while it is unreachable counts as last_unreachable only.
  base::Time last_ok;
  base::Time last_warning;
  base::Time last_critical;
  base::Time last_unknown;
  base::Time last_unreachable;
  absl::Duration latency;        // of the last result
  base::Time last_notification;  // the last notification sent
  // PROBLEM notifications requested since the object was last not in a
  // problem status.
  int notification_number = 0;

  friend bool operator==(const StatusHistory&, const StatusHistory&) = default;
};

// One row of the table.
struct Object {
  state::ObjectID id;
  state::State state;    // after the last "state_changed"
  std::string output;    // of the last check result
  std::string perfdata;  // of the last check result
  // Execution time of the last result that was not a stale verdict; zero
  // before the first.
  base::Time last_seen;
  bool reachable = true;
  std::string ack_author;  // empty unless acknowledged
  std::string ack_comment;
  std::vector<Comment> comments;  // in the order added
  notify::Suppression suppression;
  ObjectToggles toggles;
  StatusHistory history;
  // When the acknowledgement was set; zero when not acknowledged.
  base::Time ack_at;
  // One entry per id in suppression.downtimes, in scheduling order.
  std::vector<DowntimeEntry> downtime_entries;

  friend bool operator==(const Object&, const Object&) = default;
};

// The row of an object the table has not seen: reachable, everything else
// zero (PENDING, SOFT, attempt 0, never seen, notifications and switches on).
Object NewObject(state::ObjectID id);

// Notifications of one contact switched off for objects of one kind.
struct ContactScope {
  notify::ContactID contact;
  state::Kind kind = state::Kind::kHost;

  friend bool operator==(const ContactScope&, const ContactScope&) = default;
};

// By contact byte by byte, then by kind number: -1, 0 or +1.
int Compare(const ContactScope& a, const ContactScope& b);

// The program-wide switches; false means on.
struct Program {
  bool notifications_disabled = false;
  // Sorted by Compare, each pair at most once.
  std::vector<ContactScope> contacts_disabled;
  bool host_checks_disabled = false;
  bool service_checks_disabled = false;
  bool flap_detection_disabled = false;
  bool event_handlers_disabled = false;

  // The host switch for kind host, the service switch for kind service,
  // false for any other kind.
  bool ChecksDisabled(state::Kind kind) const;
  // The contacts switched off for kind, in list order; empty when none.
  std::vector<notify::ContactID> DisabledContacts(state::Kind kind) const;

  friend bool operator==(const Program&, const Program&) = default;
};

// The program as the engine's snapshot state stores it:
//   {"notifications_disabled":false,"contacts_disabled":[{"contact":"oncall","kind":1}],
//    "host_checks_disabled":false,"service_checks_disabled":false,
//    "flap_detection_disabled":false,"event_handlers_disabled":false}
// Never fails on its own; the writer's status carries any failure.
void WriteJSON(base::JSONWriter& w, const Program& program);
// Reads that object into program: member names regardless of letter case,
// unknown members skipped, null or a missing member leaving the field as
// it was. The contact list is sorted and cleared of repeats, so a document
// written by hand keeps the list's order. Fails on malformed JSON, a value
// of the wrong type or a kind outside 0 to 255 (the error names the member);
// program is then partly filled.
base::Status ReadJSON(base::JSONReader& r, Program& program);

// One recorded "state_changed".
struct HistoryEntry {
  state::ObjectID id;
  state::Status from_status = state::Status::kPending;
  state::Status to_status = state::Status::kPending;
  state::StateType from_state_type = state::StateType::kSoft;
  state::StateType to_state_type = state::StateType::kSoft;
  int attempt = 0;  // of the new state
  bool flapping = false;
  base::Time at;  // the payload's time

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The entry of a "state_changed" payload.
HistoryEntry NewHistoryEntry(const eventlog::StateChanged& change);

// One recorded fact about an object other than a check or a state change:
// a notification and its outcome, an acknowledgement, a comment, a
// downtime, a switch, a reachability change or an event handler's run.
struct Activity {
  state::ObjectID id;
  std::string_view kind;  // the event's type name ("notification_sent" ...)
  std::string author;     // who acted, where the event names someone
  std::string contact;    // whom a notification went to
  std::string text;       // a comment, an error or a handler's output
  // What else the kind says, in words: "sticky", "off", "active_checks on",
  // "flexible 1h0m0s", "problem" (the notification kind), "retrying" ...
  std::string detail;
  base::Time start;  // a downtime's window
  base::Time end;
  base::Time at;

  friend bool operator==(const Activity&, const Activity&) = default;
};

// The activity a payload records; none for check results, state changes and
// the kinds that concern no object.
std::optional<Activity> NewActivity(const eventlog::Payload& payload);

// The row after event. Only the kinds that describe an object's state,
// results, notifications, acknowledgement, comments, downtimes and
// switches change it; every other kind (and an event without payload)
// gives the row unchanged. Whatever the kind, a row left unacknowledged has
// no acknowledgement author, comment or time afterwards, and the
// downtime entries keep only ids that suppression.downtimes holds. Never
// changes `id` and never looks at the event's object: the caller picks
// the row.
Object Fold(Object object, const eventlog::Event& event);
// Fold on the row where it lies, for followers that keep rows in a table:
// the row is neither moved in nor out.
void FoldInto(Object& object, const eventlog::Event& event);

// The program after event: "program_notifications_set",
// "program_toggle_set" and "contact_notifications_set" change it, every
// other kind gives it unchanged.
Program FoldProgram(Program program, const eventlog::Event& event);

}  // namespace orvel::projection
