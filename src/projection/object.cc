/*
 * Builds the current view of objects and of program-wide switches by applying events one at a
 * time, and turns single events into activity and history records. Each fold visits the event's
 * payload with a function object whose overloads change the row; kinds without an overload fall to
 * an empty template. FoldInto then tidies what the overloads leave behind: acknowledgement texts
 * and downtime entries that the suppression state no longer backs. Since later events build on
 * fields set by earlier ones, events must be folded in order. The program state can also be
 * written to JSON and read back.
 */
#include "projection/object.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/time.h"
#include "notify/downtime.h"

namespace orvel::projection {
namespace {

using eventlog::Payload;

// The binary search relies on the list staying sorted and free of repeats.
void SetContactScope(std::vector<ContactScope>& list, ContactScope scope, bool enabled) {
  // The list holds the scopes that are switched off, so enabling erases and disabling inserts at
  // the position found, which keeps the order. Repeating a setting changes nothing: disabling a
  // scope already listed finds it present and skips the insert.
  const auto it = std::lower_bound(
      list.begin(), list.end(), scope,
      [](const ContactScope& a, const ContactScope& b) { return Compare(a, b) < 0; });
  const bool present = it != list.end() && Compare(*it, scope) == 0;
  if (enabled && present) list.erase(it);
  if (!enabled && !present) list.insert(it, std::move(scope));
}

// The change one payload kind makes to a row.
struct FoldRow {
  // A reference to the row being folded, which is why the const call operators can still change
  // it.
  Object& o;

