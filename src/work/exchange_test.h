#pragma once
// An engine's dispatcher and a worker exchanging checks over a queue, on a
// fake clock: the scenarios every backend must pass. Included by one test
// file per backend, which instantiates ExchangeTest with it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "clock/fake.h"
#include "exec/pool.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "testutil/testutil.h"
#include "work/dispatcher.h"
#include "work/test_helpers.h"
#include "work/wire.h"
#include "work/worker.h"

namespace orvel::work::testing {

enum class Backend { kMemory, kNATS };

inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kMemory ? "memory" : "nats");
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMemory ? "Memory" : "NATS";
}

class ExchangeTest : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr int kHostLimit = 1;

  void SetUp() override {
    if (GetParam() == Backend::kNATS) {
      ORVEL_START_NATS_OR_SKIP(server);
      server_ = std::move(server);
      // An engine process and a worker process, each with its connection.
      ORVEL_ASSERT_OK_AND_ASSIGN(engine_q_, queue::NewQueue(server_->url(), {}));
      ORVEL_ASSERT_OK_AND_ASSIGN(worker_q_, queue::NewQueue(server_->url(), {}));
    } else {
      engine_q_ = queue::NewMemoryQueue();
      worker_q_ = engine_q_;
    }
    ORVEL_ASSERT_OK_AND_ASSIGN(pool_, exec::NewPool(kHostLimit, 8));
    dispatcher_ = NewDispatcher(engine_q_, NewJSONRequestCodec(), NewJSONResultCodec(), "e1",
                                absl::Seconds(5), clk_, recorder_, base::log::Logger());
    worker_ = NewWorker(worker_q_, NewJSONRequestCodec(), NewJSONResultCodec(), pool_, factory_,
                        {"eu"}, clk_, base::log::Logger(), recorder_);
    factory_->Set([this](const Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
      return std::make_shared<FuncRunner>([this](const base::Context&, const state::ObjectID& id) {
        return state::NewCheckResult(id, state::Status::kOk, "OK - fine", "t=1", clk_->Now(),
                                     absl::Milliseconds(2));
      });
    });
    dispatcher_thread_ = std::thread([this] { dispatcher_err_ = dispatcher_->RunLoop(ctx_); });
    worker_thread_ = std::thread([this] { worker_err_ = worker_->RunLoop(ctx_); });
  }

  void TearDown() override {
    cancel_();
    if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
    if (worker_thread_.joinable()) worker_thread_.join();
    EXPECT_TRUE(base::Is(dispatcher_err_, base::kErrCanceled) || dispatcher_err_.ok())
        << dispatcher_err_.ToString();
    ORVEL_EXPECT_OK(worker_err_);
    if (engine_q_) {
      ORVEL_EXPECT_OK(engine_q_->Close());
    }
    if (worker_q_ && worker_q_ != engine_q_) {
      ORVEL_EXPECT_OK(worker_q_->Close());
    }
  }

  Request Req(std::string host, absl::Duration timeout = absl::Seconds(10)) {
    return {.object_id = state::NewServiceID(std::move(host), "http"),
            .type = "http",
            .params = "{}",
            .timeout = timeout,
            .zone = "eu",
            .reply_to = ResultsSubject("e1")};
  }

  std::future<state::CheckResult> DispatchAsync(Request req) {
    return std::async(std::launch::async,
                      [this, req = std::move(req)] { return dispatcher_->Dispatch(ctx_, req); });
  }

  // Waits until the dispatcher's timer and the worker's gate timer of one
  // request (at least n timers) exist, so that advancing reaches them.
  void WaitForTimers(size_t n) {
    ORVEL_ASSERT_OK(
        clk_->WaitForTimers(base::WithTimeout(base::Context(), absl::Seconds(20)).first, n));
  }

  void PublishRaw(std::string_view bytes) {
    ORVEL_ASSERT_OK(engine_q_->Publish(ctx_, WorkSubject("eu"), bytes));
  }

  // A check that goes through after whatever the test did, so that what
  // was counted before it is complete.
  void ExpectOneCheckGoesThrough() {
    auto done = DispatchAsync(Req("after"));
    EXPECT_EQ(done.get().output, "OK - fine");
  }

  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1772366400));
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::unique_ptr<nats::TestServer> server_;
  std::shared_ptr<queue::Queue> engine_q_;
  std::shared_ptr<queue::Queue> worker_q_;
  std::shared_ptr<exec::Pool> pool_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Worker> worker_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread dispatcher_thread_;
  std::thread worker_thread_;
  base::Status dispatcher_err_;
  base::Status worker_err_;

 public:
  ExchangeTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context()); }
};

