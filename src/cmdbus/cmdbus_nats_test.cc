// The bus and the ingress against a real nats-server: every engine and the
// submitter with a connection of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "cmdbus/cmdbus.h"
#include "cmdbus/test_helpers.h"
#include "command/command.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmdbus = orvel::cmdbus;
namespace command = orvel::command;
namespace nats = orvel::nats;
namespace queue = orvel::queue;
using cmdbus::testing::Ack;
using cmdbus::testing::CommentOf;
using cmdbus::testing::Running;
using cmdbus::testing::Take;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Gives each test its own server and keeps every queue it opens, so that TearDown can close them
// and check the result while the server object still exists.
class CmdbusNATSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_START_NATS_OR_SKIP(server);
    server_ = std::move(server);
  }
  void TearDown() override {
    for (auto& q : queues_) ORVEL_EXPECT_OK(q->Close());
  }

  // Each call opens a separate connection. A failure is recorded with EXPECT and returned as null,
  // because the ASSERT macros need a function returning void.
  std::shared_ptr<queue::Queue> NewQueue() {
    auto q = queue::NewNATSQueue(ctx_, server_->url(), {});
    EXPECT_TRUE(q.ok()) << q.error().Text();
    if (!q.ok()) return nullptr;
    queues_.push_back(std::move(q).value());
    return queues_.back();
  }

  const base::Context ctx_;
  std::unique_ptr<nats::TestServer> server_;
  std::vector<std::shared_ptr<queue::Queue>> queues_;
};

TEST_F(CmdbusNATSTest, AForwardedCommandReachesExactlyTheNamedEngine) {
  // Each shorter id is a leading part of the longer ones, so a subscription that matched by prefix
  // would hand "web" the commands meant for "web.example.org".
  const std::vector<std::string> ids = {"web.example.org", "web.example.org.eu", "web"};
  std::vector<std::unique_ptr<cmdbus::Bus>> buses;
  // Declared after buses and so destroyed before them, also when a failed assertion returns early:
  // the runners hold raw pointers to the buses.
  std::vector<std::unique_ptr<Running>> running;
  for (const std::string& id : ids) {
    buses.push_back(cmdbus::NewBus(NewQueue(), id, {}, nullptr));
    // Points at the heap object, so it stays valid when the vector grows and moves its
    // unique_ptrs.
    cmdbus::Bus* bus = buses.back().get();
    running.push_back(
        std::make_unique<Running>([bus](const base::Context& ctx) { return bus->RunLoop(ctx); }));
  }
  auto sender = cmdbus::NewBus(NewQueue(), "sender", {}, nullptr);

  // A plain subject reaches only those subscribed when it is published:
  // probe each engine until it hears one.
  for (size_t i = 0; i < ids.size(); ++i) {
    bool heard = false;
    // A probe sent too early is lost, so each attempt sends a new one and listens for 50 ms: about
    // 5 s per engine before giving up.
    for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
      ORVEL_ASSERT_OK(sender->Forward(ctx_, ids[i], Ack("probe")));
      auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(50));
      heard = buses[i]->Commands().Recv(ctx).ok();
      cancel();
    }
    ASSERT_TRUE(heard) << ids[i] << " never subscribed";
  }

  for (int k = 0; k < 5; ++k) {
    ORVEL_ASSERT_OK(sender->Forward(ctx_, "web.example.org", Ack(absl::StrCat("cmd ", k))));
  }
  // Sent to every engine, including the two that should get no commands, so that their reading
  // loops below also have an end.
  for (const std::string& id : ids) ORVEL_ASSERT_OK(sender->Forward(ctx_, id, Ack("fence")));

  // One connection delivers in publishing order, so once an engine has its
  // fence it has everything sent to it before.
  std::map<std::string, std::vector<std::string>> got;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (;;) {
      ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(buses[i]->Commands()));
      const std::string comment = CommentOf(c);
      if (comment == "fence") break;
      // A probe that arrived after its 50 ms window may still be queued here; it is skipped rather
      // than counted as a stray command.
      if (comment != "probe") got[ids[i]].push_back(comment);
    }
  }
  // ElementsAre also checks the order. For the other two ids, indexing creates an empty list when
  // nothing was recorded, which is what IsEmpty expects.
  EXPECT_THAT(got["web.example.org"], ElementsAre("cmd 0", "cmd 1", "cmd 2", "cmd 3", "cmd 4"));
  EXPECT_THAT(got["web.example.org.eu"], IsEmpty());
  EXPECT_THAT(got["web"], IsEmpty());
  for (auto& r : running) ORVEL_EXPECT_OK(r->Stop());
}

