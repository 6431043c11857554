/*
 * Turns audit records into one JSON object and back, and derives the record that follows an
 * accepted command. Writing drops empty optional members, and reading leaves absent ones at their
 * defaults, so the two directions agree.
 */
#include "audit/record.h"

#include <utility>

#include "base/json.h"

namespace orvel::audit {

// Takes the accepted record by value, so caller and command carry over while time, outcome and
// reason are replaced.
Record OutcomeOf(Record accepted, const base::Status& outcome, const base::Time& at) {
  Record r = std::move(accepted);
  r.at = at;
  r.outcome = std::string(outcome.ok() ? kOutcomeApplied : kOutcomeRejected);
  r.reason = outcome.ToString();
  return r;
}

base::Status WriteJSON(base::JSONWriter& w, const Record& r) {
  w.BeginObject();
  w.Key("at").Instant(r.at);
  w.Key("source").String(r.source);
  w.Key("principal").BeginObject();
  if (!r.principal.name.empty()) w.Key("name").String(r.principal.name);
  if (!r.principal.role.empty()) w.Key("role").String(r.principal.role);
  w.EndObject();
  if (!r.peer.empty()) w.Key("peer").String(r.peer);
  w.Key("rpc").String(r.rpc);
  // Embedded as JSON, not as a quoted string. Text that is not valid JSON shows up as an error in
  // the status returned at the end.
  if (!r.command.empty()) w.Key("command").Raw(r.command);
  w.Key("outcome").String(r.outcome);
  if (!r.reason.empty()) w.Key("reason").String(r.reason);
  w.EndObject();
  return w.status();
}

base::Result<std::string> ToJSON(const Record& record) {
  std::string out;
  base::JSONWriter w(out);
  ORVEL_RETURN_IF_ERROR(WriteJSON(w, record));
  return out;
}

base::Result<Record> FromJSON(std::string_view text) {
  // The position in this list is the number the switch below receives, so both must change
  // together.
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"at", "source", "principal", "peer", "rpc", "command", "outcome", "reason"});
  static const base::JSONMembers kPrincipal(base::JSONNames::kFoldCase, {"name", "role"});
  Record r;
  base::JSONReader reader(text);
  ORVEL_RETURN_IF_ERROR(reader.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return reader.Read(r.at);
      case 1:
        return reader.Read(r.source);
      case 2:
        return reader.ReadObject(kPrincipal, [&](int p) -> base::Status {
          return reader.Read(p == 0 ? r.principal.name : r.principal.role);
        });
      case 3:
        return reader.Read(r.peer);
      case 4:
        return reader.Read(r.rpc);
      case 5: {
        // A null leaves the command as it was instead of storing JSON text.
        if (reader.Null()) return base::OkStatus();
        ORVEL_ASSIGN_OR_RETURN(std::string_view raw, reader.Raw());
        r.command.assign(raw);
        return base::OkStatus();
      }
      case 6:
        return reader.Read(r.outcome);
      default:
        return reader.Read(r.reason);
    }
  }));
  // Rejects text after the object, such as "{} x".
  ORVEL_RETURN_IF_ERROR(reader.End());
  return r;
}

}  // namespace orvel::audit
