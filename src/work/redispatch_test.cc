// A worker that takes a request and is then lost: the dispatcher publishes
// the request once more for another worker, and decides one result per
// dispatch. Over the memory queue on a fake clock; a lost worker is a
// member of the group that holds what it takes and never answers.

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
#include "exec/pool.h"
#include "queue/queue.h"
#include "testutil/testutil.h"
#include "work/dispatcher.h"
#include "work/test_helpers.h"
#include "work/wire.h"
#include "work/worker.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace queue = orvel::queue;
namespace state = orvel::state;
namespace work = orvel::work;
using ::testing::HasSubstr;
using work::testing::FakeFactory;
using work::testing::FuncRunner;
using work::testing::Recorder;

constexpr int64_t kStart = 1772366400;

// A group member that takes one request at a time and answers only when
// told to, as a worker that died or hangs holding it.
class LostWorker {
 public:
  explicit LostWorker(queue::Queue& q)
      : sub_(q.Subscribe(base::Context(), work::WorkSubject("eu"), work::kWorkerGroup,
                         {.max_in_flight = 1})
                 .value()) {}

  // The request it was handed.
  work::Request Take() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
    const bool got = sub_->Next(ctx);
    cancel();
    EXPECT_TRUE(got) << "no request reached the lost worker";
    if (!got) return {};
    base::Result<work::Request> req = work::NewJSONRequestCodec()->Decode(sub_->Data().data);
    EXPECT_TRUE(req.ok());
    return req.ok() ? *req : work::Request{};
  }
  // Leaves the group as a dead worker does: what it holds goes to the
  // other members.
  void Close() { ORVEL_EXPECT_OK(sub_->Close()); }
  // Leaves the group done with what it holds.
  void Finish() {
    ORVEL_EXPECT_OK(sub_->Data().Ack());
    Close();
  }

 private:
  std::unique_ptr<queue::Subscription> sub_;
};

class RedispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    dispatcher_ =
        work::NewDispatcher(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), "e1",
                            absl::Seconds(5), clk_, recorder_, base::log::NewLogger(logs_));
    dispatcher_thread_ = std::thread([this] { dispatcher_->RunLoop(ctx_).IgnoreError(); });
  }
  void TearDown() override {
    cancel_();
    if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
    if (worker_thread_.joinable()) worker_thread_.join();
    ORVEL_EXPECT_OK(q_->Close());
  }

  // A real worker that answers every request at once.
  void StartLiveWorker() {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<exec::Pool> pool, exec::NewPool(4, 8));
    factory_->Set([this](const work::Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
      return std::make_shared<FuncRunner>([this](const base::Context&, const state::ObjectID& id) {
        return state::NewCheckResult(id, state::Status::kOk, "OK - live worker", "t=1", clk_->Now(),
                                     absl::Milliseconds(3));
      });
    });
    live_ =
        work::NewWorker(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                        std::move(pool), factory_, {"eu"}, clk_, base::log::Logger(), recorder_);
    worker_thread_ = std::thread([this] { live_->RunLoop(ctx_).IgnoreError(); });
  }

  std::future<state::CheckResult> DispatchAsync() {
    return std::async(std::launch::async, [this] {
      return dispatcher_->Dispatch(ctx_, {.object_id = state::NewServiceID("web1", "http"),
                                          .type = "http",
                                          .params = "{}",
                                          .timeout = absl::Seconds(10),
                                          .zone = "eu",
                                          .reply_to = work::ResultsSubject("e1")});
    });
  }

  // Lets the dispatcher's wait of time-out plus grace run out, once it has
  // armed it: `others` timers of earlier dispatches may still be pending (a
  // settled dispatch leaves its unfired timer behind).
  void ExpireWait(size_t others = 0) {
    ORVEL_ASSERT_OK(clk_->WaitForTimers(base::WithTimeout(base::Context(), absl::Seconds(20)).first,
                                        others + 1));
    clk_->Advance(absl::Seconds(15));
  }

  void Answer(const work::Request& req, std::string output) {
    const work::Result res{
        req.id, state::NewCheckResult(req.object_id, state::Status::kCritical, std::move(output),
                                      "", clk_->Now(), absl::ZeroDuration())};
    ORVEL_ASSERT_OK(q_->Publish(base::Context(), req.reply_to,
                                work::NewJSONResultCodec()->Encode(res).value()));
  }

  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(kStart));
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<base::log::MemorySink> logs_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<queue::Queue> q_ = queue::NewMemoryQueue();
  std::shared_ptr<work::Dispatcher> dispatcher_;
  std::unique_ptr<work::Worker> live_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread dispatcher_thread_;
  std::thread worker_thread_;
};

