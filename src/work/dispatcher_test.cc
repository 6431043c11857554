/*
 * Plays the worker against a real Dispatcher joined to it by an in-memory queue. Dispatch blocks,
 * so the tests mostly run it through std::async, while the test thread takes the request from the
 * work subject and publishes an answer to its reply subject. RunLoop runs on a third thread
 * started by StartLoop, or directly in the test when it is expected to fail at once. Observer
 * counts, captured logs and the returned check results show what happened.
 */
#include "work/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/fake.h"
#include "queue/queue.h"
#include "testutil/testutil.h"
#include "work/test_helpers.h"
#include "work/wire.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace queue = orvel::queue;
namespace state = orvel::state;
namespace work = orvel::work;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In seconds; the ids carry it in nanoseconds, hence the factor of 1000000000 in the expectations.
constexpr int64_t kStart = 1772366400;

// Holds the queue, clock, recorder and log sink that the dispatcher shares with the test. No test
// here moves the fake clock, so the dispatcher's 15 s wait (10 s time-out plus 5 s grace) is not
// meant to run out.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    dispatcher_ =
        work::NewDispatcher(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), "e1",
                            absl::Seconds(5), clk_, recorder_, base::log::NewLogger(logs_));
  }
  // Cancelling comes first, as it ends RunLoop's wait for messages; joining first could block
  // forever. Some tests never start the loop or join it themselves, hence the joinable check.
  ~DispatcherTest() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  void StartLoop() {
    // loop_err_ is written on the loop's thread, so a test may read it only after joining loop_.
    loop_ = std::thread([this] { loop_err_ = dispatcher_->RunLoop(ctx_); });
  }

  // Reads one request from the work subject as a worker would.
  work::Request TakeRequest(queue::Subscription& sub) {
    // Bounds the wait, so a request that never arrives fails the test instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a request.
    EXPECT_TRUE(sub.Next(ctx));
    cancel();
    EXPECT_TRUE(sub.Data().Ack().ok());
    auto req = work::NewJSONRequestCodec()->Decode(sub.Data().data);
    EXPECT_TRUE(req.ok()) << req.error().Text();
    return req.ok() ? *req : work::Request{};
  }
  // Encodes the result and sends it to the reply subject named in the request, so it takes the
  // same way back through RunLoop as a worker's answer.
  void Answer(const work::Request& req, std::string output) {
    const work::Result res{
        req.id, state::NewCheckResult(req.object_id, state::Status::kOk, std::move(output), "",
                                      clk_->Now(), absl::ZeroDuration())};
    ORVEL_ASSERT_OK(q_->Publish(base::Context(), req.reply_to,
                                work::NewJSONResultCodec()->Encode(res).value()));
  }

  // The id is left out because Dispatch sets it. The reply subject must name "e1", the engine id
  // given to the dispatcher, or answers would miss its subscription.
  static work::Request Prepared() {
    return {.object_id = state::NewHostID("web1"),
            .type = "tcp",
            .params = R"({"port":22})",
            .timeout = absl::Seconds(10),
            .zone = "eu",
            .reply_to = work::ResultsSubject("e1")};
  }

  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(kStart));
  std::shared_ptr<work::testing::Recorder> recorder_ = std::make_shared<work::testing::Recorder>();
  std::shared_ptr<base::log::MemorySink> logs_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<queue::Queue> q_ = queue::NewMemoryQueue();
  std::shared_ptr<work::Dispatcher> dispatcher_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread loop_;
  base::Status loop_err_;
};

TEST_F(DispatcherTest, DispatchWaitsForTheResultsSubscription) {
  auto [early_ctx, early_cancel] = base::WithCancel(base::Context());
  auto early = std::async(std::launch::async, [&, &early_ctx = early_ctx] {
    return dispatcher_->Dispatch(early_ctx, Prepared());
  });
  // Still blocked after 50 ms, as no loop has subscribed yet.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  early_cancel();
  const state::CheckResult cancelled = early.get();
  EXPECT_EQ(cancelled.output, "remote check cancelled");
  EXPECT_EQ(cancelled.status, state::Status::kUnknown);
  EXPECT_EQ(cancelled.object_id, state::NewHostID("web1"));

  // Subscribed before the second dispatch starts, so the worker is there when its request is
  // published.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto worker,
                             q_->Subscribe(base::Context(), "orvel.work.eu", "workers"));
  auto pending =
      std::async(std::launch::async, [&] { return dispatcher_->Dispatch(ctx_, Prepared()); });
  StartLoop();
  const work::Request got = TakeRequest(*worker);
  // Dispatch draws its id before it waits for the subscription, so even the cancelled call used up
  // number 1.
  EXPECT_EQ(got.id, absl::StrCat("e1-", kStart * 1000000000, "-2"))
      << "the cancelled dispatch used the first id";
  EXPECT_EQ(got.params, R"({"port":22})");
  Answer(got, "OK - answered");
  EXPECT_EQ(pending.get().output, "OK - answered");
  // One, not two: the cancelled dispatch ended before it published anything.
  EXPECT_EQ(recorder_->Count("dispatched:eu"), 1);
}

