#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/mutex.h"
#include "queue/queue.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace queue = orvel::queue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Test code waits only for messages that are already buffered; a deadline
// turns a missing one into a failure instead of a hang.
base::Context Soon() { return base::WithTimeout(base::Context(), absl::Seconds(5)).first; }

class MemoryQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<queue::Subscription> Sub(std::string_view subject, std::string_view group,
                                           queue::SubscribeOptions options = {}) {
    auto sub = q_->Subscribe(base::Context(), subject, group, options);
    EXPECT_TRUE(sub.ok()) << sub.error().Text();
    return std::move(sub).value();
  }
  void Pub(std::string_view subject, std::string_view data) {
    ORVEL_EXPECT_OK(q_->Publish(base::Context(), subject, data));
  }
  // The next message's data and delivery count, or "" when nothing is
  // buffered, which ends the stream (its context ran out): the last call on it.
  static std::pair<std::string, int> Take(queue::Subscription& sub) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(20));
    const bool got = sub.Next(ctx);
    cancel();
    if (!got) return {"", 0};
    return {sub.Data().data, sub.Data().delivered};
  }
  // Every message buffered now, acknowledged; ends the stream as Take does.
  static std::vector<std::string> TakeAll(queue::Subscription& sub) {
    std::vector<std::string> out;
    for (;;) {
      auto [data, delivered] = Take(sub);
      if (data.empty()) return out;
      EXPECT_TRUE(sub.Data().Ack().ok());
      out.push_back(data);
    }
  }

  std::unique_ptr<queue::Queue> q_ = queue::NewMemoryQueue();
};

TEST_F(MemoryQueueTest, GroupMembersTakeTurnsAndEveryGroupAndBroadcastGetsItsCopy) {
  auto a = Sub("orvel.work.eu", "workers");
  auto b = Sub("orvel.work.eu", "workers");
  auto audit = Sub("orvel.work.eu", "audit");
  auto listener = Sub("orvel.work.eu", "");
  for (const char* m : {"1", "2", "3", "4"}) Pub("orvel.work.eu", m);
  EXPECT_THAT(TakeAll(*a), ElementsAre("1", "3"));
  EXPECT_THAT(TakeAll(*b), ElementsAre("2", "4"));
  EXPECT_THAT(TakeAll(*audit), ElementsAre("1", "2", "3", "4"));
  EXPECT_THAT(TakeAll(*listener), ElementsAre("1", "2", "3", "4"));
  EXPECT_EQ(listener->Data().delivered, 1);
}

TEST_F(MemoryQueueTest, RefusedMessageReturnsToTheOnlyMemberUntilItsFifthDelivery) {
  auto sub = Sub("jobs", "workers");
  Pub("jobs", "job");
  for (int delivered = 1; delivered <= 5; ++delivered) {
    ASSERT_EQ(Take(*sub), std::make_pair(std::string("job"), delivered));
    ORVEL_ASSERT_OK(sub->Data().Nak());
  }
  Pub("jobs", "next");
  EXPECT_EQ(Take(*sub), std::make_pair(std::string("next"), 1)) << "no sixth delivery";
  ORVEL_ASSERT_OK(sub->Data().Ack());
  EXPECT_EQ(Take(*sub).first, "");
}

TEST_F(MemoryQueueTest, RefusedMessageGoesToTheNextMemberInTurn) {
  auto a = Sub("jobs", "workers");
  auto b = Sub("jobs", "workers");
  Pub("jobs", "job");
  ASSERT_EQ(Take(*a), std::make_pair(std::string("job"), 1));
  ORVEL_ASSERT_OK(a->Data().Nak());
  EXPECT_EQ(Take(*b), std::make_pair(std::string("job"), 2));
  ORVEL_EXPECT_OK(a->Data().Nak()) << "refusing a message twice does nothing";
  EXPECT_EQ(Take(*a).first, "");
}

