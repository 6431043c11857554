#pragma once
// Record: one audited operator command (who asked for what, from where, and
// what became of it) and its JSON line:
//   {"at":"2026-03-01T12:00:00Z","source":"api","principal":{"name":"alice","role":"operator"},
//    "peer":"10.0.0.5:51234","rpc":"/orvel.v1.CommandService/AcknowledgeProblem",
//    "command":{"Target":{"object":"web1"},...},"outcome":"accepted"}

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace orvel::base {
class JSONWriter;
}  // namespace orvel::base

namespace orvel::audit {

// The intakes that record commands.
inline constexpr std::string_view kSourceAPI = "api";
inline constexpr std::string_view kSourceExtcmd = "extcmd";
inline constexpr std::string_view kSourceLivestatus = "livestatus";

// An intake took the command and handed it on; a second record follows
// with what became of it.
inline constexpr std::string_view kOutcomeAccepted = "accepted";
// Refused by the intake, or not applied by the engine (with the reason).
inline constexpr std::string_view kOutcomeRejected = "rejected";
// Applied by the engine, every fact of it durable.
inline constexpr std::string_view kOutcomeApplied = "applied";

// The caller, as far as the intake knows it.
struct Principal {
  std::string name;  // "name", left out when empty
  std::string role;  // "role", left out when empty

  friend bool operator==(const Principal&, const Principal&) = default;
};

struct Record {
  base::Time at;        // "at": when the intake accepted or refused the command
  std::string source;   // "source": kSourceAPI ...
  Principal principal;  // "principal": always written, {} when unknown
  std::string peer;     // "peer": the caller's address; left out when empty
  std::string rpc;      // "rpc": the procedure or command name that carried it
  // "command": the command's JSON text, embedded as JSON; left out when
  // empty (a command that failed to parse).
  std::string command;
  std::string outcome;  // "outcome": kOutcomeAccepted, kOutcomeRejected or kOutcomeApplied
  std::string reason;   // "reason": why it was refused; left out when empty

  friend bool operator==(const Record&, const Record&) = default;
};

// The record that follows accepted once the engine has answered: the same
// caller and command at `at`, applied when outcome is ok, else rejected with
// the outcome's text as the reason.
Record OutcomeOf(Record accepted, const base::Status& outcome, const base::Time& at);

// The record's JSON object, members in the order above. Fails only when
// `command` is not one JSON value ("json: invalid raw value: ..."); the
// output is then unusable.
base::Status WriteJSON(base::JSONWriter& w, const Record& record);
base::Result<std::string> ToJSON(const Record& record);

// A record from one JSON object: member names regardless of letter case,
// unknown members skipped, a repeated member's last value kept, null or a
// missing member leaving the zero value; "command" keeps the member's JSON
// text as written. Fails on malformed JSON, trailing text, a value of the
// wrong type or a time that is not RFC 3339 (the error names the member).
base::Result<Record> FromJSON(std::string_view text);

}  // namespace orvel::audit
