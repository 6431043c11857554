#pragma once
// For the two-engine tests: engines that share one event log and one
// membership store, each with its membership ownership, its tail follower
// and its membership input, over 100 hosts with one service each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_format.h"
#include "cmdbus/cmdbus.h"
#include "command/command.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "coordination/owner.h"
#include "engine/busforward/busforward.h"
#include "engine/ownership.h"
#include "engine/reload_testing.h"
#include "engine/tail.h"
#include "eventlog/follower.h"
#include "queue/queue.h"

namespace orvel::engine::testing {

// 100 hosts h000 ... h099, each with the service svc: 200 objects.
inline std::string TwoHundredObjects() {
  std::string cue = "hosts: {\n";
  for (int i = 0; i < 100; ++i) {
    cue += absl::StrFormat(
        "\th%03d: {address: \"10.0.1.%d\", check: {type: \"tcp\", address: \"10.0.1.%d:22\"}, "
        "services: svc: check: {type: \"tcp\", address: \"10.0.1.%d:80\"}}\n",
        i, i, i, i);
  }
  return cue + "}\n";
}

// One engine of a cluster: membership, ownership, tail and loop, and with a
// queue its command bus.
class ClusterEngine {
 public:
  ClusterEngine(std::string id, eventlog::Log& log, std::shared_ptr<coordination::KV> kv,
                std::shared_ptr<clock::Fake> clk, std::shared_ptr<const config::Config> cfg,
                ScriptedFactory& factory, std::shared_ptr<queue::Queue> q = nullptr)
      : id_(id),
        log_(log),
        membership_(coordination::NewMembership(kv, std::string(coordination::kEngineMembership),
                                                id, absl::Hours(1), clk, {}, nullptr)),
        own_(NewMembershipOwnership(id)),
        answers_(q ? cmdbus::NewAnswers(q, id, {}) : nullptr),
        bus_(q ? cmdbus::NewBus(std::move(q), id, {}, nullptr, answers_) : nullptr),
        engine_(log, clk, std::move(cfg), factory) {}
  ~ClusterEngine() {
    if (running_) Stop();
  }

  base::Status Join() { return membership_->Join(base::Context::Background()); }
  base::Status Leave() { return membership_->Leave(base::Context::Background()); }
  coordination::MembersView Members() {
    auto v = membership_->Members(base::Context::Background());
    EXPECT_TRUE(v.ok()) << v.status().ToString();
    return v.ok() ? *v : coordination::MembersView{};
  }

  // Refreshes the ownership with the current listing, starts the tail
  // follower from the log's start and the loop, and returns once the loop
  // has armed its objects (it takes the listing again as its first view).
  void Start() {
    const coordination::MembersView view = Members();
    own_->Refresh(view);
    std::tie(follow_ctx_, stop_follow_) = base::WithCancel(base::Context::Background());
    follower_ = eventlog::NewFollower(log_, {.seq = 0, .follow = true}, *tail_);
    follower_task_ = std::async(std::launch::async,
                                [this, ctx = follow_ctx_] { return follower_->RunLoop(ctx); });
    if (bus_) {
      std::tie(bus_ctx_, stop_bus_) = base::WithCancel(base::Context::Background());
      answers_task_ =
          std::async(std::launch::async, [this, ctx = bus_ctx_] { return answers_->RunLoop(ctx); });
      bus_task_ =
          std::async(std::launch::async, [this, ctx = bus_ctx_] { return bus_->RunLoop(ctx); });
      engine_.Start(NewReplaySeed(), WithOwnership(own_), WithMembershipUpdates(updates_),
                    WithTail(*tail_), WithForwarder(busforward::NewForwarder(*bus_)),
                    WithForwardedCommands(bus_->Commands()));
    } else {
      engine_.Start(NewReplaySeed(), WithOwnership(own_), WithMembershipUpdates(updates_),
                    WithTail(*tail_));
    }
    running_ = true;
    Update(view);
  }
  void Stop() {
    running_ = false;
    stop_follow_();
    (void)follower_task_.get();
    EXPECT_TRUE(engine_.Stop().ok());
    if (bus_) {
      stop_bus_();
      EXPECT_TRUE(bus_task_.get().ok());
      EXPECT_TRUE(answers_task_.get().ok());
    }
  }
  // Hands the view to the loop's membership input and returns once the loop
  // has applied it: the same view again is taken only in the next turn, and
  // changes nothing.
  void Update(const coordination::MembersView& view) {
    ASSERT_TRUE(updates_.Send(base::Context::Background(), view).ok());
    ASSERT_TRUE(updates_.Send(base::Context::Background(), view).ok());
  }

