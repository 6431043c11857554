/*
 * Builds commands, checks their rules, copies them onto other targets and writes their JSON audit
 * form. The functions taking a Command dispatch over the variant with std::visit, so a new
 * alternative compiles only once it has a Validate, a Verb and a ValueWriter overload. The New
 * functions check nothing and WriteJSON does not call Validate, so a caller that needs the rules
 * kept runs Validate itself. Writing can still fail, on an instant outside the year range or on a
 * check result its own writer refuses.
 */
#include "command/command.h"

#include <cstdint>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "command/instant.h"

namespace orvel::command {

namespace detail {

// Refuses a year that does not fit four digits, before anything is written for the value.
base::Status WriteInstant(base::JSONWriter& w, const base::Time& t) {
  // The year is taken in the instant's own zone, as that is the one printed. The last half hour of
  // 9999 in UTC is already year 10000 at +01:00 and is refused.
  const int64_t year = absl::ToCivilSecond(t.instant(), t.zone()).year();
  if (year < 0 || year > 9999) {
    return base::Error(absl::StrFormat("json: instant year %d outside of range [0,9999]", year));
  }
  w.Instant(t);
  return base::OkStatus();
}

}  // namespace detail

namespace {

// Date, time of day with up to nine fraction digits, offset and zone
// abbreviation: how the window rule prints an instant.
std::string InstantText(const base::Time& t) {
  return base::FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700 MST");
}

// The comparison is strict: a window that starts and ends at the same instant is refused as well.
base::Status CheckWindow(const base::Time& start, const base::Time& end) {
  if (start.Before(end)) return base::OkStatus();
  return base::Error(absl::StrFormat("start: must be before end (start=%s, end=%s)",
                                     InstantText(start), InstantText(end)));
}

// Works for any record with a member named target. The change is made on a copy, so the original
// can be retargeted again for the next object.
template <class C>
C WithTarget(const C& c, Target t) {
  C copy = c;
  copy.target = std::move(t);
  return copy;
}

// Writers of the audit form, one per record. Each leaves the object open
// for the caller to close.
class ValueWriter {
 public:
  // Keeps a reference to the caller's writer, so it must not outlive it; WriteJSON makes one for a
  // single visit.
  explicit ValueWriter(base::JSONWriter& w) : w_(w) {}