  void operator()(const eventlog::CheckExecuted& p) const {
    o.output = p.result.output;
    o.perfdata = p.result.perfdata;
    // A stale result replaces the displayed output and perfdata but stops here, so last_seen, the
    // latency and the per-status times still describe the last result of another origin.
    if (p.origin == eventlog::Origin::kStale) return;
    o.last_seen = p.result.executed_at;
    StatusHistory& h = o.history;
    h.latency = p.result.latency;
    const base::Time& at = p.result.executed_at;
    // A problem on a host already marked unreachable is timed as unreachable and not under its own
    // status. The flag comes from an earlier ReachabilityChanged event, so that event has to be
    // folded before the check it affects.
    if (o.id.IsHost() && !o.reachable && state::IsProblem(p.result.status)) {
      h.last_unreachable = at;
      return;
    }
    switch (p.result.status) {
      case state::Status::kOk:
        h.last_ok = at;
        break;
      case state::Status::kWarning:
        h.last_warning = at;
        break;
      case state::Status::kCritical:
        h.last_critical = at;
        break;
      case state::Status::kUnknown:
        h.last_unknown = at;
        break;
      default:
        break;
    }
  }
  // Both sides of the change are taken from the event itself, so overwriting o.state first does
  // not disturb the comparisons below.
  void operator()(const eventlog::StateChanged& p) const {
    o.state = p.to;
    StatusHistory& h = o.history;
    h.previous_status = p.from.status;
    const bool hard = p.to.type == state::StateType::kHard;
    // A hard change is stamped on entering the hard type or when the status differs between two
    // hard states. Soft critical to hard critical counts; hard critical to hard critical, with
    // perhaps another attempt number, keeps the earlier time.
    if (hard && (p.from.type != state::StateType::kHard || p.from.status != p.to.status)) {
      h.last_hard_status = p.to.status;
      h.last_hard_change = p.at;
    }
    // Leaving the problem restarts the count, so the first problem notification of the next one is
    // number 1 again.
    if (!state::IsProblem(p.to.status)) h.notification_number = 0;
    // Without an acknowledgement there is nothing to clear, and the copy of
    // the downtime list would be wasted on the busiest kind.
    if (o.suppression.acked) o.suppression = o.suppression.ObserveStateChange(p.from, p.to);
  }
  void operator()(const eventlog::ReachabilityChanged& p) const { o.reachable = p.reachable; }
  // Counts requests of the problem kind when they are made, whether or not a NotificationSent
  // follows; other kinds leave the number alone.
  void operator()(const eventlog::NotificationRequested& p) const {
    if (p.kind == state::NotifyKind::kProblem) ++o.history.notification_number;
  }
  void operator()(const eventlog::NotificationSent& p) const { o.history.last_notification = p.at; }
  // The suppression state holds the acknowledgement itself; author, comment and time are kept
  // beside it for as long as it reports acked.
  void operator()(const eventlog::AcknowledgementSet& p) const {
    o.suppression = o.suppression.SetAck(p.sticky);
    o.ack_author = p.author;
    o.ack_comment = p.comment;
    o.ack_at = p.at;
  }
  // The author, comment and time are not reset here, because FoldInto does that for any event that
  // ends an acknowledgement.
  void operator()(const eventlog::AcknowledgementCleared&) const {
    o.suppression = o.suppression.ClearAck();
  }
  void operator()(const eventlog::CommentAdded& p) const {
    o.comments.push_back(NewComment(p.comment_id, p.author, p.text, p.at));
  }
  void operator()(const eventlog::CommentDeleted& p) const {
    std::erase_if(o.comments, [&](const Comment& c) { return c.id == p.comment_id; });
  }
  void operator()(const eventlog::DowntimeScheduled& p) const {
    o.suppression = o.suppression.ScheduleDowntime(
        notify::NewFixedDowntime(notify::NewDowntimeMeta(p.downtime_id, p.author, p.comment),
                                 p.start, p.end),
        p.at);
    // The suppression state has to be updated first: FoldInto afterwards drops an entry whose id
    // it cannot find there.
    Entered(p.downtime_id, p.at);
  }
  void operator()(const eventlog::FlexibleDowntimeScheduled& p) const {
    o.suppression = o.suppression.ScheduleDowntime(
        notify::NewFlexibleDowntime(notify::NewDowntimeMeta(p.downtime_id, p.author, p.comment),
                                    p.start, p.end, p.duration),
        p.at);
    Entered(p.downtime_id, p.at);
  }
  void operator()(const eventlog::TriggeredDowntimeScheduled& p) const {
    o.suppression = o.suppression.ScheduleDowntime(
        notify::NewTriggeredDowntime(notify::NewDowntimeMeta(p.downtime_id, p.author, p.comment),
                                     p.by, p.start, p.end),
        p.at);
    Entered(p.downtime_id, p.at);
  }
  // The running interval starts at the event's own time, which may differ from the start that was
  // scheduled.
  void operator()(const eventlog::DowntimeStarted& p) const {
    o.suppression = o.suppression.StartDowntime(p.downtime_id, notify::NewInterval(p.at, p.until));
  }
  void operator()(const eventlog::DowntimeCancelled& p) const {
    o.suppression = o.suppression.CancelDowntime(p.downtime_id);
  }
  void operator()(const eventlog::ObjectNotificationsSet& p) const {
    o.suppression = o.suppression.SetNotifications(p.enabled);
  }
  void operator()(const eventlog::ObjectToggleSet& p) const {
    o.toggles = o.toggles.Set(p.toggle, p.enabled);
  }
  // Takes the payload kinds that leave a row unchanged. An exact overload wins over this template,
  // so a new kind compiles without one and is silently ignored until it gets its own.
  template <class Other>
  void operator()(const Other&) const {}

  // A downtime scheduled again under its id keeps its first entry.
  void Entered(const std::string& id, const base::Time& at) const {
    // If an id is entered at 10:00 and again at 11:00, the loop finds it the second time and 10:00
    // stays.
    for (const DowntimeEntry& d : o.downtime_entries) {
      if (d.id == id) return;
    }
    o.downtime_entries.push_back({id, at});
  }
};

// Scheduling drops expired downtimes and cancelling drops one: their
// entries go with them.
void PruneDowntimeEntries(Object& o) {
  // The suppression state decides which downtimes exist; an entry is just a note of when one was
  // entered, so it goes once its id can no longer be found.
  std::erase_if(o.downtime_entries, [&o](const DowntimeEntry& d) {
    return o.suppression.FindDowntime(d.id) == nullptr;
  });
}

// Applies the program-wide kinds. Events say what is enabled while the program stores what is
// disabled, hence the negation in each assignment.
struct FoldProgramKind {
  Program& p;

