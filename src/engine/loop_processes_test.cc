// Business processes in the engine loop: what a hard change reaches, what is
// evaluated at start and on reload, and whose processes are decided here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/reload_testing.h"
#include "engine/replay_seed.h"
#include "eventlog/payload.h"

namespace orvel::engine {
namespace {

using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoopT0;

// Host db fails hard at its first check; shop refers to db, top only to shop.
constexpr char kChain[] = R"(
hosts: db: {address: "10.0.0.2", check: {type: "tcp", address: "10.0.0.2:5432", max_attempts: 1}}
processes: {
	shop: rule: {ref: "db"}
	top: rule: {process: "shop"}
}
)";

// The events of processes and of db, as "check_executed bp:shop CRITICAL"
// and "state_changed bp:shop".
std::vector<std::string> Story(const std::vector<eventlog::Event>& events) {
  // Keeps log order and skips every other kind of event, such as the record of a reload, so the
  // tests can compare whole lists.
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    if (const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get())) {
      out.push_back("check_executed " + c->result.object_id.String() + " " +
                    std::string(state::String(c->result.status)));
    } else if (const auto* c = std::get_if<eventlog::StateChanged>(e.payload.get())) {
      out.push_back("state_changed " + c->id.String());
    }
  }
  return out;
}

// Owns everything but one object.
class AllBut final : public Ownership {
 public:
  // Fits a process as well as a host, since both are ObjectIDs. OwnerOf and Owns answer from the
  // same id and so cannot disagree.
  explicit AllBut(state::ObjectID not_owned) : not_owned_(std::move(not_owned)) {}
  bool Changed(const coordination::MembersView&) override { return false; }
  // A constant 0 passes the loop's epoch fence as long as the events seen for an object carry no
  // higher epoch.
  uint64_t Epoch() const override { return 0; }
  std::optional<std::string> OwnerOf(const state::ObjectID& id) const override {
    return id == not_owned_ ? "other" : "self";
  }
  bool Owns(const state::ObjectID& id) const override { return id != not_owned_; }
  void Refresh(const coordination::MembersView&) override {}
  std::string Writer() const override { return "self"; }

 private:
  const state::ObjectID not_owned_;
};

// Each test makes its engine as a local, so the engine is gone before TearDown closes the log it
// writes to.
class ProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  // Declared before factory_, which is built from it; members are initialised in the order of
  // their declaration.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(LoopT0());
  testing::ScriptedFactory factory_{clk_};
  testutil::TempDir dir_;
  const state::ObjectID db_ = state::NewHostID("db");

  void TearDown() override { EXPECT_TRUE(log_->Close().ok()); }
  // Runs db's first check and waits until the decision about `last` is logged.
  void FailDB(const state::ObjectID& last) {
    // Time is the fake clock's, so db's check falls due because of this step and not by waiting.
    testing::AdvanceToFirstCheck(*clk_, db_, absl::Seconds(60));
    // A failed assertion leaves only this helper, and the calling test goes on to its next line.
    ASSERT_TRUE(testing::WaitForEvents(*log_, [&](const std::vector<eventlog::Event>& ev) {
      return testing::Executed(ev, last);
    }));
  }
};

// With max_attempts 1 the first CRITICAL is already hard, so one check of db is enough to set off
// both processes. Their results follow db's in the log, shop before top, because top reads the
// status shop has just been given.
TEST_F(ProcessTest, AHardChangeReachesTheProcessAndThoseReferringToItInOnePass) {
  factory_.scripts[db_] = {Status::kCritical};
  auto cfg = testing::LoadCUE(dir_, "c.cue", kChain);
  ASSERT_NE(cfg, nullptr);
  testing::TestEngine engine(*log_, clk_, cfg, factory_);
  engine.Start(NewReplaySeed());
  engine.Sync();
  // Waits for top because it is evaluated last: once its result is logged, shop has been decided
  // as well.
  FailDB(state::NewProcessID("top"));
  ASSERT_TRUE(engine.Stop().ok());
  EXPECT_THAT(Story(testing::AllEvents(*log_)),
              ElementsAre("check_executed db CRITICAL", "state_changed db",
                          "check_executed bp:shop CRITICAL", "state_changed bp:shop",
                          "check_executed bp:top CRITICAL", "state_changed bp:top"));
}