  const std::string& id() const { return id_; }
  MembershipOwnership& ownership() { return *own_; }
  TestEngine& engine() { return engine_; }
  cmdbus::Bus& bus() { return *bus_; }

 private:
  const std::string id_;
  eventlog::Log& log_;
  std::unique_ptr<coordination::Membership> membership_;
  std::shared_ptr<MembershipOwnership> own_;
  std::unique_ptr<Tail> tail_ = NewTail();
  base::Chan<coordination::MembersView> updates_;
  base::Context follow_ctx_;
  base::Canceler stop_follow_;
  std::unique_ptr<eventlog::Follower> follower_;
  std::future<base::Status> follower_task_;
  std::shared_ptr<cmdbus::Answers> answers_;  // null without a queue
  std::unique_ptr<cmdbus::Bus> bus_;          // null without a queue
  base::Context bus_ctx_;
  base::Canceler stop_bus_;
  std::future<base::Status> answers_task_;
  std::future<base::Status> bus_task_;
  TestEngine engine_;
  bool running_ = false;
};

// The writer of every check_executed, by object.
inline std::map<state::ObjectID, std::set<std::string>> Checkers(
    const std::vector<eventlog::Event>& events, size_t from = 0) {
  std::map<state::ObjectID, std::set<std::string>> out;
  for (size_t i = from; i < events.size(); ++i) {
    const auto* c = std::get_if<eventlog::CheckExecuted>(events[i].payload.get());
    if (c != nullptr) out[c->result.object_id].insert(events[i].writer);
  }
  return out;
}

// Waits until every one of ids has a check_executed at or after event index from.
inline bool AllChecked(eventlog::Log& log, const std::vector<state::ObjectID>& ids, size_t from) {
  return WaitForEvents(log, [&](const std::vector<eventlog::Event>& ev) {
    return Checkers(ev, from).size() == ids.size();
  });
}

// Engines e1 and e2 over log and kv check the 200 objects of cfg, each
// exactly its rendezvous half; when e2 leaves, e1 checks all of them.
inline void ExpectHalvesThenTakeOver(eventlog::Log& log, std::shared_ptr<coordination::KV> kv,
                                     std::shared_ptr<const config::Config> cfg) {
  auto clk = std::make_shared<clock::Fake>(LoopT0());
  ScriptedFactory factory(clk);
  const std::vector<state::ObjectID> ids = NewAssembly(factory, *cfg).value().objects->IDs();
  ASSERT_EQ(ids.size(), 200u);
  ClusterEngine e1("e1", log, kv, clk, cfg, factory);
  ClusterEngine e2("e2", log, kv, clk, cfg, factory);
  ASSERT_TRUE(e1.Join().ok());
  ASSERT_TRUE(e2.Join().ok());
  e1.Start();
  e2.Start();
  clk->Advance(absl::Seconds(60));
  ASSERT_TRUE(AllChecked(log, ids, 0));
  const std::vector<std::string> both = {"e1", "e2"};
  int by_e1 = 0;
  for (const auto& [id, writers] : Checkers(AllEvents(log))) {
    SCOPED_TRACE(id.String());
    EXPECT_THAT(writers, ::testing::ElementsAre(coordination::Owner(id.String(), both)));
    if (writers.contains("e1")) ++by_e1;
  }
  EXPECT_GT(by_e1, 50);
  EXPECT_LT(by_e1, 150);

  e2.Stop();
  ASSERT_TRUE(e2.Leave().ok());
  const size_t from = AllEvents(log).size();
  const coordination::MembersView alone = e1.Members();
  e1.Update(alone);
  clk->Advance(absl::Seconds(60));
  ASSERT_TRUE(AllChecked(log, ids, from));
  for (const auto& [id, writers] : Checkers(AllEvents(log), from)) {
    SCOPED_TRACE(id.String());
    EXPECT_THAT(writers, ::testing::ElementsAre("e1"));
  }
  EXPECT_EQ(e1.ownership().Epoch(), alone.epoch);
  e1.Stop();
}

// The writers of every object_notifications_set of id.
inline std::vector<std::string> NotificationToggles(const std::vector<eventlog::Event>& events,
                                                    const state::ObjectID& id) {
  std::vector<std::string> out;
  for (const eventlog::Event& e : events) {
    const auto* t = std::get_if<eventlog::ObjectNotificationsSet>(e.payload.get());
    if (t != nullptr && t->id == id) out.push_back(e.writer);
  }
  return out;
}

inline command::Command MuteHost(const state::ObjectID& id) {
  return command::SetObjectNotifications{command::NewObjectTarget(id), false, "ops"};
}

// Whether a program-wide command forwarded by `from` reaches `to`, and its
// answer comes back, within 5 s: a plain subject reaches only those already
// subscribed.
inline bool Reachable(ClusterEngine& from, ClusterEngine& to, eventlog::Log&) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [req, reply] = command::NewRequest(command::SetProgramNotifications{true, "probe"});
    EXPECT_TRUE(from.bus().Forward(base::Context::Background(), to.id(), req).ok());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(50));
    const bool answered = reply->Wait(ctx).ok();
    cancel();
    if (answered) return true;
  }
  return false;
}

