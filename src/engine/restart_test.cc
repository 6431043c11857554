// A restart of the engine over the same file log: the first run stops with
// its snapshotter saving, the second starts from that snapshot plus the
// events written after it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "command/command.h"
#include "command/target.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "deliver/request.h"
#include "deliver/requester.h"
#include "engine/loop.h"
#include "engine/loop_testing.h"
#include "engine/ownership.h"
#include "engine/replay.h"
#include "engine/replay_seed.h"
#include "engine/replay_testing.h"
#include "engine/snapshot_format.h"
#include "engine/snapshotter.h"
#include "eventlog/follower.h"
#include "eventlog/payload.h"
#include "graph/graph.h"
#include "notify/policy.h"
#include "sched/sched.h"
#include "testutil/testutil.h"

namespace orvel::engine {
namespace {

using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoopHarness;
using testing::LoopParams;
using testing::LoopT0;

const state::ObjectID kWeb = state::NewHostID("web");
const state::ObjectID kHTTP = state::NewServiceID("web", "http");

state::Check Check(int attempts = 1) {
  return state::NewCheck(absl::Seconds(60), absl::Seconds(60), absl::Seconds(5), attempts);
}

PolicyMap Policies() {
  PolicyMap p;
  p[kHTTP] =
      notify::Policy{.levels = {notify::EscalationLevel{
                         .contacts = {"ops"}, .renotify_interval = absl::InfiniteDuration()}}};
  return p;
}

std::vector<std::string> Requested(const std::vector<deliver::Request>& requests) {
  std::vector<std::string> out;
  for (const deliver::Request& r : requests) {
    out.push_back(std::string(state::String(r.kind)) + " " + r.object_id.String());
  }
  return out;
}

// Kinds of the events after seq, in order.
std::vector<std::string> KindsAfter(const std::vector<eventlog::Event>& events, uint64_t seq) {
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    if (e.seq > seq) out.emplace_back(eventlog::TypeOf(*e.payload));
  }
  return out;
}

// The snapshotter of a run with its follower, each on its own thread, as the
// process runs them; it saves only when stopped.
class RunningSnapshotter {
 public:
  RunningSnapshotter(eventlog::Log& log, std::shared_ptr<const clock::Clock> clk,
                     testing::RecordingObserver& observer)
      : snap_(NewSnapshotter(std::make_unique<LogSnapshotStore>(log), std::move(clk), 1'000'000,
                             absl::Hours(1000), base::log::Logger(), ReplaySeed(), observer)),
        follower_(eventlog::NewFollower(log, {.seq = 0, .follow = true}, *snap_)) {
    auto [fctx, fcancel] = base::WithCancel(base::Context::Background());
    auto [sctx, scancel] = base::WithCancel(base::Context::Background());
    stop_follower_ = fcancel;
    stop_snapshotter_ = scancel;
    following_ =
        std::async(std::launch::async, [this, fctx = fctx] { return follower_->RunLoop(fctx); });
    saving_ = std::async(std::launch::async, [this, sctx = sctx] { return snap_->RunLoop(sctx); });
  }
  ~RunningSnapshotter() {
    if (saving_.valid()) Stop();
  }

  uint64_t AppliedSeq() const { return snap_->AppliedSeq(); }

  // Stops the snapshotter (which saves once more), then its follower.
  void Stop() {
    stop_snapshotter_();
    (void)saving_.get();
    stop_follower_();
    (void)following_.get();
  }

