#pragma once
// The facts the event log records: 24 immutable record kinds, the closed
// union Payload over them, their type names (TypeOf) and the Origin of a
// check result.
//
// Every kind answers ObjectID() (the zero id, whose text is "", for the five
// program-level kinds) and OccurredAt(). Records are plain values; once a
// payload is appended it is shared read-only between threads, so nobody
// changes it afterwards (a writer that passed in a Contacts list makes a
// fresh one for its next record).
//
//   eventlog::Payload p = eventlog::NewCheckExecuted(result,
//   eventlog::WithOrigin(Origin::kPassive)); eventlog::TypeOf(p);  // "check_executed"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::eventlog {

// How a check result arose. Any byte value may occur.
enum class Origin : uint8_t { kActive = 0, kPassive = 1, kStale = 2 };

// "active", "passive", "stale"; "unknown" for any other value.
std::string_view String(Origin o);
// The word of 0, 1 or 2; any other value fails, wrapping
// state::kErrUnknownEnum: state: unknown enum value: origin 3.
base::Result<std::string_view> MarshalText(Origin o);
// Exact, case-sensitive "active", "passive" or "stale"; anything else, the
// empty text included, fails wrapping state::kErrUnknownEnum:
// state: unknown enum value: origin "Passive".
base::Result<Origin> ParseOrigin(std::string_view text);

namespace detail {
// The zero ObjectID that program-level kinds answer.
const state::ObjectID& NoObject();
}  // namespace detail

// Kinds whose object and time are their own `id` and `at` fields.
#define ORVEL_EVENTLOG_OBJECT_AND_TIME                   \
  const state::ObjectID& ObjectID() const { return id; } \
  const base::Time& OccurredAt() const { return at; }
// Program-level kinds: the zero object and their `at` field.
#define ORVEL_EVENTLOG_PROGRAM_AND_TIME                                  \
  const state::ObjectID& ObjectID() const { return detail::NoObject(); } \
  const base::Time& OccurredAt() const { return at; }

// --- check results and states ---

struct CheckExecuted {
  static constexpr std::string_view kType = "check_executed";
  state::CheckResult result;  // the decided result
  Origin origin = Origin::kActive;

  const state::ObjectID& ObjectID() const { return result.object_id; }
  const base::Time& OccurredAt() const { return result.executed_at; }
  friend bool operator==(const CheckExecuted&, const CheckExecuted&) = default;
};

struct StateChanged {
  static constexpr std::string_view kType = "state_changed";
  state::ObjectID id;
  state::State from;  // before the result
  state::State to;    // after it
  base::Time at;      // execution time of the result that caused the change

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};

struct ReachabilityChanged {
  static constexpr std::string_view kType = "reachability_changed";
  state::ObjectID id;  // a host
  bool reachable = false;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const ReachabilityChanged&, const ReachabilityChanged&) = default;
};

struct HandlerExecuted {
  static constexpr std::string_view kType = "handler_executed";
  std::string handler;  // the configured name of the handler that ran
  state::HandlerTrigger trigger = state::HandlerTrigger::kSoft;
  state::CheckResult result;  // the run's outcome

  const state::ObjectID& ObjectID() const { return result.object_id; }
  const base::Time& OccurredAt() const { return result.executed_at; }
  friend bool operator==(const HandlerExecuted&, const HandlerExecuted&) = default;
};

// --- notifications ---

struct NotificationRequested {
  static constexpr std::string_view kType = "notification_requested";
  state::ObjectID id;
  std::string notification_id;
  state::NotifyKind kind = state::NotifyKind::kProblem;
  int64_t level = 0;  // escalation level
  // The contacts in the requester's order. No list (nullopt) and an empty
  // list are different values and are recorded differently.
  std::optional<std::vector<std::string>> contacts;
  base::Time at;
  state::Status status = state::Status::kPending;  // the object's status at the request
  std::string output;
  std::string perfdata;
  base::Time problem_since;  // zero when there is no problem
  std::string author;
  std::string comment;
  // Which notice of the problem, from 1 ($NOTIFICATIONNUMBER$); 0 in
  // records from before it was kept.
  int64_t number = 0;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const NotificationRequested&, const NotificationRequested&) = default;
};

struct NotificationSent {
  static constexpr std::string_view kType = "notification_sent";
  state::ObjectID id;
  std::string notification_id;
  std::string contact;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const NotificationSent&, const NotificationSent&) = default;
};

struct NotificationFailed {
  static constexpr std::string_view kType = "notification_failed";
  state::ObjectID id;
  std::string notification_id;
  std::string contact;
  int64_t attempt = 0;  // 1 for the first
  std::string err;      // the failure's message
  base::Time at;
  bool terminal = false;  // no further attempt follows

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const NotificationFailed&, const NotificationFailed&) = default;
};