  void operator()(const eventlog::ProgramNotificationsSet& e) const {
    p.notifications_disabled = !e.enabled;
  }
  void operator()(const eventlog::ProgramToggleSet& e) const {
    switch (e.toggle) {
      case state::ProgramToggle::kExecuteHostChecks:
        p.host_checks_disabled = !e.enabled;
        break;
      case state::ProgramToggle::kExecuteServiceChecks:
        p.service_checks_disabled = !e.enabled;
        break;
      case state::ProgramToggle::kFlapDetection:
        p.flap_detection_disabled = !e.enabled;
        break;
      case state::ProgramToggle::kEventHandlers:
        p.event_handlers_disabled = !e.enabled;
        break;
      // Toggles without a field here leave the program as it was.
      default:
        break;
    }
  }
  void operator()(const eventlog::ContactNotificationsSet& e) const {
    SetContactScope(p.contacts_disabled, {e.contact, e.kind}, e.enabled);
  }
  template <class Other>
  void operator()(const Other&) const {}
};

// Reads one scope; member 0 is the contact and member 1 the kind, following the order of the names
// in kMembers. A null kind keeps the value the scope came with.
base::Status ReadContactScope(base::JSONReader& r, ContactScope& scope) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"contact", "kind"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    if (m == 0) return r.Read(scope.contact);
    if (r.Null()) return base::OkStatus();
    base::Result<int64_t> kind = r.Int64();
    if (!kind.ok()) return kind.error();
    // The bounds are tested before the cast because a kind is compared and written as one byte:
    // 255 passes, while -1 and 256 give an error instead of being cut down to another kind.
    // Whether the number names a known kind is not tested.
    if (*kind < 0 || *kind > UINT8_MAX) {
      return base::Error(absl::StrFormat("kind %d out of range", *kind));
    }
    scope.kind = static_cast<state::Kind>(*kind);
    return base::OkStatus();
  });
}

// Collects into a local list and assigns it at the end, so a null or an error part way leaves
// `out` as it was.
base::Status ReadContactScopes(base::JSONReader& r, std::vector<ContactScope>& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_RETURN_IF_ERROR(r.BeginArray());
  std::vector<ContactScope> list;
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(bool more, r.NextElement());
    if (!more) break;
    ContactScope scope;
    ORVEL_RETURN_IF_ERROR(ReadContactScope(r, scope));
    list.push_back(std::move(scope));
  }
  const auto less = [](const ContactScope& a, const ContactScope& b) { return Compare(a, b) < 0; };
  // The input may come in any order, but SetContactScope searches by halves, so the order is
  // restored here. Sorting must also come before std::unique, which removes just neighbouring
  // repeats.
  std::stable_sort(list.begin(), list.end(), less);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  out = std::move(list);
  return base::OkStatus();
}

}  // namespace

// Returns a changed copy and leaves this object alone, so the caller has to assign the result. A
// toggle without a field gives an equal copy.
ObjectToggles ObjectToggles::Set(state::ObjectToggle toggle, bool enabled) const {
  ObjectToggles t = *this;
  switch (toggle) {
    case state::ObjectToggle::kActiveChecks:
      t.checks_disabled = !enabled;
      break;
    case state::ObjectToggle::kFlapDetection:
      t.flap_detection_disabled = !enabled;
      break;
    case state::ObjectToggle::kEventHandler:
      t.event_handler_disabled = !enabled;
      break;
    default:
      break;
  }
  return t;
}

Object NewObject(state::ObjectID id) {
  Object o;
  o.id = std::move(id);
  return o;
}

// Orders by contact first and by the kind's number second, giving -1, 0 or 1. With kinds 0 and 1,
// ("a", 1) sorts after ("a", 0) but before ("b", 0). Changing this order would break the search in
// lists already sorted by it.
int Compare(const ContactScope& a, const ContactScope& b) {
  if (const int c = a.contact.compare(b.contact); c != 0) return c < 0 ? -1 : 1;
  if (a.kind == b.kind) return 0;
  return static_cast<uint8_t>(a.kind) < static_cast<uint8_t>(b.kind) ? -1 : 1;
}

