/*
 * Drives the table and the projection with hand-made events and compares what their readers
 * return. The table tests cover which events make or remove rows, the order of rows and its
 * generation, restoring, and reading while another thread writes. The projection tests cover the
 * limits of the history and activity lists, and what retiring an object forgets. Two fixtures
 * number the events and feed them in, one to a bare table and the other through a projection over
 * a table that the test can also reach directly.
 */
#include "projection/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace projection = orvel::projection;
namespace state = orvel::state;
using projection::HistoryEntry;
using projection::Object;
using state::StateType;
using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kT0(absl::FromUnixSeconds(1772366400));
// Event times are offsets from one fixed instant, so expected values can be written as At(n) and
// do not depend on the clock.
base::Time At(int seconds) { return kT0 + absl::Seconds(seconds); }

const state::ObjectID kWeb = state::NewServiceID("web1", "http");

// Gives each test an empty table of its own and numbers the events it applies from 1 upwards.
class TableTest : public ::testing::Test {
 protected:
  void Apply(eventlog::Payload p) {
    ORVEL_ASSERT_OK(
        table_->Apply(base::Context::Background(), eventlog::NewEvent(++seq_, {}, std::move(p))));
  }
  // The ids in the order ReadAll gives, which is the first read after a
  // change and so puts the rows in order; Objects must give the same.
  std::vector<std::string> Ids() {
    std::vector<std::string> out, copied;
    table_->ReadAll([&](std::span<const Object* const> rows, uint64_t) {
      for (const Object* o : rows) out.push_back(o->id.String());
    });
    // ReadAll has already rebuilt the order, so Objects takes the path that finds it fresh. A
    // mismatch is reported without ending the test, and the order from ReadAll is still returned
    // for the caller's own check.
    for (const Object& o : table_->Objects()) copied.push_back(o.id.String());
    EXPECT_EQ(out, copied);
    return out;
  }

  std::shared_ptr<projection::Table> table_ = projection::NewTable();
  uint64_t seq_ = 0;
};

// Builds a check result with a fixed warning status and time, so that tests vary only the object,
// the output text and the origin.
eventlog::Payload Check(const state::ObjectID& id, std::string output,
                        eventlog::Origin origin = eventlog::Origin::kActive) {
  return eventlog::NewCheckExecuted(state::NewCheckResult(id, Status::kWarning, std::move(output),
                                                          "", At(1), absl::ZeroDuration()),
                                    eventlog::WithOrigin(origin));
}

TEST_F(TableTest, CheckResultForANewObjectMakesAReachablePendingRow) {
  // The result says kWarning at At(1), but with the stale origin only its output is expected to
  // reach the row: the status stays pending and last_seen stays zero.
  Apply(Check(kWeb, "slow", eventlog::Origin::kStale));
  const std::optional<Object> row = table_->Get(kWeb);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->reachable);
  EXPECT_EQ(row->state.status, Status::kPending);
  EXPECT_EQ(row->output, "slow");
  EXPECT_TRUE(row->last_seen.IsZero());
}

