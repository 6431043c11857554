// Two engine loops in one process sharing a memory event log, with
// membership over the memory store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coordination/kv.h"
#include "engine/two_engines_testing.h"
#include "eventlog/payload.h"
#include "queue/queue.h"

namespace orvel::engine {
namespace {

using testing::LoopT0;

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = testing::LoadCUE(dir_, "c.cue", testing::TwoHundredObjects());
    ASSERT_NE(cfg_, nullptr);
    ids_ = NewAssembly(factory_, *cfg_).value().objects->IDs();
    ASSERT_EQ(ids_.size(), 200u);
  }
  void TearDown() override {
    e1_.reset();
    e2_.reset();
    EXPECT_TRUE(kv_->Close().ok());
    EXPECT_TRUE(log_->Close().ok());
  }
  std::unique_ptr<testing::ClusterEngine> NewEngine(const std::string& id) {
    return std::make_unique<testing::ClusterEngine>(id, *log_, kv_, clk_, cfg_, factory_);
  }
  testutil::TempDir dir_;
  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(LoopT0());
  std::shared_ptr<coordination::KV> kv_ = coordination::NewMemoryKV(absl::Hours(1), clk_);
  testing::ScriptedFactory factory_{clk_};
  std::shared_ptr<const config::Config> cfg_;
  std::vector<state::ObjectID> ids_;
  std::unique_ptr<testing::ClusterEngine> e1_, e2_;
};

TEST_F(TwoEngines, EachChecksOnlyItsHalfAndTheSurvivorTakesOverALeaver) {
  testing::ExpectHalvesThenTakeOver(*log_, kv_, cfg_);
}

TEST_F(TwoEngines, ACommandIsForwardedToItsOwnerAndAppliedOnce) {
  std::shared_ptr<queue::Queue> q = queue::NewMemoryQueue();
  testing::ExpectForwardedOnceAndStillNotOwnedDropped(*log_, kv_, cfg_, q, q);
}

TEST_F(TwoEngines, NothingIsOwnedOrCheckedBeforeTheFirstView) {
  e1_ = NewEngine("e1");
  // Not joined: the first listing has no members.
  e1_->Start();
  clk_->Advance(absl::Seconds(60));
  for (const state::ObjectID& id : ids_) EXPECT_FALSE(e1_->ownership().Owns(id));
  e1_->Stop();
  EXPECT_TRUE(testing::Checkers(testing::AllEvents(*log_)).empty());
}

TEST_F(TwoEngines, AHigherEpochOnTheLogFencesAnObjectUntilTheEpochCatchesUp) {
  // Two hosts in the order of their first checks.
  state::ObjectID first = state::NewHostID("h000"), second = state::NewHostID("h001");
  if (sched::Jitter(second.String(), absl::Seconds(60)) <
      sched::Jitter(first.String(), absl::Seconds(60))) {
    std::swap(first, second);
  }
  auto own = NewMembershipOwnership("e1");
  coordination::MembersView view;
  view.members = {{"e1", 1}};
  view.epoch = 1;
  own->Refresh(view);
  base::Chan<eventlog::Event> tail;
  base::Chan<coordination::MembersView> updates;
  testing::TestEngine engine(*log_, clk_, cfg_, factory_);
  engine.Start(NewReplaySeed(), WithOwnership(own), WithTail(tail), WithMembershipUpdates(updates));
  ASSERT_TRUE(updates.Send(base::Context::Background(), view).ok());  // armed from the start time
  // Another engine with a newer view wrote for both hosts.
  for (const state::ObjectID& id : {first, second}) {
    ASSERT_TRUE(
        tail.Send(base::Context::Background(),
                  eventlog::NewEvent(
                      1, {7, "e2"}, eventlog::NewObjectNotificationsSet(id, true, "ops", LoopT0())))
            .ok());
  }
  testing::AdvanceToFirstCheck(*clk_, first, absl::Seconds(60));
  ASSERT_TRUE(testing::WaitForEvents(*log_, [&](const std::vector<eventlog::Event>&) {
    return engine.observer().Get("not_owned") >= 1;
  }));
  EXPECT_GE(engine.observer().Get("epoch_behind"), 1);
  // The same member, a newer epoch: no change, yet the epoch is taken.
  view.epoch = 7;
  ASSERT_TRUE(updates.Send(base::Context::Background(), view).ok());
  testing::AdvanceToFirstCheck(*clk_, second, absl::Seconds(60));
  ASSERT_TRUE(testing::WaitForEvents(*log_, [&](const std::vector<eventlog::Event>& ev) {
    return testing::Executed(ev, second);
  }));
  // The refused host lost its due time at the fence; once the epoch caught
  // up it is armed again and checked within an interval.
  clk_->Advance(absl::Seconds(60));
  EXPECT_TRUE(testing::WaitForEvents(
      *log_, [&](const std::vector<eventlog::Event>& ev) { return testing::Executed(ev, first); }));
  ASSERT_TRUE(engine.Stop().ok());
  EXPECT_EQ(own->Epoch(), 7u);
}

}  // namespace
}  // namespace orvel::engine