  // Keys are spelled out here, in the order of the record's fields. Renaming a field leaves the
  // audit text as it was, and a new field is missing from it until it is added.
  base::Status operator()(const AcknowledgeProblem& c) {
    Target(c.target);
    w_.Key("Sticky").Bool(c.sticky).Key("Notify").Bool(c.notify);
    w_.Key("Author").String(c.author).Key("Comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const RemoveAcknowledgement& c) {
    Target(c.target);
    return base::OkStatus();
  }
  base::Status operator()(const AddComment& c) {
    w_.Key("ID").String(c.id);
    Target(c.target);
    w_.Key("Author").String(c.author).Key("Text").String(c.text);
    return base::OkStatus();
  }
  base::Status operator()(const DeleteComment& c) {
    w_.Key("CommentID").String(c.comment_id);
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleDowntime& c) {
    Target(c.target);
    ORVEL_RETURN_IF_ERROR(Window(c.start, c.end));
    w_.Key("Author").String(c.author).Key("Comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleFlexibleDowntime& c) {
    Target(c.target);
    ORVEL_RETURN_IF_ERROR(Window(c.start, c.end));
    // Written as whole nanoseconds, so two hours read 7200000000000. The conversion saturates: a
    // duration beyond the int64 range gives the limit.
    w_.Key("Duration").Int(absl::ToInt64Nanoseconds(c.duration));
    w_.Key("Author").String(c.author).Key("Comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleTriggeredDowntime& c) {
    Target(c.target);
    w_.Key("By").String(c.by);
    ORVEL_RETURN_IF_ERROR(Window(c.start, c.end));
    w_.Key("Author").String(c.author).Key("Comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const DeleteDowntime& c) {
    w_.Key("DowntimeID").String(c.downtime_id).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SendCustomNotification& c) {
    Target(c.target);
    w_.Key("Author").String(c.author).Key("Comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const SetProgramNotifications& c) {
    w_.Key("Enabled").Bool(c.enabled).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetObjectNotifications& c) {
    Target(c.target);
    w_.Key("Enabled").Bool(c.enabled).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetContactNotifications& c) {
    // Enums go out as their numbers, here and for the toggles below, so renumbering one changes
    // what the audit text says.
    w_.Key("Contact").String(c.contact).Key("Kind").Int(static_cast<uint8_t>(c.kind));
    w_.Key("Enabled").Bool(c.enabled).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetProgramToggle& c) {
    w_.Key("Toggle").Int(static_cast<uint8_t>(c.toggle));
    w_.Key("Enabled").Bool(c.enabled).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetObjectToggle& c) {
    Target(c.target);
    w_.Key("Toggle").Int(static_cast<uint8_t>(c.toggle));
    w_.Key("Enabled").Bool(c.enabled).Key("Author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleCheck& c) {
    Target(c.target);
    w_.Key("At");
    return detail::WriteInstant(w_, c.at);
  }
  base::Status operator()(const ProcessCheckResult& c) {
    // The result's own writer does not know the year limit of its instant.
    std::string probe;
    base::JSONWriter scratch(probe);
    // Done before the key is written, so a refused instant leaves no trace of the member in the
    // output.
    ORVEL_RETURN_IF_ERROR(detail::WriteInstant(scratch, c.result.executed_at));
    w_.Key("Result");
    return state::WriteJSON(w_, c.result);
  }

 private:
  // The parameter type is qualified because inside this class the plain name Target means this
  // method.
  void Target(const command::Target& t) {
    w_.Key("Target");
    t.WriteJSON(w_);
  }
  // A refused instant is noticed after its key was written, so the caller has to discard the text
  // on failure.
  base::Status Window(const base::Time& start, const base::Time& end) {
    w_.Key("Start");
    ORVEL_RETURN_IF_ERROR(detail::WriteInstant(w_, start));
    w_.Key("End");
    return detail::WriteInstant(w_, end);
  }

  base::JSONWriter& w_;
};

}  // namespace

// This and the other Retarget methods keep every field but the target and check nothing; rules
// that concern the target have to be validated again on the copy.
AcknowledgeProblem AcknowledgeProblem::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
RemoveAcknowledgement RemoveAcknowledgement::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
ScheduleDowntime ScheduleDowntime::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
ScheduleFlexibleDowntime ScheduleFlexibleDowntime::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
ScheduleTriggeredDowntime ScheduleTriggeredDowntime::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
SendCustomNotification SendCustomNotification::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
SetObjectNotifications SetObjectNotifications::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
SetObjectToggle SetObjectToggle::Retarget(Target t) const {
  return WithTarget(*this, std::move(t));
}
ScheduleCheck ScheduleCheck::Retarget(Target t) const { return WithTarget(*this, std::move(t)); }

// The id is checked first, so a comment lacking both reports the id alone.
base::Status AddComment::Validate() const {
  if (id.empty()) return base::Error("id: required");
  if (!target.Object()) return base::Error("target: must name one object");
  return base::OkStatus();
}

base::Status DeleteComment::Validate() const {
  if (comment_id.empty()) return base::Error("comment_id: required");
  return base::OkStatus();
}

base::Status ScheduleDowntime::Validate() const { return CheckWindow(start, end); }

// The duration is not compared with the window: three hours within a window of one hour pass,
// while zero or less fails.
base::Status ScheduleFlexibleDowntime::Validate() const {
  ORVEL_RETURN_IF_ERROR(CheckWindow(start, end));
  if (duration <= absl::ZeroDuration()) return base::Error("duration: must be positive");
  return base::OkStatus();
}

// Only the presence of by is checked; whether such a downtime exists is not known here.
base::Status ScheduleTriggeredDowntime::Validate() const {
  if (by.empty()) return base::Error("by: required");
  return CheckWindow(start, end);
}

base::Status DeleteDowntime::Validate() const {
  if (downtime_id.empty()) return base::Error("downtime_id: required");
  return base::OkStatus();
}

// Naming the two accepted kinds refuses any other value, including a number cast to the enum that
// has no name.
base::Status SetContactNotifications::Validate() const {
  if (contact.empty()) return base::Error("command: set contact notifications: empty contact");
  if (kind != state::Kind::kHost && kind != state::Kind::kService) {
    return base::Error("command: set contact notifications: kind must be host or service");
  }
  return base::OkStatus();
}

// Only the choice of toggle is checked. Enabled may be false, as switching something off is a
// valid command.
base::Status SetProgramToggle::Validate() const {
  if (toggle == state::ProgramToggle::kNone) {
    return base::Error("command: set program toggle: toggle required");
  }
  return base::OkStatus();
}

base::Status SetObjectToggle::Validate() const {
  if (toggle == state::ObjectToggle::kNone) {
    return base::Error("command: set object toggle: toggle required");
  }
  return base::OkStatus();
}

// Gives the first broken rule of the record held, not a list of them.
base::Status Validate(const Command& c) {
  return std::visit([](const auto& cmd) { return cmd.Validate(); }, c);
}

Verb VerbOf(const Command& c) {
  return std::visit([](const auto& cmd) { return cmd.Verb(); }, c);
}

// The braces fill the fields by position. Sticky and notify are both bool, so swapping them here
// or in the record would still compile and change the meaning.
AcknowledgeProblem NewAcknowledgeProblem(Target target, bool sticky, bool notify,
                                         std::string author, std::string comment) {
  return {std::move(target), sticky, notify, std::move(author), std::move(comment)};
}
RemoveAcknowledgement NewRemoveAcknowledgement(Target target) { return {std::move(target)}; }
AddComment NewAddComment(std::string id, Target target, std::string author, std::string text) {
  return {std::move(id), std::move(target), std::move(author), std::move(text)};
}
ScheduleDowntime NewScheduleDowntime(Target target, base::Time start, base::Time end,
                                     std::string author, std::string comment) {
  return {std::move(target), start, end, std::move(author), std::move(comment)};
}
// Start and end share a type as well, and a swapped pair shows up only when Validate runs.
ScheduleFlexibleDowntime NewScheduleFlexibleDowntime(Target target, base::Time start,
                                                     base::Time end, absl::Duration duration,
                                                     std::string author, std::string comment) {
  return {std::move(target), start, end, duration, std::move(author), std::move(comment)};
}
// By comes second, between the target and the window, matching the order in which ValueWriter
// writes it.
ScheduleTriggeredDowntime NewScheduleTriggeredDowntime(Target target, notify::DowntimeID by,
                                                       base::Time start, base::Time end,
                                                       std::string author, std::string comment) {
  return {std::move(target), std::move(by), start, end, std::move(author), std::move(comment)};
}
SendCustomNotification NewSendCustomNotification(Target target, std::string author,
                                                 std::string comment) {
  return {std::move(target), std::move(author), std::move(comment)};
}
SetObjectNotifications NewSetObjectNotifications(Target target, bool enabled, std::string author) {
  return {std::move(target), enabled, std::move(author)};
}
SetContactNotifications NewSetContactNotifications(notify::ContactID contact, state::Kind kind,
                                                   bool enabled, std::string author) {
  return {std::move(contact), kind, enabled, std::move(author)};
}
SetObjectToggle NewSetObjectToggle(Target target, state::ObjectToggle toggle, bool enabled,
                                   std::string author) {
  return {std::move(target), toggle, enabled, std::move(author)};
}
ScheduleCheck NewScheduleCheck(Target target, base::Time at) { return {std::move(target), at}; }
ProcessCheckResult NewProcessCheckResult(state::CheckResult result) { return {std::move(result)}; }

// On an error it returns before closing the object, which leaves unfinished text behind w.
base::Status WriteJSON(base::JSONWriter& w, const Command& c) {
  w.BeginObject();
  ORVEL_RETURN_IF_ERROR(std::visit(ValueWriter(w), c));
  w.EndObject();
  // The chained Key, String and Bool calls above return no status of their own; what the writer
  // recorded is reported here.
  return w.status();
}

// The text is local and given out only on success, so a caller does not see the unfinished object
// that a failed WriteJSON leaves.
base::Result<std::string> MarshalJSON(const Command& c) {
  std::string out;
  base::JSONWriter w(out);
  ORVEL_RETURN_IF_ERROR(WriteJSON(w, c));
  return out;
}

}  // namespace orvel::command
