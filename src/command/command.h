#pragma once
// The sixteen operator commands: plain records that the API, Livestatus and
// the external-command pipe build, check with Validate, record in the audit
// log in their JSON form (MarshalJSON) and hand to the engine. Command is
// the closed variant over them; switch on it with std::visit.
//
// No constructor validates; a command that came from outside must pass
// Validate before it is applied.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/time/time.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "command/target.h"
#include "notify/contact_id.h"
#include "notify/downtime.h"
#include "state/check_result.h"
#include "state/enums.h"

namespace orvel::command {

// A command's fixed name; it also names the body member of the wire
// envelope. Values are the constants below, which view static text.
using Verb = std::string_view;

inline constexpr Verb kVerbAcknowledgeProblem = "acknowledge_problem";
inline constexpr Verb kVerbRemoveAcknowledgement = "remove_acknowledgement";
inline constexpr Verb kVerbAddComment = "add_comment";
inline constexpr Verb kVerbDeleteComment = "delete_comment";
inline constexpr Verb kVerbScheduleDowntime = "schedule_downtime";
inline constexpr Verb kVerbScheduleFlexibleDowntime = "schedule_flexible_downtime";
inline constexpr Verb kVerbScheduleTriggeredDowntime = "schedule_triggered_downtime";
inline constexpr Verb kVerbDeleteDowntime = "delete_downtime";
inline constexpr Verb kVerbSendCustomNotification = "send_custom_notification";
inline constexpr Verb kVerbSetProgramNotifications = "set_program_notifications";
inline constexpr Verb kVerbSetObjectNotifications = "set_object_notifications";
inline constexpr Verb kVerbSetContactNotifications = "set_contact_notifications";
inline constexpr Verb kVerbSetProgramToggle = "set_program_toggle";
inline constexpr Verb kVerbSetObjectToggle = "set_object_toggle";
inline constexpr Verb kVerbScheduleCheck = "schedule_check";
inline constexpr Verb kVerbProcessCheckResult = "process_check_result";

// Each record offers Validate (the first rule its fields break, or ok) and
// Verb. The nine that act on a target they may be narrowed from also offer
// Retarget: a copy with the target replaced, everything else kept.

struct AcknowledgeProblem {
  Target target;
  bool sticky = false;
  bool notify = false;
  std::string author;
  std::string comment;
  // The comment stays on the object as a comment of its own once the
  // acknowledgement has gone.
  bool persistent = false;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbAcknowledgeProblem; }
  AcknowledgeProblem Retarget(Target t) const;
  friend bool operator==(const AcknowledgeProblem&, const AcknowledgeProblem&) = default;
};

struct RemoveAcknowledgement {
  Target target;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbRemoveAcknowledgement; }
  RemoveAcknowledgement Retarget(Target t) const;
  friend bool operator==(const RemoveAcknowledgement&, const RemoveAcknowledgement&) = default;
};

struct AddComment {
  std::string id;  // the new comment's identifier
  Target target;   // must be one object
  std::string author;
  std::string text;

  // "id: required"; "target: must name one object".
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbAddComment; }
  friend bool operator==(const AddComment&, const AddComment&) = default;
};

struct DeleteComment {
  std::string comment_id;

  // "comment_id: required".
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbDeleteComment; }
  friend bool operator==(const DeleteComment&, const DeleteComment&) = default;
};

struct ScheduleDowntime {
  Target target;
  base::Time start;
  base::Time end;
  std::string author;
  std::string comment;

  // "start: must be before end (start=..., end=...)" unless start < end.
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbScheduleDowntime; }
  ScheduleDowntime Retarget(Target t) const;
  friend bool operator==(const ScheduleDowntime&, const ScheduleDowntime&) = default;
};

struct ScheduleFlexibleDowntime {
  Target target;
  base::Time start;  // the window in which it may begin
  base::Time end;
  absl::Duration duration;  // how long it lasts once begun
  std::string author;
  std::string comment;

  // The window rule of ScheduleDowntime, then "duration: must be positive".
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbScheduleFlexibleDowntime; }
  ScheduleFlexibleDowntime Retarget(Target t) const;
  friend bool operator==(const ScheduleFlexibleDowntime&,
                         const ScheduleFlexibleDowntime&) = default;
};

struct ScheduleTriggeredDowntime {
  Target target;
  notify::DowntimeID by;  // the downtime whose start begins this one
  base::Time start;
  base::Time end;
  std::string author;
  std::string comment;

  // "by: required", then the window rule of ScheduleDowntime.
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbScheduleTriggeredDowntime; }
  ScheduleTriggeredDowntime Retarget(Target t) const;
  friend bool operator==(const ScheduleTriggeredDowntime&,
                         const ScheduleTriggeredDowntime&) = default;
};

struct DeleteDowntime {
  notify::DowntimeID downtime_id;
  std::string author;

  // "downtime_id: required".
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbDeleteDowntime; }
  friend bool operator==(const DeleteDowntime&, const DeleteDowntime&) = default;
};