 private:
  std::unique_ptr<Snapshotter> snap_;
  std::unique_ptr<eventlog::Follower> follower_;
  base::Canceler stop_follower_;
  base::Canceler stop_snapshotter_;
  std::future<base::Status> following_;
  std::future<base::Status> saving_;
};

// The second run starts from the rows and notification states the first one
// left, and requests no notification a second time.
TEST(EngineRestart, StartsFromTheSnapshotAndTailAndNotifiesNothingAgain) {
  for (const testing::CommitterKind committer :
       {testing::CommitterKind::kSync, testing::CommitterKind::kBatched}) {
    SCOPED_TRACE(committer == testing::CommitterKind::kSync ? "sync" : "batched");
    testutil::TempDir dir;
    const LoopParams params{testing::LogKind::kFile, committer};
    const absl::Duration jitter = sched::Jitter(kHTTP.String(), absl::Seconds(60));
    // OK, then soft CRITICAL before the snapshot, hard CRITICAL after it.
    const base::Time soft = LoopT0() + jitter + absl::Minutes(1);
    const base::Time hard = soft + absl::Minutes(1);
    testing::RecordingObserver saves;
    uint64_t snapshot_seq = 0;
    uint64_t first_run_seq = 0;
    {
      LoopHarness h(
          params,
          {{kWeb, Check()}, {kHTTP, Check(2), std::nullopt, {Status::kOk, Status::kCritical}}},
          dir);
      RunningSnapshotter snap(h.log(), h.clk(), saves);
      h.requester().AppendThrough(
          std::make_shared<deliver::Requester>(h.log(), std::make_shared<deliver::MemorySeen>()));
      h.Start(ReplaySeed(), Policies());
      h.RunUntil(soft);
      // Every event of the soft result is in the snapshot.
      ASSERT_TRUE(h.WaitFor([&] {
        const std::vector<eventlog::Event> ev = h.Events();
        return !ev.empty() && snap.AppliedSeq() == ev.back().seq && KindsAfter(ev, 0).size() >= 3;
      }));
      snap.Stop();
      ASSERT_FALSE(saves.saved().empty());
      snapshot_seq = saves.saved().back().first;
      EXPECT_EQ(snapshot_seq, h.Events().back().seq);
      h.RunUntil(hard);
      ASSERT_TRUE(h.WaitFor([&] { return !h.requester().Requests().empty(); }));
      ASSERT_TRUE(h.Stop().ok());
      EXPECT_THAT(Requested(h.requester().Requests()), ElementsAre("PROBLEM web/http"));
      first_run_seq = h.Events().back().seq;
      // The hard change and its notification are in the tail, not the snapshot.
      const std::vector<std::string> tail = KindsAfter(h.Events(), snapshot_seq);
      EXPECT_THAT(tail, ::testing::Contains("state_changed"));
      EXPECT_THAT(tail, ::testing::Contains("notification_requested"));
    }

    LoopHarness h(params, {{kWeb, Check()}, {kHTTP, Check(2), std::nullopt, {Status::kCritical}}},
                  dir);
    const std::vector<state::Host> hosts = {state::NewHost("web", "", {}, Check())};
    const std::vector<state::Service> services = {state::NewService("web", "http", Check(2))};
    graph::Reachability reach = graph::NewReachability(
        std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value()));
    testing::RecordingObserver restores;
    base::Result<ReplaySeed> seed =
        Replay(base::Context::Background(), h.log(), reach, {}, restores);
    ASSERT_TRUE(seed.ok()) << seed.status().ToString();
    EXPECT_THAT(restores.restored(), ElementsAre(snapshot_seq));
    EXPECT_EQ(seed->LastSeq(), first_run_seq);
    ReplaySeed full;
    for (const eventlog::Event& e : h.Events()) (void)full.Fold(e);
    EXPECT_EQ(EncodeSnapshot(*seed).value().state, EncodeSnapshot(full).value().state);

    h.AdvanceTo(hard + absl::Seconds(1));
    h.requester().AppendThrough(std::make_shared<deliver::Requester>(
        h.log(), std::make_shared<deliver::MemorySeen>(seed->SeenNotifications())));
    h.Start(std::move(*seed), Policies());
    h.RunUntil(hard + absl::Minutes(5));
    ASSERT_TRUE(h.Stop().ok());
    EXPECT_THAT(h.requester().Requests(), IsEmpty());
    const std::vector<std::string> second = KindsAfter(h.Events(), first_run_seq);
    EXPECT_THAT(second, ::testing::Contains("check_executed"));
    EXPECT_THAT(second, ::testing::Not(::testing::Contains("state_changed")));
    EXPECT_THAT(second, ::testing::Not(::testing::Contains("notification_requested")));
  }
}

// Kinds and epochs of the events after seq, "kind@epoch", in order.
std::vector<std::string> StampedAfter(const std::vector<eventlog::Event>& events, uint64_t seq) {
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    if (e.seq > seq) {
      out.push_back(absl::StrCat(std::string(eventlog::TypeOf(*e.payload)), "@", e.epoch));
    }
  }
  return out;
}

