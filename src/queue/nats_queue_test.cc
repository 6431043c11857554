// The NATS backend against a real nats-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace nats = orvel::nats;
namespace queue = orvel::queue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class NATSQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_START_NATS_OR_SKIP(server);
    server_ = std::move(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(q_, queue::NewQueue(server_->url(), {}));
  }
  void TearDown() override {
    if (q_) {
      ORVEL_EXPECT_OK(q_->Close());
    }
  }

  std::unique_ptr<queue::Subscription> Sub(queue::Queue& q, std::string_view subject,
                                           std::string_view group,
                                           queue::SubscribeOptions options = {}) {
    auto sub = q.Subscribe(ctx_, subject, group, options);
    EXPECT_TRUE(sub.ok()) << sub.error().Text();
    return sub.ok() ? std::move(sub).value() : nullptr;
  }
  // A second connection to the same server, to look at what it holds.
  std::unique_ptr<nats::JetStream> Inspector() {
    auto conn = nats::Connect(server_->url());
    EXPECT_TRUE(conn.ok());
    inspector_conn_ = std::move(conn).value();
    return inspector_conn_->NewJetStream().value();
  }

  base::Context ctx_ = base::WithTimeout(base::Context(), absl::Seconds(20)).first;
  std::unique_ptr<nats::TestServer> server_;
  std::unique_ptr<queue::Queue> q_;
  std::unique_ptr<nats::Connection> inspector_conn_;
};

TEST_F(NATSQueueTest, GroupUsesOneDurableConsumerNamedAfterGroupAndSubject) {
  auto sub = Sub(*q_, "orvel.work.eu.west", "workers");
  ASSERT_NE(sub, nullptr);
  auto js = Inspector();
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo stream, js->GetStreamInfo(ctx_, "ORVEL_WORK"));
  EXPECT_THAT(stream.config.subjects, ElementsAre("orvel.work.>"));
  EXPECT_EQ(stream.config.retention, nats::Retention::kWorkQueue);
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo ci,
                             js->GetConsumerInfo(ctx_, "ORVEL_WORK", "workers-orvel_work_eu_west"));
  EXPECT_EQ(ci.filter_subject, "orvel.work.eu.west");
  EXPECT_EQ(ci.ack_wait, absl::Seconds(30));
  EXPECT_EQ(ci.max_deliver, 5);

  // A member in another process shares the consumer: each message reaches one.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto q2, queue::NewQueue(server_->url(), {}));
  auto other = Sub(*q2, "orvel.work.eu.west", "workers", {.max_in_flight = 1});
  ORVEL_ASSERT_OK(sub->Close());
  sub = Sub(*q_, "orvel.work.eu.west", "workers", {.max_in_flight = 1});
  for (int i = 0; i < 4; ++i) {
    ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.work.eu.west", absl::StrCat("m", i)));
  }
  std::multiset<std::string> got;
  for (int i = 0; i < 2; ++i) {
    for (queue::Subscription* member : {sub.get(), other.get()}) {
      ASSERT_TRUE(member->Next(ctx_)) << member->Err().ToString();
      got.insert(member->Data().data);
      EXPECT_EQ(member->Data().subject, "orvel.work.eu.west");
      EXPECT_EQ(member->Data().delivered, 1);
      ORVEL_ASSERT_OK(member->Data().Ack());
    }
  }
  EXPECT_THAT(got, ElementsAre("m0", "m1", "m2", "m3"));
  ORVEL_EXPECT_OK(other->Close());
  ORVEL_EXPECT_OK(q2->Close());
}

TEST_F(NATSQueueTest, RefusedMessageComesBackAtOnceUntilItsFifthDelivery) {
  auto sub = Sub(*q_, "orvel.work.jobs", "workers");
  ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.work.jobs", "job"));
  for (int delivered = 1; delivered <= 5; ++delivered) {
    ASSERT_TRUE(sub->Next(ctx_)) << sub->Err().ToString();
    EXPECT_EQ(sub->Data().data, "job");
    EXPECT_EQ(sub->Data().delivered, delivered);
    ORVEL_ASSERT_OK(sub->Data().Nak());
  }
  ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.work.jobs", "next"));
  ASSERT_TRUE(sub->Next(ctx_));
  EXPECT_EQ(sub->Data().data, "next") << "no sixth delivery";
  EXPECT_EQ(sub->Data().delivered, 1);
}

