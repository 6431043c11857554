/*
 * Turns one line of text, "[seconds] NAME;field;field...", into a typed command or an error. Parse
 * checks the frame and looks the name up in a table built on first use, whose Spec gives the
 * operation and whatever the name alone decides. ParseNamed then hands the text after the name to
 * the parser for that argument shape, which splits it, builds the target and reads the values in
 * order, stopping at the first bad one. The finished command must still pass command::Validate.
 * Args, LineTime and Fields are views into the caller's line, so the parsers copy the text they
 * put into a command.
 */
#include "internal/extcmd/parse.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "command/target.h"
#include "labels/group.h"
#include "labels/selector.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/host_name.h"
#include "state/object_id.h"

namespace orvel::extcmd {
namespace {

using command::Command;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: RFC 3339 text, and so the
// event and audit logs, hold nothing outside.
constexpr int64_t kMinWireSeconds = -62167219200;
constexpr int64_t kMaxWireSeconds = 253402300799;

// The largest whole number of seconds whose nanosecond count still fits in an int64_t: 9223372036.
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// The most fields any name takes (the service downtime).
constexpr size_t kMaxFields = 9;

// One operation per argument shape.
enum class Op : uint8_t {
  kProcessCheckResult,
  kAcknowledgeProblem,
  // The selector shapes start with two fields, selector and scope, where the object shapes start
  // with host or host;service.
  kSelectorAcknowledgeProblem,
  kRemoveAcknowledgement,
  kSelectorRemoveAcknowledgement,
  kScheduleDowntime,
  // Takes a group name as its target, which the parser turns into a label selector.
  kGroupScheduleDowntime,
  kSelectorScheduleDowntime,
  kDeleteDowntime,
  kAddComment,
  kDeleteComment,
  kScheduleCheck,
  kSelectorScheduleCheck,
  kSendCustomNotification,
  // The two program-wide shapes take no fields; even a lone ";" after the name is refused.
  kProgramNotifications,
  kProgramToggle,
  kObjectToggle,
  kSelectorObjectToggle,
  kObjectNotifications,
  kSelectorObjectNotifications,
  kContactNotifications,
};

// What a name fixes beyond its operation.
struct Spec {
  // Picks the parser in ParseNamed. The members below matter just to the parsers that read them
  // and keep their defaults elsewhere.
  Op op;
  // The object form is host;service; for the group downtimes and the
  // contact switches, the kind is service.
  bool service = false;
  // Set through AddPair. Names added to the table directly leave it false, and their parsers do
  // not read it.
  bool enabled = false;
  // Read by the object and selector toggle parsers, which pass it on unchanged.
  state::ObjectToggle object_toggle = state::ObjectToggle::kNone;
  state::ProgramToggle program_toggle = state::ProgramToggle::kNone;
  // Read by the group downtime parser. It is a view, so it has to point at text that outlives the
  // table; the entries use string literals.
  std::string_view group_prefix;
  bool forced = false;  // a check that runs while checks are off
};

using SpecTable = absl::flat_hash_map<std::string_view, Spec>;

// The ENABLE_/START_ name sets enabled, the DISABLE_/STOP_ name clears it.
void AddPair(SpecTable& t, std::string_view on, std::string_view off, Spec s) {
  // The table stores a copy of s at each emplace, so changing the flag in between gives the two
  // names their own values. A name already in the table would keep its first entry, since emplace
  // does not overwrite.
  s.enabled = true;
  t.emplace(on, s);
  s.enabled = false;
  t.emplace(off, s);
}

// Built once, on the first call; the language makes that initialisation safe when several threads
// arrive together. The map is allocated and not freed, so references to it hold until the process
// ends. It must not change after it is built: Parse keeps a pointer to an entry, and a
// flat_hash_map may move its entries when it grows.
const SpecTable& Specs() {
  static const SpecTable* const table = [] {
    using OT = state::ObjectToggle;
    using PT = state::ProgramToggle;
    auto* t = new SpecTable();
    // Host and service forms share an operation. The service flag alone tells the parser whether
    // one or two leading fields name the object.
    t->emplace("PROCESS_HOST_CHECK_RESULT", Spec{.op = Op::kProcessCheckResult});
    t->emplace("PROCESS_SERVICE_CHECK_RESULT",
               Spec{.op = Op::kProcessCheckResult, .service = true});
    t->emplace("ACKNOWLEDGE_HOST_PROBLEM", Spec{.op = Op::kAcknowledgeProblem});
    t->emplace("ACKNOWLEDGE_SVC_PROBLEM", Spec{.op = Op::kAcknowledgeProblem, .service = true});
    t->emplace("ACKNOWLEDGE_PROBLEM", Spec{.op = Op::kSelectorAcknowledgeProblem});
    t->emplace("REMOVE_HOST_ACKNOWLEDGEMENT", Spec{.op = Op::kRemoveAcknowledgement});
    t->emplace("REMOVE_SVC_ACKNOWLEDGEMENT",
               Spec{.op = Op::kRemoveAcknowledgement, .service = true});
    t->emplace("REMOVE_ACKNOWLEDGEMENT", Spec{.op = Op::kSelectorRemoveAcknowledgement});
    t->emplace("SCHEDULE_HOST_DOWNTIME", Spec{.op = Op::kScheduleDowntime});
    t->emplace("SCHEDULE_SVC_DOWNTIME", Spec{.op = Op::kScheduleDowntime, .service = true});
    t->emplace("SCHEDULE_HOSTGROUP_HOST_DOWNTIME",
               Spec{.op = Op::kGroupScheduleDowntime, .group_prefix = "hostgroup"});
    t->emplace(
        "SCHEDULE_HOSTGROUP_SVC_DOWNTIME",
        Spec{.op = Op::kGroupScheduleDowntime, .service = true, .group_prefix = "hostgroup"});
    // The prefix says which sort of group is named and the service flag says which kind of object
    // is selected, so a servicegroup can select hosts.
    t->emplace("SCHEDULE_SERVICEGROUP_HOST_DOWNTIME",
               Spec{.op = Op::kGroupScheduleDowntime, .group_prefix = "servicegroup"});
    t->emplace(
        "SCHEDULE_SERVICEGROUP_SVC_DOWNTIME",
        Spec{.op = Op::kGroupScheduleDowntime, .service = true, .group_prefix = "servicegroup"});
    t->emplace("SCHEDULE_DOWNTIME", Spec{.op = Op::kSelectorScheduleDowntime});
    // The host and service names have equal entries because the argument is just an id, with no
    // object to read. The comment deletions below work the same way.
    t->emplace("DEL_HOST_DOWNTIME", Spec{.op = Op::kDeleteDowntime});
    t->emplace("DEL_SVC_DOWNTIME", Spec{.op = Op::kDeleteDowntime});
    t->emplace("ADD_HOST_COMMENT", Spec{.op = Op::kAddComment});
    t->emplace("ADD_SVC_COMMENT", Spec{.op = Op::kAddComment, .service = true});
    t->emplace("DEL_HOST_COMMENT", Spec{.op = Op::kDeleteComment});
    t->emplace("DEL_SVC_COMMENT", Spec{.op = Op::kDeleteComment});
    t->emplace("SCHEDULE_HOST_CHECK", Spec{.op = Op::kScheduleCheck});
    // Differs from the plain name in the forced flag alone; the fields on the line are the same.
    t->emplace("SCHEDULE_FORCED_HOST_CHECK", Spec{.op = Op::kScheduleCheck, .forced = true});
    t->emplace("SCHEDULE_SVC_CHECK", Spec{.op = Op::kScheduleCheck, .service = true});
    t->emplace("SCHEDULE_FORCED_SVC_CHECK",
               Spec{.op = Op::kScheduleCheck, .service = true, .forced = true});
    t->emplace("SCHEDULE_CHECK", Spec{.op = Op::kSelectorScheduleCheck});
    t->emplace("SEND_CUSTOM_HOST_NOTIFICATION", Spec{.op = Op::kSendCustomNotification});
    t->emplace("SEND_CUSTOM_SVC_NOTIFICATION",
               Spec{.op = Op::kSendCustomNotification, .service = true});
    // From here on each call adds two names that differ in their enabled value.
    AddPair(*t, "ENABLE_NOTIFICATIONS", "DISABLE_NOTIFICATIONS",
            Spec{.op = Op::kProgramNotifications});
    AddPair(*t, "START_EXECUTING_HOST_CHECKS", "STOP_EXECUTING_HOST_CHECKS",
            Spec{.op = Op::kProgramToggle, .program_toggle = PT::kExecuteHostChecks});
    AddPair(*t, "START_EXECUTING_SVC_CHECKS", "STOP_EXECUTING_SVC_CHECKS",
            Spec{.op = Op::kProgramToggle, .program_toggle = PT::kExecuteServiceChecks});
    AddPair(*t, "ENABLE_FLAP_DETECTION", "DISABLE_FLAP_DETECTION",
            Spec{.op = Op::kProgramToggle, .program_toggle = PT::kFlapDetection});
    AddPair(*t, "ENABLE_EVENT_HANDLERS", "DISABLE_EVENT_HANDLERS",
            Spec{.op = Op::kProgramToggle, .program_toggle = PT::kEventHandlers});
    AddPair(*t, "ENABLE_HOST_CHECK", "DISABLE_HOST_CHECK",
            Spec{.op = Op::kObjectToggle, .object_toggle = OT::kActiveChecks});
    AddPair(*t, "ENABLE_SVC_CHECK", "DISABLE_SVC_CHECK",
            Spec{.op = Op::kObjectToggle, .service = true, .object_toggle = OT::kActiveChecks});
    AddPair(*t, "ENABLE_HOST_FLAP_DETECTION", "DISABLE_HOST_FLAP_DETECTION",
            Spec{.op = Op::kObjectToggle, .object_toggle = OT::kFlapDetection});
    AddPair(*t, "ENABLE_SVC_FLAP_DETECTION", "DISABLE_SVC_FLAP_DETECTION",
            Spec{.op = Op::kObjectToggle, .service = true, .object_toggle = OT::kFlapDetection});
    AddPair(*t, "ENABLE_HOST_EVENT_HANDLER", "DISABLE_HOST_EVENT_HANDLER",
            Spec{.op = Op::kObjectToggle, .object_toggle = OT::kEventHandler});
    AddPair(*t, "ENABLE_SVC_EVENT_HANDLER", "DISABLE_SVC_EVENT_HANDLER",
            Spec{.op = Op::kObjectToggle, .service = true, .object_toggle = OT::kEventHandler});
    AddPair(*t, "ENABLE_OBJECT_ACTIVE_CHECKS", "DISABLE_OBJECT_ACTIVE_CHECKS",
            Spec{.op = Op::kSelectorObjectToggle, .object_toggle = OT::kActiveChecks});
    AddPair(*t, "ENABLE_OBJECT_FLAP_DETECTION", "DISABLE_OBJECT_FLAP_DETECTION",
            Spec{.op = Op::kSelectorObjectToggle, .object_toggle = OT::kFlapDetection});
    AddPair(*t, "ENABLE_OBJECT_EVENT_HANDLER", "DISABLE_OBJECT_EVENT_HANDLER",
            Spec{.op = Op::kSelectorObjectToggle, .object_toggle = OT::kEventHandler});
    AddPair(*t, "ENABLE_HOST_NOTIFICATIONS", "DISABLE_HOST_NOTIFICATIONS",
            Spec{.op = Op::kObjectNotifications});
    AddPair(*t, "ENABLE_SVC_NOTIFICATIONS", "DISABLE_SVC_NOTIFICATIONS",
            Spec{.op = Op::kObjectNotifications, .service = true});
    AddPair(*t, "ENABLE_OBJECT_NOTIFICATIONS", "DISABLE_OBJECT_NOTIFICATIONS",
            Spec{.op = Op::kSelectorObjectNotifications});
    AddPair(*t, "ENABLE_CONTACT_HOST_NOTIFICATIONS", "DISABLE_CONTACT_HOST_NOTIFICATIONS",
            Spec{.op = Op::kContactNotifications});
    AddPair(*t, "ENABLE_CONTACT_SVC_NOTIFICATIONS", "DISABLE_CONTACT_SVC_NOTIFICATIONS",
            Spec{.op = Op::kContactNotifications, .service = true});
    return t;
  }();
  return *table;
}

// The text after the name.
struct Args {
  // Everything after the first ";" of the line, not yet split.
  std::string_view text;
  // Tells "NAME" from "NAME;": the first has no fields, the second has one empty field, and text
  // is empty in both.
  bool present = false;  // a ";" followed the name
};

// The line's own time, as written and as read.
struct LineTime {
  // Kept beside the number so that a range error can quote what was written.
  std::string_view text;
  // Not range-checked here. Just the check result parser uses it as an instant, and it checks the
  // range through WireInstant.
  int64_t seconds = 0;
};

// The pieces of one argument text, in line order. SplitFields succeeds with exactly the count
// asked for, so a parser may index anything below that count without another check.
struct Fields {
  std::array<std::string_view, kMaxFields> f;
  size_t n = 0;
  std::string_view operator[](size_t i) const { return f[i]; }
};

// For commands that take no arguments. The count is one more than the number of ";", so a bare
// "NAME;" is refused with "got 1" and "NAME;a;b" with "got 2".
base::Status NoFields(const Args& a) {
  if (!a.present) return base::OkStatus();
  const size_t count = 1 + static_cast<size_t>(std::count(a.text.begin(), a.text.end(), ';'));
  return base::Error(
      absl::StrFormat("extcmd: want 0 fields, got %d: %s", count, base::Quote(a.text)));
}

// The last field keeps any further ";": plugin output and comments may hold them.
base::Result<Fields> SplitFields(const Args& a, size_t want) {
  // want must lie between 1 and kMaxFields, the size of the array being filled. A parser for a
  // longer shape has to raise kMaxFields first.
  if (!a.present) return base::Error(absl::StrFormat("extcmd: want %d fields, got 0", want));
  Fields out;
  std::string_view rest = a.text;
  // Stops one field short, so the remainder becomes the last field whole. With want 3, "h;0;a;b"
  // gives "h", "0" and "a;b".
  while (out.n + 1 < want) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) break;
    out.f[out.n++] = rest.substr(0, semi);
    rest.remove_prefix(semi + 1);
  }
  out.f[out.n++] = rest;
  // Too few fields end up here, as when want is 4 and the text is "h;0": two are found. Extra ones
  // cannot, since the last field takes them in.
  if (out.n != want) {
    return base::Error(
        absl::StrFormat("extcmd: want %d fields, got %d: %s", want, out.n, base::Quote(a.text)));
  }
  return out;
}

