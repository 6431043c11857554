/*
 * Runs a snapshotter's loop on a thread of its own and checks when it saves, what it saves and
 * what it reports. A test applies events and moves the fake clock, while FakeStore passes
 * attempted snapshots back through a channel. The threads meet in NextAttempt (a save has begun),
 * AwaitTurn (the loop is back on its timer) and Stop (the loop has ended). An attempt is announced
 * before its outcome is known, so the observer and the log are read only after AwaitTurn or Stop.
 */
#include "engine/snapshotter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/fake.h"
#include "engine/replay_seed.h"
#include "engine/replay_testing.h"
#include "engine/snapshot_format.h"
#include "eventlog/payload.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace state = orvel::state;
using engine::ReplaySeed;
using engine::testing::At;
using engine::testing::Ev;
using engine::testing::Executed;
using engine::testing::RecordingObserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr absl::Duration kInterval = absl::Minutes(5);
// Real time, unlike kInterval, which passes only on the fake clock: a save or timer that never
// comes becomes a failure, not a hang.
constexpr absl::Duration kPatience = absl::Seconds(20);

// Tells of every save attempt; fails while `fail` is set; while `hold` is
// set, waits in each attempt until the test sends on `release`.
class FakeStore final : public engine::SnapshotStore {
 public:
  base::Status SaveSnapshot(const base::Context& ctx, const eventlog::Snapshot& snapshot) override {
    // Read before the attempt is announced: the test may clear it right after.
    const bool held = hold;
    (void)attempts.TrySend(snapshot);
    if (held) ORVEL_RETURN_IF_ERROR(release.Recv(ctx).status());
    if (fail) return base::Error("store down");
    return base::OkStatus();
  }

  const base::Chan<eventlog::Snapshot> attempts{64};
  const base::Chan<int> release{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};
};

class SnapshotterTest : public ::testing::Test {
 protected:
  // A fatal assertion can leave a test before its Stop. The loop must still be joined, because it
  // uses the members below and destroying a joinable std::thread ends the program.
  ~SnapshotterTest() override {
    if (thread_.joinable()) (void)Stop();
  }

  void Start(uint64_t every, const ReplaySeed& seed = ReplaySeed()) {
    auto store = std::make_unique<FakeStore>();
    store_ = store.get();
    snap_ = engine::NewSnapshotter(
        std::move(store), clk_, every, kInterval,
        base::log::NewLogger(sink_, {.format = base::log::Format::kJSON,
                                     .zone = absl::UTCTimeZone(),
                                     .now = [] { return absl::UnixEpoch(); }}),
        seed, observer_);
    // Copied into members because the loop and Stop use them after this method returns; both are
    // set before the thread starts.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { result_ = snap_->RunLoop(ctx_); });
  }

  // Needs a running thread, so at most once per Start. The join orders the thread's write of
  // result_ before the read.
  base::Status Stop() {
    cancel_();
    thread_.join();
    return result_;
  }

  // Applies events seq from..to, each a result of its own object.
  void Apply(uint64_t from, uint64_t to) {
    // Both ends are included and every seq gets its own host: Apply(8, 12) adds five objects, h8
    // to h12.
    for (uint64_t seq = from; seq <= to; ++seq) {
      const state::ObjectID id = state::NewHostID(absl::StrCat("h", seq));
      ORVEL_ASSERT_OK(
          snap_->Apply(base::Context(), Ev(seq, Executed(id, state::Status::kOk, "", 0))));
    }
  }

  // The next save attempt.
  eventlog::Snapshot NextAttempt() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kPatience);
    base::Result<eventlog::Snapshot> got = store_->attempts.Recv(ctx);
    cancel();
    EXPECT_TRUE(got.ok()) << "no save attempt";
    return got.ok() ? *got : eventlog::Snapshot{};
  }

  // Returns once the service waits on a timer again (its turn has ended).
  void AwaitTurn(size_t timers = 1) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kPatience);
    ORVEL_EXPECT_OK(clk_->WaitForTimers(ctx, timers));
    cancel();
  }

  std::vector<std::string> Records() const { return sink_->Lines(); }

  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(At(0));
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  RecordingObserver observer_;
  FakeStore* store_ = nullptr;
  std::unique_ptr<engine::Snapshotter> snap_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(SnapshotterTest, SavesAfterTheIntervalAndAfterEveryEventsButNothingTwice) {
  Start(/*every=*/4);
  // Without this the clock could move before the loop sets its timer, which would then count from
  // the later time and not fire.
  AwaitTurn();
  Apply(1, 1);
  clk_->Advance(kInterval);
  EXPECT_EQ(NextAttempt().seq, 1u);

  AwaitTurn();
  clk_->Advance(kInterval);
  // An empty channel says something only once the turn that the timer started is over.
  AwaitTurn();
  EXPECT_FALSE(store_->attempts.TryRecv()) << "nothing new since the last save";

  // The clock stands still here, so the event count alone makes this save due. It is expected at
  // seq 4 although only three events follow the save at seq 1: that save does not start the count
  // anew.
  Apply(2, 4);
  const eventlog::Snapshot by_count = NextAttempt();
  EXPECT_EQ(by_count.seq, 4u);
  EXPECT_EQ(engine::NewSnapshotSeed(by_count).value().StateCount(), 4u);

  EXPECT_TRUE(base::Is(Stop(), base::kErrCanceled));
  EXPECT_FALSE(store_->attempts.TryRecv()) << "the stop found nothing new either";
  EXPECT_THAT(observer_.saved(),
              ElementsAre(Pair(1u, ::testing::Gt(0u)), Pair(4u, by_count.state.size())));
  EXPECT_THAT(Records(),
              ElementsAre(HasSubstr(R"("msg":"engine: snapshot written","seq":1,"objects":1})"),
                          HasSubstr(R"("msg":"engine: snapshot written","seq":4,"objects":4})")));
}