TEST_F(NATSQueueTest, GroupsOnlyUnderTheWorkSubjectsWhileBroadcastWorksAnywhere) {
  auto refused = q_->Subscribe(ctx_, "orvel.results.e1", "workers");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "queue: group subscriptions must be under orvel.work.>");

  auto results = Sub(*q_, "orvel.results.e1", "");
  auto work_listener = Sub(*q_, "orvel.work.eu", "");
  ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.results.e1", "result"));
  ASSERT_TRUE(results->Next(ctx_)) << results->Err().ToString();
  EXPECT_EQ(results->Data().subject, "orvel.results.e1");
  EXPECT_EQ(results->Data().data, "result");
  EXPECT_EQ(results->Data().delivered, 1);
  ORVEL_EXPECT_OK(results->Data().Ack());

  // A work subject is stored in the stream and heard by broadcast listeners too.
  ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.work.eu", "job"));
  ASSERT_TRUE(work_listener->Next(ctx_));
  EXPECT_EQ(work_listener->Data().data, "job");
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo stream,
                             Inspector()->GetStreamInfo(ctx_, "ORVEL_WORK"));
  EXPECT_EQ(stream.state.msgs, 1u);
}

TEST_F(NATSQueueTest, BoundedMemberFetchesNoMoreThanItCanHold) {
  for (int i = 0; i < 5; ++i) {
    ORVEL_ASSERT_OK(q_->Publish(ctx_, "orvel.work.jobs", absl::StrCat(i)));
  }
  auto sub = Sub(*q_, "orvel.work.jobs", "workers", {.max_in_flight = 2});
  auto js = Inspector();
  ASSERT_TRUE(sub->Next(ctx_));
  const queue::Message first = sub->Data();
  ASSERT_TRUE(sub->Next(ctx_));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo ci,
                             js->GetConsumerInfo(ctx_, "ORVEL_WORK", "workers-orvel_work_jobs"));
  EXPECT_EQ(ci.num_ack_pending, 2);
  EXPECT_EQ(ci.num_pending, 3u);

  ORVEL_ASSERT_OK(first.Ack());
  ASSERT_TRUE(sub->Next(ctx_));
  EXPECT_EQ(sub->Data().data, "2");
  ORVEL_ASSERT_OK_AND_ASSIGN(ci,
                             js->GetConsumerInfo(ctx_, "ORVEL_WORK", "workers-orvel_work_jobs"));
  EXPECT_EQ(ci.num_ack_pending, 2);
}

TEST_F(NATSQueueTest, CloseEndsAWaitingNextAndTheQueueRefusesWorkAfterwards) {
  auto sub = Sub(*q_, "orvel.work.jobs", "workers");
  auto results = Sub(*q_, "orvel.results.e1", "");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sub->Close().ok());
    EXPECT_TRUE(results->Close().ok());
  });
  EXPECT_FALSE(sub->Next(base::Context()));
  ORVEL_EXPECT_OK(sub->Err());
  EXPECT_FALSE(results->Next(base::Context()));
  ORVEL_EXPECT_OK(results->Err());
  closer.join();

  auto [done, cancel] = base::WithCancel(base::Context());
  auto waiting = Sub(*q_, "orvel.work.other", "workers");
  cancel();
  EXPECT_FALSE(waiting->Next(done));
  EXPECT_THAT(waiting->Err().ToString(), StartsWith("queue: nats: next: "));
  EXPECT_TRUE(base::Is(waiting->Err(), base::kErrCanceled));
  ORVEL_ASSERT_OK(waiting->Close());

  ORVEL_ASSERT_OK(q_->Close());
  ORVEL_EXPECT_OK(q_->Close());
  EXPECT_EQ(q_->Publish(ctx_, "orvel.work.jobs", "x").ToString(), "queue: closed");
  auto late = q_->Subscribe(ctx_, "orvel.results.e1", "");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), queue::kErrQueueClosed));
}

TEST(NATSQueue, UpdatesAnExistingWorkStreamToItsSettings) {
  ORVEL_START_NATS_OR_SKIP(server);
  auto ctx = base::WithTimeout(base::Context(), absl::Seconds(20)).first;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
  ORVEL_ASSERT_OK(js->AddStream(ctx, {.name = "ORVEL_WORK",
                                      .subjects = {"orvel.work.eu"},
                                      .retention = nats::Retention::kWorkQueue})
                      .status());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto q, queue::NewNATSQueue(ctx, server->url(), {}));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info, js->GetStreamInfo(ctx, "ORVEL_WORK"));
  EXPECT_THAT(info.config.subjects, ElementsAre("orvel.work.>"));
  ORVEL_EXPECT_OK(q->Close());
}

TEST(NATSQueue, ConnectFailureShowsTheLocationMasked) {
  ORVEL_START_NATS_OR_SKIP(server);
  const std::string location = absl::StrCat("nats://orvel:SECRET@127.0.0.1:", server->port());
  server->Stop();
  auto q = queue::NewQueue(location, {});
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.error().Text(),
              StartsWith(absl::StrCat("queue: nats connect \"nats://orvel:xxxxx@127.0.0.1:",
                                      server->port(), "\": nats: ")));
  EXPECT_THAT(q.error().Text(), Not(HasSubstr("SECRET")));
}

}  // namespace