// The fields are names as written, never the object-id text syntax. A host
// name that id text cannot hold ("a/b", "bp:x") is refused here: it would
// name another object once the command crosses to another engine.
base::Status CheckObjectFields(const Fields& f, bool service) {
  // In the host form f[1] is already the first argument after the object, or unused, so it must
  // not be tested as a service name.
  if (!service) {
    if (f[0].empty()) return base::Error("extcmd: empty host");
  } else if (f[0].empty() || f[1].empty()) {
    return base::Error("extcmd: empty host or service");
  }
  if (base::Status st = state::CheckHostName(f[0]); !st.ok()) {
    return base::Wrap(st.error(), "extcmd");
  }
  return base::OkStatus();
}

// Builds the target from the leading one or two fields once they pass CheckObjectFields. The ids
// get strings of their own, as the fields are just views.
base::Result<command::Target> ObjectAt(const Fields& f, bool service) {
  ORVEL_RETURN_IF_ERROR(CheckObjectFields(f, service));
  if (!service) return command::NewObjectTarget(state::NewHostID(std::string(f[0])));
  return command::NewObjectTarget(state::NewServiceID(std::string(f[0]), std::string(f[1])));
}

// Also the index of the first field after the object, which is how the parsers use it under the
// name t.
size_t ObjectFieldCount(bool service) { return service ? 2 : 1; }