TEST_P(ExchangeTest, WorkersResultComesBackUnchanged) {
  const state::CheckResult got = dispatcher_->Dispatch(ctx_, Req("web1"));
  EXPECT_EQ(got, state::NewCheckResult(state::NewServiceID("web1", "http"), state::Status::kOk,
                                       "OK - fine", "t=1", clk_->Now(), absl::Milliseconds(2)));
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:ok", 1));
  EXPECT_EQ(recorder_->Count("dispatched:eu"), 1);
}

TEST_P(ExchangeTest, RunnerErrorBecomesAnUnknownResult) {
  factory_->Set([](const Request& r) -> base::Result<std::shared_ptr<exec::Runner>> {
    return base::Error("exec: unknown check type " + base::Quote(r.type));
  });
  const state::CheckResult got = dispatcher_->Dispatch(ctx_, Req("web1"));
  EXPECT_EQ(got.status, state::Status::kUnknown);
  EXPECT_EQ(got.output, "runner: exec: unknown check type \"http\"");
  EXPECT_EQ(got.object_id, state::NewServiceID("web1", "http"));
  EXPECT_FALSE(got.timed_out);
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:runner_error", 1));
}

TEST_P(ExchangeTest, RequestThatFindsItsHostBusyUntilItsTimeoutIsAnsweredAsGateTimeout) {
  std::optional<exec::Slot> held = pool_->Acquire(base::Context(), "web1");
  ASSERT_TRUE(held.has_value());
  auto done = DispatchAsync(Req("web1", absl::Seconds(30)));
  WaitForTimers(2);
  clk_->Advance(absl::Seconds(30));
  const state::CheckResult got = done.get();
  EXPECT_EQ(got.status, state::Status::kUnknown);
  EXPECT_EQ(got.output, "not started within 30s: host web1 at its concurrency limit");
  EXPECT_EQ(got.executed_at, clk_->Now());
  EXPECT_EQ(got.latency, absl::ZeroDuration());
  EXPECT_FALSE(got.timed_out);
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:gate_timeout", 1));
  EXPECT_EQ(factory_->calls(), 1);
  held->Release();
}

TEST_P(ExchangeTest, RequestHeldPastTimeoutPlusGraceIsPublishedAgainAndDecidedOnce) {
  Latch started, release;
  factory_->Set([&](const Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
    const bool first = factory_->calls() == 1;
    return std::make_shared<FuncRunner>(
        [&, first](const base::Context&, const state::ObjectID& id) {
          if (!first) {
            return state::NewCheckResult(id, state::Status::kOk, "OK - second", "", clk_->Now(),
                                         absl::ZeroDuration());
          }
          started.Raise();
          release.Wait();
          return state::NewCheckResult(id, state::Status::kOk, "OK - slow first", "", clk_->Now(),
                                       absl::ZeroDuration());
        });
  });
  auto done = DispatchAsync(Req("web1", absl::Seconds(10)));
  ASSERT_TRUE(started.Wait());
  WaitForTimers(2);
  clk_->Advance(absl::Seconds(14));
  EXPECT_EQ(recorder_->Count("redispatched:eu"), 0);
  clk_->Advance(absl::Seconds(1));
  // The second publication reaches the worker, whose one slot for the host
  // the first still holds.
  ASSERT_TRUE(recorder_->WaitFor("redispatched:eu", 1));
  ASSERT_TRUE(factory_->WaitForCalls(2));

  release.Raise();
  const state::CheckResult got = done.get();
  EXPECT_EQ(got.status, state::Status::kOk);
  EXPECT_EQ(got.output, "OK - slow first");
  EXPECT_TRUE(recorder_->WaitFor("handled:eu:ok", 2));
  EXPECT_TRUE(recorder_->WaitFor("late", 1)) << "the second answer came after the decision";
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 0);
  EXPECT_EQ(recorder_->Count("dispatched:eu"), 1);
}

