/*
 * Tests of ReplaySeed, which folds numbered events into rows per object plus the state kept beside
 * them: highest epoch, notification state, requested ids, started downtimes and what retired
 * objects leave behind. Table-driven cases build a short event list with Ev, fold it in order into
 * a fresh seed and then read the result through the accessors. Ev takes the seq first and, where a
 * case needs one, the epoch last. The later tests cover what plain copies share, what NewSeedCopy
 * separates, and the order and counts of rows.
 */
#include "engine/replay_seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "engine/replay_testing.h"
#include "eventlog/payload.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
using engine::ReplaySeed;
using engine::testing::At;
using engine::testing::Changed;
using engine::testing::Ev;
using engine::testing::Executed;
using engine::testing::Hard;
using engine::testing::Requested;
using engine::testing::Soft;
using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const state::ObjectID kHTTP = state::NewServiceID("web", "http");

// Looks the row up without creating one, so a test can tell a missing row (nullptr) from an empty
// one. The pointer goes into the seed's own map and must not be used after the row is erased.
const projection::Object* Row(const ReplaySeed& seed, const state::ObjectID& id) {
  auto it = seed.Projected().find(id);
  return it == seed.Projected().end() ? nullptr : &it->second;
}

// Returns a copy of the requested ids. No entry and an entry with an empty list both come back as
// an empty vector, so a test that must tell them apart asks SeenNotifications() itself.
std::vector<std::string> Seen(const ReplaySeed& seed, const state::ObjectID& id) {
  auto it = seed.SeenNotifications().find(id);
  return it == seed.SeenNotifications().end() ? std::vector<std::string>{} : it->second;
}