// Applies one event at a time to an empty table. The three removal kinds stop at the missing row,
// and object_retired finds nothing to erase; the other kinds must create the row.
TEST_F(TableTest, WhichEventsMakeARow) {
  struct Case {
    std::string name;
    eventlog::Payload event;
    bool makes_row;
  };
  const std::vector<Case> cases = {
      {"notification_sent", eventlog::NewNotificationSent(kWeb, "n1", "oncall", At(1)), true},
      {"notification_failed",
       eventlog::NewNotificationFailed(kWeb, "n1", "oncall", 1, "down", At(1), false), true},
      {"handler_executed",
       eventlog::NewHandlerExecuted(
           "h", state::HandlerTrigger::kSoft,
           state::NewCheckResult(kWeb, Status::kOk, "", "", At(1), absl::ZeroDuration())),
       true},
      {"acknowledgement_set", eventlog::NewAcknowledgementSet(kWeb, "a", "c", false, At(1)), true},
      {"acknowledgement_cleared", eventlog::NewAcknowledgementCleared(kWeb, "a", At(1)), false},
      {"downtime_cancelled", eventlog::NewDowntimeCancelled(kWeb, "d", "a", At(1)), false},
      {"comment_deleted", eventlog::NewCommentDeleted(kWeb, "c", At(1)), false},
      {"object_retired", eventlog::NewObjectRetired(kWeb, At(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for every case, or a row made by an earlier case would hide one that makes
    // none. The sequence number simply runs on.
    table_ = projection::NewTable();
    Apply(c.event);
    const std::optional<Object> row = table_->Get(kWeb);
    // Must be an ASSERT: it ends the test on a mismatch, so the row is known to exist where it is
    // dereferenced below.
    ASSERT_EQ(row.has_value(), c.makes_row);
    // For acknowledgement_set only the existence of the row is checked; the other rows are
    // compared in full with a bare NewObject.
    if (c.makes_row && !std::holds_alternative<eventlog::AcknowledgementSet>(c.event)) {
      Object want = projection::NewObject(kWeb);
      // A sending is the row's last notification, and nothing else.
      if (std::holds_alternative<eventlog::NotificationSent>(c.event)) {
        want.history.last_notification = At(1);
      }
      EXPECT_EQ(*row, want);
    }
  }
}

// The two config events carry no object and are dropped at the zero id test. The two switches
// return earlier, after folding into the program, so they leave a trace there but no row.
TEST_F(TableTest, ProgramLevelEventsMakeNoRow) {
  Apply(eventlog::NewConfigReloaded(1, 0, 0, 0, At(1), "abc"));
  Apply(eventlog::NewConfigReloadRejected("bad", At(2)));
  Apply(eventlog::NewProgramNotificationsSet(false, "a", At(3)));
  Apply(eventlog::NewContactNotificationsSet("oncall", state::Kind::kHost, false, "a", At(4)));
  EXPECT_THAT(table_->Objects(), IsEmpty());
  // The event passes false for notifications, which is stored inverted as disabled = true; the
  // contact switch likewise adds its scope to contacts_disabled.
  EXPECT_TRUE(table_->Program().notifications_disabled);
  EXPECT_EQ(table_->Program().contacts_disabled,
            (std::vector<projection::ContactScope>{{"oncall", state::Kind::kHost}}));
}

TEST_F(TableTest, RetiredObjectStartsAfreshOnItsNextEvent) {
  Apply(Check(kWeb, "first"));
  Apply(eventlog::NewAcknowledgementSet(kWeb, "a", "c", true, At(2)));
  Apply(eventlog::NewObjectRetired(kWeb, At(3)));
  EXPECT_FALSE(table_->Get(kWeb).has_value());
  // A failed notification makes a row but changes nothing in it, so the row must equal a bare
  // NewObject. Output or acknowledgement surviving from before the retirement would break the
  // equality.
  Apply(eventlog::NewNotificationFailed(kWeb, "n1", "oncall", 1, "down", At(4), false));
  EXPECT_EQ(table_->Get(kWeb), projection::NewObject(kWeb));
}

// The expected order is not that of the printed ids: as text "b" would come before "bp:a", but the
// process belongs to host "a" and sorts after that host's services. "B" comes first because
// capitals precede small letters.
TEST_F(TableTest, ObjectsAreSortedByHostThenKindThenService) {
  for (const state::ObjectID& id :
       {state::NewHostID("b"), state::NewProcessID("a"), state::NewServiceID("a", "z"),
        state::NewServiceID("a", "b"), state::NewHostID("a"), state::NewHostID("B")}) {
    Apply(Check(id, "x"));
  }
  EXPECT_THAT(Ids(), ElementsAre("B", "a", "a/b", "a/z", "bp:a", "b"));
}

// The order is kept between reads: each step changes the table after a
// read, and the next read must show the change (a new row, a retired one,
// a rehash of the rows' storage, a restore) in order.
TEST_F(TableTest, OrderFollowsRowsAddedAndRemovedBetweenReads) {
  const state::ObjectID a = state::NewHostID("a"), ax = state::NewServiceID("a", "x");
  Apply(Check(state::NewHostID("b"), "b"));
  Apply(Check(a, "a"));
  EXPECT_THAT(Ids(), ElementsAre("a", "b"));
  Apply(Check(ax, "ax"));
  EXPECT_THAT(Ids(), ElementsAre("a", "a/x", "b"));
  // An event of a known row changes its copy, not the order.
  Apply(Check(a, "a again"));
  // Three rows still, a, a/x and b, with the new output in the first: the sorted list holds
  // pointers to the rows, so a change in place shows without another sort.
  std::vector<Object> rows = table_->Objects();
  ASSERT_THAT(rows, SizeIs(3));
  EXPECT_EQ(rows[0].output, "a again");
  // Enough new rows to move every row in the table's storage.
  for (int i = 0; i < 200; ++i) Apply(Check(state::NewHostID(absl::StrCat("c", 1000 + i)), "c"));
  rows = table_->Objects();
  ASSERT_THAT(rows, SizeIs(203));
  EXPECT_EQ(rows[0].output, "a again");
  EXPECT_EQ(rows[1].id, ax);
  // a, a/x and b fill places 0 to 2, so host c(1000 + i) stands at 3 + i and c1199 at 202.
  // Starting at 1000 gives all the names four digits, which makes text order agree with number
  // order.
  EXPECT_EQ(rows[3].id.String(), "c1000");
  EXPECT_EQ(rows[202].id.String(), "c1199");
  Apply(eventlog::NewObjectRetired(ax, At(3)));
  rows = table_->Objects();
  ASSERT_THAT(rows, SizeIs(202));
  // With a/x gone, b moves up from place 2 to place 1.
  EXPECT_EQ(rows[1].id.String(), "b");
  // Retiring what has no row changes nothing.
  Apply(eventlog::NewObjectRetired(ax, At(4)));
  EXPECT_THAT(table_->Objects(), SizeIs(202));
  // The rows are passed as z, a to show that the order comes from sorting and not from the input.
  // Restore frees the old rows, so the next read must rebuild the pointers instead of using the
  // ones it had.
  table_->Restore({projection::NewObject(state::NewHostID("z")), projection::NewObject(a)});
  EXPECT_THAT(Ids(), ElementsAre("a", "z"));
}

TEST_F(TableTest, RowsHandedOutAreCopies) {
  Apply(eventlog::NewCommentAdded(kWeb, "c1", "a", "one", At(1)));
  // Taken while only c1 exists. The later events add c2 and delete c1 in the table, yet this copy
  // must still hold just c1.
  std::vector<Object> before = table_->Objects();
  Apply(eventlog::NewCommentAdded(kWeb, "c2", "a", "two", At(2)));
  Apply(eventlog::NewCommentDeleted(kWeb, "c1", At(3)));
  ASSERT_THAT(before, SizeIs(1));
  ASSERT_THAT(before[0].comments, SizeIs(1));
  EXPECT_EQ(before[0].comments[0].id, "c1");
  EXPECT_EQ(table_->Get(kWeb)->comments[0].id, "c2");
}

TEST_F(TableTest, ReadSeesTheRowOrNull) {
  Apply(Check(kWeb, "slow"));
  std::vector<std::string> seen;
  // The second id names the host web1 itself, which has no row: a service's row does not stand in
  // for its host.
  for (const state::ObjectID& id : {kWeb, state::NewHostID("web1")}) {
    // Copies the text out inside the callback, since the row pointer is valid only during the
    // call.
    table_->Read(id, [&](const Object* row) { seen.push_back(row ? row->output : "<none>"); });
  }
  EXPECT_THAT(seen, ElementsAre("slow", "<none>"));
}

// A reader may keep the pointers of ReadAll while the generation stays;
// every change to the set of rows must change it, and nothing else may.
TEST_F(TableTest, ReadAllGenerationChangesExactlyWithTheSetOfRows) {
  const state::ObjectID a = state::NewHostID("a");
  Apply(Check(a, "a"));
  Apply(Check(kWeb, "web"));
  // One action and whether it alters the set of rows, and with it the generation seen by the next
  // read.
  struct Step {
    std::string what;
    std::function<void()> act;
    bool changes;
  };
  // The steps run in order on one table and build on each other: the second retirement of kWeb
  // finds no row only because the step before it removed it. Host a stays throughout and sorts
  // first, which the check on kept[0] relies on.
  const Step steps[] = {
      {"event of a known row", [&] { Apply(Check(a, "a again")); }, false},
      {"comment on a known row", [&] { Apply(eventlog::NewCommentAdded(a, "c", "x", "y", At(2))); },
       false},
      {"removal for no row", [&] { Apply(eventlog::NewCommentDeleted(kWeb, "none", At(2))); },
       false},
      {"program switch", [&] { Apply(eventlog::NewProgramNotificationsSet(false, "x", At(2))); },
       false},
      {"new row", [&] { Apply(Check(state::NewHostID("b"), "b")); }, true},
      {"many new rows",
       [&] {
         for (int i = 0; i < 200; ++i) Apply(Check(state::NewHostID(absl::StrCat("c", i)), "c"));
       },
       true},
      {"retired row", [&] { Apply(eventlog::NewObjectRetired(kWeb, At(3))); }, true},
      {"retired without a row", [&] { Apply(eventlog::NewObjectRetired(kWeb, At(4))); }, false},
      {"restore", [&] { table_->Restore({projection::NewObject(a)}); }, true},
  };
  std::vector<const Object*> kept;
  // The first read rebuilds the order and so gives at least 1; starting from 0 keeps it from being
  // compared with pointers that were never stored.
  uint64_t generation = 0;
  // Returns the generation and, with keep, stores the row pointers for later reads. The inner
  // callback returns nothing, as ASSERT_EQ requires; a failure there leaves only the callback.
  auto read = [&](bool keep) {
    uint64_t now = 0;
    table_->ReadAll([&](std::span<const Object* const> rows, uint64_t g) {
      now = g;
      if (keep) kept.assign(rows.begin(), rows.end());
      // Kept pointers of the same generation are the rows themselves.
      if (g == generation) {
        ASSERT_EQ(rows.size(), kept.size());
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], kept[i]);
        EXPECT_EQ(kept[0]->id, a);
      }
    });
    return now;
  };
  generation = read(true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Reads without keeping, so the pointers from before the step are the ones compared when the
    // generation has not moved.
    const uint64_t now = read(false);
    EXPECT_EQ(now != generation, step.changes);
    // Nothing is applied between the two reads, so the second sees the same generation and stores
    // the pointers that belong to it.
    if (now != generation) generation = read(true);
  }
  table_->ReadAll([&](std::span<const Object* const> rows, uint64_t) {
    ASSERT_THAT(rows, SizeIs(1));
    EXPECT_EQ(rows[0]->id, a);
  });
}

TEST_F(TableTest, RestoreReplacesRowsAndKeepsProgram) {
  Apply(Check(kWeb, "old"));
  Apply(eventlog::NewProgramNotificationsSet(false, "a", At(1)));
  Object a = projection::NewObject(state::NewHostID("a"));
  a.output = "first";
  Object a2 = a;
  a2.output = "second";
  // Host a comes twice with different output; the later one must win and leave a single row.
  table_->Restore({a, projection::NewObject(state::NewHostID("b")), a2});
  EXPECT_THAT(Ids(), ElementsAre("a", "b"));
  EXPECT_EQ(table_->Get(state::NewHostID("a"))->output, "second");
  EXPECT_FALSE(table_->Get(kWeb).has_value());

  // An empty restore clears the rows but leaves the notification switch that was set above.
  table_->Restore({});
  EXPECT_THAT(table_->Objects(), IsEmpty());
  EXPECT_TRUE(table_->Program().notifications_disabled);

  projection::Program p;
  p.flap_detection_disabled = true;
  // Replaces the program as a whole: were it merged with the old one, the notification switch set
  // earlier would remain and the comparison would fail.
  table_->RestoreProgram(p);
  EXPECT_EQ(table_->Program(), p);
}

TEST_F(TableTest, ConcurrentReadersSeeWholeRows) {
  // Run under the tsan preset to catch unguarded access.
  // Two readers, so that one may put the rows in order while the other
  // reads them.
  std::atomic<bool> stop{false};
  auto read = [&] {
    while (!stop.load()) {
      for (const Object& o : table_->Objects()) {
        // The writer gives output and perfdata the same text in each event, so a difference means
        // that a row was read halfway through an update.
        ASSERT_EQ(o.output, o.perfdata);
      }
      table_->ReadAll([](std::span<const Object* const> rows, uint64_t) {
        for (const Object* o : rows) ASSERT_EQ(o->output, o->perfdata);
      });
      (void)table_->Get(kWeb);
      (void)table_->Program();
    }
  };
  std::thread reader(read), other(read);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = absl::StrCat("n", i);
    // i % 50 yields hosts h0 to h49. The first 50 events add rows and make the order stale under
    // the readers; the other 1950 change existing rows in place.
    Apply(eventlog::NewCheckExecuted(
        state::NewCheckResult(state::NewHostID(absl::StrCat("h", i % 50)), Status::kOk, text, text,
                              At(i), absl::ZeroDuration())));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  reader.join();
  other.join();
  EXPECT_THAT(table_->Objects(), SizeIs(50));
}

// --- Projection ---

class ProjectionTest : public ::testing::Test {
 protected:
  // Uses attempt as the event's time as well, so one number identifies an entry and tells its
  // place in the sequence.
  void Change(const state::ObjectID& id, int attempt) {
    const state::State from{Status::kOk, StateType::kHard, 0, At(0), 0, false};
    const state::State to{Status::kCritical, StateType::kSoft, attempt, At(attempt), 0, true};
    Apply(eventlog::NewStateChanged(id, from, to, At(attempt)));
  }
  void Apply(eventlog::Payload p) {
    ORVEL_ASSERT_OK(projection_->Apply(base::Context::Background(),
                                       eventlog::NewEvent(++seq_, {}, std::move(p))));
  }
  static std::vector<int> Attempts(const std::vector<HistoryEntry>& entries) {
    std::vector<int> out;
    for (const HistoryEntry& e : entries) out.push_back(e.attempt);
    return out;
  }

  std::shared_ptr<projection::Table> table_ = projection::NewTable();
  // Declared after table_, which its initializer uses: members are initialized in the order of
  // declaration.
  std::unique_ptr<projection::Projection> projection_ = projection::NewProjection(table_);
  uint64_t seq_ = 0;
};

TEST_F(ProjectionTest, HistoryEntryCarriesBothStatesOfTheChange) {
  Change(kWeb, 2);
  // Status and state type are given as old, then new. The attempt 2 and the true come from the new
  // state; the old one has 0 and false.
  const HistoryEntry want{
      kWeb, Status::kOk, Status::kCritical, StateType::kHard, StateType::kSoft, 2, true, At(2)};
  EXPECT_THAT(projection_->History(kWeb), ElementsAre(want));
  EXPECT_THAT(projection_->RecentHistory(0), ElementsAre(want));
  EXPECT_EQ(projection_->Get(kWeb)->state.attempt, 2) << "the table is fed too";
  EXPECT_THAT(projection_->Rows(), SizeIs(1));
  EXPECT_THAT(projection_->History(state::NewHostID("none")), IsEmpty());
}

TEST_F(ProjectionTest, HistoryPerObjectKeepsTheNewestHundred) {
  // 150 changes against a limit of 100 push out 1 to 50, which leaves 150 down to 51.
  for (int i = 1; i <= 150; ++i) Change(kWeb, i);
  const std::vector<int> got = Attempts(projection_->History(kWeb));
  ASSERT_THAT(got, SizeIs(100));
  EXPECT_EQ(got.front(), 150);
  EXPECT_EQ(got.back(), 51);
}

TEST_F(ProjectionTest, RecentHistoryKeepsTheNewestThousandOverAllObjects) {
  // Spread over h0 to h6, 1200 changes pass the overall limit of 1000, so 1 to 200 are dropped. h3
  // alone gets 172 of them (3, 10, ... 1200) and is cut to 100 by its own limit.
  for (int i = 1; i <= 1200; ++i) Change(state::NewHostID(absl::StrCat("h", i % 7)), i);
  const std::vector<int> all = Attempts(projection_->RecentHistory(0));
  ASSERT_THAT(all, SizeIs(1000));
  EXPECT_EQ(all.front(), 1200);
  EXPECT_EQ(all.back(), 201);
  EXPECT_THAT(Attempts(projection_->RecentHistory(5)), ElementsAre(1200, 1199, 1198, 1197, 1196));
  EXPECT_THAT(projection_->RecentHistory(-1), SizeIs(1000));
  EXPECT_THAT(projection_->RecentHistory(5000), SizeIs(1000));
  EXPECT_THAT(projection_->History(state::NewHostID("h3")), SizeIs(100));
}

TEST_F(ProjectionTest, RetiringForgetsTheObjectsHistoryButNotTheRecentList) {
  Change(kWeb, 1);
  Change(state::NewHostID("db"), 2);
  Apply(eventlog::NewObjectRetired(kWeb, At(3)));
  EXPECT_THAT(projection_->History(kWeb), IsEmpty());
  EXPECT_FALSE(projection_->Get(kWeb).has_value());
  // The retired object's change, attempt 1, remains in the list over all objects.
  EXPECT_THAT(Attempts(projection_->RecentHistory(0)), ElementsAre(2, 1));
  // The object's list begins anew: only attempt 4 is in it, and attempt 1 is not brought back from
  // the recent list.
  Change(kWeb, 4);
  EXPECT_THAT(Attempts(projection_->History(kWeb)), ElementsAre(4));
}

// Neither a check result nor a change of reachability is a state_changed event, so no history
// entry is recorded for them.
TEST_F(ProjectionTest, OtherKindsLeaveTheHistoryAlone) {
  Apply(Check(kWeb, "x"));
  Apply(eventlog::NewReachabilityChanged(kWeb, false, At(1)));
  EXPECT_THAT(projection_->History(kWeb), IsEmpty());
  EXPECT_THAT(projection_->RecentHistory(0), IsEmpty());
}

// Activities are kept apart from state changes, newest first, bounded per
// object and overall, and forgotten with the object like its history.
TEST_F(ProjectionTest, ActivitiesAreKeptBesideTheHistory) {
  // 120 comments against a limit of 100 leave those of At(21) to At(120) in the object's list,
  // while the list over all objects has room for the full 120.
  for (int i = 1; i <= 120; ++i) {
    Apply(eventlog::NewCommentAdded(kWeb, absl::StrCat("c", i), "ann", "t", At(i)));
  }
  Change(kWeb, 1);
  Apply(eventlog::NewNotificationSent(state::NewHostID("db"), "n", "oncall", At(200)));
  const std::vector<projection::Activity> web = projection_->Activities(kWeb);
  ASSERT_THAT(web, SizeIs(100));
  EXPECT_EQ(web.front().at, At(120));
  EXPECT_EQ(web.back().at, At(21));
  EXPECT_THAT(projection_->History(kWeb), SizeIs(1)) << "a state change is not pushed out";
  const std::vector<projection::Activity> recent = projection_->RecentActivities(2);
  ASSERT_THAT(recent, SizeIs(2));
  EXPECT_EQ(recent[0].kind, "notification_sent");
  EXPECT_EQ(recent[1].at, At(120));
  Apply(eventlog::NewObjectRetired(kWeb, At(300)));
  EXPECT_THAT(projection_->Activities(kWeb), IsEmpty());
  // 120 comments and one notification. The state change and the retirement are not activities, and
  // retiring leaves the overall list as it was.
  EXPECT_THAT(projection_->RecentActivities(0), SizeIs(121));
  // Reaches the table's program but is not recorded as an activity, so the count stays at 121.
  Apply(eventlog::NewProgramNotificationsSet(false, "ann", At(301)));
  EXPECT_THAT(projection_->RecentActivities(0), SizeIs(121));
  EXPECT_TRUE(projection_->Program().notifications_disabled);
}

TEST_F(ProjectionTest, StartsWithAnEmptyHistoryOverARestoredTable) {
  // Restoring goes straight to the table and passes no event through Apply, which is what fills
  // the history. The new projection therefore shows the row but has no changes to list.
  table_->Restore({projection::NewObject(kWeb)});
  auto fresh = projection::NewProjection(table_);
  EXPECT_THAT(fresh->Rows(), SizeIs(1));
  EXPECT_THAT(fresh->RecentHistory(0), IsEmpty());
}

}  // namespace
