/*
 * Plays both sides of the hand-over: another thread calls Apply as the follower does, and the test
 * receives from Events() as the loop does. The channel has no room, so an event that is to be
 * handed over needs that second thread, while one that is left can be applied directly. The first
 * three tests never call Own and so see every event offered; the last two name a writer and also
 * check how CaughtUp combines the events left with those handed over.
 */
#include "engine/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "engine/replay_testing.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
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
  // Starts as an error, so that the OK expected below can only have come from Apply.
  base::Status applied = base::Error("not returned");
  std::thread follower([&] { applied = tail->Apply(base::Context(), event); });

  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
  base::Result<eventlog::Event> taken = tail->Events().Recv(ctx);
  cancel();
  // Joined before the assertions: ASSERT_TRUE returns when it fails, and destroying a joinable
  // std::thread ends the program.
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
  // This may run before or after Apply begins to wait. Nobody receives in either case, so the
  // context's end is the only way out of the Send.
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
  // The position is the last event already seen: from 1, the three appended events yield 2 and 3.
  // With follow set the follower waits for more after the last one, so RunLoop ends only through
  // the cancel below.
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

// Told its loop's writer, the tail hands over only what that loop acts on:
// another writer's object facts and anyone's program-wide facts. Before it
// is told, it hands over everything.
TEST(Tail, LeavesWhatItsLoopDropsAndHandsOverTheRest) {
  const auto web = state::NewHostID("web");
  const base::Time at = base::Time::FromUnixSeconds(1'772'359'200);
  // Every case built here has seq 4, the number CaughtUp is expected to give at the end.
  auto by = [](std::string writer, eventlog::Payload p) {
    return eventlog::NewEvent(4, {1, std::move(writer)}, std::move(p));
  };
  const struct {
    const char* name;
    std::optional<std::string> own;  // what the loop told the tail, if anything
    eventlog::Event event;
    bool handed;
  } kCases[] = {
      {"its own check result", "engine-a", by("engine-a", Executed(web, state::Status::kOk, "", 0)),
       false},
      {"another engine's check result", "engine-a",
       by("engine-b", Executed(web, state::Status::kOk, "", 0)), true},
      {"a lone engine's own fact (no writer id)", "",
       by("", Executed(web, state::Status::kOk, "", 0)), false},
      {"another engine's fact to a lone engine", "",
       by("engine-b", Executed(web, state::Status::kOk, "", 0)), true},
      {"its own reload", "engine-a",
       by("engine-a", eventlog::NewConfigReloaded(1, 0, 0, 0, at, "00000000000000bb")), true},
      {"its own program toggle", "engine-a",
       by("engine-a", eventlog::NewProgramToggleSet(state::ProgramToggle::kExecuteServiceChecks,
                                                    false, "ops", at)),
       true},
      {"its own contact switch", "engine-a",
       by("engine-a",
          eventlog::NewContactNotificationsSet("ops", state::Kind::kHost, false, "ops", at)),
       true},
      {"another engine's retirement", "engine-a",
       by("engine-b", eventlog::NewObjectRetired(web, at)), false},
      {"an event without a payload", "engine-a", eventlog::Event{4}, false},
      {"its own fact before it was told", std::nullopt,
       by("engine-a", Executed(web, state::Status::kOk, "", 0)), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine::Tail tail;
    // Without this call own_ stays unset, and Apply hands everything over without asking
    // TailLeaves.
    if (c.own) tail.Own(*c.own);
    // An event handed over blocks Apply until the Recv below, so it needs its own thread;
    // std::launch::async rules out a call deferred until get().
    auto applied = std::async(std::launch::async,
                              [&] { return tail.Apply(base::Context::Background(), c.event); });
    if (c.handed) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
      base::Result<eventlog::Event> taken = tail.Events().Recv(ctx);
      cancel();
      ASSERT_TRUE(taken.ok()) << "not handed over";
      EXPECT_EQ(*taken, c.event);
    }
    // For a left event nobody has received anything, so Apply can be done by now only if it did
    // not try to hand the event over.
    ASSERT_EQ(applied.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a left event waits for the loop";
    ORVEL_EXPECT_OK(applied.get());
    EXPECT_FALSE(tail.Events().TryRecv()) << "handed over twice";
    // A handed event gives handed_ 4 and left_ 0, so applied 4 is returned as it is. A left one
    // gives handed_ 0 and left_ 4, so a loop that has applied nothing already counts as caught up
    // with 4.
    EXPECT_EQ(tail.CaughtUp(c.handed ? 4 : 0), 4u);
  }
}

// A left event counts as applied only once the loop has applied everything
// handed over before it: a loop still on event 1 is not caught up with 2.
TEST(Tail, CountsLeftEventsOnlyBehindWhatTheLoopApplied) {
  engine::Tail tail;
  tail.Own("engine-a");
  const auto web = state::NewHostID("web");
  auto by = [&](uint64_t seq, std::string writer) {
    return eventlog::NewEvent(seq, {1, std::move(writer)},
                              Executed(web, state::Status::kOk, "", 0));
  };
  // Hands seq over as the follower does and takes it as the loop does.
  auto hand = [&](uint64_t seq) {
    auto handed = std::async(std::launch::async, [&] {
      return tail.Apply(base::Context::Background(), by(seq, "engine-b"));
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
    ASSERT_TRUE(tail.Events().Recv(ctx).ok());
    cancel();
    ORVEL_ASSERT_OK(handed.get());
  };
  hand(1);
  // Called on the test's own thread: were this event handed over, the call would wait for a
  // receiver that does not exist.
  ORVEL_ASSERT_OK(tail.Apply(base::Context::Background(), by(2, "engine-a")));
  ORVEL_ASSERT_OK(tail.Apply(base::Context::Background(), by(3, "engine-a")));
  EXPECT_EQ(tail.CaughtUp(0), 0u) << "event 1 is taken, not applied";
  // Now applied has reached handed_, which is 1, so the answer moves on to left_, the later of the
  // two events left.
  EXPECT_EQ(tail.CaughtUp(1), 3u);
  hand(4);
  ORVEL_ASSERT_OK(tail.Apply(base::Context::Background(), by(5, "engine-a")));
  // left_ is already 5, but applied 3 is below handed_ 4, so the answer stays at 3 and does not
  // skip the event still being worked on.
  EXPECT_EQ(tail.CaughtUp(3), 3u) << "event 4 is taken, not applied";
  EXPECT_EQ(tail.CaughtUp(4), 5u);
}

}  // namespace
