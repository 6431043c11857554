#pragma once
// The wire envelope that carries one command between processes:
//   {"version":2,"verb":"schedule_check",
//    "schedule_check":{"object_id":"web1/disk","at":"2026-03-01T12:00:00Z"}}
// The body member is named after the verb; only object targets travel, so
// a command is narrowed with Retarget before it is forwarded.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/command.h"

namespace orvel::command {

inline constexpr int64_t kWireVersion = 2;

// The envelope of c. Does not call Validate. Fails with
//   command: encode: selector target cannot be forwarded
// for a targeted command whose target is not one object (a selector target
// or none), and with "command: encode: <cause>" when a field cannot be
// written (a status outside its table, an instant whose year is outside 0
// to 9999).
base::Result<std::string> Encode(const Command& c);

// The command of an envelope; its target, if it has one, is an object
// target. Does not call Validate. Member names match regardless of letter
// case, unknown members are ignored, a repeated member keeps its last
// value, a null body counts as absent, and bodies of other verbs are read
// but not used. A passive result comes back with latency 0 and not timed
// out. Fails with
//   command: decode: <cause>                     malformed JSON, a member of the wrong
//                                                type, an unknown status, a bad instant
//   command: decode: unsupported wire version 1  (a missing version reads as 0)
//   command: decode: unknown verb "Schedule_Check"   (verbs match exactly)
//   command: decode: verb "schedule_check": missing body
//   command: decode: object id "/disk": <cause>
//   command: decode: bad kind "process"         (set_contact_notifications)
// and, for the toggle commands, the toggle parser's own error
// (state: unknown object toggle "x").
base::Result<Command> Decode(std::string_view data);

}  // namespace orvel::command