TEST_F(DispatcherTest, PreparedRunnerSendsAFreshIdEveryRun) {
  StartLoop();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto worker,
                             q_->Subscribe(base::Context(), "orvel.work.eu", "workers"));
  auto runner = work::NewRunner(dispatcher_, Prepared());
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Run blocks until Answer below, so it needs a thread of its own.
    auto run = std::async(std::launch::async,
                          [&] { return runner->Run(ctx_, state::NewHostID("ignored")); });
    const work::Request req = TakeRequest(*worker);
    ids.push_back(req.id);
    // The object comes from the prepared request; the id handed to Run leaves no trace.
    EXPECT_EQ(req.object_id, state::NewHostID("web1"));
    Answer(req, "OK");
    EXPECT_EQ(run.get().object_id, state::NewHostID("web1"));
  }
  const std::string prefix = absl::StrCat("e1-", kStart * 1000000000, "-");
  EXPECT_THAT(ids, ElementsAre(prefix + "1", prefix + "2"));
}

TEST_F(DispatcherTest, FailedSubscriptionAnswersEveryDispatchAtOnce) {
  // With the queue closed beforehand the subscription fails, so RunLoop returns at once and can be
  // called on the test's own thread.
  ORVEL_ASSERT_OK(q_->Close());
  const base::Status err = dispatcher_->RunLoop(ctx_);
  EXPECT_EQ(err.ToString(), "work: dispatcher: subscribe results: queue: closed");
  // The added prefix must not hide the cause from callers that test for it.
  EXPECT_TRUE(base::Is(err, queue::kErrQueueClosed));
  const state::CheckResult got = dispatcher_->Dispatch(ctx_, Prepared());
  EXPECT_EQ(got.output,
            "remote check not dispatched: work: dispatcher: subscribe results: queue: closed");
  EXPECT_EQ(got.status, state::Status::kUnknown);
  EXPECT_EQ(got.executed_at, clk_->Now());
  EXPECT_FALSE(got.timed_out);
}

TEST_F(DispatcherTest, PublishFailureIsRejectedAndNotDispatched) {
  StartLoop();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto worker,
                             q_->Subscribe(base::Context(), "orvel.work.eu", "workers"));
  auto first =
      std::async(std::launch::async, [&] { return dispatcher_->Dispatch(ctx_, Prepared()); });
  // This full round trip proves that the loop has subscribed. Closing the queue earlier could make
  // the subscription fail instead, and the dispatch below would report another error.
  Answer(TakeRequest(*worker), "OK");
  ASSERT_EQ(first.get().output, "OK");

  ORVEL_ASSERT_OK(q_->Close());
  // Makes loop_err_ readable here and leaves nothing for the destructor to join.
  loop_.join();
  ORVEL_EXPECT_OK(loop_err_) << "the results stream ended in order";
  const state::CheckResult got = dispatcher_->Dispatch(ctx_, Prepared());
  // ready_ stays closed after the loop has ended, so this dispatch gets past the first wait and
  // fails only when it publishes.
  EXPECT_EQ(got.output, "remote check not dispatched: queue: closed");
  EXPECT_EQ(recorder_->Count("rejected:eu"), 1);
}

TEST_F(DispatcherTest, UndecodableAndDuplicateResultsAreLoggedOrCountedAndTheLoopGoesOn) {
  StartLoop();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto worker,
                             q_->Subscribe(base::Context(), "orvel.work.eu", "workers"));
  auto run =
      std::async(std::launch::async, [&] { return dispatcher_->Dispatch(ctx_, Prepared()); });
  const work::Request req = TakeRequest(*worker);
  // Sent ahead of the good answer, so that answer getting through shows the loop survived the bad
  // message.
  ORVEL_ASSERT_OK(q_->Publish(base::Context(), "orvel.results.e1", "garbage"));
  Answer(req, "OK - first");
  // The first answer removed the id from pending_, so this one finds no waiter and counts as late.
  Answer(req, "OK - again");
  EXPECT_EQ(run.get().output, "OK - first");
  // The late result is counted on the loop's thread, perhaps after run.get() has returned, so the
  // test has to wait for it.
  EXPECT_TRUE(recorder_->WaitFor("late", 1));
  EXPECT_THAT(logs_->Text(), HasSubstr("work: dispatcher: decode result"));
}

}  // namespace