TEST_F(MemoryQueueTest, MessagesWithoutAGroupWaitForTheFirstGroupOnly) {
  Pub("jobs", "early-1");
  Pub("jobs", "early-2");
  auto listener = Sub("jobs", "");
  auto first = Sub("jobs", "workers");
  auto second = Sub("jobs", "audit");
  Pub("jobs", "late");
  EXPECT_THAT(TakeAll(*first), ElementsAre("early-1", "early-2", "late"));
  EXPECT_THAT(TakeAll(*second), ElementsAre("late"));
  EXPECT_THAT(TakeAll(*listener), ElementsAre("late"));
}

TEST_F(MemoryQueueTest, ClosingAMemberHandsItsUnacknowledgedMessagesToTheOthers) {
  auto a = Sub("jobs", "workers");
  auto b = Sub("jobs", "workers");
  for (const char* m : {"1", "2", "3", "4", "5"}) Pub("jobs", m);
  // a holds 1 (taken, not acknowledged), 3 (taken and acknowledged) and 5
  // (still in its buffer).
  ASSERT_EQ(Take(*a).first, "1");
  ASSERT_EQ(Take(*a).first, "3");
  ORVEL_ASSERT_OK(a->Data().Ack());
  ORVEL_ASSERT_OK(a->Close());
  EXPECT_FALSE(a->Next(Soon())) << "a closed member reads nothing more";
  ORVEL_EXPECT_OK(a->Err());

  std::map<std::string, int> got;
  for (;;) {
    auto [data, delivered] = Take(*b);
    if (data.empty()) break;
    got[data] = delivered;
    ORVEL_ASSERT_OK(b->Data().Ack());
  }
  EXPECT_EQ(got, (std::map<std::string, int>{{"1", 2}, {"2", 1}, {"4", 1}, {"5", 2}}));
  ORVEL_EXPECT_OK(a->Close()) << "a second close does nothing";
}

TEST_F(MemoryQueueTest, ClosingTheLastMemberKeepsItsMessagesForTheNextOne) {
  auto a = Sub("jobs", "workers");
  Pub("jobs", "1");
  ASSERT_EQ(Take(*a).first, "1");
  ORVEL_ASSERT_OK(a->Close());
  auto b = Sub("jobs", "workers");
  EXPECT_EQ(Take(*b), std::make_pair(std::string("1"), 2));
}

TEST_F(MemoryQueueTest, FullBufferCostsABroadcastItsMessagesAndHoldsGroupMessagesBack) {
  auto listener = Sub("jobs", "");
  auto member = Sub("jobs", "workers");
  for (int i = 1; i <= 70; ++i) Pub("jobs", absl::StrCat(i));
  EXPECT_EQ(TakeAll(*listener).size(), 64u);
  const std::vector<std::string> all = TakeAll(*member);
  ASSERT_EQ(all.size(), 70u) << "each Next makes room for a held message";
  EXPECT_EQ(all.front(), "1");
  EXPECT_EQ(all.back(), "70");
}

TEST_F(MemoryQueueTest, BoundedMemberHoldsNoMoreThanItsLimit) {
  auto bounded = Sub("jobs", "workers", {.max_in_flight = 2});
  for (const char* m : {"1", "2", "3"}) Pub("jobs", m);
  ASSERT_EQ(Take(*bounded).first, "1");
  const queue::Message first = bounded->Data();
  ASSERT_EQ(Take(*bounded).first, "2");
  // The third waits for room, so a member that joins takes it.
  auto other = Sub("jobs", "workers");
  ASSERT_EQ(Take(*other).first, "3");
  ORVEL_ASSERT_OK(other->Close());
  // Handed back, it waits again until the bounded member acknowledges one.
  ORVEL_ASSERT_OK(first.Ack());
  EXPECT_EQ(Take(*bounded), std::make_pair(std::string("3"), 2));
}

TEST_F(MemoryQueueTest, NextEndsWithTheContextsError) {
  auto sub = Sub("jobs", "workers");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(sub->Next(ctx));
  EXPECT_TRUE(base::Is(sub->Err(), base::kErrCanceled));
  Pub("jobs", "1");
  EXPECT_FALSE(sub->Next(Soon())) << "an ended stream stays ended";
}