// The match is exact and case-sensitive: "Host" or an empty scope is an error, not a default.
base::Result<command::Kind> ParseScope(std::string_view text) {
  if (text == "host") return command::Kind::kHost;
  if (text == "service") return command::Kind::kService;
  return base::Error(absl::StrCat("extcmd: unknown scope ", base::Quote(text)));
}

// Two fields: selector, then scope.
base::Result<command::Target> SelectorAt(const Fields& f) {
  // The selector text ends at the first ";", so a selector that itself contains one cannot be
  // written in this form.
  base::Result<labels::Selector> sel = labels::NewSelector(f[0]);
  if (!sel.ok())
    return base::Wrap(sel.error(), absl::StrCat("extcmd: bad selector ", base::Quote(f[0])));
  // When the scope is the last field it keeps any further ";", so "sel;host;x" fails here with the
  // unknown scope "host;x".
  ORVEL_ASSIGN_OR_RETURN(command::Kind kind, ParseScope(f[1]));
  return command::NewSelectorTarget(std::move(sel).value(), kind);
}

// what names the field in the error: "sticky flag", "exit code" ...
base::Result<int64_t> IntField(std::string_view what, std::string_view text) {
  base::Result<int64_t> v = base::ParseInt64(text);
  if (!v.ok())
    return base::Wrap(v.error(),
                      absl::StrCat("extcmd: bad ", base::ToAbsl(what), " ", base::Quote(text)));
  return *v;
}

