#pragma once
// The small enumerations of the monitoring domain and their wire texts.
//
// Each is one unsigned byte, and any byte value may occur (a value read from
// a newer peer, say): String never fails, MarshalText refuses values outside
// the table. The texts are what every JSON encoding of these types carries.
//
//   ORVEL_ASSIGN_OR_RETURN(state::Status s, state::ParseStatus("critical"));
//   state::String(s);  // "CRITICAL"

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvel::state {

// Wrapped by every failure to write or read the text of an enumeration.
inline const base::Error kErrUnknownEnum("state: unknown enum value");

// What a monitored object is. Orders ids after the host name (see ObjectID).
enum class Kind : uint8_t { kHost = 0, kService = 1, kProcess = 2 };

// The result of a check and the state of an object.
enum class Status : uint8_t { kPending = 0, kOk = 1, kWarning = 2, kCritical = 3, kUnknown = 4 };

// Whether a problem state is still being retried (soft) or confirmed (hard).
enum class StateType : uint8_t { kSoft = 0, kHard = 1 };

enum class NotifyKind : uint8_t {
  kProblem = 0,
  kRecovery = 1,
  kStatusChange = 2,
  kFlappingStart = 3,
  kFlappingStop = 4,
  kAcknowledgement = 5,
  kDowntimeStart = 6,
  kDowntimeEnd = 7,
  kDowntimeCancelled = 8,
  kCustom = 9,
};

// Why an event handler runs.
enum class HandlerTrigger : uint8_t { kSoft = 0, kHard = 1, kRecovery = 2 };

// Switches an operator flips for one object.
enum class ObjectToggle : uint8_t {
  kNone = 0,
  kActiveChecks = 1,
  kFlapDetection = 2,
  kEventHandler = 3,
};

// Switches an operator flips for the whole program.
enum class ProgramToggle : uint8_t {
  kNone = 0,
  kExecuteHostChecks = 1,
  kExecuteServiceChecks = 2,
  kFlapDetection = 3,
  kEventHandlers = 4,
};

// True for every status above OK: WARNING, CRITICAL, UNKNOWN and any value
// outside the table.
constexpr bool IsProblem(Status s) {
  return static_cast<uint8_t>(s) > static_cast<uint8_t>(Status::kOk);
}

// The status of a plugin's exit code: 0 OK, 1 WARNING, 2 CRITICAL, any other
// code (3, a negative signal code, 126, 127, 255) UNKNOWN.
constexpr Status NewStatus(int exit_code) {
  switch (exit_code) {
    case 0:
      return Status::kOk;
    case 1:
      return Status::kWarning;
    case 2:
      return Status::kCritical;
    default:
      return Status::kUnknown;
  }
}

// "host", "service", "process"; "unknown" for any other value. Kind has no
// parse of its own.
std::string_view String(Kind k);

// The upper-case word ("CRITICAL", "SOFT", "STATUS_CHANGE", "RECOVERY"), or
// "UNKNOWN" for a value outside the table.
std::string_view String(Status s);
std::string_view String(StateType t);
std::string_view String(NotifyKind k);
std::string_view String(HandlerTrigger t);

// The word of the value; a value outside the table fails, wrapping
// kErrUnknownEnum: "state: unknown enum value: status 7" (likewise "state
// type", "notify kind", "handler trigger").
base::Result<std::string_view> MarshalText(Status s);
base::Result<std::string_view> MarshalText(StateType t);
base::Result<std::string_view> MarshalText(NotifyKind k);
base::Result<std::string_view> MarshalText(HandlerTrigger t);

// The value whose word equals text regardless of letter case (Unicode simple
// folding, so "ok", "Ok" and "OK" all read as OK). No match fails, wrapping
// kErrUnknownEnum, with the text quoted: state: unknown enum value: status "warn".
base::Result<Status> ParseStatus(std::string_view text);
base::Result<StateType> ParseStateType(std::string_view text);
base::Result<NotifyKind> ParseNotifyKind(std::string_view text);
base::Result<HandlerTrigger> ParseHandlerTrigger(std::string_view text);

// Lower-case snake case words ("active_checks", "execute_host_checks"); none
// and any value outside the table give "unknown". Carriers write these texts
// and read them back with the Parse functions below.
std::string_view String(ObjectToggle t);
std::string_view String(ProgramToggle t);

// Exact, case-sensitive match against the words of String. Anything else,
// "unknown" included, fails with `state: unknown object toggle "x"` (or
// `program toggle`), which wraps no fixed error value.
base::Result<ObjectToggle> ParseObjectToggle(std::string_view text);
base::Result<ProgramToggle> ParseProgramToggle(std::string_view text);

}  // namespace orvel::state
