/*
 * Runs a real Worker on its own thread against a memory queue and watches it from three sides: the
 * results it publishes, the calls its runner factory gets and the outcomes it reports to the
 * recorder. Each test steers timing through a held slot, a latch or a queue that refuses results,
 * and waits on counts instead of sleeping. Together they cover what happens to a request when the
 * worker stops, is full, cannot reply or cannot subscribe.
 */
#include "work/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/fake.h"
#include "exec/pool.h"
#include "queue/queue.h"
#include "testutil/testutil.h"
#include "work/test_helpers.h"
#include "work/wire.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace queue = orvel::queue;
namespace state = orvel::state;
namespace work = orvel::work;
using work::testing::FakeFactory;
using work::testing::FuncRunner;
using work::testing::Latch;
using work::testing::Recorder;

// A memory queue whose publishes to results subjects fail.
class NoResultsQueue final : public queue::Queue {
 public:
  base::Status Close() override { return inner_->Close(); }
  base::Status Publish(const base::Context& ctx, std::string_view subject,
                       std::string_view data) override {
    // Work subjects still pass, so requests reach the worker and only its replies fail.
    if (subject.starts_with("orvel.results.")) return base::Error("queue: test: refused");
    return inner_->Publish(ctx, subject, data);
  }

 protected:
  base::Result<std::unique_ptr<queue::Subscription>> OpenSubscription(
      const base::Context& ctx, std::string_view subject, std::string_view group,
      const queue::SubscribeOptions& options) override {
    return inner_->Subscribe(ctx, subject, group, options);
  }

 private:
  std::unique_ptr<queue::Queue> inner_ = queue::NewMemoryQueue();
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One slot per host: holding web1's slot keeps other requests for web1 waiting, while requests
    // for different hosts can run side by side.
    ORVEL_ASSERT_OK_AND_ASSIGN(pool_, exec::NewPool(1, 8));
    // Subscribed before a worker starts, so no result goes out unheard. It stays on this queue
    // even when a test replaces q_ later.
    results_ = q_->Subscribe(base::Context(), "orvel.results.e1", "").value();
  }
  void TearDown() override { Stop(); }

  // May be called again after Stop, never before it: assigning to a thread that is still joinable
  // ends the program, and the old worker is destroyed here. The new one shares the queue, pool and
  // recorder, so counts run on across restarts.
  void Start(work::WorkerOptions options = {}) {
    worker_ =
        work::NewWorker(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), pool_,
                        factory_, {"eu"}, clk_, base::log::NewLogger(logs_), recorder_, options);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    // err_ is written on this thread, so it may be read only once Stop has joined it.
    thread_ = std::thread([this] { err_ = worker_->RunLoop(ctx_); });
  }
  // RunLoop waits for running requests, and a runner blocked on a Latch ignores its context, so
  // the latch must be raised before this is called. Calling it twice, or with no worker started,
  // does no more than cancel.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  void Publish(const std::string& host) {
    const work::Request req{.id = "r-" + host,
                            .object_id = state::NewHostID(host),
                            .type = "tcp",
                            .timeout = absl::Seconds(30),
                            .zone = "eu",
                            .reply_to = "orvel.results.e1"};
    ORVEL_ASSERT_OK(q_->Publish(base::Context(), "orvel.work.eu",
                                work::NewJSONRequestCodec()->Encode(req).value()));
  }
  // The request ids of the next n results.
  std::multiset<std::string> Results(int n) {
    // A multiset, because two requests for one host carry the same id. On a time-out fewer than n
    // ids come back, and the caller's comparison fails instead of hanging.
    std::multiset<std::string> ids;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
    for (int i = 0; i < n && results_->Next(ctx); ++i) {
      ids.insert(work::NewJSONResultCodec()->Decode(results_->Data().data)->request_id);
    }
    cancel();
    return ids;
  }
  // Blocks only the run, not the making of the runner, so factory calls can be counted while runs
  // are held. The lambdas keep a reference to the latch, which must outlive the runs.
  void RunnersBlockUntil(Latch& release) {
    factory_->Set([&](const work::Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
      return std::make_shared<FuncRunner>([&](const base::Context&, const state::ObjectID& id) {
        release.Wait();
        return state::NewCheckResult(id, state::Status::kOk, "OK", "", clk_->Now(),
                                     absl::ZeroDuration());
      });
    });
  }

  // No test here moves this clock forward; a wait for a slot ends by a release or by stopping, not
  // by the request's 30 s.
  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1772366400));
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<base::log::MemorySink> logs_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<queue::Queue> q_ = queue::NewMemoryQueue();
  std::shared_ptr<exec::Pool> pool_;
  std::unique_ptr<queue::Subscription> results_;
  std::unique_ptr<work::Worker> worker_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread thread_;
  base::Status err_;
};

