/*
 * Drives the pure folds with events built by the eventlog constructors and compares whole rows,
 * programs and activities, so a field that changes unasked fails a case just as a wrong value
 * does. Table cases pair an event with a function that edits a copy of the starting value into the
 * expected one. Payloads reach Fold and FoldProgram wrapped by Ev, while NewActivity takes them
 * bare. Times are minute offsets from one fixed instant, which keeps the clock out of the results.
 * The JSON test compares exact text, reads it back, and then tries handwritten and malformed
 * documents.
 */
#include "projection/object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/json.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "notify/downtime.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
using projection::ContactScope;
using projection::Object;
using projection::Program;
using state::StateType;
using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The zone is a fixed 7200 seconds, two hours ahead of UTC, so neither the machine's local zone
// nor daylight saving affects a time.
const base::Time kT0(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(7200));
// Negative minutes lie before kT0: At(-10) is ten minutes earlier, and At(10) to At(70) is a
// window of one hour.
base::Time At(int minutes) { return kT0 + absl::Minutes(minutes); }

// A service on purpose: the rule that books a problem under last_unreachable applies to hosts, so
// cases for it use kHost instead.
const state::ObjectID kID = state::NewServiceID("web1", "http");

}  // namespace

namespace orvel::projection {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Activity; in the unnamed namespace above it would not be found and a failure would show raw
// bytes.
void PrintTo(const Activity& a, std::ostream* os) {
  *os << a.id.String() << " " << a.kind << " author=" << a.author << " contact=" << a.contact
      << " text=" << a.text << " detail=" << a.detail << " at=" << base::FormatRFC3339Nano(a.at);
}
}  // namespace orvel::projection