TEST_F(RedispatchTest, RequestOfAWorkerThatNeverAnswersRunsOnAnotherWorker) {
  LostWorker lost(*q_);
  auto done = DispatchAsync();
  const work::Request first = lost.Take();
  StartLiveWorker();
  ExpireWait();

  const state::CheckResult got = done.get();
  EXPECT_EQ(got, state::NewCheckResult(
                     state::NewServiceID("web1", "http"), state::Status::kOk, "OK - live worker",
                     "t=1", base::Time::FromUnixSeconds(kStart + 15), absl::Milliseconds(3)));
  EXPECT_EQ(factory_->calls(), 1);
  EXPECT_EQ(recorder_->Count("dispatched:eu"), 1);
  EXPECT_EQ(recorder_->Count("redispatched:eu"), 1);
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 0);
  EXPECT_THAT(logs_->Text(), HasSubstr("work: dispatcher: no result in time, dispatched again"));

  // The lost worker coming back with its answer decides nothing more.
  Answer(first, "CRITICAL - stale");
  EXPECT_TRUE(recorder_->WaitFor("late", 1));
}

TEST_F(RedispatchTest, RequestOfAWorkerWhoseSubscriptionClosesMidCheckRunsOnAnotherWorker) {
  LostWorker lost(*q_);
  auto done = DispatchAsync();
  lost.Take();
  StartLiveWorker();
  // The queue hands what the closed member held to the live one; no need
  // to wait for the dispatcher's time-out.
  lost.Close();
  const state::CheckResult got = done.get();
  EXPECT_EQ(got.status, state::Status::kOk);
  EXPECT_EQ(got.output, "OK - live worker");
  EXPECT_EQ(recorder_->Count("redispatched:eu"), 0);
}

TEST_F(RedispatchTest, BothWorkersLostIsUnknownWithTheLostWorkerText) {
  LostWorker lost1(*q_), lost2(*q_);
  auto done = DispatchAsync();
  const work::Request first = lost1.Take();
  ExpireWait();
  const work::Request second = lost2.Take();
  EXPECT_NE(second.id, first.id) << "the second publication is a dispatch of its own";
  EXPECT_EQ(second.object_id, first.object_id);
  EXPECT_EQ(second.params, first.params);
  ExpireWait();

  const state::CheckResult got = done.get();
  EXPECT_EQ(got.status, state::Status::kUnknown);
  EXPECT_EQ(got.output, "remote check lost: worker did not answer twice (timed out after 10s)");
  EXPECT_EQ(got.object_id, state::NewServiceID("web1", "http"));
  EXPECT_EQ(got.latency, absl::Seconds(30));
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.executed_at, base::Time::FromUnixSeconds(kStart + 30));
  EXPECT_EQ(recorder_->Count("redispatched:eu"), 1);
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 1);

  Answer(first, "CRITICAL - first, too late");
  Answer(second, "CRITICAL - second, too late");
  EXPECT_TRUE(recorder_->WaitFor("late", 2));
}

TEST_F(RedispatchTest, EitherAnswerAfterTheRedispatchSettlesTheDispatchOnce) {
  struct Case {
    std::string name;
    bool first_answers_first;
  };
  for (const Case& c : {Case{"slow first worker answers first", true},
                        Case{"second worker answers first", false}}) {
    SCOPED_TRACE(c.name);
    LostWorker lost1(*q_), lost2(*q_);
    const size_t others = clk_->PendingTimers();
    auto done = DispatchAsync();
    const work::Request first = lost1.Take();
    ExpireWait(others);
    const work::Request second = lost2.Take();
    const int late_before = recorder_->Count("late");

    Answer(c.first_answers_first ? first : second, "CRITICAL - the one decided");
    EXPECT_EQ(done.get().output, "CRITICAL - the one decided");
    Answer(c.first_answers_first ? second : first, "CRITICAL - the other");
    EXPECT_TRUE(recorder_->WaitFor("late", late_before + 1));
    lost1.Finish();
    lost2.Finish();
  }
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 0);
}

TEST_F(RedispatchTest, FailedRedispatchIsUnknownWithItsCause) {
  LostWorker lost(*q_);
  auto done = DispatchAsync();
  lost.Take();
  ORVEL_ASSERT_OK(q_->Close());
  ExpireWait();
  const state::CheckResult got = done.get();
  EXPECT_EQ(got.status, state::Status::kUnknown);
  EXPECT_EQ(got.output,
            "remote check lost: worker did not answer (timed out after 10s), dispatching again "
            "failed: queue: closed");
  EXPECT_EQ(got.latency, absl::Seconds(15));
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(recorder_->Count("rejected:eu"), 1);
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 1);
}

}  // namespace
