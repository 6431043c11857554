/*
 * Pins how payloads answer for their type name, time and object, and how events are built from
 * them. The tests share one fixed time and one check result stamped with it, so an answer can be
 * compared with the constant that went in. Payloads are made by the New functions and then
 * questioned through free functions that take the union. The last two tests cover the text forms
 * of a check's origin and the way from an event to its envelope and back.
 */
#include "eventlog/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/strings.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using eventlog::Origin;

// Has an offset of one hour from UTC, so the zone is a fixed one and does not depend on the
// machine running the tests.
const base::Time kAt(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(3600));
const state::ObjectID kWeb = state::NewServiceID("web1", "http");

// Carries kWeb and kAt, which the tests rely on when they compare the object and time of payloads
// built from it.
state::CheckResult Result() {
  return state::NewCheckResult(kWeb, state::Status::kOk, "fine", "", kAt, absl::Milliseconds(3));
}

TEST(TypeOf, NamesEveryKindAndNothingElse) {
  const state::ObjectID id = state::NewHostID("h");
  // Rows must stand in the order of the union's alternatives, because the index check below
  // compares row i with index i. A new kind therefore needs its row at the matching place, not
  // just at the end.
  struct Case {
    eventlog::Payload payload;
    std::string_view name;
  } cases[] = {
      {eventlog::NewCheckExecuted(Result()), "check_executed"},
      {eventlog::NewStateChanged(id, {}, {}, kAt), "state_changed"},
      {eventlog::NewReachabilityChanged(id, true, kAt), "reachability_changed"},
      {eventlog::NewHandlerExecuted("h", state::HandlerTrigger::kHard, Result()),
       "handler_executed"},
      {eventlog::NewNotificationRequested(id, "n", state::NotifyKind::kProblem, 0, std::nullopt,
                                          kAt, state::Status::kOk, "", "", {}, "", ""),
       "notification_requested"},
      {eventlog::NewNotificationSent(id, "n", "c", kAt), "notification_sent"},
      {eventlog::NewNotificationFailed(id, "n", "c", 1, "e", kAt, false), "notification_failed"},
      {eventlog::NewAcknowledgementSet(id, "a", "c", false, kAt), "acknowledgement_set"},
      {eventlog::NewAcknowledgementCleared(id, "a", kAt), "acknowledgement_cleared"},
      {eventlog::NewCommentAdded(id, "c", "a", "t", kAt), "comment_added"},
      {eventlog::NewCommentDeleted(id, "c", kAt), "comment_deleted"},
      {eventlog::NewDowntimeScheduled(id, "d", "a", "c", kAt, kAt, kAt), "downtime_scheduled"},
      {eventlog::NewFlexibleDowntimeScheduled(id, "d", "a", "c", kAt, kAt, absl::Hours(1), kAt),
       "flexible_downtime_scheduled"},
      {eventlog::NewTriggeredDowntimeScheduled(id, "d", "b", "a", "c", kAt, kAt, kAt),
       "triggered_downtime_scheduled"},
      {eventlog::NewDowntimeStarted(id, "d", kAt, kAt), "downtime_started"},
      {eventlog::NewDowntimeCancelled(id, "d", "", kAt), "downtime_cancelled"},
      {eventlog::NewObjectNotificationsSet(id, true, "a", kAt), "object_notifications_set"},
      {eventlog::NewObjectToggleSet(id, state::ObjectToggle::kEventHandler, true, "a", kAt),
       "object_toggle_set"},
      {eventlog::NewProgramNotificationsSet(true, "a", kAt), "program_notifications_set"},
      {eventlog::NewProgramToggleSet(state::ProgramToggle::kFlapDetection, true, "a", kAt),
       "program_toggle_set"},
      {eventlog::NewContactNotificationsSet("c", state::Kind::kHost, true, "a", kAt),
       "contact_notifications_set"},
      {eventlog::NewObjectRetired(id, kAt), "object_retired"},
      {eventlog::NewConfigReloaded(1, 2, 3, 4, kAt, "g"), "config_reloaded"},
      {eventlog::NewConfigReloadRejected("e", kAt), "config_reload_rejected"},
  };
  // Makes a kind added to the union without a row here fail the test, and stops before the loops
  // so that the mismatch is the first thing reported.
  ASSERT_EQ(std::size(cases), eventlog::kPayloadKinds);
  std::vector<std::string_view> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventlog::TypeOf(c.payload), c.name);
    // The name must be the same whether TypeOf gets the union or the bare kind held in it.
    std::visit([&](const auto& kind) { EXPECT_EQ(eventlog::TypeOf(kind), c.name); }, c.payload);
    // Holds for the kinds built from a check result too, since Result() was executed at kAt.
    EXPECT_EQ(eventlog::OccurredAt(c.payload), kAt);
    names.push_back(c.name);
  }
  // Each kind sits at its own index of the union.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].payload.index(), i);
  // Values that are no payload kind get the empty name. The type decides, not the content: a
  // string spelling a real name gets nothing, nor does a check result outside its payload.
  EXPECT_EQ(eventlog::TypeOf(42), "");
  EXPECT_EQ(eventlog::TypeOf(std::string("check_executed")), "");
  EXPECT_EQ(eventlog::TypeOf(state::CheckResult{}), "");
}