// Any integer other than zero counts as set, so "2" and "-1" both give true. Text that is not an
// integer is an error, not false.
base::Result<bool> FlagField(std::string_view what, std::string_view text) {
  ORVEL_ASSIGN_OR_RETURN(int64_t v, IntField(what, text));
  return v != 0;
}

// Checks just that the text is an integer; WireInstant applies the range where the number becomes
// a time. The error has no "extcmd" prefix because the callers add it.
base::Result<int64_t> ParseWireTimestamp(std::string_view text) {
  base::Result<int64_t> v = base::ParseInt64(text);
  if (!v.ok()) return base::Wrap(v.error(), absl::StrCat("bad timestamp ", base::Quote(text)));
  return *v;
}

// A read timestamp as the instant a command carries.
base::Result<base::Time> WireInstant(std::string_view text, int64_t seconds) {
  // Both ends are allowed: 253402300799 passes and 253402300800 is refused.
  if (seconds < kMinWireSeconds || seconds > kMaxWireSeconds) {
    return base::Error(absl::StrCat("bad timestamp ", base::Quote(text),
                                    ": time out of range (years 0000 to 9999)"));
  }
  return base::Time::FromUnixSeconds(seconds);
}

// what: "start time", "end time", "check time".
base::Result<base::Time> TimeField(std::string_view what, std::string_view text) {
  base::Result<int64_t> seconds = ParseWireTimestamp(text);
  // Carries a parse failure and a range failure in the same result, so that the one wrap below
  // adds the field name and prefix to either.
  base::Result<base::Time> t =
      seconds.ok() ? WireInstant(text, *seconds) : base::Result<base::Time>(seconds.error());
  if (!t.ok())
    return base::Wrap(t.error(),
                      absl::StrCat("extcmd: bad ", base::ToAbsl(what), " ", base::Quote(text)));
  return *t;
}