// A kind other than host or service has no switch of its own and so counts as not disabled.
bool Program::ChecksDisabled(state::Kind kind) const {
  switch (kind) {
    case state::Kind::kHost:
      return host_checks_disabled;
    case state::Kind::kService:
      return service_checks_disabled;
    default:
      return false;
  }
}

// Keeps the list's order, so contacts come out sorted; as the list has no repeated scopes, a
// contact appears at most once for the given kind.
std::vector<notify::ContactID> Program::DisabledContacts(state::Kind kind) const {
  std::vector<notify::ContactID> out;
  for (const ContactScope& s : contacts_disabled) {
    if (s.kind == kind) out.push_back(s.contact);
  }
  return out;
}

// The member names must match those in ReadJSON, and the kind goes out as its number, which is
// what ReadContactScope expects.
void WriteJSON(base::JSONWriter& w, const Program& program) {
  w.BeginObject();
  w.Key("notifications_disabled").Bool(program.notifications_disabled);
  w.Key("contacts_disabled").BeginArray();
  for (const ContactScope& s : program.contacts_disabled) {
    w.BeginObject()
        .Key("contact")
        .String(s.contact)
        .Key("kind")
        .Int(static_cast<uint8_t>(s.kind))
        .EndObject();
  }
  w.EndArray();
  w.Key("host_checks_disabled").Bool(program.host_checks_disabled);
  w.Key("service_checks_disabled").Bool(program.service_checks_disabled);
  w.Key("flap_detection_disabled").Bool(program.flap_detection_disabled);
  w.Key("event_handlers_disabled").Bool(program.event_handlers_disabled);
  w.EndObject();
}

// The case numbers are positions in kMembers, so the names and the switch must change together.
// Values go straight into `program`: when a later member fails, those read before it have already
// been replaced.
base::Status ReadJSON(base::JSONReader& r, Program& program) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"notifications_disabled", "contacts_disabled", "host_checks_disabled",
       "service_checks_disabled", "flap_detection_disabled", "event_handlers_disabled"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(program.notifications_disabled);
      case 1:
        return ReadContactScopes(r, program.contacts_disabled);
      case 2:
        return r.Read(program.host_checks_disabled);
      case 3:
        return r.Read(program.service_checks_disabled);
      case 4:
        return r.Read(program.flap_detection_disabled);
      // Position 5, event_handlers_disabled.
      default:
        return r.Read(program.event_handlers_disabled);
    }
  });
}

// The values are matched to HistoryEntry by position, so reordering its fields means reordering
// this list. Status and type are kept from both sides of the change, attempt and flapping from the
// new side.
HistoryEntry NewHistoryEntry(const eventlog::StateChanged& change) {
  return {change.id,      change.from.status, change.to.status,   change.from.type,
          change.to.type, change.to.attempt,  change.to.flapping, change.at};
}

namespace {

// The activity of each kind that records one.
struct ActivityOf {
  // Fills what the activities have in common; each overload then adds the details its kind has,
  // and fields it does not set keep their defaults.
  static Activity Of(const state::ObjectID& id, std::string_view kind, const base::Time& at) {
    Activity a;
    a.id = id;
    a.kind = kind;
    a.at = at;
    return a;
  }
  static std::string_view OnOff(bool enabled) { return enabled ? "on" : "off"; }