TEST_F(CmdbusNATSTest, AnIntakeCommandReachesExactlyOneOfTwoEngines) {
  constexpr int kCommands = 40;
  auto e1 = cmdbus::NewIngress(NewQueue(), {}, nullptr);
  auto e2 = cmdbus::NewIngress(NewQueue(), {}, nullptr);
  // Only submits: its RunLoop is never started, so it does not join the group and cannot take a
  // command away from e1 or e2.
  auto console = cmdbus::NewIngress(NewQueue(), {}, nullptr);
  Running r1([&](const base::Context& ctx) { return e1->RunLoop(ctx); });
  Running r2([&](const base::Context& ctx) { return e2->RunLoop(ctx); });

  orvel::base::Mutex mu;
  std::vector<std::string> taken;
  std::map<std::string, int> per_engine;
  // One slot lets the loop that takes the last command leave its signal without blocking while it
  // holds mu.
  const base::Chan<int> all_taken(1);
  auto engine_loop = [&](const cmdbus::Ingress* in, std::string name) {
    // in and name are captured by value because they are parameters that end when engine_loop
    // returns; the shared locals are captured by reference and outlive both loops.
    return [&, in, name](const base::Context& ctx) -> base::Status {
      for (;;) {
        base::Result<command::Request> r = in->Commands().Recv(ctx);
        if (!r.ok()) return base::OkStatus();
        // Locked only after Recv returns, so an engine waiting for a command does not hold up the
        // other one.
        orvel::base::MutexLock lock(mu);
        taken.push_back(CommentOf(r->command));
        ++per_engine[name];
        // The list grows by one under the lock, so the count equals 40 exactly once. A 41st,
        // duplicate command would not signal again but would fail the comparison at the end.
        if (taken.size() == kCommands) all_taken.TrySend(1);
      }
    };
  };
  Running loop1(engine_loop(e1.get(), "e1"));
  Running loop2(engine_loop(e2.get(), "e2"));

  std::vector<std::string> sent;
  for (int k = 0; k < kCommands; ++k) {
    sent.push_back(absl::StrCat("cmd ", k));
    ORVEL_ASSERT_OK(console->Submit(ctx_, Ack(sent.back())));
  }
  auto [wait, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
  ASSERT_TRUE(all_taken.Recv(wait).ok());
  cancel();

  // Every message acknowledged: none is left to be delivered again.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server_->url()));
  // The consumer looked up below is named after the group and the subject, with the subject's dots
  // as underscores: "engine" and "orvel.work.cmd.ingress" give "engine-orvel_work_cmd_ingress".
  ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
  nats::ConsumerInfo info;
  const absl::Time until = absl::Now() + absl::Seconds(10);
  for (;;) {
    // Acknowledgements are sent without waiting for the server.
    ORVEL_ASSERT_OK_AND_ASSIGN(
        info, js->GetConsumerInfo(ctx_, queue::kWorkStream, "engine-orvel_work_cmd_ingress"));
    // Leaves the loop when nothing is unacknowledged or undelivered, or after 10 s. The timeout
    // itself is no failure: the expectations below judge the last values read.
    if ((info.num_ack_pending == 0 && info.num_pending == 0) || absl::Now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(info.num_ack_pending, 0);
  EXPECT_EQ(info.num_pending, 0u);
  EXPECT_EQ(info.num_redelivered, 0);
  conn->Close();

  ORVEL_EXPECT_OK(r1.Stop());
  ORVEL_EXPECT_OK(r2.Stop());
  ORVEL_EXPECT_OK(loop1.Stop());
  ORVEL_EXPECT_OK(loop2.Stop());
  orvel::base::MutexLock lock(mu);
  // Fails on a missing command as well as on one taken twice, in whatever order the two engines
  // took them.
  EXPECT_THAT(taken, UnorderedElementsAreArray(sent)) << "each once";
  // Only the sum is checked, since the split is up to the queue: 40 and 0 passes just as 20 and 20
  // does.
  EXPECT_EQ(per_engine["e1"] + per_engine["e2"], kCommands);
}

}  // namespace