// These kinds concern no single host or service. The contact's switch is among them although it
// takes a kind of object, as it names no particular one.
TEST(Payload, ProgramLevelKindsAnswerTheZeroObject) {
  const eventlog::Payload program[] = {
      eventlog::NewProgramNotificationsSet(true, "a", kAt),
      eventlog::NewProgramToggleSet(state::ProgramToggle::kEventHandlers, false, "a", kAt),
      eventlog::NewContactNotificationsSet("alice", state::Kind::kService, true, "a", kAt),
      eventlog::NewConfigReloaded(1, 0, 0, 0, kAt, "g"),
      eventlog::NewConfigReloadRejected("bad", kAt),
  };
  for (const eventlog::Payload& p : program) {
    SCOPED_TRACE(eventlog::TypeOf(p));
    EXPECT_EQ(eventlog::ObjectID(p), state::ObjectID{});
    EXPECT_EQ(eventlog::ObjectID(p).String(), "");
  }
}

TEST(Payload, ResultKindsAnswerTheResultsObjectAndTime) {
  const state::CheckResult r = Result();
  const eventlog::Payload executed = eventlog::NewCheckExecuted(r);
  const eventlog::Payload handler =
      eventlog::NewHandlerExecuted("restart", state::HandlerTrigger::kSoft, r);
  // The other two payloads take the whole result; this one is handed its object and time
  // separately, and must still give the same answers.
  const eventlog::Payload changed = eventlog::NewStateChanged(r.object_id, {}, {}, r.executed_at);
  for (const eventlog::Payload* p : {&executed, &handler, &changed}) {
    SCOPED_TRACE(eventlog::TypeOf(*p));
    EXPECT_EQ(eventlog::ObjectID(*p), kWeb);
    EXPECT_EQ(eventlog::OccurredAt(*p), r.executed_at);
  }
}

// Options apply in the order given: passive and then stale ends as stale.
TEST(NewCheckExecuted, StartsActiveAndTheLastOptionWins) {
  EXPECT_EQ(eventlog::NewCheckExecuted(Result()).origin, Origin::kActive);
  EXPECT_EQ(eventlog::NewCheckExecuted(Result(), eventlog::WithOrigin(Origin::kPassive),
                                       eventlog::WithOrigin(Origin::kStale))
                .origin,
            Origin::kStale);
}

TEST(Origin, Texts) {
  struct Case {
    Origin origin;
    std::string_view word;
  } cases[] = {
      {Origin::kActive, "active"}, {Origin::kPassive, "passive"}, {Origin::kStale, "stale"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(eventlog::String(c.origin), c.word);
    // An error turns into the empty string, which equals none of the words, so a failed marshal
    // fails this check as well.
    EXPECT_EQ(eventlog::MarshalText(c.origin).value_or(""), c.word);
    base::Result<Origin> back = eventlog::ParseOrigin(c.word);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.origin);
  }

  // A number outside the three origins above: String still gives a printable word, whereas
  // MarshalText refuses, so such a value is not written out as text.
  const auto three = static_cast<Origin>(3);
  EXPECT_EQ(eventlog::String(three), "unknown");
  base::Result<std::string_view> marshalled = eventlog::MarshalText(three);
  ASSERT_FALSE(marshalled.ok());
  EXPECT_EQ(marshalled.error().Text(), "state: unknown enum value: origin 3");
  EXPECT_TRUE(base::Is(marshalled.error(), state::kErrUnknownEnum));

  // Parsing is exact as to letter case and spaces. "unknown" is refused too, so String's fallback
  // word cannot be read back as an origin.
  for (std::string_view bad : {"Passive", "", "unknown", " active"}) {
    SCOPED_TRACE(bad);
    base::Result<Origin> got = eventlog::ParseOrigin(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "state: unknown enum value: origin " + base::Quote(bad));
    // Callers can test for the error's identity without depending on its wording, which is checked
    // separately above.
    EXPECT_TRUE(base::Is(got.error(), state::kErrUnknownEnum));
  }
}

TEST(NewEvent, TakesTheTimeFromThePayloadAndTheStampAsGiven) {
  eventlog::Event e =
      eventlog::NewEvent(0, eventlog::Stamp{7, "engine-1"}, eventlog::NewObjectRetired(kWeb, kAt));
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.at, kAt);
  EXPECT_EQ(e.epoch, 7u);
  EXPECT_EQ(e.writer, "engine-1");

  // The number is not taken from the envelope: the event went in with 0 and comes back with the 12
  // passed beside it, while time, epoch, writer and payload are kept.
  eventlog::Envelope env = eventlog::NewEnvelope(e);
  EXPECT_EQ(env.version, 2);
  EXPECT_EQ(env.payload, e.payload);  // shared, not copied
  EXPECT_EQ(eventlog::NewEvent(12, env), (eventlog::Event{12, kAt, 7, "engine-1", e.payload}));
}

}  // namespace