// --- acknowledgements and comments ---

struct AcknowledgementSet {
  static constexpr std::string_view kType = "acknowledgement_set";
  state::ObjectID id;
  std::string author;
  std::string comment;
  bool sticky = false;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const AcknowledgementSet&, const AcknowledgementSet&) = default;
};

struct AcknowledgementCleared {
  static constexpr std::string_view kType = "acknowledgement_cleared";
  state::ObjectID id;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const AcknowledgementCleared&, const AcknowledgementCleared&) = default;
};

struct CommentAdded {
  static constexpr std::string_view kType = "comment_added";
  state::ObjectID id;
  std::string comment_id;
  std::string author;
  std::string text;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const CommentAdded&, const CommentAdded&) = default;
};

struct CommentDeleted {
  static constexpr std::string_view kType = "comment_deleted";
  state::ObjectID id;
  std::string comment_id;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const CommentDeleted&, const CommentDeleted&) = default;
};

// --- downtimes ---

struct DowntimeScheduled {
  static constexpr std::string_view kType = "downtime_scheduled";
  state::ObjectID id;
  std::string downtime_id;
  std::string author;
  std::string comment;
  base::Time start;  // the fixed window
  base::Time end;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const DowntimeScheduled&, const DowntimeScheduled&) = default;
};

struct FlexibleDowntimeScheduled {
  static constexpr std::string_view kType = "flexible_downtime_scheduled";
  state::ObjectID id;
  std::string downtime_id;
  std::string author;
  std::string comment;
  base::Time start;  // the window in which the downtime may begin
  base::Time end;
  absl::Duration duration;  // how long it lasts once begun
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const FlexibleDowntimeScheduled&,
                         const FlexibleDowntimeScheduled&) = default;
};

struct TriggeredDowntimeScheduled {
  static constexpr std::string_view kType = "triggered_downtime_scheduled";
  state::ObjectID id;
  std::string downtime_id;
  std::string by;  // the downtime whose start triggers this one
  std::string author;
  std::string comment;
  base::Time start;
  base::Time end;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const TriggeredDowntimeScheduled&,
                         const TriggeredDowntimeScheduled&) = default;
};

struct DowntimeStarted {
  static constexpr std::string_view kType = "downtime_started";
  state::ObjectID id;
  std::string downtime_id;
  base::Time at;  // when the downtime began
  base::Time until;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const DowntimeStarted&, const DowntimeStarted&) = default;
};

struct DowntimeCancelled {
  static constexpr std::string_view kType = "downtime_cancelled";
  state::ObjectID id;
  std::string downtime_id;
  std::string author;  // empty when the system cancels
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const DowntimeCancelled&, const DowntimeCancelled&) = default;
};

// --- switches ---

struct ObjectNotificationsSet {
  static constexpr std::string_view kType = "object_notifications_set";
  state::ObjectID id;
  bool enabled = false;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const ObjectNotificationsSet&, const ObjectNotificationsSet&) = default;
};

struct ObjectToggleSet {
  static constexpr std::string_view kType = "object_toggle_set";
  state::ObjectID id;
  state::ObjectToggle toggle = state::ObjectToggle::kNone;
  bool enabled = false;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const ObjectToggleSet&, const ObjectToggleSet&) = default;
};

struct ProgramNotificationsSet {
  static constexpr std::string_view kType = "program_notifications_set";
  bool enabled = false;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_PROGRAM_AND_TIME
  friend bool operator==(const ProgramNotificationsSet&, const ProgramNotificationsSet&) = default;
};

struct ProgramToggleSet {
  static constexpr std::string_view kType = "program_toggle_set";
  state::ProgramToggle toggle = state::ProgramToggle::kNone;
  bool enabled = false;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_PROGRAM_AND_TIME
  friend bool operator==(const ProgramToggleSet&, const ProgramToggleSet&) = default;
};

struct ContactNotificationsSet {
  static constexpr std::string_view kType = "contact_notifications_set";
  std::string contact;
  state::Kind kind = state::Kind::kHost;  // which of the contact's notices: host or service
  bool enabled = false;
  std::string author;
  base::Time at;

  ORVEL_EVENTLOG_PROGRAM_AND_TIME
  friend bool operator==(const ContactNotificationsSet&, const ContactNotificationsSet&) = default;
};

// --- configuration ---

struct ObjectRetired {
  static constexpr std::string_view kType = "object_retired";
  state::ObjectID id;
  base::Time at;

  ORVEL_EVENTLOG_OBJECT_AND_TIME
  friend bool operator==(const ObjectRetired&, const ObjectRetired&) = default;
};