// One case per folding rule. Each starts from an empty seed, folds the preparing events, then
// folds the event under test and compares both Fold's result and the state it left.
TEST(ReplaySeedFold, Rules) {
  struct Case {
    std::string name;
    // These must be accepted by Fold, or the test stops before it reaches the event under test.
    std::vector<eventlog::Event> before;
    eventlog::Event event;
    // What Fold must return. The cases expecting false are those where the event's epoch is below
    // the highest seen for its object.
    bool folded;
    std::function<void(const ReplaySeed&)> check;
  };
  // Fills everything a retirement has to remove: a row, epoch 3, notification state, the requested
  // id n1 and the started mark of d1. The case using it retires at epoch 1, which would be refused
  // for an ordinary event of this object.
  const auto retired_fixture = std::vector<eventlog::Event>{
      Ev(1, Executed(kHTTP, Status::kCritical, "down", 1), 3),
      Ev(2, Requested(kHTTP, "n1", 0, 2), 3),
      Ev(3, eventlog::NewDowntimeScheduled(kHTTP, "d1", "bob", "", At(0), At(60), At(2)), 3),
      Ev(4, eventlog::NewDowntimeStarted(kHTTP, "d1", At(2), At(60)), 3),
  };
  const Case cases[] = {
      {"config_reloaded sets the generation",
       {},
       Ev(1, eventlog::NewConfigReloaded(1, 0, 0, 0, At(0), "g2")),
       true,
       [](const ReplaySeed& s) {
         // The event names no object, so the generation and the last seq move while no row
         // appears.
         EXPECT_EQ(s.ConfigGeneration(), "g2");
         EXPECT_EQ(s.StateCount(), 0u);
         EXPECT_EQ(s.LastSeq(), 1u);
       }},
      {"program_notifications_set folds the program",
       {},
       Ev(1, eventlog::NewProgramNotificationsSet(false, "admin", At(0))),
       true,
       [](const ReplaySeed& s) {
         // The event carries false for enabled, while the program keeps the inverted flag, so the
         // expected value is true.
         EXPECT_TRUE(s.Program().notifications_disabled);
         EXPECT_EQ(s.StateCount(), 0u);
       }},
      {"program_toggle_set folds the program",
       {},
       Ev(1, eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteHostChecks, false, "admin",
                                           At(0))),
       true,
       [](const ReplaySeed& s) { EXPECT_TRUE(s.Program().host_checks_disabled); }},
      {"contact_notifications_set folds the program",
       {},
       Ev(1, eventlog::NewContactNotificationsSet("ops", state::Kind::kService, false, "admin",
                                                  At(0))),
       true,
       [](const ReplaySeed& s) {
         // The scope pairs the contact with the object kind, so switching off service
         // notifications for ops is recorded for services alone.
         EXPECT_THAT(s.Program().contacts_disabled,
                     ElementsAre(projection::ContactScope{"ops", state::Kind::kService}));
       }},
      {"an event without an object moves only lastSeq",
       {Ev(1, Executed(kHTTP, Status::kOk, "fine", 1))},
       Ev(5, eventlog::NewConfigReloadRejected("bad", At(2))),
       true,
       [](const ReplaySeed& s) {
         // The seq jumps from 1 to 5: Fold takes gaps, and the last seq is the event's own number,
         // not a count.
         EXPECT_EQ(s.LastSeq(), 5u);
         EXPECT_EQ(s.StateCount(), 1u);
         EXPECT_EQ(Row(s, kHTTP)->output, "fine");
         // A rejected reload leaves the generation as it was, here still unset.
         EXPECT_EQ(s.ConfigGeneration(), "");
       }},
      {"object_retired removes row, epoch, notification state, requested ids and marks, "
       "whatever its epoch",
       retired_fixture, Ev(5, eventlog::NewObjectRetired(kHTTP, At(3)), 1), true,
       [](const ReplaySeed& s) {
         EXPECT_EQ(Row(s, kHTTP), nullptr);
         // Back to 0, the value of an object with no recorded epoch, so the object can return with
         // events of an epoch below 3.
         EXPECT_EQ(s.SeenEpoch(kHTTP), 0u);
         EXPECT_FALSE(s.NotifyStates().contains(kHTTP));
         EXPECT_FALSE(s.SeenNotifications().contains(kHTTP));
         EXPECT_FALSE(s.DowntimeStarted(kHTTP, "d1"));
       }},
      {"a later event after object_retired starts a new row",
       {Ev(1, Executed(kHTTP, Status::kCritical, "down", 1)),
        Ev(2, eventlog::NewAcknowledgementSet(kHTTP, "ann", "", false, At(1))),
        Ev(3, eventlog::NewObjectRetired(kHTTP, At(2)))},
       Ev(4, Executed(kHTTP, Status::kOk, "back", 3)),
       true,
       [](const ReplaySeed& s) {
         // Compares the whole row, not just the output. The acknowledgement by ann from before the
         // retirement would show up here if the old row had been reused.
         projection::Object want = projection::NewObject(kHTTP);
         want.output = "back";
         want.perfdata = "t=1";
         want.last_seen = At(3);
         want.history.last_ok = At(3);
         want.history.latency = absl::Milliseconds(2);
         EXPECT_EQ(*Row(s, kHTTP), want);
       }},
      {"a lower epoch is refused and moves only lastSeq",
       {Ev(1, Executed(kHTTP, Status::kOk, "old", 1), 5)},
       Ev(9, Executed(kHTTP, Status::kCritical, "new", 2), 4),
       false,
       [](const ReplaySeed& s) {
         // Epoch 4 is below the recorded 5, so the row and the epoch stay. The last seq still
         // moves to 9, because a refused event has been consumed and its place in the log is
         // passed.
         EXPECT_EQ(Row(s, kHTTP)->output, "old");
         EXPECT_EQ(s.SeenEpoch(kHTTP), 5u);
         EXPECT_EQ(s.LastSeq(), 9u);
       }},
      {"an equal epoch is folded",
       {Ev(1, Executed(kHTTP, Status::kOk, "old", 1), 5)},
       Ev(2, Executed(kHTTP, Status::kCritical, "new", 2), 5),
       true,
       [](const ReplaySeed& s) { EXPECT_EQ(Row(s, kHTTP)->output, "new"); }},
      {"a higher epoch becomes the highest",
       {Ev(1, Executed(kHTTP, Status::kOk, "old", 1), 5)},
       Ev(2, Executed(kHTTP, Status::kOk, "new", 2), 7),
       true,
       [](const ReplaySeed& s) { EXPECT_EQ(s.SeenEpoch(kHTTP), 7u); }},
      {"acknowledgement_cleared without a row creates none but records the epoch",
       {},
       Ev(1, eventlog::NewAcknowledgementCleared(kHTTP, "ann", At(0)), 4),
       true,
       [](const ReplaySeed& s) {
         // The epoch is kept apart from the rows, so it can be recorded for an object that has
         // none.
         EXPECT_EQ(s.StateCount(), 0u);
         EXPECT_EQ(s.SeenEpoch(kHTTP), 4u);
       }},
      {"downtime_cancelled without a row creates none but records the epoch",
       {},
       Ev(1, eventlog::NewDowntimeCancelled(kHTTP, "d1", "bob", At(0)), 4),
       true,
       [](const ReplaySeed& s) {
         EXPECT_EQ(s.StateCount(), 0u);
         EXPECT_EQ(s.SeenEpoch(kHTTP), 4u);
       }},
      {"downtime_started without a row creates none but records the epoch",
       {},
       Ev(1, eventlog::NewDowntimeStarted(kHTTP, "d1", At(0), At(5)), 4),
       true,
       [](const ReplaySeed& s) {
         EXPECT_EQ(s.StateCount(), 0u);
         EXPECT_EQ(s.SeenEpoch(kHTTP), 4u);
         // A start is marked only for a downtime the row lists, and here there is no row at all.
         EXPECT_FALSE(s.DowntimeStarted(kHTTP, "d1"));
       }},
      {"notification_requested folds the state and appends the id",
       {Ev(1, Requested(kHTTP, "n1", 0, 2))},
       Ev(2, Requested(kHTTP, "n2", 0, 5)),
       true,
       [](const ReplaySeed& s) {
         // Two requests are counted, and the time is that of the later one: At(5) from n2 replaces
         // At(2) from n1.
         EXPECT_EQ(s.NotifyStates().at(kHTTP), (orvel::notify::State{0, 2, At(5), 2}));
         EXPECT_THAT(Seen(s, kHTTP), ElementsAre("n1", "n2"));
         // No check result came before, so the request itself must have started the row.
         EXPECT_NE(Row(s, kHTTP), nullptr);
       }},
      {"a HARD change to another problem status clears the requested ids",
       {Ev(1, Requested(kHTTP, "n1", 0, 2))},
       Ev(2, Changed(kHTTP, Hard(Status::kWarning), Hard(Status::kCritical), 3)),
       true,
       [](const ReplaySeed& s) { EXPECT_THAT(Seen(s, kHTTP), IsEmpty()); }},
      {"HARD CRITICAL after SOFT CRITICAL keeps them",
       {Ev(1, Requested(kHTTP, "n1", 0, 2))},
       Ev(2, Changed(kHTTP, Soft(Status::kCritical), Hard(Status::kCritical, 3), 3)),
       true,
       [](const ReplaySeed& s) { EXPECT_THAT(Seen(s, kHTTP), ElementsAre("n1")); }},
      {"HARD OK keeps them",
       {Ev(1, Requested(kHTTP, "n1", 0, 2))},
       Ev(2, Changed(kHTTP, Hard(Status::kCritical), Hard(Status::kOk), 3)),
       true,
       [](const ReplaySeed& s) { EXPECT_THAT(Seen(s, kHTTP), ElementsAre("n1")); }},
      {"a refused change keeps them",
       {Ev(1, Requested(kHTTP, "n1", 0, 2), 5)},
       Ev(2, Changed(kHTTP, Hard(Status::kWarning), Hard(Status::kCritical), 3), 4),
       false,
       [](const ReplaySeed& s) { EXPECT_THAT(Seen(s, kHTTP), ElementsAre("n1")); }},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    ReplaySeed seed = engine::NewReplaySeed();
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it do not run.
    for (const eventlog::Event& e : c.before) ASSERT_TRUE(seed.Fold(e));
    EXPECT_EQ(seed.Fold(c.event), c.folded);
    c.check(seed);
  }
}