TEST_F(WorkerTest, StoppingLeavesRequestsThatWaitForTheirHostToBeDeliveredAgain) {
  Latch release;
  RunnersBlockUntil(release);
  // Raised at once, so the held slot below is the only thing that keeps the requests from running.
  release.Raise();
  std::optional<exec::Slot> held = pool_->Acquire(base::Context(), "web1");
  ASSERT_TRUE(held);
  Start();
  Publish("web1");
  Publish("web1");
  // Both wait at the gate: their runners were made, neither got a slot.
  ORVEL_ASSERT_OK(
      clk_->WaitForTimers(base::WithTimeout(base::Context(), absl::Seconds(20)).first, 2));
  // Ends both waits without a slot, and Handle then returns before it replies, acknowledges or
  // reports, which is why the counts below stay at 0.
  Stop();
  ORVEL_EXPECT_OK(err_);
  EXPECT_EQ(factory_->calls(), 2);
  EXPECT_EQ(recorder_->Count("handled:eu:gate_timeout"), 0);
  EXPECT_EQ(recorder_->Count("handled:eu:ok"), 0);

  held->Release();
  Start();
  EXPECT_EQ(Results(2), (std::multiset<std::string>{"r-web1", "r-web1"}));
  // The worker reports "ok" after it has published, so both results can arrive here before the
  // second report does.
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:ok", 2));
}

TEST_F(WorkerTest, TakesNoMoreRequestsThanItMayHandleAtOnce) {
  Latch release;
  RunnersBlockUntil(release);
  Start({.max_in_flight = 2});
  for (const char* host : {"a", "b", "c", "d", "e"}) Publish(host);
  // Both places must be filled before the second member joins, or it could take more than the
  // three left over.
  ASSERT_TRUE(factory_->WaitForCalls(2));
  // A second member of the group gets what the first had no room for.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto other,
                             q_->Subscribe(base::Context(), "orvel.work.eu", "workers"));
  std::set<std::string> taken_by_other;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(20));
  // Five published less two in hand leaves 3. They are acknowledged so that they are not delivered
  // again, and the set shows that they are three different requests.
  for (int i = 0; i < 3 && other->Next(ctx); ++i) {
    taken_by_other.insert(work::NewJSONRequestCodec()->Decode(other->Data().data)->id);
    ORVEL_ASSERT_OK(other->Data().Ack());
  }
  cancel();
  EXPECT_EQ(taken_by_other.size(), 3u);
  // Still 2, so the worker took nothing more while its handlers were blocked.
  EXPECT_EQ(factory_->calls(), 2);
  release.Raise();
  EXPECT_EQ(Results(2).size(), 2u);
}

TEST_F(WorkerTest, FailedReplyRefusesTheRequestSoThatItRunsAgain) {
  // Replaced before Start, since the worker keeps the queue it is given.
  q_ = std::make_shared<NoResultsQueue>();
  Start();
  Publish("web1");
  // Each failed publish refuses the message, which brings it back, and each delivery makes a new
  // runner; five reports therefore match five factory calls.
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:reply_error", 5));
  Stop();
  EXPECT_EQ(factory_->calls(), 5) << "the fifth refusal was the last delivery";
  EXPECT_THAT(logs_->Text(), ::testing::HasSubstr("work: worker: publish result"));
}

TEST_F(WorkerTest, NoZonesAndFailedSubscriptions) {
  auto idle = work::NewWorker(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), pool_,
                              factory_, {}, clk_, {}, nullptr);
  // This context is never cancelled, so the call ends only because an empty zone list returns
  // before anything is subscribed.
  ORVEL_EXPECT_OK(idle->RunLoop(base::Context()));

  ORVEL_ASSERT_OK(q_->Close());
  auto closed = work::NewWorker(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), pool_,
                                factory_, {"eu", "us"}, clk_, {}, nullptr);
  const base::Status err = closed->RunLoop(base::Context());
  // Subscribing stops at the first failure, so the error names "eu" and "us" is not tried.
  EXPECT_EQ(err.ToString(), "work: worker: subscribe zone \"eu\": queue: closed");
  EXPECT_TRUE(base::Is(err, queue::kErrQueueClosed));
}

}  // namespace