struct ConfigReloaded {
  static constexpr std::string_view kType = "config_reloaded";
  int64_t added = 0;
  int64_t removed = 0;
  int64_t changed = 0;
  int64_t unchanged = 0;
  base::Time at;
  std::string generation;  // of the configuration now in force

  ORVEL_EVENTLOG_PROGRAM_AND_TIME
  friend bool operator==(const ConfigReloaded&, const ConfigReloaded&) = default;
};

struct ConfigReloadRejected {
  static constexpr std::string_view kType = "config_reload_rejected";
  std::string err;  // why the new configuration was refused
  base::Time at;

  ORVEL_EVENTLOG_PROGRAM_AND_TIME
  friend bool operator==(const ConfigReloadRejected&, const ConfigReloadRejected&) = default;
};

#undef ORVEL_EVENTLOG_OBJECT_AND_TIME
#undef ORVEL_EVENTLOG_PROGRAM_AND_TIME

// The closed set of kinds; no other module adds one.
using Payload =
    std::variant<CheckExecuted, StateChanged, ReachabilityChanged, HandlerExecuted,
                 NotificationRequested, NotificationSent, NotificationFailed, AcknowledgementSet,
                 AcknowledgementCleared, CommentAdded, CommentDeleted, DowntimeScheduled,
                 FlexibleDowntimeScheduled, TriggeredDowntimeScheduled, DowntimeStarted,
                 DowntimeCancelled, ObjectNotificationsSet, ObjectToggleSet,
                 ProgramNotificationsSet, ProgramToggleSet, ContactNotificationsSet, ObjectRetired,
                 ConfigReloaded, ConfigReloadRejected>;

inline constexpr size_t kPayloadKinds = std::variant_size_v<Payload>;

namespace detail {
template <size_t... I>
constexpr std::array<std::string_view, kPayloadKinds> TypeNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Payload>::kType...};
}
}  // namespace detail

// The type names in the order of Payload's alternatives: kTypeNames[p.index()]
// is TypeOf(p).
inline constexpr std::array<std::string_view, kPayloadKinds> kTypeNames =
    detail::TypeNames(std::make_index_sequence<kPayloadKinds>{});

namespace detail {
template <class T, class V>
struct IsKindOf;
template <class T, class... Kinds>
struct IsKindOf<T, std::variant<Kinds...>> : std::bool_constant<(std::same_as<T, Kinds> || ...)> {};
}  // namespace detail

// True for the 24 record types.
template <class T>
concept PayloadKind = detail::IsKindOf<std::remove_cvref_t<T>, Payload>::value;

// The type name of the payload's kind ("check_executed" ...).
std::string_view TypeOf(const Payload& p);
// The type name of a kind, and the empty text for any other type.
template <class T>
requires(!std::same_as<std::remove_cvref_t<T>, Payload>) constexpr std::string_view
    TypeOf(const T&) {
  if constexpr (PayloadKind<T>) {
    return std::remove_cvref_t<T>::kType;
  } else {
    return {};
  }
}

// The payload's object and time, as its kind answers them.
const state::ObjectID& ObjectID(const Payload& p);
const base::Time& OccurredAt(const Payload& p);

// --- constructors: the fields in declaration order, assigned as given ---

// An option of NewCheckExecuted, applied in the order given.
struct CheckExecutedOption {
  std::function<void(CheckExecuted&)> apply;
};
inline CheckExecutedOption WithOrigin(Origin origin) {
  return {[origin](CheckExecuted& c) { c.origin = origin; }};
}

// Origin active, then the options in order.
template <class... Options>
requires(std::same_as<std::remove_cvref_t<Options>, CheckExecutedOption>&&...) CheckExecuted
    NewCheckExecuted(state::CheckResult result, const Options&... options) {
  CheckExecuted c{std::move(result), Origin::kActive};
  (options.apply(c), ...);
  return c;
}

