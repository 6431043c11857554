#include "engine/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "engine/replay_testing.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace state = orvel::state;
using engine::testing::Ev;
using engine::testing::Executed;

TEST(Tail, ApplyReturnsOnceTheLoopTookTheEvent) {
  std::unique_ptr<engine::Tail> tail = engine::NewTail();
  const eventlog::Event event = Ev(3, Executed(state::NewHostID("web"), state::Status::kOk, "", 0));
  base::Status applied = base::Error("not returned");
  std::thread follower([&] { applied = tail->Apply(base::Context(), event); });

  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
  base::Result<eventlog::Event> taken = tail->Events().Recv(ctx);
  cancel();
  follower.join();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, event);
  ORVEL_EXPECT_OK(applied);
}

TEST(Tail, ApplyGivesTheContextsErrorWhenStoppedFirst) {
  std::unique_ptr<engine::Tail> tail = engine::NewTail();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status applied;
  std::thread follower([&, &ctx = ctx] {
    applied = tail->Apply(ctx, Ev(1, Executed(state::NewHostID("web"), state::Status::kOk, "", 0)));
  });
  cancel();
  follower.join();
  EXPECT_TRUE(base::Is(applied, base::kErrCanceled)) << applied.ToString();
  EXPECT_FALSE(tail->Events().TryRecv()) << "an event not taken is not handed over later";
}

TEST(Tail, AFollowerHandsEveryEventOverInOrder) {
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  const base::Context background;
  for (int i = 0; i < 3; ++i) {
    ORVEL_ASSERT_OK(log->Append(background, {1, "engine-2"},
                                {Executed(state::NewHostID("web"), state::Status::kOk, "", i)}));
  }
  std::unique_ptr<engine::Tail> tail = engine::NewTail();
  std::unique_ptr<eventlog::Follower> follower =
      eventlog::NewFollower(*log, {.seq = 1, .follow = true}, *tail);
  auto [ctx, cancel] = base::WithCancel(background);
  base::Status ran;
  std::thread runner([&, &ctx = ctx] { ran = follower->RunLoop(ctx); });

  auto [recv_ctx, recv_cancel] = base::WithTimeout(background, absl::Seconds(20));
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 2; ++i) {
    base::Result<eventlog::Event> e = tail->Events().Recv(recv_ctx);
    ASSERT_TRUE(e.ok());
    seqs.push_back(e->seq);
  }
  recv_cancel();
  cancel();
  runner.join();
  EXPECT_THAT(seqs, ::testing::ElementsAre(2u, 3u));
  EXPECT_TRUE(base::Is(ran, base::kErrCanceled)) << ran.ToString();
}

}  // namespace