TEST_F(SnapshotterTest, TheFinalSaveHoldsEveryAppliedEventAndWhatTheSeedHad) {
  ReplaySeed seed;
  // Written by an earlier run whose epoch was far above the one stamping the
  // events applied below.
  ASSERT_TRUE(seed.Fold(Ev(7, eventlog::NewProgramNotificationsSet(false, "admin", At(0)), 7000)));
  // With 1000 events between saves and a clock that never moves, nothing is due before Stop, so
  // the attempt received below is the final save.
  Start(/*every=*/1000, seed);
  EXPECT_EQ(snap_->AppliedSeq(), 7u);
  Apply(8, 12);
  EXPECT_EQ(snap_->AppliedSeq(), 12u);

  EXPECT_TRUE(base::Is(Stop(), base::kErrCanceled));
  const eventlog::Snapshot last = NextAttempt();
  EXPECT_EQ(last.seq, 12u);
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed stored, engine::NewSnapshotSeed(last));
  EXPECT_EQ(stored.StateCount(), 5u);
  EXPECT_TRUE(stored.Program().notifications_disabled);
  EXPECT_EQ(stored.MaxEpoch(), 7000u);
  EXPECT_EQ(seed.StateCount(), 0u) << "the snapshotter folds into its own copy";
}

TEST_F(SnapshotterTest, AFailedSaveIsLoggedCountedAndTriedAgain) {
  Start(/*every=*/1000);
  store_->fail = true;
  AwaitTurn();
  Apply(1, 1);
  clk_->Advance(kInterval);
  EXPECT_EQ(NextAttempt().seq, 1u);
  AwaitTurn();
  EXPECT_EQ(observer_.save_errors(), 1);
  EXPECT_THAT(observer_.saved(), IsEmpty());
  EXPECT_THAT(
      Records(),
      ElementsAre(HasSubstr(R"("level":"ERROR","msg":"engine: snapshot","error":"store down"})")));

  // No event is applied in between, so only the still unsaved seq 1 can make the next interval
  // save.
  store_->fail = false;
  clk_->Advance(kInterval);
  EXPECT_EQ(NextAttempt().seq, 1u) << "the same seq again: nothing was stored";
  EXPECT_TRUE(base::Is(Stop(), base::kErrCanceled));
  EXPECT_THAT(observer_.saved(), ElementsAre(Pair(1u, ::testing::Gt(0u))));
  EXPECT_EQ(observer_.save_errors(), 1);
}

TEST_F(SnapshotterTest, TheFollowerNeverWaitsForASave) {
  Start(/*every=*/2);
  store_->hold = true;
  Apply(1, 2);
  ASSERT_EQ(NextAttempt().seq, 2u);  // the service is now inside the store

  // Many more due signals than the service can take: none of them waits.
  Apply(3, 40);
  // Reaching this line is itself a check: only this thread can release the held save, so an Apply
  // that waited for it would never return. At every 2, events 3 to 40 make a save due 19 times.
  EXPECT_EQ(snap_->AppliedSeq(), 40u);

  // Cleared before the release: the held attempt has already read the flag, while the next one
  // must find it clear or it would wait for a second release that does not come.
  store_->hold = false;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kPatience);
  ORVEL_ASSERT_OK(store_->release.Send(ctx, 1));
  cancel();
  EXPECT_EQ(NextAttempt().seq, 40u) << "one pending signal covers all the others";
  EXPECT_TRUE(base::Is(Stop(), base::kErrCanceled));
}

}  // namespace