  std::optional<Activity> operator()(const eventlog::ReachabilityChanged& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.detail = p.reachable ? "reachable" : "unreachable";
    return a;
  }
  // Object and time come from the handler's result, since this payload is read differently from
  // the others, which carry id and time themselves.
  std::optional<Activity> operator()(const eventlog::HandlerExecuted& p) const {
    Activity a = Of(p.result.object_id, p.kType, p.result.executed_at);
    a.detail = p.handler;
    a.text = p.result.output;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::NotificationRequested& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.detail = absl::AsciiStrToLower(std::string(state::String(p.kind)));
    a.author = p.author;
    a.text = p.comment;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::NotificationSent& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.contact = p.contact;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::NotificationFailed& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.contact = p.contact;
    a.text = p.err;
    a.detail = p.terminal ? "given up" : "retrying";
    return a;
  }
  std::optional<Activity> operator()(const eventlog::AcknowledgementSet& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    a.text = p.comment;
    // An acknowledgement that is not sticky leaves the detail at its default.
    if (p.sticky) a.detail = "sticky";
    return a;
  }
  std::optional<Activity> operator()(const eventlog::AcknowledgementCleared& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::CommentAdded& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    a.text = p.text;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::CommentDeleted& p) const {
    return Of(p.id, p.kType, p.at);
  }
  // Shared by the three scheduling kinds; a template works because they use the same member names.
  // Start and end are the planned window, whereas DowntimeStarted below reports the actual one.
  template <class Scheduled>
  static Activity Window(const Scheduled& p, std::string detail) {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    a.text = p.comment;
    a.detail = std::move(detail);
    a.start = p.start;
    a.end = p.end;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::DowntimeScheduled& p) const {
    return Window(p, "fixed");
  }
  std::optional<Activity> operator()(const eventlog::FlexibleDowntimeScheduled& p) const {
    return Window(p, "flexible " + base::FormatDuration(p.duration));
  }
  std::optional<Activity> operator()(const eventlog::TriggeredDowntimeScheduled& p) const {
    return Window(p, "triggered by " + p.by);
  }
  std::optional<Activity> operator()(const eventlog::DowntimeStarted& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.start = p.at;
    a.end = p.until;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::DowntimeCancelled& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    return a;
  }
  std::optional<Activity> operator()(const eventlog::ObjectNotificationsSet& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    a.detail = OnOff(p.enabled);
    return a;
  }
  std::optional<Activity> operator()(const eventlog::ObjectToggleSet& p) const {
    Activity a = Of(p.id, p.kType, p.at);
    a.author = p.author;
    // Joins the toggle's name and its new setting, so the text ends in " on" or " off".
    a.detail = std::string(state::String(p.toggle)) + " " + std::string(OnOff(p.enabled));
    return a;
  }
  // Kinds without an overload record no activity; CheckExecuted and StateChanged, for instance,
  // end up here.
  template <class Other>
  std::optional<Activity> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<Activity> NewActivity(const eventlog::Payload& payload) {
  std::optional<Activity> a = std::visit(ActivityOf{}, payload);
  // Program-wide kinds name no object.
  if (a && a->id == state::ObjectID{}) return std::nullopt;
  return a;
}

// Takes the object by value, so the caller's row stays as it was unless it is moved in; FoldInto
// changes a row in place and avoids that copy.
Object Fold(Object object, const eventlog::Event& event) {
  FoldInto(object, event);
  return object;
}

// The event's object id is not compared with the row's, so the caller must pass events that belong
// to this object. An event without a payload changes nothing.
void FoldInto(Object& object, const eventlog::Event& event) {
  if (event.payload == nullptr) return;
  std::visit(FoldRow{object}, *event.payload);
  // Tested after the visit because an acknowledgement can end in more than one way: by
  // AcknowledgementCleared, or by a state change that ObserveStateChange takes as its end.
  if (!object.suppression.acked) {
    object.ack_author.clear();
    object.ack_comment.clear();
    object.ack_at = base::Time();
  }
  // Has to follow the visit, which may just have scheduled or cancelled a downtime; rows without
  // entries skip the lookups.
  if (!object.downtime_entries.empty()) PruneDowntimeEntries(object);
}

// Works on its own copy and returns it, so the caller must keep the result; without a payload the
// program comes back unchanged.
Program FoldProgram(Program program, const eventlog::Event& event) {
  if (event.payload == nullptr) return program;
  std::visit(FoldProgramKind{program}, *event.payload);
  return program;
}

}  // namespace orvel::projection