namespace {

// The first two arguments are the same for every event, so results can differ only through the
// payload and the starting value.
eventlog::Event Ev(eventlog::Payload p) { return eventlog::NewEvent(7, {}, std::move(p)); }

// The state carries At(0) while Change stamps its payload At(5). An expected last_hard_change of
// At(5) therefore shows that the fold takes the payload's time and not the one inside the state.
state::State St(Status status, StateType type, int attempt = 0) {
  return {status, type, attempt, At(0), 0.25, false};
}

// Every result is CRITICAL with execution time At(5) and a latency of 3 ms, whatever the output
// says. The expected rows below repeat these numbers, so a change here has to be carried over to
// them.
eventlog::Payload Check(std::string output, eventlog::Origin origin = eventlog::Origin::kActive) {
  return eventlog::NewCheckExecuted(state::NewCheckResult(kID, Status::kCritical, std::move(output),
                                                          "time=1s", At(5), absl::Milliseconds(3)),
                                    eventlog::WithOrigin(origin));
}
// Builds the payload from both states as given, without checking that `from` matches the row it
// will be folded into.
eventlog::Payload Change(state::State from, state::State to) {
  return eventlog::NewStateChanged(kID, from, to, At(5));
}

// A row acknowledged by alice on a CRITICAL hard state.
Object Acked(bool sticky) {
  // Neither ack_at nor the history is filled, so a case starts with a zero acknowledgement time, a
  // last hard status of PENDING and a notification count of 0.
  Object o = projection::NewObject(kID);
  o.state = St(Status::kCritical, StateType::kHard, 3);
  // The flag lives in the suppression but author and comment live in the row, so both places have
  // to be set here, and the fold has to clear both together.
  o.suppression = o.suppression.SetAck(sticky);
  o.ack_author = "alice";
  o.ack_comment = "on it";
  return o;
}

// Adds no downtime entry. The fold drops entries without a downtime but does not invent one for a
// downtime that lacks it, so the downtime_started cases expect the entry list to stay empty.
Object WithDowntime(notify::Downtime d) {
  Object o = projection::NewObject(kID);
  o.suppression.downtimes.push_back(std::move(d));
  return o;
}

// Id, author and comment match those in the scheduling events below; the expected downtimes are
// built from this value and would no longer compare equal if either side changed alone.
const notify::DowntimeMeta kMeta = notify::NewDowntimeMeta("dt1", "bob", "patch");
const state::ObjectID kHost = state::NewHostID("web1");

// A host row that its parents' state made unreachable.
Object Unreachable() {
  Object o = projection::NewObject(kHost);
  // NewObject gives a reachable row, so this is the one field that sets the case apart from a
  // fresh host.
  o.reachable = false;
  return o;
}

// A row with the fixed downtime dt1, scheduled at At(0).
Object Scheduled() {
  // The entry's At(0) differs from the time of every later scheduling event, so a case can tell a
  // kept entry from a rewritten one.
  Object o = WithDowntime(notify::NewFixedDowntime(kMeta, At(10), At(70)));
  o.downtime_entries = {{"dt1", At(0)}};
  return o;
}

// Everything but the kind is constant, including the CRITICAL status, so a difference in the
// notification count can come from the kind alone.
eventlog::Payload Requested(state::NotifyKind kind) {
  return eventlog::NewNotificationRequested(kID, "n1", kind, 0, std::vector<std::string>{"oncall"},
                                            At(1), Status::kCritical, "down", "", At(0), "", "");
}

// Compares with a default-constructed row that has only the id and reachability set by hand, so a
// new field with a nonzero start value would be noticed here.
TEST(NewObject, IsReachableAndOtherwiseZero) {
  Object want;
  want.id = kID;
  want.reachable = true;
  EXPECT_EQ(projection::NewObject(kID), want);
  // These checks read `want`, which was just compared with the new row, and spell out what its
  // defaults amount to: PENDING, SOFT, never seen, not acknowledged and notifications on.
  EXPECT_EQ(want.state.status, Status::kPending);
  EXPECT_EQ(want.state.type, StateType::kSoft);
  EXPECT_TRUE(want.last_seen.IsZero());
  EXPECT_FALSE(want.suppression.acked);
  EXPECT_FALSE(want.suppression.disabled);
}

// A case whose function is empty asserts that the event leaves the row exactly as it was.
TEST(Fold, EachKindChangesTheRowAsItsRuleSays) {
  struct Case {
    std::string name;
    Object before;
    eventlog::Payload event;
    std::function<void(Object&)> change;  // applied to `before` gives the expected row
  };
  const Object fresh = projection::NewObject(kID);
  Object commented = fresh;
  // Two comments share the id c1 with c2 between them. Deleting c1 must therefore remove the first
  // and the last and leave index 1, which a deletion that stops at the first match would not do.
  commented.comments = {projection::NewComment("c1", "a", "one", At(1)),
                        projection::NewComment("c2", "b", "two", At(2)),
                        projection::NewComment("c1", "c", "again", At(3))};
  // A nonzero last_seen lets the stale case tell "left alone" from "reset to zero", and the
  // WARNING state differs from the CRITICAL that Check reports.
  Object seen = fresh;
  seen.last_seen = At(-10);
  seen.state = St(Status::kWarning, StateType::kSoft, 1);

  // In the state changes the history follows the payload's two states. The case from hard CRITICAL
  // to hard CRITICAL shows this: the row's last hard status is still PENDING, yet neither it nor
  // last_hard_change is expected to move, because the event itself changes no hard status.
  const std::vector<Case> cases = {
      {"check_executed sets output, perfdata and last seen, not the state", seen, Check("DOWN"),
       [](Object& o) {
         o.output = "DOWN";
         o.perfdata = "time=1s";
         o.last_seen = At(5);
         o.history.latency = absl::Milliseconds(3);
         // The result's own status picks the field, so last_critical moves although the row's
         // state stays WARNING until a state_changed event arrives.
         o.history.last_critical = At(5);
       }},
      {"a stale check_executed leaves last seen", seen, Check("stale", eventlog::Origin::kStale),
       [](Object& o) {
         // A stale verdict replaces the texts, but last_seen, latency and last_critical keep their
         // old values because no check ran at At(5).
         o.output = "stale";
         o.perfdata = "time=1s";
       }},
      {"a passive check_executed sets last seen", seen,
       Check("passive", eventlog::Origin::kPassive),
       [](Object& o) {
         o.output = "passive";
         o.perfdata = "time=1s";
         // A passive result counts as a sighting just like an active one, so this row differs from
         // the active case in its output only.
         o.last_seen = At(5);
         o.history.latency = absl::Milliseconds(3);
         o.history.last_critical = At(5);
       }},
      {"a host's problem while unreachable counts as unreachable", Unreachable(),
       eventlog::NewCheckExecuted(state::NewCheckResult(kHost, Status::kCritical, "down", "", At(5),
                                                        absl::ZeroDuration())),
       [](Object& o) {
         o.output = "down";
         o.last_seen = At(5);
         // The result is CRITICAL, but the host is unreachable, so At(5) goes to last_unreachable
         // and last_critical stays zero. The empty perfdata and zero latency equal what the row
         // already held.
         o.history.last_unreachable = At(5);
       }},
      {"state_changed sets the state", seen,
       Change(St(Status::kWarning, StateType::kSoft, 1), St(Status::kCritical, StateType::kHard, 3)),
       [](Object& o) {
         o.state = St(Status::kCritical, StateType::kHard, 3);
         // The previous status comes from the payload's `from` state. As the new state is hard and
         // CRITICAL replaces WARNING, the hard status and its change time move too.
         o.history.previous_status = Status::kWarning;
         o.history.last_hard_status = Status::kCritical;
         o.history.last_hard_change = At(5);
       }},
      {"a sticky ack survives a hard change between problems", Acked(true),
       Change(St(Status::kCritical, StateType::kHard, 3), St(Status::kWarning, StateType::kHard, 3)),
       [](Object& o) {
         // The suppression and the acknowledgement texts are not edited here, which is how the
         // case asserts that they survive.
         o.state = St(Status::kWarning, StateType::kHard, 3);
         o.history.previous_status = Status::kCritical;
         o.history.last_hard_status = Status::kWarning;
         o.history.last_hard_change = At(5);
       }},
      {"a non-sticky ack is cleared by a hard change between problems", Acked(false),
       Change(St(Status::kCritical, StateType::kHard, 3), St(Status::kWarning, StateType::kHard, 3)),
       [](Object& o) {
         o.state = St(Status::kWarning, StateType::kHard, 3);
         // Same change as in the sticky case: CRITICAL to WARNING, both hard. Only the sticky flag
         // differs, and it decides whether flag, author, comment and time are all dropped.
         o.suppression = o.suppression.ClearAck();
         o.ack_author.clear();
         o.ack_comment.clear();
         o.ack_at = base::Time();
         o.history.previous_status = Status::kCritical;
         o.history.last_hard_status = Status::kWarning;
         o.history.last_hard_change = At(5);
       }},
      {"a hard OK clears even a sticky ack", Acked(true),
       Change(St(Status::kCritical, StateType::kHard, 3), St(Status::kOk, StateType::kHard)),
       [](Object& o) {
         o.state = St(Status::kOk, StateType::kHard);
         // Recovery outranks stickiness: once the hard status is OK there is no problem left to
         // acknowledge.
         o.suppression = o.suppression.ClearAck();
         o.ack_author.clear();
         o.ack_comment.clear();
         o.ack_at = base::Time();
         o.history.previous_status = Status::kCritical;
         o.history.last_hard_status = Status::kOk;
         o.history.last_hard_change = At(5);
         o.history.notification_number = 0;
       }},
      {"a soft change never clears an ack", Acked(false),
       Change(St(Status::kCritical, StateType::kHard, 3), St(Status::kOk, StateType::kSoft)),
       [](Object& o) {
         // A soft OK may still turn out not to last, so the acknowledgement stays, and the last
         // hard status and its time are not touched either. The previous status follows soft
         // changes as well.
         o.state = St(Status::kOk, StateType::kSoft);
         o.history.previous_status = Status::kCritical;
         o.history.notification_number = 0;
       }},
      {"a problem keeps the notification count", Acked(false),
       Change(St(Status::kCritical, StateType::kHard, 3), St(Status::kCritical, StateType::kHard, 3)),
       [](Object& o) { o.history.previous_status = Status::kCritical; }},
      {"reachability_changed", fresh, eventlog::NewReachabilityChanged(kID, false, At(1)),
       [](Object& o) { o.reachable = false; }},
      {"acknowledgement_set", fresh, eventlog::NewAcknowledgementSet(kID, "carol", "known", true, At(1)),
       [](Object& o) {
         o.suppression = o.suppression.SetAck(true);
         o.ack_author = "carol";
         o.ack_comment = "known";
         // The time comes from the payload, as do the author, the comment and the sticky flag.
         o.ack_at = At(1);
       }},
      {"acknowledgement_cleared empties author and comment", Acked(true),
       eventlog::NewAcknowledgementCleared(kID, "dave", At(1)),
       [](Object& o) {
         // An explicit clearing works on a sticky acknowledgement too. The name dave in the event
         // is not kept in the row.
         o.suppression = o.suppression.ClearAck();
         o.ack_author.clear();
         o.ack_comment.clear();
         o.ack_at = base::Time();
       }},
      {"comment_added appends", commented, eventlog::NewCommentAdded(kID, "c3", "d", "three", At(4)),
       [](Object& o) {
         // The new comment goes to the end, since the list keeps the order of adding and is not
         // sorted by id or time.
         o.comments.push_back(projection::NewComment("c3", "d", "three", At(4)));
       }},
      {"comment_deleted removes every comment of the id", commented,
       eventlog::NewCommentDeleted(kID, "c1", At(4)),
       [&](Object& o) { o.comments = {commented.comments[1]}; }},
      {"comment_deleted of an unknown id changes nothing", commented,
       eventlog::NewCommentDeleted(kID, "nope", At(4)), [](Object&) {}},
      {"downtime_scheduled adds a fixed downtime", fresh,
       eventlog::NewDowntimeScheduled(kID, "dt1", "bob", "patch", At(10), At(70), At(1)),
       [](Object& o) {
         o.suppression.downtimes = {notify::NewFixedDowntime(kMeta, At(10), At(70))};
         // The entry holds the time of the scheduling event, At(1), and not the start of the
         // window, At(10).
         o.downtime_entries = {{"dt1", At(1)}};
       }},
      {"scheduling drops downtimes expired at the payload's time",
       WithDowntime(notify::NewFixedDowntime(notify::NewDowntimeMeta("old", "x", ""), At(-60),
                                             At(-30))),
       eventlog::NewDowntimeScheduled(kID, "dt1", "bob", "patch", At(10), At(70), At(1)),
       [](Object& o) {
         // The old window ended at At(-30), before the payload's At(1), so it is gone. Using the
         // payload's time and not the clock gives the same row whenever the log is replayed.
         o.suppression.downtimes = {notify::NewFixedDowntime(kMeta, At(10), At(70))};
         o.downtime_entries = {{"dt1", At(1)}};
       }},
      {"flexible_downtime_scheduled adds a pending flexible downtime", fresh,
       eventlog::NewFlexibleDowntimeScheduled(kID, "dt1", "bob", "patch", At(10), At(70),
                                              absl::Minutes(20), At(1)),
       [](Object& o) {
         // The expected downtime has no active interval yet: until a downtime_started event
         // arrives, the 20 minutes are only a length within the window from At(10) to At(70).
         o.suppression.downtimes = {
             notify::NewFlexibleDowntime(kMeta, At(10), At(70), absl::Minutes(20))};
         o.downtime_entries = {{"dt1", At(1)}};
       }},
      {"triggered_downtime_scheduled adds a pending triggered downtime", fresh,
       eventlog::NewTriggeredDowntimeScheduled(kID, "dt1", "parent", "bob", "patch", At(10),
                                               At(70), At(1)),
       [](Object& o) {
         // The parent's id is stored as given; no downtime with that id exists in this row, and
         // scheduling does not require one.
         o.suppression.downtimes = {
             notify::NewTriggeredDowntime(kMeta, "parent", At(10), At(70))};
         o.downtime_entries = {{"dt1", At(1)}};
       }},
      {"a downtime scheduled again keeps its first entry", Scheduled(),
       eventlog::NewDowntimeScheduled(kID, "dt1", "bob", "again", At(10), At(80), At(2)),
       [](Object& o) {
         // The list now holds dt1 twice, with ends At(70) and At(80), while the single entry keeps
         // At(0) and is not moved to At(2). Entries are one per id, not one per downtime.
         o.suppression.downtimes.push_back(notify::NewFixedDowntime(
             notify::NewDowntimeMeta("dt1", "bob", "again"), At(10), At(80)));
       }},
      {"downtime_started runs a flexible downtime from At until Until",
       WithDowntime(notify::NewFlexibleDowntime(kMeta, At(10), At(70), absl::Minutes(20))),
       eventlog::NewDowntimeStarted(kID, "dt1", At(15), At(35)),
       [](Object& o) {
         auto d = notify::NewFlexibleDowntime(kMeta, At(10), At(70), absl::Minutes(20));
         // The interval is taken from the event: At(15) to At(35), which is the downtime's 20
         // minutes. The window At(10) to At(70) stays as scheduled.
         d.active = notify::NewInterval(At(15), At(35));
         o.suppression.downtimes = {d};
       }},
      {"downtime_started leaves a fixed downtime",
       WithDowntime(notify::NewFixedDowntime(kMeta, At(10), At(70))),
       eventlog::NewDowntimeStarted(kID, "dt1", At(15), At(35)), [](Object&) {}},
      {"downtime_cancelled removes the downtime and its entry", Scheduled(),
       eventlog::NewDowntimeCancelled(kID, "dt1", "bob", At(12)),
       [](Object& o) {
         // Both lists have to shrink together, because an entry may not outlive the downtime it
         // belongs to.
         o.suppression.downtimes.clear();
         o.downtime_entries.clear();
       }},
      {"object_notifications_set off", fresh,
       eventlog::NewObjectNotificationsSet(kID, false, "eve", At(1)),
       [](Object& o) { o.suppression.disabled = true; }},
      {"object_toggle_set active_checks off", fresh,
       eventlog::NewObjectToggleSet(kID, state::ObjectToggle::kActiveChecks, false, "eve", At(1)),
       [](Object& o) { o.toggles.checks_disabled = true; }},
      {"object_toggle_set flap_detection off", fresh,
       eventlog::NewObjectToggleSet(kID, state::ObjectToggle::kFlapDetection, false, "eve", At(1)),
       [](Object& o) { o.toggles.flap_detection_disabled = true; }},
      {"object_toggle_set event_handler off", fresh,
       eventlog::NewObjectToggleSet(kID, state::ObjectToggle::kEventHandler, false, "eve", At(1)),
       [](Object& o) { o.toggles.event_handler_disabled = true; }},
      {"an unknown object toggle changes nothing", fresh,
       eventlog::NewObjectToggleSet(kID, static_cast<state::ObjectToggle>(9), false, "eve", At(1)),
       [](Object&) {}},
      {"notification_sent is the last notification", Acked(true),
       eventlog::NewNotificationSent(kID, "n1", "oncall", At(1)),
       [](Object& o) { o.history.last_notification = At(1); }},
      {"a PROBLEM notification_requested counts", Acked(true), Requested(state::NotifyKind::kProblem),
       [](Object& o) { o.history.notification_number = 1; }},
      {"a RECOVERY notification_requested does not count", Acked(true),
       Requested(state::NotifyKind::kRecovery), [](Object&) {}},
      {"handler_executed changes nothing", seen,
       eventlog::NewHandlerExecuted("restart", state::HandlerTrigger::kHard,
                                    state::NewCheckResult(kID, Status::kOk, "restarted", "",
                                                          At(1), absl::ZeroDuration())),
       [](Object&) {}},
      {"a program-level kind changes nothing", seen,
       eventlog::NewProgramNotificationsSet(false, "eve", At(1)), [](Object&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectation starts from the same row as the fold, so whatever the case's function does
    // not touch is asserted to be unchanged.
    Object want = c.before;
    c.change(want);
    EXPECT_EQ(projection::Fold(c.before, Ev(c.event)), want);
  }
}

TEST(Fold, StaleAckTextIsDroppedWheneverTheRowIsNotAcknowledged) {
  // A row restored from elsewhere with author text but no acknowledgement.
  Object o = projection::NewObject(kID);
  // The flag stays unset, so the two texts contradict it. The event folded next has nothing to do
  // with acknowledgements, which shows that the cleanup runs regardless of the kind.
  o.ack_author = "ghost";
  o.ack_comment = "left over";
  const Object got = projection::Fold(o, Ev(eventlog::NewNotificationSent(kID, "n", "c", At(1))));
  EXPECT_EQ(got.ack_author, "");
  EXPECT_EQ(got.ack_comment, "");
}

TEST(Fold, NeverChangesTheRowsID) {
  // The payload from Check names the service kID while the row is the host "other". Fold applies
  // it all the same, so matching rows to events is the caller's duty.
  const Object o = projection::NewObject(state::NewHostID("other"));
  EXPECT_EQ(projection::Fold(o, Ev(Check("x"))).id, state::NewHostID("other"));
}

// What each kind records as an activity, in words; the kinds that concern
// no object or only checks record nothing.
TEST(NewActivity, RecordsWhoDidWhatToTheObject) {
  // An empty `want` means that the payload records no activity, which is a different outcome from
  // an activity with empty fields.
  struct Case {
    std::string name;
    eventlog::Payload event;
    std::optional<projection::Activity> want;
  };
  // Id and time are fixed to kID and At(1), so every recorded event in the table has to carry
  // both. The window stays zero except for downtimes.
  const auto act = [](std::string_view kind, std::string author, std::string contact,
                      std::string text, std::string detail, base::Time start = {},
                      base::Time end = {}) {
    // `kind` is a view that owns no characters; the literals passed in last as long as the
    // program, so the expected activities can be stored in the table.
    return projection::Activity{
        kID, kind, std::move(author), std::move(contact), std::move(text), std::move(detail), start,
        end, At(1)};
  };
  // Texts are taken as they come: the markup in the comment is not escaped. A request records its
  // author's "call me" and not the check output "out", a failure flagged as final reads "given
  // up", and a started downtime uses At(1) both as its start and as its time.
  const std::vector<Case> cases = {
      {"notification requested",
       eventlog::NewNotificationRequested(kID, "n1", state::NotifyKind::kCustom, 0, std::nullopt,
                                          At(1), Status::kCritical, "out", "", At(0), "ann",
                                          "call me"),
       act("notification_requested", "ann", "", "call me", "custom")},
      {"notification sent", eventlog::NewNotificationSent(kID, "n1", "oncall", At(1)),
       act("notification_sent", "", "oncall", "", "")},
      {"notification failed for good",
       eventlog::NewNotificationFailed(kID, "n1", "oncall", 3, "smtp: refused", At(1), true),
       act("notification_failed", "", "oncall", "smtp: refused", "given up")},
      {"sticky acknowledgement", eventlog::NewAcknowledgementSet(kID, "ann", "on it", true, At(1)),
       act("acknowledgement_set", "ann", "", "on it", "sticky")},
      {"acknowledgement removed", eventlog::NewAcknowledgementCleared(kID, "bob", At(1)),
       act("acknowledgement_cleared", "bob", "", "", "")},
      {"comment", eventlog::NewCommentAdded(kID, "c1", "ann", "<b>x</b>", At(1)),
       act("comment_added", "ann", "", "<b>x</b>", "")},
      {"flexible downtime",
       eventlog::NewFlexibleDowntimeScheduled(kID, "d1", "ann", "patch", At(2), At(62),
                                              absl::Minutes(30), At(1)),
       act("flexible_downtime_scheduled", "ann", "", "patch", "flexible 30m0s", At(2), At(62))},
      {"downtime started", eventlog::NewDowntimeStarted(kID, "d1", At(1), At(31)),
       act("downtime_started", "", "", "", "", At(1), At(31))},
      {"switch",
       eventlog::NewObjectToggleSet(kID, state::ObjectToggle::kActiveChecks, false, "ann", At(1)),
       act("object_toggle_set", "ann", "", "", "active_checks off")},
      {"notifications", eventlog::NewObjectNotificationsSet(kID, true, "ann", At(1)),
       act("object_notifications_set", "ann", "", "", "on")},
      {"check result", Check("x"), std::nullopt},
      {"state change",
       Change(St(Status::kOk, StateType::kHard), St(Status::kCritical, StateType::kSoft, 1)),
       std::nullopt},
      {"program switch", eventlog::NewProgramNotificationsSet(false, "ann", At(1)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projection::NewActivity(c.event), c.want);
  }
}

// Each event that switches something off starts from a default program and may set one switch
// only; toggles that are none or out of range must set nothing.
TEST(FoldProgram, SwitchesFollowTheirKinds) {
  struct Case {
    std::string name;
    eventlog::Payload event;
    std::function<void(Program&)> change;
  };
  using state::ProgramToggle;
  const std::vector<Case> cases = {
      {"notifications off", eventlog::NewProgramNotificationsSet(false, "a", At(1)),
       [](Program& p) { p.notifications_disabled = true; }},
      {"host checks off",
       eventlog::NewProgramToggleSet(ProgramToggle::kExecuteHostChecks, false, "a", At(1)),
       [](Program& p) { p.host_checks_disabled = true; }},
      {"service checks off",
       eventlog::NewProgramToggleSet(ProgramToggle::kExecuteServiceChecks, false, "a", At(1)),
       [](Program& p) { p.service_checks_disabled = true; }},
      {"flap detection off",
       eventlog::NewProgramToggleSet(ProgramToggle::kFlapDetection, false, "a", At(1)),
       [](Program& p) { p.flap_detection_disabled = true; }},
      {"event handlers off",
       eventlog::NewProgramToggleSet(ProgramToggle::kEventHandlers, false, "a", At(1)),
       [](Program& p) { p.event_handlers_disabled = true; }},
      {"toggle none", eventlog::NewProgramToggleSet(ProgramToggle::kNone, false, "a", At(1)),
       [](Program&) {}},
      {"toggle out of range",
       eventlog::NewProgramToggleSet(static_cast<ProgramToggle>(77), false, "a", At(1)),
       [](Program&) {}},
      {"contact off",
       eventlog::NewContactNotificationsSet("oncall", state::Kind::kHost, false, "a", At(1)),
       [](Program& p) {
         // Switching a contact off for hosts adds the pair of contact and kind; the program-wide
         // notifications switch stays on.
         p.contacts_disabled = {{"oncall", state::Kind::kHost}};
       }},
      {"an object-level kind", Check("x"), [](Program&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectation and the fold both start from a default program, with every switch on and no
    // contact listed.
    Program want;
    c.change(want);
    EXPECT_EQ(projection::FoldProgram(Program{}, Ev(c.event)), want);
  }
  // Switching back on.
  Program off;
  // Two switches start off and each event turns one back on. After the first event service checks
  // are still disabled; only after the second is the program equal to a default one.
  off.notifications_disabled = true;
  off.service_checks_disabled = true;
  Program p =
      projection::FoldProgram(off, Ev(eventlog::NewProgramNotificationsSet(true, "a", At(1))));
  p = projection::FoldProgram(
      p, Ev(eventlog::NewProgramToggleSet(ProgramToggle::kExecuteServiceChecks, true, "a", At(1))));
  EXPECT_EQ(p, Program{});
}

TEST(FoldProgram, ContactScopesStaySortedAndUnique) {
  // Takes and returns the program by value, so a caller that passes `p` keeps its own list; the
  // last check of this test relies on that.
  const auto set = [](Program p, std::string contact, state::Kind kind, bool enabled) {
    return projection::FoldProgram(
        std::move(p),
        Ev(eventlog::NewContactNotificationsSet(std::move(contact), kind, enabled, "a", At(1))));
  };
  using state::Kind;
  Program p;
  // Added as oncall/service, netops/host, netops/service, the pairs must come out with both netops
  // entries first, host (0) before service (1), and oncall last. Appending alone would leave
  // oncall in front.
  p = set(p, "oncall", Kind::kService, false);
  p = set(p, "netops", Kind::kHost, false);
  p = set(p, "netops", Kind::kService, false);
  const std::vector<ContactScope> want = {
      {"netops", Kind::kHost}, {"netops", Kind::kService}, {"oncall", Kind::kService}};
  EXPECT_EQ(p.contacts_disabled, want);
  // The result follows the list's order, so it is sorted by contact as well.
  EXPECT_THAT(p.DisabledContacts(Kind::kService), ElementsAre("netops", "oncall"));
  EXPECT_THAT(p.DisabledContacts(Kind::kHost), ElementsAre("netops"));
  // No pair was stored for this kind, which gives an empty list and not an error.
  EXPECT_THAT(p.DisabledContacts(Kind::kProcess), IsEmpty());

  // Being on is expressed by absence, so enabling a pair that is not listed has nothing to remove
  // and must not add one.
  EXPECT_EQ(set(p, "dba", Kind::kHost, true).contacts_disabled, want) << "enabling an absent pair";
  EXPECT_EQ(set(p, "oncall", Kind::kService, false).contacts_disabled, want) << "a repeat";
  // Byte order: upper case before lower, a prefix before its extensions.
  Program q = set(p, "net", Kind::kService, false);
  // In bytes 'Z' (0x5A) is below 'n' (0x6E), so Zed sorts first; an ordering that ignores case
  // would put it last.
  q = set(q, "Zed", Kind::kHost, false);
  // Removes the host pair only. The service pair of the same contact stays, because contact and
  // kind together form the key.
  q = set(q, "netops", Kind::kHost, true);
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(q.contacts_disabled, (std::vector<ContactScope>{{"Zed", Kind::kHost},
                                                            {"net", Kind::kService},
                                                            {"netops", Kind::kService},
                                                            {"oncall", Kind::kService}}));
  EXPECT_EQ(p.contacts_disabled, want) << "an earlier program keeps its list";
}

TEST(Program, ChecksDisabledByKind) {
  // The fold turns off service checks only, so the checks below also show that the host switch is
  // independent of it.
  const Program p = projection::FoldProgram(
      Program{}, Ev(eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks,
                                                  false, "a", At(1))));
  EXPECT_TRUE(p.ChecksDisabled(state::Kind::kService));
  EXPECT_FALSE(p.ChecksDisabled(state::Kind::kHost));
  EXPECT_FALSE(p.ChecksDisabled(state::Kind::kProcess));
  Program h;
  h.host_checks_disabled = true;
  EXPECT_TRUE(h.ChecksDisabled(state::Kind::kHost));
  // With host checks disabled, a kind outside the enumeration still gives false: it does not fall
  // through to either switch.
  EXPECT_FALSE(h.ChecksDisabled(static_cast<state::Kind>(9)));
}

TEST(Program, JSONRoundTripAndNormalisedContacts) {
  Program p;
  p.notifications_disabled = true;
  // Already in sorted order and without repeats. ReadJSON normalises the list, so an unsorted one
  // would not compare equal after the round trip.
  p.contacts_disabled = {{"a<b", state::Kind::kHost}, {"b", state::Kind::kService}};
  p.event_handlers_disabled = true;
  std::string text;
  base::JSONWriter w(text);
  projection::WriteJSON(w, p);
  // WriteJSON returns nothing, so a failure shows only in the writer's status; it is checked
  // before the text is compared.
  ORVEL_ASSERT_OK(w.status());
  EXPECT_EQ(
      text,
      R"({"notifications_disabled":true,"contacts_disabled":[{"contact":"a\u003cb","kind":0},)"
      R"({"contact":"b","kind":1}],"host_checks_disabled":false,)"
      R"("service_checks_disabled":false,"flap_detection_disabled":false,)"
      R"("event_handlers_disabled":true})");
  Program back;
  base::JSONReader r(text);
  ORVEL_ASSERT_OK(projection::ReadJSON(r, back));
  EXPECT_EQ(back, p);

  // Mixes letter case in the names, an unknown member holding an array, contacts out of order and
  // a repeated z pair. Reading must skip `extra` whole and reduce the three contacts to a, then z.
  const std::string hand =
      R"({"Contacts_Disabled":[{"contact":"z","kind":1},{"contact":"a","kind":1},)"
      R"({"contact":"z","kind":1}],"HOST_CHECKS_DISABLED":true,"extra":[1]})";
  Program read;
  base::JSONReader hr(hand);
  ORVEL_ASSERT_OK(projection::ReadJSON(hr, read));
  EXPECT_EQ(read.contacts_disabled, (std::vector<ContactScope>{{"a", state::Kind::kService},
                                                               {"z", state::Kind::kService}}));
  EXPECT_TRUE(read.host_checks_disabled);

  // In turn: kinds just above and just below the range 0 to 255, a string where a boolean belongs,
  // an object where the list belongs, and a document cut off after its opening brace.
  for (std::string_view bad :
       {R"({"contacts_disabled":[{"kind":256}]})", R"({"contacts_disabled":[{"kind":-1}]})",
        R"({"host_checks_disabled":"yes"})", R"({"contacts_disabled":{}})", R"({)"}) {
    SCOPED_TRACE(bad);
    // A fresh program for each document, since a failed read may leave the one it was given partly
    // filled.
    Program x;
    base::JSONReader br(bad);
    EXPECT_FALSE(projection::ReadJSON(br, x).ok());
  }
}

}  // namespace