struct SendCustomNotification {
  Target target;
  std::string author;
  std::string comment;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbSendCustomNotification; }
  SendCustomNotification Retarget(Target t) const;
  friend bool operator==(const SendCustomNotification&, const SendCustomNotification&) = default;
};

struct SetProgramNotifications {
  bool enabled = false;
  std::string author;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbSetProgramNotifications; }
  friend bool operator==(const SetProgramNotifications&, const SetProgramNotifications&) = default;
};

struct SetObjectNotifications {
  Target target;
  bool enabled = false;
  std::string author;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbSetObjectNotifications; }
  SetObjectNotifications Retarget(Target t) const;
  friend bool operator==(const SetObjectNotifications&, const SetObjectNotifications&) = default;
};

struct SetContactNotifications {
  notify::ContactID contact;
  state::Kind kind = state::Kind::kHost;  // host or service notifications
  bool enabled = false;
  std::string author;

  // "command: set contact notifications: empty contact", then "command: set
  // contact notifications: kind must be host or service".
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbSetContactNotifications; }
  friend bool operator==(const SetContactNotifications&, const SetContactNotifications&) = default;
};

struct SetProgramToggle {
  state::ProgramToggle toggle = state::ProgramToggle::kNone;
  bool enabled = false;
  std::string author;

  // "command: set program toggle: toggle required" for kNone.
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbSetProgramToggle; }
  friend bool operator==(const SetProgramToggle&, const SetProgramToggle&) = default;
};

struct SetObjectToggle {
  Target target;
  state::ObjectToggle toggle = state::ObjectToggle::kNone;
  bool enabled = false;
  std::string author;

  // "command: set object toggle: toggle required" for kNone.
  base::Status Validate() const;
  command::Verb Verb() const { return kVerbSetObjectToggle; }
  SetObjectToggle Retarget(Target t) const;
  friend bool operator==(const SetObjectToggle&, const SetObjectToggle&) = default;
};

struct ScheduleCheck {
  Target target;
  base::Time at;
  // Runs even while the object's checks are switched off.
  bool forced = false;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbScheduleCheck; }
  ScheduleCheck Retarget(Target t) const;
  friend bool operator==(const ScheduleCheck&, const ScheduleCheck&) = default;
};

// A passive result; the object is the result's.
struct ProcessCheckResult {
  state::CheckResult result;

  base::Status Validate() const { return base::OkStatus(); }
  command::Verb Verb() const { return kVerbProcessCheckResult; }
  friend bool operator==(const ProcessCheckResult&, const ProcessCheckResult&) = default;
};

using Command = std::variant<AcknowledgeProblem, RemoveAcknowledgement, AddComment, DeleteComment,
                             ScheduleDowntime, ScheduleFlexibleDowntime, ScheduleTriggeredDowntime,
                             DeleteDowntime, SendCustomNotification, SetProgramNotifications,
                             SetObjectNotifications, SetContactNotifications, SetProgramToggle,
                             SetObjectToggle, ScheduleCheck, ProcessCheckResult>;

// The Validate and Verb of whichever record c holds.
base::Status Validate(const Command& c);
Verb VerbOf(const Command& c);

// Fill the records from their fields, in declaration order.
AcknowledgeProblem NewAcknowledgeProblem(Target target, bool sticky, bool notify,
                                         std::string author, std::string comment);
RemoveAcknowledgement NewRemoveAcknowledgement(Target target);
AddComment NewAddComment(std::string id, Target target, std::string author, std::string text);
ScheduleDowntime NewScheduleDowntime(Target target, base::Time start, base::Time end,
                                     std::string author, std::string comment);
ScheduleFlexibleDowntime NewScheduleFlexibleDowntime(Target target, base::Time start,
                                                     base::Time end, absl::Duration duration,
                                                     std::string author, std::string comment);
ScheduleTriggeredDowntime NewScheduleTriggeredDowntime(Target target, notify::DowntimeID by,
                                                       base::Time start, base::Time end,
                                                       std::string author, std::string comment);
SendCustomNotification NewSendCustomNotification(Target target, std::string author,
                                                 std::string comment);
SetObjectNotifications NewSetObjectNotifications(Target target, bool enabled, std::string author);
SetContactNotifications NewSetContactNotifications(notify::ContactID contact, state::Kind kind,
                                                   bool enabled, std::string author);
SetObjectToggle NewSetObjectToggle(Target target, state::ObjectToggle toggle, bool enabled,
                                   std::string author);
ScheduleCheck NewScheduleCheck(Target target, base::Time at);
ProcessCheckResult NewProcessCheckResult(state::CheckResult result);

// The command as the audit log stores it: its fields in declaration order,
// each a member named after the field ("Target", "Sticky", "ID", "CommentID",
// "DowntimeID", "Duration", "Result" ...); Target as Target::WriteJSON, instants as RFC
// 3339 text, Duration in integer nanoseconds, the contact kind and the
// toggles as their numbers, Result as the CheckResult JSON object. Fails on
// a status outside its table or an instant whose year is outside 0 to 9999;
// the output is then unusable.
base::Status WriteJSON(base::JSONWriter& w, const Command& c);
base::Result<std::string> MarshalJSON(const Command& c);

}  // namespace orvel::command