// The answer of reply within 10 s; none when it does not come.
inline std::optional<base::Status> AnswerOf(command::Reply& reply) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  base::Status st = reply.Wait(ctx);
  cancel();
  if (!reply.Outcome()) return std::nullopt;
  return st;
}

// Engines e1 and e2 over log, kv and their queues: a command given to e1
// for an object of e2 is forwarded and applied once, by e2, and answered ok
// once e2 has committed it; a forwarded command e2 does not own either is
// dropped there, not forwarded again, and answered unavailable.
inline void ExpectForwardedOnceAndStillNotOwnedDropped(eventlog::Log& log,
                                                       std::shared_ptr<coordination::KV> kv,
                                                       std::shared_ptr<const config::Config> cfg,
                                                       std::shared_ptr<queue::Queue> q1,
                                                       std::shared_ptr<queue::Queue> q2) {
  auto clk = std::make_shared<clock::Fake>(LoopT0());
  ScriptedFactory factory(clk);
  const std::vector<state::ObjectID> ids = NewAssembly(factory, *cfg).value().objects->IDs();
  const std::vector<std::string> both = {"e1", "e2"};
  std::vector<state::ObjectID> of_e1, of_e2;
  for (const state::ObjectID& id : ids) {
    if (!id.IsHost()) continue;
    (coordination::Owner(id.String(), both) == "e1" ? of_e1 : of_e2).push_back(id);
  }
  ASSERT_FALSE(of_e1.empty());
  ASSERT_GE(of_e2.size(), 2u);
  ClusterEngine e1("e1", log, kv, clk, cfg, factory, std::move(q1));
  ClusterEngine e2("e2", log, kv, clk, cfg, factory, std::move(q2));
  ASSERT_TRUE(e1.Join().ok());
  ASSERT_TRUE(e2.Join().ok());
  e1.Start();
  e2.Start();
  ASSERT_TRUE(Reachable(e1, e2, log));
  ASSERT_TRUE(Reachable(e2, e1, log));

  const state::ObjectID theirs = of_e2[0], fence = of_e2[1], mine = of_e1[0];
  auto [req, reply] = command::NewRequest(MuteHost(theirs));
  ASSERT_TRUE(e1.engine().commands().Send(base::Context::Background(), std::move(req)).ok());
  std::optional<base::Status> answer = AnswerOf(*reply);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok()) << answer->ToString();
  // Answered once e2 had written it.
  EXPECT_THAT(NotificationToggles(AllEvents(log), theirs), ::testing::ElementsAre("e2"));
  const int dropped_before = e2.engine().observer().Get("not_owned");
  // Forwarded to e2 although e1 owns it; the fence behind it on the same
  // connection shows when e2 has handled it.
  auto [stray, stray_reply] = command::NewRequest(MuteHost(mine));
  ASSERT_TRUE(e1.bus().Forward(base::Context::Background(), "e2", stray).ok());
  ASSERT_TRUE(e1.bus().Forward(base::Context::Background(), "e2", MuteHost(fence)).ok());
  ASSERT_TRUE(WaitForEvents(log, [&](const std::vector<eventlog::Event>& ev) {
    return !NotificationToggles(ev, fence).empty();
  }));
  answer = AnswerOf(*stray_reply);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(base::Is(*answer, command::kErrUnavailable)) << answer->ToString();
  EXPECT_THAT(answer->ToString(),
              ::testing::HasSubstr("notification toggle for an object this engine does not own"));
  const std::vector<eventlog::Event> events = AllEvents(log);
  EXPECT_THAT(NotificationToggles(events, theirs), ::testing::ElementsAre("e2"));
  EXPECT_THAT(NotificationToggles(events, mine), ::testing::IsEmpty());
  EXPECT_EQ(e1.engine().observer().Get("forwarded sent"), 1);
  EXPECT_EQ(e2.engine().observer().Get("not_owned"), dropped_before + 1);
  EXPECT_EQ(e2.engine().observer().Get("forwarded"), 0);
  e1.Stop();
  e2.Stop();
}

}  // namespace orvel::engine::testing
