#pragma once
// The notification decision: whether a notice about one object is sent now,
// to whom, at which escalation level and when the next one falls due, or
// else why it is held back and when it is worth looking again.
//
// Everything here is a pure function of its arguments. The caller keeps
// each object's State and stores the one Evaluate returns.
//
//   auto [next, decision] = notify::Evaluate(prev, kind, now, condition, policy);
//   if (auto* n = std::get_if<notify::NotifyDecision>(&decision)) ...

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"
#include "bp/dependency.h"
#include "notify/contact_id.h"
#include "notify/policy.h"
#include "notify/suppression.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::notify {

// The escalation state of one object. The zero State is level 0 with
// nothing sent.
struct State {
  int level = 0;  // index of the current escalation level
  int count = 0;  // notices sent at that level
  // The last PROBLEM or STATUS_CHANGE notice; zero when none since the
  // last recovery.
  base::Time last_sent;
  // PROBLEM and STATUS_CHANGE notices since the last recovery, over every
  // level.
  int number = 0;
  // The contacts told of the current problem, sorted: its recovery goes to
  // them alone. Empty while last_sent is set only in a state kept from
  // before it was recorded, whose recovery goes to every recipient.
  std::vector<ContactID> told;

  friend bool operator==(const State&, const State&) = default;
};

// The program-wide switches that bear on notifications.
struct Program {
  bool notifications_disabled = false;
  // Contacts whose notifications are switched off (for the object's kind).
  std::vector<ContactID> disabled_contacts;
};

// The silencing facts of the moment for one object.
struct Condition {
  notify::Suppression suppression;
  bool reachable = true;
  notify::Program program;
  std::vector<state::RecurringDowntime> recurring;
  std::vector<bp::Dependency> failed_dependencies;  // the object's failing dependencies
  // What the notice is about, for the contacts' filters.
  state::Kind object_kind = state::Kind::kService;
  state::Status status = state::Status::kPending;
};

inline Condition NewCondition(Suppression suppression, bool reachable, Program program,
                              std::vector<state::RecurringDowntime> recurring,
                              std::vector<bp::Dependency> failed_dependencies) {
  return {std::move(suppression), reachable, std::move(program), std::move(recurring),
          std::move(failed_dependencies)};
}

// Why a notice is held back.
enum class Reason : uint8_t {
  kDowntime = 0,
  kAcked = 1,
  kOutsidePeriod = 2,
  kKindDisabled = 3,
  kTooSoon = 4,
  kNoLevel = 5,
  kUnreachable = 6,
  kProgramDisabled = 7,
  kObjectDisabled = 8,
  kNoContacts = 9,
  kDependency = 10,
  kNotNotified = 11,  // a recovery of a problem nobody was told of
};

// "DOWNTIME", "ACKED", "OUTSIDE_PERIOD", ...; "UNKNOWN" for any other value.
std::string_view String(Reason r);

// Send the notice now.
struct NotifyDecision {
  std::vector<ContactID> contacts;
  int level = 0;
  int count = 0;
  base::Time next_due;  // zero for none
  // Which notice of the problem this is, from 1 (State::number counting
  // it); a recovery is one past the last problem notice, other kinds
  // carry the problem's count as it stands.
  int number = 0;

  friend bool operator==(const NotifyDecision&, const NotifyDecision&) = default;
};

// Hold the notice back.
struct SuppressDecision {
  Reason reason = Reason::kDowntime;
  base::Time next_due;  // zero for none

  friend bool operator==(const SuppressDecision&, const SuppressDecision&) = default;
};

using Decision = std::variant<NotifyDecision, SuppressDecision>;

struct Evaluation {
  State state;  // already counts the notice when it is sent
  Decision decision;
};

// The decision for a notice of `kind` at `now`. The gates come first, in
// this order, each suppressing with a zero next_due: PROGRAM_DISABLED,
// OBJECT_DISABLED (the switch or the policy), DOWNTIME (not for kinds that
// ignore downtime), ACKED and, for services and processes, UNREACHABLE
// (problem class only), DEPENDENCY; a RECOVERY of a problem no notice was
// sent for is NOT_NOTIFIED. Then OUTSIDE_PERIOD of the policy (next_due:
// when it opens), NO_LEVEL, OUTSIDE_PERIOD of the level, KIND_DISABLED,
// NO_CONTACTS, and for PROBLEM, TOO_SOON (next_due: when the
// re-notification interval ends). A suppressed notice leaves the state as
// it was.
//
// Recipients are the level's contacts less the program's disabled
// contacts, those outside their contact period and those whose filter
// refuses the notice, in configured order (a level without contacts sends
// to nobody). A host problem while it is unreachable reaches only the
// contacts that take unreachable hosts; when that leaves nobody it is
// UNREACHABLE rather than NO_CONTACTS. A PROBLEM or STATUS_CHANGE that
// reaches the level's threshold goes to the next level's contacts as
// configured but for their filters; at the last level it stays there.
// A RECOVERY goes only to the recipients told of the problem (NOT_NOTIFIED
// when none of them was), and resets the state; other kinds leave it alone.
Evaluation Evaluate(const State& state, state::NotifyKind kind, const base::Time& now,
                    const Condition& condition, const Policy& policy);

// The state after a notice of `kind` was requested at `level` at `at` for
// `contacts`: PROBLEM and STATUS_CHANGE count it (from 1 again on another
// level; the number over all levels goes on) and add contacts to those
// told, RECOVERY gives the zero State, other kinds change nothing.
State Fold(const State& state, state::NotifyKind kind, int level, const base::Time& at,
           std::span<const ContactID> contacts = {});

// Names one notification: object, kind, level, count and anchor time,
// joined by "|": "db1|PROBLEM|0|1|2024-05-01T10:00:00Z".
using NotificationID = std::string;

NotificationID NewNotificationID(const state::ObjectID& object, state::NotifyKind kind, int level,
                                 int count, const base::Time& anchor);

}  // namespace orvel::notify