// The clock is not advanced, so db has no result and no hard status. Start therefore takes neither
// process, while the reload takes both and finds UNKNOWN.
TEST_F(ProcessTest, WithoutHardStatusesNothingIsEvaluatedAtStartButEverythingOnReload) {
  auto cfg = testing::LoadCUE(dir_, "c.cue", kChain);
  ASSERT_NE(cfg, nullptr);
  testing::TestEngine engine(*log_, clk_, cfg, factory_);
  engine.Start(NewReplaySeed());
  engine.Sync();
  // Checked before the reload is sent, so the events expected at the end can only come from the
  // reload.
  EXPECT_THAT(Story(testing::AllEvents(*log_)), IsEmpty());
  // The same configuration stands on both sides, which shows that processes are evaluated again
  // even when nothing was edited.
  engine.SendReload(testing::NewTestReload(factory_, cfg.get(), cfg));
  engine.Sync();
  ASSERT_TRUE(engine.Stop().ok());
  EXPECT_THAT(Story(testing::AllEvents(*log_)),
              ElementsAre("check_executed bp:shop UNKNOWN", "state_changed bp:shop",
                          "check_executed bp:top UNKNOWN", "state_changed bp:top"));
}

// db is WARNING in the seed, so shop is taken for its reference to db, and top because shop was
// taken before it, though shop has no hard status yet at that point.
TEST_F(ProcessTest, StartEvaluatesWhatAHardStatusOrAnEvaluatedProcessReaches) {
  auto cfg = testing::LoadCUE(dir_, "c.cue", kChain);
  ASSERT_NE(cfg, nullptr);
  ReplaySeed seed = NewReplaySeed();
  const state::State hard{Status::kWarning, state::StateType::kHard, 1, LoopT0(), 0, false};
  // Folded into the seed and not appended to the log, so the story below holds only what this
  // engine wrote and db does not appear in it.
  seed.Fold(
      eventlog::NewEvent(1, {0, "other"}, eventlog::NewStateChanged(db_, {}, hard, LoopT0())));
  testing::TestEngine engine(*log_, clk_, cfg, factory_);
  engine.Start(std::move(seed));
  engine.Sync();
  ASSERT_TRUE(engine.Stop().ok());
  EXPECT_THAT(Story(testing::AllEvents(*log_)),
              ElementsAre("check_executed bp:shop WARNING", "state_changed bp:shop",
                          "check_executed bp:top WARNING", "state_changed bp:top"));
}

// The walk from db still collects shop, but the evaluation skips it before deciding and stores no
// status for it, while top is owned here and is decided.
TEST_F(ProcessTest, AProcessOwnedElsewhereIsNeverDecidedHere) {
  factory_.scripts[db_] = {Status::kCritical};
  auto cfg = testing::LoadCUE(dir_, "c.cue", kChain);
  ASSERT_NE(cfg, nullptr);
  testing::TestEngine engine(*log_, clk_, cfg, factory_);
  engine.Start(NewReplaySeed(),
               WithOwnership(std::make_shared<AllBut>(state::NewProcessID("shop"))));
  engine.Sync();
  FailDB(state::NewProcessID("top"));
  // The reload evaluates top a second time. It is UNKNOWN again, so the expected list ends with a
  // further result but no second state change.
  engine.SendReload(testing::NewTestReload(factory_, cfg.get(), cfg));
  ASSERT_TRUE(engine.Stop().ok());
  // top reads shop, which nobody here has decided, as unknown.
  EXPECT_THAT(
      Story(testing::AllEvents(*log_)),
      ElementsAre("check_executed db CRITICAL", "state_changed db", "check_executed bp:top UNKNOWN",
                  "state_changed bp:top", "check_executed bp:top UNKNOWN"));
}

}  // namespace
}  // namespace orvel::engine
