#pragma once
// The wire envelope that carries one command between processes:
//   {"version":2,"verb":"schedule_check",
//    "schedule_check":{"object_id":"web1/disk","at":"2026-03-01T12:00:00Z"}}
// The body member is named after the verb; only object targets travel, so
// a command is narrowed with Retarget before it is forwarded. A sender that
// waits for the answer adds "reply_to" and "request_id", which readers that
// do not know them skip; the answer travels as its own small envelope.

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

// Where the answer to a command goes: the subject to publish it on and the
// id the sender knows the command by. Empty when nobody waits.
struct ReplyTo {
  std::string subject;
  std::string request_id;

  friend bool operator==(const ReplyTo&, const ReplyTo&) = default;
};

// As Encode, with "reply_to" and "request_id" after "verb":
//   {"version":2,"verb":"schedule_check","reply_to":"orvel.cmd.answer.a1",
//    "request_id":"7","schedule_check":{...}}
base::Result<std::string> Encode(const Command& c, const ReplyTo& to);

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

// A command as received, and where its answer goes.
struct Received {
  Command command;
  ReplyTo reply_to;  // empty when the sender waits for nothing
};

// As Decode, keeping "reply_to" and "request_id" (strings; absent or null
// is empty).
base::Result<Received> DecodeReceived(std::string_view data);

// The answer to one request:
//   {"version":2,"request_id":"7","kind":"not_found","message":"engine: ..."}
// kind is "ok", "not_found", "failed_precondition" or "unavailable": ok
// for ok, the kind of outcome's sentinel (command/reply.h), unavailable for
// an error of no such kind. message is outcome's text, "" for ok.
std::string EncodeAnswer(std::string_view request_id, const base::Status& outcome);

struct Answer {
  std::string request_id;
  base::Status outcome;  // ok, or an error of the kind's sentinel with the message as its text
};

// The answer of EncodeAnswer's form. A kind it does not know reads as
// unavailable. Fails with "command: decode answer: <cause>" for malformed
// JSON or a member of the wrong type, "command: decode answer: unsupported
// wire version 1", "command: decode answer: missing request_id".
base::Result<Answer> DecodeAnswer(std::string_view data);

}  // namespace orvel::command