// Codes outside 0 to 2 do not refuse the line: 3, 127 and -1 all become kUnknown.
state::Status StatusOfExitCode(int64_t code) {
  switch (code) {
    case 0:
      return state::Status::kOk;
    case 1:
      return state::Status::kWarning;
    case 2:
      return state::Status::kCritical;
    default:
      return state::Status::kUnknown;
  }
}

// The most frequent line of all: the result is built where the command
// keeps it, with no target around its object and no copies on the way.
base::Result<Command> ParseProcessCheckResult(const Spec& s, const Args& a, const LineTime& lt) {
  // The fields are the object, the exit code and the plugin output: three for a host, four for a
  // service.
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 2));
  ORVEL_RETURN_IF_ERROR(CheckObjectFields(f, s.service));
  ORVEL_ASSIGN_OR_RETURN(int64_t code, IntField("exit code", f[t]));
  // The line's own time becomes the time of the check. This is the place where a bracketed time
  // outside the wire range is refused.
  base::Result<base::Time> at = WireInstant(lt.text, lt.seconds);
  if (!at.ok()) return base::Wrap(at.error(), "extcmd");
  base::Result<Command> out(Command(std::in_place_type<command::ProcessCheckResult>));
  // r refers to the result inside out, so every write through it has to come before out is
  // returned.
  state::CheckResult& r = std::get<command::ProcessCheckResult>(*out).result;
  r.object_id.host.assign(f[0]);
  // The host form writes neither service nor kind and relies on the defaults of a new CheckResult.
  if (s.service) {
    r.object_id.service.assign(f[1]);
    r.object_id.kind = state::Kind::kService;
  }
  r.status = StatusOfExitCode(code);
  const std::string_view output = f[t + 1];
  // The first "|" divides the text: "OK|load=1;5;10" gives the output "OK" and the perfdata
  // "load=1;5;10". The semicolons survive because this is the last field. With no bar, find
  // returns npos and substr takes the whole text.
  const size_t bar = output.find('|');
  r.output.assign(output.substr(0, bar));
  if (bar != std::string_view::npos) r.perfdata.assign(output.substr(bar + 1));
  r.executed_at = *at;
  return out;
}

// After the object come the sticky, notify and persistent flags and two texts, seven fields in the
// service form. A ";" is kept in the second text but ends the first.
base::Result<Command> ParseAcknowledgeProblem(const Spec& s, const Args& a) {
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 5));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  ORVEL_ASSIGN_OR_RETURN(bool sticky, FlagField("sticky flag", f[t]));
  ORVEL_ASSIGN_OR_RETURN(bool notify, FlagField("notify flag", f[t + 1]));
  ORVEL_ASSIGN_OR_RETURN(bool persistent, FlagField("persistent flag", f[t + 2]));
  command::AcknowledgeProblem ack = command::NewAcknowledgeProblem(
      std::move(target), sticky, notify, std::string(f[t + 3]), std::string(f[t + 4]));
  // Set on the finished command because NewAcknowledgeProblem is not given this flag.
  ack.persistent = persistent;
  return ack;
}

// This shape has no persistent flag, so the command keeps the value NewAcknowledgeProblem gave it.
// A line with the extra flag is not refused for its length: the fields shift and the last one
// takes the rest.
base::Result<Command> ParseSelectorAcknowledgeProblem(const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 6));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  ORVEL_ASSIGN_OR_RETURN(bool sticky, FlagField("sticky flag", f[2]));
  ORVEL_ASSIGN_OR_RETURN(bool notify, FlagField("notify flag", f[3]));
  return command::NewAcknowledgeProblem(std::move(target), sticky, notify, std::string(f[4]),
                                        std::string(f[5]));
}

// The object is the whole argument, so in the service form the service name is the last field:
// "h;a;b" names the service "a;b".
base::Result<Command> ParseRemoveAcknowledgement(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, ObjectFieldCount(s.service)));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  return command::NewRemoveAcknowledgement(std::move(target));
}

// Two fields, selector and scope. The result is the same command type as for a single object, with
// a selector target.
base::Result<Command> ParseSelectorRemoveAcknowledgement(const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 2));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  return command::NewRemoveAcknowledgement(std::move(target));
}