TEST_P(ExchangeTest, ResultNamingAnotherObjectIsRejectedAndTheWaitGoesOn) {
  factory_->Set([&](const Request&) -> base::Result<std::shared_ptr<exec::Runner>> {
    return std::make_shared<FuncRunner>([&](const base::Context&, const state::ObjectID&) {
      return state::NewCheckResult(state::NewHostID("elsewhere"), state::Status::kCritical,
                                   "CRITICAL - forged", "", clk_->Now(), absl::ZeroDuration());
    });
  });
  auto done = DispatchAsync(Req("web1", absl::Seconds(10)));
  ASSERT_TRUE(recorder_->WaitFor("rejected:eu", 1));
  WaitForTimers(2);
  clk_->Advance(absl::Seconds(15));
  ASSERT_TRUE(recorder_->WaitFor("rejected:eu", 2)) << "the second publication is answered so too";
  WaitForTimers(2);
  clk_->Advance(absl::Seconds(15));
  const state::CheckResult got = done.get();
  EXPECT_EQ(got.object_id, state::NewServiceID("web1", "http"));
  EXPECT_EQ(got.output, "remote check lost: worker did not answer twice (timed out after 10s)");
  EXPECT_EQ(got.latency, absl::Seconds(30));
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.executed_at, base::Time::FromUnixSeconds(1772366400 + 30));
  EXPECT_EQ(recorder_->Count("timed_out:eu"), 1);
  EXPECT_EQ(recorder_->Count("late"), 0);
}

TEST_P(ExchangeTest, RequestOfAnotherWireVersionIsRefusedUntilTheQueueGivesUp) {
  PublishRaw(R"({"v":2,"request":{"id":"future-1","object_id":"web1/http","zone":"eu",)"
             R"("reply_to":"orvel.results.e1"}})");
  ASSERT_TRUE(recorder_->WaitFor("handled:eu:wire_version", 5));
  ExpectOneCheckGoesThrough();
  EXPECT_EQ(recorder_->Count("handled:eu:wire_version"), 5) << "no sixth delivery";
  EXPECT_EQ(factory_->calls(), 1);
}

TEST_P(ExchangeTest, UndecodableRequestIsAcknowledgedAndDropped) {
  PublishRaw("this is not a request");
  PublishRaw(R"({"v":1,"request":{"object_id":"/no-host"}})");
  ASSERT_TRUE(recorder_->WaitFor("handled:eu:poison", 2));
  ExpectOneCheckGoesThrough();
  EXPECT_EQ(recorder_->Count("handled:eu:poison"), 2) << "acknowledged, so not delivered again";
}

TEST_P(ExchangeTest, RequestReplyingOutsideTheResultsSubjectsIsDroppedUnrun) {
  for (std::string reply_to : {"orvel.work.eu", "orvel.results.", "orvel.results.>", "orvel.cmd.e1",
                               "orvel.results.e1 x", ""}) {
    Request r = Req("web1");
    r.id = "forged";
    r.reply_to = reply_to;
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string bytes, NewJSONRequestCodec()->Encode(r));
    PublishRaw(bytes);
  }
  ASSERT_TRUE(recorder_->WaitFor("handled:eu:poison", 6));
  ExpectOneCheckGoesThrough();
  EXPECT_EQ(factory_->calls(), 1) << "only the last, proper request ran";
  EXPECT_EQ(recorder_->Count("handled:eu:poison"), 6);
}

}  // namespace orvel::work::testing