// A started mark needs a fixed downtime that the object's row lists, and it goes when that
// downtime or the row goes. A flexible one is left unmarked.
TEST(ReplaySeedFold, MarksStartedFixedDowntimes) {
  // This event and the flexible one below both have seq 1, so a case uses one or the other, not
  // both.
  const eventlog::Event fixed =
      Ev(1, eventlog::NewDowntimeScheduled(kHTTP, "d-fixed", "bob", "", At(0), At(60), At(0)));
  const eventlog::Event flexible =
      Ev(1, eventlog::NewFlexibleDowntimeScheduled(kHTTP, "d-flex", "bob", "", At(0), At(60),
                                                   absl::Minutes(10), At(0)));
  const eventlog::Event start_fixed =
      Ev(2, eventlog::NewDowntimeStarted(kHTTP, "d-fixed", At(1), At(60)));
  struct Case {
    std::string name;
    std::vector<eventlog::Event> events;
    std::vector<std::string> started;  // of d-fixed and d-flex, in that order
  };
  // In the last case d-next is scheduled at minute 61, after d-fixed ended at 60. Folding it drops
  // the expired downtime from the row, and the mark has to go with it.
  const Case cases[] = {
      {"a started fixed downtime", {fixed, start_fixed}, {"d-fixed"}},
      {"started twice", {fixed, start_fixed, start_fixed}, {"d-fixed"}},
      {"a started flexible downtime is not marked",
       {flexible, Ev(2, eventlog::NewDowntimeStarted(kHTTP, "d-flex", At(1), At(11)))},
       {}},
      {"a start of a downtime the row does not list",
       {Ev(1, Executed(kHTTP, Status::kOk, "", 0)), start_fixed},
       {}},
      {"cancelled",
       {fixed, start_fixed, Ev(3, eventlog::NewDowntimeCancelled(kHTTP, "d-fixed", "", At(2)))},
       {}},
      {"retired", {fixed, start_fixed, Ev(3, eventlog::NewObjectRetired(kHTTP, At(2)))}, {}},
      {"dropped with the downtime once it expired from the row",
       {fixed, start_fixed,
        Ev(3, eventlog::NewDowntimeScheduled(kHTTP, "d-next", "bob", "", At(90), At(100), At(61)))},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaySeed seed;
    // The result is dropped because these cases judge only the marks; "started twice" even folds
    // the same event with seq 2 again.
    for (const eventlog::Event& e : c.events) (void)seed.Fold(e);
    std::vector<std::string> started;
    // Asks for the two ids in a fixed order, so the list compares directly with the expected one
    // without sorting.
    for (const char* id : {"d-fixed", "d-flex"}) {
      if (seed.DowntimeStarted(kHTTP, id)) started.push_back(id);
    }
    EXPECT_EQ(started, c.started);
  }

  // The loop folds its own facts (seq 0) through FoldProjected: they mark too.
  ReplaySeed seed;
  // Wraps the same payload in a new event with seq 7, which gives the seed a last seq to hold on
  // to below.
  ASSERT_TRUE(seed.Fold(Ev(7, *fixed.payload)));
  ASSERT_TRUE(seed.FoldProjected(Ev(0, *start_fixed.payload)));
  EXPECT_TRUE(seed.DowntimeStarted(kHTTP, "d-fixed"));
  // FoldProjected leaves the last seq alone; taking over the seq 0 of the loop's own event would
  // move it backwards.
  EXPECT_EQ(seed.LastSeq(), 7u);

  // A row the loop deletes itself (a reload removing the object) takes its
  // marks along once the object comes back with a new row.
  seed.Projected().erase(kHTTP);
  // The new row lists d-fixed under the same id, but no start has been folded since the erase, so
  // a mark left over from the old row must not count for it.
  ASSERT_TRUE(seed.Fold(Ev(8, *fixed.payload)));
  EXPECT_FALSE(seed.DowntimeStarted(kHTTP, "d-fixed"));
}

// An acknowledged, commented row with a started fixed downtime, a flexible
// one and one that ends before the retirement at minute 60 (At(60)).
std::vector<eventlog::Event> Suppressed(const state::ObjectID& id) {
  // The seqs run from 1 to 7, so callers retire the object with seq 8. Only d-fixed gets a start
  // event, which makes it the one mark a retirement can carry over.
  return {
      Ev(1, Changed(id, {}, Hard(Status::kCritical), 1)),
      Ev(2, eventlog::NewAcknowledgementSet(id, "ann", "on it", true, At(2))),
      Ev(3, eventlog::NewCommentAdded(id, "c1", "ann", "rack 4", At(2))),
      Ev(4, eventlog::NewDowntimeScheduled(id, "d-fixed", "bob", "", At(0), At(600), At(2))),
      Ev(5, eventlog::NewDowntimeStarted(id, "d-fixed", At(2), At(600))),
      Ev(6, eventlog::NewDowntimeScheduled(id, "d-gone", "bob", "", At(0), At(30), At(2))),
      Ev(7, eventlog::NewFlexibleDowntimeScheduled(id, "d-flex", "bob", "", At(0), At(600),
                                                   absl::Minutes(30), At(2))),
  };
}

// A retirement stores the row's acknowledgement, comments and unfinished downtimes in Retired().
// The entry goes when the object gets a new row or when a reload comes a full day after the
// retirement.
TEST(ReplaySeedFold, KeepsWhatARetiredRowLeavesForADay) {
  const state::ObjectID web = state::NewHostID("web");
  // The limit is exclusive: the cases below keep the entry one nanosecond short of this duration
  // and drop it at exactly this duration.
  const absl::Duration day = engine::kRetiredKept;
  const auto retire = [&](uint64_t seq, const state::ObjectID& id, base::Time at) {
    return Ev(seq, eventlog::NewObjectRetired(id, at));
  };
  struct Case {
    std::string name;
    std::vector<eventlog::Event> after;  // the retirement of kHTTP at At(60)
    bool kept;
  };
  // Age is measured between event times, not against a clock, so replaying the same log gives the
  // same outcome whenever it runs. A second retirement that finds no row must not overwrite the
  // entry.
  const Case cases[] = {
      {"retired", {}, true},
      {"retired twice: the second finds no row", {retire(9, kHTTP, At(61))}, true},
      {"a kind that starts no row",
       {Ev(9, eventlog::NewAcknowledgementCleared(kHTTP, "", At(61)))},
       true},
      {"another object retired", {retire(9, web, At(61))}, true},
      {"a new row: the object is back", {Ev(9, Executed(kHTTP, Status::kOk, "", 61))}, false},
      {"a reload just under a day later",
       {Ev(9, eventlog::NewConfigReloaded(0, 0, 0, 0, At(60) + day - absl::Nanoseconds(1), "g"))},
       true},
      {"a reload a day later",
       {Ev(9, eventlog::NewConfigReloaded(0, 0, 0, 0, At(60) + day, "g"))},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaySeed seed;
    for (const eventlog::Event& e : Suppressed(kHTTP)) ASSERT_TRUE(seed.Fold(e));
    ASSERT_TRUE(seed.Fold(Ev(8, eventlog::NewObjectRetired(kHTTP, At(60)))));
    for (const eventlog::Event& e : c.after) ASSERT_TRUE(seed.Fold(e));
    // Fatal on purpose: the lookup with at() below needs the entry to exist.
    ASSERT_EQ(seed.Retired().contains(kHTTP), c.kept);
    if (!c.kept) continue;
    const engine::RetiredRow& r = seed.Retired().at(kHTTP);
    // Still At(60) after the second retirement at At(61), and after a reload within the day.
    EXPECT_EQ(r.at, At(60));
    // Only what a return gets back: no state, output or switches.
    projection::Object want = projection::NewObject(kHTTP);
    want.ack_author = "ann";
    want.ack_comment = "on it";
    want.comments = {projection::NewComment("c1", "ann", "rack 4", At(2))};
    want.suppression = want.suppression.SetAck(true);
    // d-gone ended at minute 30, before the retirement at 60, so it is not kept. The other two
    // last until 600.
    want.suppression.downtimes = {
        notify::NewFixedDowntime(notify::NewDowntimeMeta("d-fixed", "bob", ""), At(0), At(600)),
        notify::NewFlexibleDowntime(notify::NewDowntimeMeta("d-flex", "bob", ""), At(0), At(600),
                                    absl::Minutes(30)),
    };
    EXPECT_EQ(r.row, want);
    // The marks are stored beside the row, so a returning downtime can still be known as started.
    EXPECT_THAT(r.started, ElementsAre("d-fixed"));
  }

  // A row with nothing to give back leaves nothing, and replaces what an
  // earlier retirement kept.
  ReplaySeed seed;
  for (const eventlog::Event& e : Suppressed(kHTTP)) ASSERT_TRUE(seed.Fold(e));
  ASSERT_TRUE(seed.Fold(Ev(8, eventlog::NewObjectRetired(kHTTP, At(60)))));
  seed.Projected().emplace(kHTTP, projection::NewObject(kHTTP));  // the loop's own row
  // Without the row put back above, this retirement would find none and the earlier entry would
  // stay, as in the "retired twice" case. With a bare row it clears the entry.
  ASSERT_TRUE(seed.Fold(Ev(9, eventlog::NewObjectRetired(kHTTP, At(70)))));
  EXPECT_FALSE(seed.Retired().contains(kHTTP));
  // This row has a check result but no acknowledgement, comment or downtime, so its retirement has
  // nothing to keep.
  ASSERT_TRUE(seed.Fold(Ev(10, Executed(web, Status::kOk, "", 70))));
  ASSERT_TRUE(seed.Fold(Ev(11, eventlog::NewObjectRetired(web, At(71)))));
  EXPECT_THAT(seed.Retired(), IsEmpty());

  // Copies keep their own.
  ReplaySeed kept;
  for (const eventlog::Event& e : Suppressed(kHTTP)) ASSERT_TRUE(kept.Fold(e));
  ASSERT_TRUE(kept.Fold(Ev(8, eventlog::NewObjectRetired(kHTTP, At(60)))));
  ReplaySeed deep = engine::NewSeedCopy(kept);
  // Brings the object back in the source seed only, which drops the source's entry. The deep copy
  // was taken before and must still have it.
  ASSERT_TRUE(kept.Fold(Ev(9, Executed(kHTTP, Status::kOk, "", 61))));
  EXPECT_TRUE(deep.Retired().contains(kHTTP));
}

// A plain copy shares the maps with its source but has its own last seq. NewSeedCopy duplicates
// the rows, marks, ids, notification state and program, and leaves out the epochs and the
// generation.
TEST(ReplaySeed, CopiesShareMapsAndNewSeedCopySharesNothing) {
  ReplaySeed seed;
  ASSERT_TRUE(seed.Fold(Ev(1, eventlog::NewConfigReloaded(1, 0, 0, 0, At(0), "g1"))));
  ASSERT_TRUE(seed.Fold(Ev(2, eventlog::NewProgramNotificationsSet(false, "admin", At(0)))));
  // The object's events carry epoch 6, so the 0 expected from the deep copy at the end shows that
  // epochs were left out.
  ASSERT_TRUE(seed.Fold(
      Ev(3, eventlog::NewDowntimeScheduled(kHTTP, "d1", "", "", At(0), At(60), At(0)), 6)));
  ASSERT_TRUE(seed.Fold(Ev(4, eventlog::NewDowntimeStarted(kHTTP, "d1", At(1), At(60)), 6)));
  ASSERT_TRUE(seed.Fold(Ev(5, Requested(kHTTP, "n1", 0, 1), 6)));

  // Both copies are taken at seq 5. The two folds after them go to the source alone, so a
  // difference between the copies comes from sharing.
  ReplaySeed shared = seed;
  ReplaySeed deep = engine::NewSeedCopy(seed);
  ASSERT_TRUE(seed.Fold(Ev(6, eventlog::NewDowntimeCancelled(kHTTP, "d1", "", At(2)), 6)));
  ASSERT_TRUE(seed.Fold(Ev(7, Requested(kHTTP, "n2", 0, 2), 6)));

  // The cancellation was folded into the source, yet it shows here because the row is shared.
  EXPECT_THAT(Row(shared, kHTTP)->suppression.downtimes, IsEmpty());
  EXPECT_THAT(Seen(shared, kHTTP), ElementsAre("n1", "n2"));
  EXPECT_EQ(shared.LastSeq(), 5u) << "a copy's last seq is its own";

  // Guards the dereference below; the deep copy must hold a row of its own, with the downtime the
  // source has since cancelled.
  ASSERT_NE(Row(deep, kHTTP), nullptr);
  EXPECT_EQ(Row(deep, kHTTP)->suppression.downtimes.size(), 1u);
  EXPECT_TRUE(deep.DowntimeStarted(kHTTP, "d1"));
  EXPECT_THAT(Seen(deep, kHTTP), ElementsAre("n1"));
  EXPECT_EQ(deep.NotifyStates().at(kHTTP).count, 1);
  EXPECT_EQ(deep.LastSeq(), 5u);
  EXPECT_TRUE(deep.Program().notifications_disabled);
  EXPECT_EQ(deep.SeenEpoch(kHTTP), 0u) << "epochs are not copied";
  EXPECT_EQ(deep.ConfigGeneration(), "") << "nor is the generation";
}

// Objects() sorts by the text of the id. The character "-" sorts before "/", so host a-1 comes
// between host a and its service a/x; comparing host names first would give a, a/x, a-1.
TEST(ReplaySeed, ObjectsComeInTextOrderAndAreCounted) {
  const state::ObjectID a = state::NewHostID("a");
  const state::ObjectID a1 = state::NewHostID("a-1");
  const state::ObjectID ax = state::NewServiceID("a", "x");
  ReplaySeed seed;
  // The rows are created in the reverse of the expected order, so creation order cannot pass for
  // sorting.
  ASSERT_TRUE(seed.Fold(Ev(1, Executed(ax, Status::kOk, "", 0))));
  ASSERT_TRUE(seed.Fold(Ev(2, eventlog::NewAcknowledgementSet(a1, "ann", "", false, At(0)))));
  ASSERT_TRUE(
      seed.Fold(Ev(3, eventlog::NewDowntimeScheduled(a, "d1", "", "", At(0), At(60), At(0)))));
  std::vector<std::string> texts;
  for (const projection::Object& o : seed.Objects()) texts.push_back(o.id.String());
  EXPECT_THAT(texts, ElementsAre("a", "a-1", "a/x"));
  EXPECT_EQ(seed.StateCount(), 3u);
  // Host a has a downtime and a-1 an acknowledgement. The service a/x has only a check result and
  // is not counted.
  EXPECT_EQ(seed.SuppressionCount(), 2u);
}

}  // namespace