// A lone engine restarted on a log whose earlier run stamped its events
// with a high epoch (a memory store counts one up per heartbeat, so an
// engine that ran for hours wrote epochs in the thousands). The new run's
// store starts above the replayed seed's highest epoch: it acts for every
// object at once. Started from zero, as a fresh store would, it is fenced.
TEST(EngineRestart, ActsAtOnceOnALogItsEarlierRunStampedWithHighEpochs) {
  constexpr uint64_t kEarlierEpoch = 5000;
  struct Case {
    std::string name;
    bool above_the_log;
  };
  for (const Case& c : {Case{"store above the log's epochs", true}, Case{"store from 0", false}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const LoopParams params{testing::LogKind::kFile, testing::CommitterKind::kSync};
    const std::vector<testing::Object> objects = {{kWeb, Check()}, {kHTTP, Check(2)}};
    const command::Target http = command::NewObjectTarget(kHTTP);
    base::Time stopped_at;
    uint64_t first_run_seq = 0;
    {
      LoopHarness h(params, objects, dir);
      h.Start(ReplaySeed(), {},
              WithOwnership(std::make_shared<testing::NamedOwnership>("engine-1", kEarlierEpoch)));
      h.Step();
      h.Command(command::AddComment{"c-before", http, "ann", "before the crash"});
      stopped_at = h.Step();
      ASSERT_TRUE(h.Stop().ok());
      first_run_seq = h.Events().back().seq;
    }

    LoopHarness h(params, objects, dir);
    const std::vector<state::Host> hosts = {state::NewHost("web", "", {}, Check())};
    const std::vector<state::Service> services = {state::NewService("web", "http", Check(2))};
    graph::Reachability reach = graph::NewReachability(
        std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value()));
    testing::RecordingObserver restores;
    base::Result<ReplaySeed> seed =
        Replay(base::Context::Background(), h.log(), reach, {}, restores);
    ASSERT_TRUE(seed.ok()) << seed.status().ToString();
    EXPECT_EQ(seed->MaxEpoch(), kEarlierEpoch);
    EXPECT_EQ(seed->SeenEpoch(kHTTP), kEarlierEpoch);

    // The membership as the process wires it with memory coordination.
    const std::shared_ptr<coordination::KV> kv = coordination::NewMemoryKV(
        absl::Seconds(10), h.clk(), c.above_the_log ? seed->MaxEpoch() : 0);
    const std::unique_ptr<coordination::Membership> members = coordination::NewMembership(
        kv, "membership/", "engine-1", absl::Seconds(10), h.clk(), {}, nullptr);
    ASSERT_TRUE(members->Join(base::Context::Background()).ok());
    base::Result<coordination::MembersView> view = members->Members(base::Context::Background());
    ASSERT_TRUE(view.ok());
    const std::shared_ptr<MembershipOwnership> own = NewMembershipOwnership("engine-1");
    own->Refresh(*view);
    EXPECT_EQ(own->Epoch() > kEarlierEpoch, c.above_the_log);

    h.AdvanceTo(stopped_at + absl::Seconds(1));
    if (!c.above_the_log) h.SetOwned([](const state::ObjectID&) { return false; });
    h.Start(std::move(*seed), {}, WithOwnership(own));
    h.Command(command::AddComment{"c-after", http, "ann", "after the restart"});
    if (c.above_the_log) {
      h.Step();
      ASSERT_TRUE(h.Stop().ok());
      const std::string e = absl::StrCat("@", own->Epoch());
      EXPECT_THAT(StampedAfter(h.Events(), first_run_seq),
                  ::testing::IsSupersetOf({"comment_added" + e, "check_executed" + e}));
      EXPECT_EQ(h.observer().Get("epoch_behind"), 0);
      EXPECT_EQ(h.observer().Get("not_owned"), 0);
    } else {
      ASSERT_TRUE(h.Stop().ok());
      EXPECT_THAT(StampedAfter(h.Events(), first_run_seq), IsEmpty())
          << "fenced: the command is dropped and no check runs";
      EXPECT_GT(h.observer().Get("epoch_behind"), 0);
    }
    ASSERT_TRUE(kv->Close().ok());
  }
}

}  // namespace
}  // namespace orvel::engine