TEST_F(MemoryQueueTest, ClosedQueueRefusesWorkAndLetsReadersFinishTheirBuffers) {
  auto member = Sub("jobs", "workers");
  auto listener = Sub("jobs", "");
  Pub("jobs", "1");
  Pub("jobs", "2");
  ASSERT_EQ(Take(*member).first, "1");
  const queue::Message held = member->Data();

  ORVEL_ASSERT_OK(q_->Close());
  ORVEL_EXPECT_OK(q_->Close());
  EXPECT_TRUE(base::Is(q_->Publish(base::Context(), "jobs", "3"), queue::kErrQueueClosed));
  auto late = q_->Subscribe(base::Context(), "jobs", "workers");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "queue: closed");

  EXPECT_THAT(TakeAll(*member), ElementsAre("2"));
  EXPECT_THAT(TakeAll(*listener), ElementsAre("1", "2"));
  EXPECT_FALSE(member->Next(Soon()));
  ORVEL_EXPECT_OK(member->Err());
  // A refusal after the close reaches no closed buffer.
  ORVEL_EXPECT_OK(held.Nak());
  EXPECT_FALSE(member->Next(Soon()));
  ORVEL_EXPECT_OK(member->Close());
}

TEST(MemoryQueue, AcknowledgingAfterTheQueueIsGoneDoesNothing) {
  queue::Message kept;
  {
    auto q = queue::NewMemoryQueue();
    auto sub = q->Subscribe(base::Context(), "jobs", "workers").value();
    ORVEL_ASSERT_OK(q->Publish(base::Context(), "jobs", "1"));
    ASSERT_TRUE(sub->Next(Soon()));
    kept = sub->Data();
    ORVEL_ASSERT_OK(sub->Close());
    ORVEL_ASSERT_OK(q->Close());
  }
  ORVEL_EXPECT_OK(kept.Ack());
  ORVEL_EXPECT_OK(kept.Nak());
}

// Publishers, members that refuse some messages and members that leave, all
// at once: every message is acknowledged exactly once by the end, none is
// lost. Run under ThreadSanitizer too.
TEST(MemoryQueue, ConcurrentMembersAcknowledgeEveryMessageOnce) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  auto q = queue::NewMemoryQueue();
  orvel::base::Mutex mu;
  orvel::base::CondVar all_acked;
  std::multiset<std::string> acked;
  auto [ctx, cancel] = base::WithCancel(base::Context());

  auto member = [&, &ctx = ctx](int seed, bool leaves) {
    auto sub = q->Subscribe(base::Context(), "jobs", "workers", {.max_in_flight = seed % 2 ? 8 : 0})
                   .value();
    int n = 0;
    while (sub->Next(ctx)) {
      const queue::Message m = sub->Data();
      ++n;
      if (m.delivered < 3 && (n + seed) % 7 == 0) {
        EXPECT_TRUE(m.Nak().ok());
        continue;
      }
      EXPECT_TRUE(m.Ack().ok());
      {
        orvel::base::MutexLock lock(mu);
        acked.insert(m.data);
        if (acked.size() == kPublishers * kPerPublisher) all_acked.NotifyAll();
      }
      if (leaves && n == 100) break;
    }
    EXPECT_TRUE(sub->Close().ok());
  };
  std::vector<std::thread> members;
  for (int i = 0; i < 4; ++i) members.emplace_back(member, i, i == 0);
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        EXPECT_TRUE(q->Publish(base::Context(), "jobs", absl::StrCat(p, "-", i)).ok());
      }
    });
  }
  for (auto& t : publishers) t.join();
  {
    orvel::base::MutexLock lock(mu);
    EXPECT_TRUE(all_acked.WaitFor(lock, std::chrono::seconds(60),
                                  [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
                                    return acked.size() >= kPublishers * kPerPublisher;
                                  }))
        << "acknowledged " << acked.size();
  }
  cancel();
  for (auto& t : members) t.join();
  std::set<std::string> unique(acked.begin(), acked.end());
  EXPECT_EQ(unique.size(), acked.size()) << "no message was acknowledged twice";
  EXPECT_EQ(unique.size(), static_cast<size_t>(kPublishers * kPerPublisher));
  ORVEL_EXPECT_OK(q->Close());
}

}  // namespace