// The fields after the target and window: fixed, trigger id, duration,
// author, comment.
base::Result<Command> ParseDowntimeKind(command::Target target, base::Time start, base::Time end,
                                        const Fields& f, size_t i) {
  // i is the index of the fixed flag, and the five fields up to i + 4 must exist. Flag and trigger
  // choose the kind: "1;0" is a plain window, "0;0" is flexible with a duration, "1;abc" is
  // started by downtime abc, and "0;abc" is refused.
  const std::string_view fixed = f[i];
  const std::string_view trigger = f[i + 1];
  const std::string_view duration = f[i + 2];
  std::string author(f[i + 3]);
  std::string comment(f[i + 4]);
  // Stricter than FlagField: the text must be exactly "0" or "1", so "2" and "01" are errors here.
  if (fixed != "0" && fixed != "1") {
    return base::Error(absl::StrCat("extcmd: bad fixed flag ", base::Quote(fixed)));
  }
  // Read even when unused, so that a malformed line is never half-accepted.
  ORVEL_ASSIGN_OR_RETURN(int64_t seconds, IntField("duration", duration));
  const bool is_fixed = fixed == "1";
  // Compared as text, so just the exact "0" means no trigger. Anything else, such as "00", is
  // taken as an id.
  const bool triggered = trigger != "0";
  if (is_fixed && !triggered) {
    return command::NewScheduleDowntime(std::move(target), start, end, std::move(author),
                                        std::move(comment));
  }
  if (!is_fixed && !triggered) {
    // The duration's range matters in the flexible case alone. The other kinds accept any integer,
    // so a fixed downtime may carry 0 or a negative number there.
    if (seconds < 1) {
      return base::Error(
          absl::StrCat("extcmd: bad duration ", base::Quote(duration), ": must be positive"));
    }
    // The event and audit logs carry it as int64 nanoseconds.
    if (seconds > kMaxDurationSeconds) {
      return base::Error(absl::StrCat("extcmd: bad duration ", base::Quote(duration),
                                      ": out of range (at most ", kMaxDurationSeconds, "s)"));
    }
    return command::NewScheduleFlexibleDowntime(std::move(target), start, end,
                                                absl::Seconds(seconds), std::move(author),
                                                std::move(comment));
  }
  // The untriggered cases have returned by now, so a trigger id is present here.
  if (is_fixed) {
    return command::NewScheduleTriggeredDowntime(std::move(target), std::string(trigger), start,
                                                 end, std::move(author), std::move(comment));
  }
  return base::Error("extcmd: flexible and triggered at once");
}

// The service form is the longest shape: host, service, start, end, then the five fields of
// ParseDowntimeKind, nine in all and equal to kMaxFields.
base::Result<Command> ParseScheduleDowntime(const Spec& s, const Args& a) {
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 7));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  ORVEL_ASSIGN_OR_RETURN(base::Time start, TimeField("start time", f[t]));
  ORVEL_ASSIGN_OR_RETURN(base::Time end, TimeField("end time", f[t + 1]));
  // Start and end take t and t + 1, so the fixed flag is at t + 2.
  return ParseDowntimeKind(std::move(target), start, end, f, t + 2);
}

// Eight fields: group, start, end, then the five that ParseDowntimeKind reads from index 3. The
// group becomes a label key, and the downtime targets the hosts or services selected by that key.
base::Result<Command> ParseGroupScheduleDowntime(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 8));
  if (f[0].empty()) return base::Error("extcmd: empty group name");
  ORVEL_ASSIGN_OR_RETURN(base::Time start, TimeField("start time", f[1]));
  ORVEL_ASSIGN_OR_RETURN(base::Time end, TimeField("end time", f[2]));
  // Gives no key when prefix and name do not form a usable one. The line is then refused, with the
  // group quoted as it was written.
  std::optional<std::string> key = labels::GroupKey(s.group_prefix, f[0]);
  if (!key) {
    return base::Error(absl::StrCat("extcmd: group ", base::Quote(f[0]),
                                    " does not normalise to a usable label key"));
  }
  // The key alone asks for the label to be present.
  base::Result<labels::Selector> sel = labels::NewSelector(*key);
  if (!sel.ok()) return base::Wrap(sel.error(), "extcmd");
  command::Target target = command::NewSelectorTarget(
      std::move(sel).value(), s.service ? command::Kind::kService : command::Kind::kHost);
  return ParseDowntimeKind(std::move(target), start, end, f, 3);
}

// This shape has no fixed flag, trigger or duration: selector, scope, start, end, author, comment.
// The downtime is therefore built as a plain window, without ParseDowntimeKind.
base::Result<Command> ParseSelectorScheduleDowntime(const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 6));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  ORVEL_ASSIGN_OR_RETURN(base::Time start, TimeField("start time", f[2]));
  ORVEL_ASSIGN_OR_RETURN(base::Time end, TimeField("end time", f[3]));
  return command::NewScheduleDowntime(std::move(target), start, end, std::string(f[4]),
                                      std::string(f[5]));
}

base::Result<Command> ParseDeleteDowntime(const Args& a) {
  // The text is not split, so the whole of it is the id, including any ";". Just a missing ";" is
  // refused here; "NAME;" passes an empty id on to command::Validate. The author is empty because
  // the line has no field for one.
  if (!a.present) return base::Error("extcmd: empty downtime id");
  return command::DeleteDowntime{.downtime_id = std::string(a.text), .author = ""};
}