inline StateChanged NewStateChanged(state::ObjectID id, state::State from, state::State to,
                                    base::Time at) {
  return {std::move(id), std::move(from), std::move(to), at};
}
inline ReachabilityChanged NewReachabilityChanged(state::ObjectID id, bool reachable,
                                                  base::Time at) {
  return {std::move(id), reachable, at};
}
inline HandlerExecuted NewHandlerExecuted(std::string handler, state::HandlerTrigger trigger,
                                          state::CheckResult result) {
  return {std::move(handler), trigger, std::move(result)};
}
inline NotificationRequested NewNotificationRequested(
    state::ObjectID id, std::string notification_id, state::NotifyKind kind, int64_t level,
    std::optional<std::vector<std::string>> contacts, base::Time at, state::Status status,
    std::string output, std::string perfdata, base::Time problem_since, std::string author,
    std::string comment) {
  return {std::move(id), std::move(notification_id), kind,
          level,         std::move(contacts),        at,
          status,        std::move(output),          std::move(perfdata),
          problem_since, std::move(author),          std::move(comment)};
}
inline NotificationSent NewNotificationSent(state::ObjectID id, std::string notification_id,
                                            std::string contact, base::Time at) {
  return {std::move(id), std::move(notification_id), std::move(contact), at};
}
inline NotificationFailed NewNotificationFailed(state::ObjectID id, std::string notification_id,
                                                std::string contact, int64_t attempt,
                                                std::string err, base::Time at, bool terminal) {
  return {
      std::move(id), std::move(notification_id), std::move(contact), attempt, std::move(err), at,
      terminal};
}
inline AcknowledgementSet NewAcknowledgementSet(state::ObjectID id, std::string author,
                                                std::string comment, bool sticky, base::Time at) {
  return {std::move(id), std::move(author), std::move(comment), sticky, at};
}
inline AcknowledgementCleared NewAcknowledgementCleared(state::ObjectID id, std::string author,
                                                        base::Time at) {
  return {std::move(id), std::move(author), at};
}
inline CommentAdded NewCommentAdded(state::ObjectID id, std::string comment_id, std::string author,
                                    std::string text, base::Time at) {
  return {std::move(id), std::move(comment_id), std::move(author), std::move(text), at};
}
inline CommentDeleted NewCommentDeleted(state::ObjectID id, std::string comment_id, base::Time at) {
  return {std::move(id), std::move(comment_id), at};
}
inline DowntimeScheduled NewDowntimeScheduled(state::ObjectID id, std::string downtime_id,
                                              std::string author, std::string comment,
                                              base::Time start, base::Time end, base::Time at) {
  return {
      std::move(id), std::move(downtime_id), std::move(author), std::move(comment), start, end, at};
}
inline FlexibleDowntimeScheduled NewFlexibleDowntimeScheduled(
    state::ObjectID id, std::string downtime_id, std::string author, std::string comment,
    base::Time start, base::Time end, absl::Duration duration, base::Time at) {
  return {std::move(id),
          std::move(downtime_id),
          std::move(author),
          std::move(comment),
          start,
          end,
          duration,
          at};
}
inline TriggeredDowntimeScheduled NewTriggeredDowntimeScheduled(
    state::ObjectID id, std::string downtime_id, std::string by, std::string author,
    std::string comment, base::Time start, base::Time end, base::Time at) {
  return {std::move(id),
          std::move(downtime_id),
          std::move(by),
          std::move(author),
          std::move(comment),
          start,
          end,
          at};
}
inline DowntimeStarted NewDowntimeStarted(state::ObjectID id, std::string downtime_id,
                                          base::Time at, base::Time until) {
  return {std::move(id), std::move(downtime_id), at, until};
}
inline DowntimeCancelled NewDowntimeCancelled(state::ObjectID id, std::string downtime_id,
                                              std::string author, base::Time at) {
  return {std::move(id), std::move(downtime_id), std::move(author), at};
}
inline ObjectNotificationsSet NewObjectNotificationsSet(state::ObjectID id, bool enabled,
                                                        std::string author, base::Time at) {
  return {std::move(id), enabled, std::move(author), at};
}
inline ObjectToggleSet NewObjectToggleSet(state::ObjectID id, state::ObjectToggle toggle,
                                          bool enabled, std::string author, base::Time at) {
  return {std::move(id), toggle, enabled, std::move(author), at};
}
inline ProgramNotificationsSet NewProgramNotificationsSet(bool enabled, std::string author,
                                                          base::Time at) {
  return {enabled, std::move(author), at};
}
inline ProgramToggleSet NewProgramToggleSet(state::ProgramToggle toggle, bool enabled,
                                            std::string author, base::Time at) {
  return {toggle, enabled, std::move(author), at};
}
inline ContactNotificationsSet NewContactNotificationsSet(std::string contact, state::Kind kind,
                                                          bool enabled, std::string author,
                                                          base::Time at) {
  return {std::move(contact), kind, enabled, std::move(author), at};
}
inline ObjectRetired NewObjectRetired(state::ObjectID id, base::Time at) {
  return {std::move(id), at};
}
inline ConfigReloaded NewConfigReloaded(int64_t added, int64_t removed, int64_t changed,
                                        int64_t unchanged, base::Time at, std::string generation) {
  return {added, removed, changed, unchanged, at, std::move(generation)};
}
inline ConfigReloadRejected NewConfigReloadRejected(std::string err, base::Time at) {
  return {std::move(err), at};
}

}  // namespace orvel::eventlog
