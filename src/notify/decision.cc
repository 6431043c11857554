/*
 * Decides whether a notice about an object goes out now, to whom, and what state the object's
 * notifications are in afterwards. Evaluate passes the notice through Gate, the periods, the
 * escalation level and the contact filters, and the first obstacle ends it with a reason and the
 * state unchanged. A problem or status change that gets through is folded into the state by Fold,
 * a recovery resets the state, and a meta notice leaves it alone. The result follows from the
 * arguments, time included, so the caller must keep the returned state and pass it in next time.
 */
#include "notify/decision.h"

#include <algorithm>
#include <array>
#include <optional>

#include "absl/strings/str_format.h"
#include "calendar/period.h"
#include "notify/traits.h"

namespace orvel::notify {
namespace {

// Indexed by the numeric value of Reason in String, so the words must stand in the order of the
// enum's values; a new reason needs its word at the matching place.
constexpr std::array<std::string_view, 12> kReasonWords = {
    "DOWNTIME",        "ACKED",       "OUTSIDE_PERIOD", "KIND_DISABLED",
    "TOO_SOON",        "NO_LEVEL",    "UNREACHABLE",    "PROGRAM_DISABLED",
    "OBJECT_DISABLED", "NO_CONTACTS", "DEPENDENCY",     "NOT_NOTIFIED"};

template <class T>
bool Holds(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// When a notice may repeat: zero (none) for a level that never re-notifies,
// whose interval the configuration stores as infinite.
base::Time DueAfter(const base::Time& from, absl::Duration interval) {
  if (interval == absl::InfiniteDuration()) return base::Time();
  return from + interval;
}

// Hands the state back as it came, so a notice held back neither raises the count nor moves the
// level. A zero next_due means that no time is given for another try.
Evaluation Suppressed(const State& state, Reason reason, base::Time next_due = base::Time()) {
  return {state, SuppressDecision{reason, next_due}};
}

// The reason of the first gate that holds the notice back, if any.
std::optional<Reason> Gate(const Traits& traits, const base::Time& now, const Condition& c,
                           const Policy& policy) {
  // The order decides which reason is reported when several apply: with the program switched off
  // during a downtime, the answer is kProgramDisabled.
  if (c.program.notifications_disabled) return Reason::kProgramDisabled;
  if (c.suppression.disabled || policy.disabled) return Reason::kObjectDisabled;
  if (!traits.ignores_downtime) {
    const bool recurring = std::any_of(
        c.recurring.begin(), c.recurring.end(),
        [&](const state::RecurringDowntime& r) { return calendar::Contains(r.period, now); });
    if (recurring || c.suppression.InDowntime(now)) return Reason::kDowntime;
  }
  // An acknowledgement holds back the problem class alone; other kinds go on to the next checks.
  if (c.suppression.acked && traits.ProblemClass()) return Reason::kAcked;
  // A host that is unreachable may still reach the contacts that take
  // unreachable hosts (Recipients); a service waits for its host.
  if (!c.reachable && traits.ProblemClass() && c.object_kind != state::Kind::kHost) {
    return Reason::kUnreachable;
  }
  // For a kind outside the problem class, a kProblems dependency is passed over and the search
  // goes on, so a later kAll can still hold the notice back.
  for (const bp::Dependency& d : c.failed_dependencies) {
    if (d.suppress == bp::Suppress::kAll) return Reason::kDependency;
    if (d.suppress == bp::Suppress::kProblems && traits.ProblemClass()) {
      return Reason::kDependency;
    }
  }
  return std::nullopt;
}

bool FilterPasses(const ContactID& contact, state::NotifyKind kind, const Condition& c,
                  const Policy& policy) {
  // Stands in for a contact without a filter of its own, so such a contact is judged by the
  // default bits and not simply let through.
  static const ContactFilter kDefault;
  const auto it = policy.contact_filters.find(contact);
  const ContactFilter& filter = it == policy.contact_filters.end() ? kDefault : it->second;
  return filter.Passes(c.object_kind, kind, c.status, c.reachable);
}

std::vector<ContactID> Recipients(const EscalationLevel& level, state::NotifyKind kind,
                                  const base::Time& now, const Condition& c, const Policy& policy) {
  std::vector<ContactID> out;
  for (const ContactID& contact : level.contacts) {
    if (Holds(c.program.disabled_contacts, contact)) continue;
    const auto it = policy.contact_periods.find(contact);
    // A contact with no period entry can be reached at any time.
    if (it != policy.contact_periods.end() && !calendar::Contains(it->second, now)) continue;
    if (!FilterPasses(contact, kind, c, policy)) continue;
    out.push_back(contact);
  }
  return out;
}

// A host problem that reaches nobody because the host is unreachable.
Reason NobodyFor(const Traits& traits, const Condition& c) {
  return !c.reachable && traits.ProblemClass() && c.object_kind == state::Kind::kHost
             ? Reason::kUnreachable
             : Reason::kNoContacts;
}

}  // namespace

std::string_view String(Reason r) {
  const size_t i = static_cast<uint8_t>(r);
  return i < kReasonWords.size() ? kReasonWords[i] : "UNKNOWN";
}

Evaluation Evaluate(const State& state, state::NotifyKind kind, const base::Time& now,
                    const Condition& condition, const Policy& policy) {
  const Traits traits = KindTraits(kind);
  if (const std::optional<Reason> r = Gate(traits, now, condition, policy)) {
    return Suppressed(state, *r);
  }
  // A zero last_sent means that no problem notice went out, so there is nothing to report as
  // recovered.
  if (traits.decision_class == DecisionClass::kRecovery && state.last_sent.IsZero()) {
    return Suppressed(state, Reason::kNotNotified);
  }

  if (!calendar::Contains(policy.period, now)) {
    // Gives the opening of the policy's period only. The level's period is checked separately, so
    // the notice may be held back again at that time.
    return Suppressed(state, Reason::kOutsidePeriod, calendar::NextOpen(policy.period, now));
  }
  const EscalationLevel* level = policy.LevelAt(state.level);
  if (level == nullptr) return Suppressed(state, Reason::kNoLevel);
  if (!calendar::Contains(level->period, now)) {
    return Suppressed(state, Reason::kOutsidePeriod, calendar::NextOpen(level->period, now));
  }
  if (Holds(level->disabled_kinds, kind)) return Suppressed(state, Reason::kKindDisabled);

  std::vector<ContactID> recipients;
  // A level that lists no contacts differs from one whose contacts all dropped out: the first can
  // still yield a notice, with an empty recipient list, while the second is suppressed.
  if (!level->contacts.empty()) {
    recipients = Recipients(*level, kind, now, condition, policy);
    if (recipients.empty()) return Suppressed(state, NobodyFor(traits, condition));
  } else if (NobodyFor(traits, condition) == Reason::kUnreachable) {
    return Suppressed(state, Reason::kUnreachable);
  }

  switch (traits.decision_class) {
    case DecisionClass::kProblem:
      // With the last notice at 10:00 and an interval of 30 minutes, 10:10 is too soon and 10:30
      // is reported as due. At exactly 10:30 the notice passes, since the comparison is strict.
      if (!state.last_sent.IsZero() && now < state.last_sent + level->renotify_interval) {
        return Suppressed(state, Reason::kTooSoon,
                          DueAfter(state.last_sent, level->renotify_interval));
      }
      break;
    case DecisionClass::kStatusChange:
      break;
    case DecisionClass::kRecovery:
      // A contact whose filter or period kept the problem from it has
      // nothing to hear recover.
      if (!state.told.empty()) {
        // binary_search needs told to be sorted, which Fold sees to whenever it adds contacts.
        std::erase_if(recipients, [&](const ContactID& contact) {
          return !std::binary_search(state.told.begin(), state.told.end(), contact);
        });
        if (recipients.empty()) return Suppressed(state, Reason::kNotNotified);
      }
      // The state starts over, but the decision still carries the next number: after three notices
      // the recovery is number 4.
      return {State{}, NotifyDecision{std::move(recipients), state.level, 0, base::Time(),
                                      state.number + 1}};
    case DecisionClass::kMeta:
      // Neither the state nor the number moves, so a meta notice does not bring an escalation
      // closer.
      return {state,
              NotifyDecision{std::move(recipients), state.level, 0, base::Time(), state.number}};
  }

  int target = state.level;
  absl::Duration interval = level->renotify_interval;
  // With a threshold of 3 and a count starting at 0, three notices stay at this level; the fourth
  // finds the count at 3 and goes one level up. A threshold below 1 turns escalation off, and
  // without a next level the notice stays here.
  if (level->threshold >= 1 && state.count >= level->threshold) {
    if (const EscalationLevel* next = policy.LevelAt(state.level + 1)) {
      // The next level's contacts as configured: neither the disabled
      // contacts nor contact periods nor that level's own period and
      // disabled kinds are consulted when escalating; only what each
      // contact takes at all.
      target = state.level + 1;
      recipients.clear();
      for (const ContactID& contact : next->contacts) {
        if (FilterPasses(contact, kind, condition, policy)) recipients.push_back(contact);
      }
      if (!next->contacts.empty() && recipients.empty()) {
        return Suppressed(state, NobodyFor(traits, condition));
      }
      interval = next->renotify_interval;
    }
  }
  // Must run before recipients is moved into the decision on the next line, because Fold copies
  // the contacts into told.
  const State folded = Fold(state, kind, target, now, recipients);
  return {folded, NotifyDecision{std::move(recipients), target, folded.count,
                                 DueAfter(now, interval), folded.number}};
}

bool ContactFilter::Passes(state::Kind object_kind, state::NotifyKind kind, state::Status status,
                           bool reachable) const {
  const bool host = object_kind == state::Kind::kHost;
  // The parameter-derived host hides the member of the same name, hence this->host for the bits.
  const uint16_t bits = host ? this->host : service;
  switch (KindTraits(kind).decision_class) {
    case DecisionClass::kProblem:
    case DecisionClass::kStatusChange:
      if (host) return (bits & (reachable ? kDown : kUnreachable)) != 0;
      switch (status) {
        case state::Status::kWarning:
          return (bits & kWarning) != 0;
        case state::Status::kCritical:
          return (bits & kCritical) != 0;
        // Any status other than warning and critical is judged by the unknown bit.
        default:
          return (bits & kUnknown) != 0;
      }
    case DecisionClass::kRecovery:
      return (bits & kRecovery) != 0;
    case DecisionClass::kMeta:
      break;
  }
  // Reached by meta kinds, which are told apart by kind because their class is the same. Those
  // without a bit of their own pass any filter.
  switch (kind) {
    case state::NotifyKind::kFlappingStart:
    case state::NotifyKind::kFlappingStop:
      return (bits & kFlapping) != 0;
    case state::NotifyKind::kDowntimeStart:
    case state::NotifyKind::kDowntimeEnd:
    case state::NotifyKind::kDowntimeCancelled:
      return (bits & kDowntime) != 0;
    default:
      return true;
  }
}

State Fold(const State& state, state::NotifyKind kind, int level, const base::Time& at,
           std::span<const ContactID> contacts) {
  switch (KindTraits(kind).decision_class) {
    case DecisionClass::kProblem:
    case DecisionClass::kStatusChange: {
      // The count goes on while the level stays the same and restarts at 1 when it changes,
      // whereas number rises by one either way.
      State next{level, state.level == level ? state.count + 1 : 1, at, state.number + 1,
                 state.told};
      next.told.insert(next.told.end(), contacts.begin(), contacts.end());
      // Keeps told sorted and free of duplicates, as the search in Evaluate requires: a and c
      // joined with b and c become a, b, c.
      std::sort(next.told.begin(), next.told.end());
      next.told.erase(std::unique(next.told.begin(), next.told.end()), next.told.end());
      return next;
    }
    case DecisionClass::kRecovery:
      return State{};
    case DecisionClass::kMeta:
      break;
  }
  return state;
}

// Built from its arguments alone, so the same notice with the same anchor gets the same id again.
// A service could give web1/http, the kind's word, level 0, count 2 and the anchor time, joined by
// bars.
NotificationID NewNotificationID(const state::ObjectID& object, state::NotifyKind kind, int level,
                                 int count, const base::Time& anchor) {
  return absl::StrFormat("%s|%s|%d|%d|%s", object.String(), state::String(kind), level, count,
                         base::FormatRFC3339Nano(anchor));
}

}  // namespace orvel::notify