base::Result<Command> ParseAddComment(const Spec& s, const Args& a, ident::Source& ids) {
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 3));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  // Checked, then dropped: comments keep no such field.
  ORVEL_RETURN_IF_ERROR(IntField("persistent flag", f[t]));
  // Last, so that a refused line never uses up an identifier.
  return command::NewAddComment(ids.NewID(), std::move(target), std::string(f[t + 1]),
                                std::string(f[t + 2]));
}

// Reads its id as ParseDeleteDowntime does: the whole text, unsplit.
base::Result<Command> ParseDeleteComment(const Args& a) {
  if (!a.present) return base::Error("extcmd: empty comment id");
  return command::DeleteComment{.comment_id = std::string(a.text)};
}

// The object and then one time. The plain and forced names share this code.
base::Result<Command> ParseScheduleCheck(const Spec& s, const Args& a) {
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 1));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  ORVEL_ASSIGN_OR_RETURN(base::Time at, TimeField("check time", f[t]));
  command::ScheduleCheck check = command::NewScheduleCheck(std::move(target), at);
  // Comes from the command name through its Spec, not from a field on the line.
  check.forced = s.forced;
  return check;
}

// Takes just selector and scope; unlike the object form, the line has no time to give.
base::Result<Command> ParseSelectorScheduleCheck(const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 2));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  // The zero time lies in the past: check at once.
  return command::NewScheduleCheck(std::move(target), base::Time());
}

// The object, an integer for the options, then two texts. The last text may contain ";".
base::Result<Command> ParseSendCustomNotification(const Spec& s, const Args& a) {
  const size_t t = ObjectFieldCount(s.service);
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, t + 3));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  // Checked, then dropped: the command has no options.
  ORVEL_RETURN_IF_ERROR(IntField("options flag", f[t]));
  return command::NewSendCustomNotification(std::move(target), std::string(f[t + 1]),
                                            std::string(f[t + 2]));
}

// The name carries the whole meaning, on or off, so any argument is an error.
base::Result<Command> ParseProgramNotifications(const Spec& s, const Args& a) {
  ORVEL_RETURN_IF_ERROR(NoFields(a));
  return command::SetProgramNotifications{.enabled = s.enabled, .author = ""};
}

// One parser serves every program switch; which switch and which way both come from the Spec.
base::Result<Command> ParseProgramToggle(const Spec& s, const Args& a) {
  ORVEL_RETURN_IF_ERROR(NoFields(a));
  return command::SetProgramToggle{.toggle = s.program_toggle, .enabled = s.enabled, .author = ""};
}

// The line gives the object, while the Spec gives the switch and its new value. The empty last
// argument stands where a line would need an author field, which this shape does not have.
base::Result<Command> ParseObjectToggle(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, ObjectFieldCount(s.service)));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  return command::NewSetObjectToggle(std::move(target), s.object_toggle, s.enabled, "");
}

// The same command as ParseObjectToggle builds, aimed at a selector and scope.
base::Result<Command> ParseSelectorObjectToggle(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 2));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  return command::NewSetObjectToggle(std::move(target), s.object_toggle, s.enabled, "");
}

// Notifications have a command of their own instead of an ObjectToggle value, which is why this is
// not part of ParseObjectToggle.
base::Result<Command> ParseObjectNotifications(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, ObjectFieldCount(s.service)));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ObjectAt(f, s.service));
  return command::NewSetObjectNotifications(std::move(target), s.enabled, "");
}

base::Result<Command> ParseSelectorObjectNotifications(const Spec& s, const Args& a) {
  ORVEL_ASSIGN_OR_RETURN(Fields f, SplitFields(a, 2));
  ORVEL_ASSIGN_OR_RETURN(command::Target target, SelectorAt(f));
  return command::NewSetObjectNotifications(std::move(target), s.enabled, "");
}

// The whole text is the contact's name, so it may contain ";". The service flag picks the kind of
// notification being switched, not an object form.
base::Result<Command> ParseContactNotifications(const Spec& s, const Args& a) {
  if (!a.present || a.text.empty()) return base::Error("extcmd: empty contact");
  return command::NewSetContactNotifications(
      std::string(a.text), s.service ? state::Kind::kService : state::Kind::kHost, s.enabled, "");
}

// Passes each parser just what it needs: the line's time goes to check results alone, and the id
// source to added comments alone.
base::Result<Command> ParseNamed(const Spec& s, const Args& a, const LineTime& lt,
                                 ident::Source& ids) {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a new Op without a case.
  switch (s.op) {
    case Op::kProcessCheckResult:
      return ParseProcessCheckResult(s, a, lt);
    case Op::kAcknowledgeProblem:
      return ParseAcknowledgeProblem(s, a);
    case Op::kSelectorAcknowledgeProblem:
      return ParseSelectorAcknowledgeProblem(a);
    case Op::kRemoveAcknowledgement:
      return ParseRemoveAcknowledgement(s, a);
    case Op::kSelectorRemoveAcknowledgement:
      return ParseSelectorRemoveAcknowledgement(a);
    case Op::kScheduleDowntime:
      return ParseScheduleDowntime(s, a);
    case Op::kGroupScheduleDowntime:
      return ParseGroupScheduleDowntime(s, a);
    case Op::kSelectorScheduleDowntime:
      return ParseSelectorScheduleDowntime(a);
    case Op::kDeleteDowntime:
      return ParseDeleteDowntime(a);
    case Op::kAddComment:
      return ParseAddComment(s, a, ids);
    case Op::kDeleteComment:
      return ParseDeleteComment(a);
    case Op::kScheduleCheck:
      return ParseScheduleCheck(s, a);
    case Op::kSelectorScheduleCheck:
      return ParseSelectorScheduleCheck(a);
    case Op::kSendCustomNotification:
      return ParseSendCustomNotification(s, a);
    case Op::kProgramNotifications:
      return ParseProgramNotifications(s, a);
    case Op::kProgramToggle:
      return ParseProgramToggle(s, a);
    case Op::kObjectToggle:
      return ParseObjectToggle(s, a);
    case Op::kSelectorObjectToggle:
      return ParseSelectorObjectToggle(s, a);
    case Op::kObjectNotifications:
      return ParseObjectNotifications(s, a);
    case Op::kSelectorObjectNotifications:
      return ParseSelectorObjectNotifications(s, a);
    case Op::kContactNotifications:
      return ParseContactNotifications(s, a);
  }
  return base::Error("extcmd: unknown operation");  // unreachable: the switch is total
}

}  // namespace

base::Result<command::Command> Parse(std::string_view line, ident::Source& ids) {
  // Drops a line ending along with outer blanks, so the last field loses its trailing blanks too.
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return base::Error("extcmd: empty line");
  // Done before any splitting, so that each field is valid UTF-8 as well. The separators are
  // ASCII, and those bytes do not occur inside a multi-byte character, so a cut cannot break one.
  if (!base::ValidUTF8(trimmed)) {
    return base::Error(absl::StrCat("extcmd: not valid UTF-8: ", base::Quote(trimmed)));
  }
  if (trimmed.front() != '[') {
    return base::Error(
        absl::StrCat("extcmd: line does not start with a timestamp: ", base::Quote(trimmed)));
  }
  // The first "]" closes the timestamp; later ones belong to the arguments.
  const size_t close = trimmed.find(']');
  if (close == std::string_view::npos) {
    return base::Error(absl::StrCat("extcmd: unterminated timestamp: ", base::Quote(trimmed)));
  }
  // Position 0 is the "[", so close is at least 1 and the length cannot wrap. For "[1700000000] X"
  // close is 11 and the ten digits are taken.
  LineTime lt{.text = trimmed.substr(1, close - 1)};
  // Every line needs an integer here, even for commands that make no further use of the time.
  base::Result<int64_t> seconds = ParseWireTimestamp(lt.text);
  if (!seconds.ok()) return base::Wrap(seconds.error(), "extcmd");
  lt.seconds = *seconds;

  // Trimmed again, so blanks between "]" and the name are optional.
  const std::string_view rest = base::TrimSpace(trimmed.substr(close + 1));
  const size_t semi = rest.find(';');
  // With no ";" semi is npos and the name is the whole rest. Blanks before the ";" stay part of
  // the name, so "NAME ;x" is looked up with the blank and not found.
  const std::string_view name = rest.substr(0, semi);
  Args args;
  if (semi != std::string_view::npos) args = {.text = rest.substr(semi + 1), .present = true};
  if (name.empty()) {
    return base::Error(absl::StrCat("extcmd: missing command name: ", base::Quote(trimmed)));
  }

  // Passive results are nearly every line a busy pipe carries: their name
  // is compared before the table is hashed into.
  static const Spec* const service_result = &Specs().at("PROCESS_SERVICE_CHECK_RESULT");
  // The pointer stays valid because the table does not change once built. The same literal stands
  // in the table, in the lookup above and in the comparison below, so the three must be renamed
  // together.
  const Spec* known = service_result;
  if (name != "PROCESS_SERVICE_CHECK_RESULT") {
    const SpecTable& specs = Specs();
    // An exact, case-sensitive match on the full name.
    const auto it = specs.find(name);
    if (it == specs.end()) {
      return base::Error(absl::StrCat("extcmd: unknown command ", base::Quote(name)));
    }
    known = &it->second;
  }
  base::Result<Command> cmd = ParseNamed(*known, args, lt, ids);
  if (!cmd.ok()) return cmd;
  // Rules on the finished command are applied here, whichever parser built it, so a line that
  // parsed can still be refused.
  if (base::Status st = command::Validate(*cmd); !st.ok()) return base::Wrap(st.error(), "extcmd");
  return cmd;
}

}  // namespace orvel::extcmd
