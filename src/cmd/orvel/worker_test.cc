// The worker role of the built executable against a real nats-server: an
// engine's dispatcher in the test, the worker in its own process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "clock/clock.h"
#include "cmd/orvel/orvel_testing.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "testutil/testutil.h"
#include "work/dispatcher.h"
#include "work/wire.h"

namespace {

namespace base = orvel::base;
namespace work = orvel::work;
using orvel::cmd::testing::Curl;
using orvel::cmd::testing::ExpectInOrder;
using orvel::cmd::testing::Fetched;
using orvel::cmd::testing::RunningOrvel;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCheckDummy = "/usr/lib/nagios/plugins/check_dummy";

// The engine side: a dispatcher over its own connection to the server.
class Engine {
 public:
  // Connects, builds the dispatcher, and starts its loop last, because the thread reads d_ and
  // ctx_ as soon as it runs.
  static base::Result<std::unique_ptr<Engine>> Start(const std::string& url) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Engine> e(new Engine());
    ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<orvel::queue::Queue> q,
                           orvel::queue::NewNATSQueue(base::Context::Background(), url, {}));
    e->q_ = std::move(q);
    e->d_ = work::NewDispatcher(e->q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                                "test-engine", absl::Seconds(1),
                                std::make_shared<orvel::clock::System>(), nullptr, {});
    std::tie(e->ctx_, e->cancel_) = base::WithCancel(base::Context::Background());
    // The thread captures the raw pointer; the object is on the heap, so its address holds when
    // the unique_ptr is returned to the test.
    e->loop_ = std::thread([raw = e.get()] { raw->d_->RunLoop(raw->ctx_).IgnoreError(); });
    return e;
  }
  // The loop uses the queue until join returns, so the queue is closed last; without the cancel
  // first, join would wait on a loop nobody told to end.
  ~Engine() {
    cancel_.Cancel();
    loop_.join();
    q_->Close().IgnoreError();
  }

  // Dispatches one check_dummy run and blocks for its result. Status 1 in zone "default" gives the
  // arguments "1" and "from default", which the plugin answers with "WARNING: from default". The
  // values go into the JSON unescaped, so host and zone must be plain words.
  orvel::state::CheckResult Dummy(const std::string& host, const std::string& zone, int status,
                                  absl::Duration timeout = absl::Seconds(10)) {
    work::Request req;
    req.object_id = *orvel::state::ParseObjectID(absl::StrCat(host, "/dummy"));
    req.type = "legacy";
    req.params = absl::StrCat(R"({"Path":")", kCheckDummy, R"(","Args":[")", status, R"(","from )",
                              zone, R"("]})");
    req.timeout = timeout;
    req.zone = zone;
    // Must carry the name given to NewDispatcher in Start, or the answer would go to a subject
    // this dispatcher does not use.
    req.reply_to = work::ResultsSubject("test-engine");
    return d_->Dispatch(base::Context::Background(), req);
  }

 private:
  Engine() = default;
  std::shared_ptr<orvel::queue::Queue> q_;
  std::shared_ptr<work::Dispatcher> d_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread loop_;
};

TEST(WorkerRole, AnswersItsOwnZoneServesMetricsAndStopsInOrder) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  if (access(kCheckDummy, X_OK) != 0) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  ORVEL_START_NATS_OR_SKIP(nats);
  const std::string listen = absl::StrCat("127.0.0.1:", orvel::testutil::FreeLoopbackPort());
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> worker,
      RunningOrvel::Start({"-target", "worker", "-queue", nats->url(), "-zones", "default",
                           "-listen", listen, "-log-format", "json"}));
  // Dispatching waits for this line, which RunWorker logs after adding its services.
  ASSERT_TRUE(worker->WaitForLog(R"("msg":"worker starting")")) << worker->Err();
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Engine> engine, Engine::Start(nats->url()));

  orvel::state::CheckResult own = engine->Dummy("web1", "default", 1);
  EXPECT_EQ(own.status, orvel::state::Status::kWarning);
  EXPECT_EQ(own.output, "WARNING: from default");
  // No worker serves "eu", so the dispatcher itself produces this result after two unanswered
  // attempts. The one-second timeout replaces the default of ten to keep that wait short.
  orvel::state::CheckResult other = engine->Dummy("web2", "eu", 0, absl::Seconds(1));
  EXPECT_EQ(other.status, orvel::state::Status::kUnknown);
  EXPECT_EQ(other.output, "remote check lost: worker did not answer twice (timed out after 1s)");

  // Read after both dispatches: a count of exactly 1 for "default" and no "eu" label show that the
  // worker took its own zone's request and left the other alone. The pattern accepts either label
  // order.
  Fetched metrics = Curl("http://" + listen + "/metrics");
  EXPECT_EQ(metrics.code, "200");
  EXPECT_THAT(metrics.body, ::testing::ContainsRegex(
                                "\norvel_work_handled_total\\{(zone=\"default\",outcome=\"ok\"|"
                                "outcome=\"ok\",zone=\"default\")\\} 1\n"));
  EXPECT_THAT(metrics.body, Not(HasSubstr("zone=\"eu\"")));
  Fetched health = Curl("http://" + listen + "/healthz");
  EXPECT_EQ(health.code, "200");
  EXPECT_EQ(health.body, "ok");
  // The two paths are matched exactly: neither the root nor a path below /metrics is served.
  EXPECT_EQ(Curl("http://" + listen + "/").code, "404");
  EXPECT_EQ(Curl("http://" + listen + "/metrics/x").code, "404");

  // A hang-up is only a warning: the worker goes on serving.
  worker->Signal(SIGHUP);
  ASSERT_TRUE(worker->WaitForLog(
      R"("msg":"hang-up ignored: this role does not reload its configuration","target":"worker")"))
      << worker->Err();
  // A new dispatch shows that the work loop survived the hang-up, and the health request shows the
  // same for the server.
  EXPECT_EQ(engine->Dummy("web1", "default", 2).status, orvel::state::Status::kCritical);
  EXPECT_EQ(Curl("http://" + listen + "/healthz").body, "ok");

  worker->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, worker->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << worker->Err();
  // The three services are the concurrency watch, the worker and the HTTP server, stopping in
  // reverse order of their adding. The sequence 0 comes from the empty log tip, and the queue
  // closes after the supervisor is done.
  ExpectInOrder(worker->Err(),
                {R"("msg":"shutdown starting","services":3,"drainers":0,"non_drainers":3)",
                 R"("msg":"stopping service","service":"worker-server")",
                 R"("msg":"service stopped","service":"worker-server")",
                 R"("msg":"stopping service","service":"worker")",
                 R"("msg":"service stopped","service":"worker")",
                 R"("msg":"service stopped","service":"concurrency-watch")",
                 R"("msg":"drain barrier target determined","seq":0)",
                 R"("msg":"shutdown complete")", R"("msg":"closing work queue")"});
  // RunWorker logs a failed stop or queue close as an error, without the latter changing the exit
  // status, so the log is checked as well.
  EXPECT_THAT(worker->Err(), Not(HasSubstr(R"("level":"ERROR")")));
}

// An empty -listen leaves two services to stop, the watch and the worker, and needs no curl.
TEST(WorkerRole, WithoutListenServesNothingAndASecondTermDoesNotCutTheStop) {
  ORVEL_START_NATS_OR_SKIP(nats);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> worker,
                             RunningOrvel::Start({"-target", "worker", "-queue", nats->url(),
                                                  "-listen", "", "-log-format", "json"}));
  ASSERT_TRUE(worker->WaitForLog(R"("msg":"worker starting")")) << worker->Err();
  EXPECT_THAT(worker->Err(), HasSubstr(R"("msg":"worker-server disabled")"));

  worker->Signal(SIGTERM);
  // The further signals must arrive once the stop has begun; sent earlier, they could merge with
  // the first and test nothing.
  ASSERT_TRUE(worker->WaitForLog(R"("msg":"shutdown starting")")) << worker->Err();
  worker->Signal(SIGTERM);
  worker->Signal(SIGINT);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, worker->WaitExit());
  // Tells a death by signal, which the default handling of a repeated SIGTERM or SIGINT would
  // cause, from an orderly exit with status 0.
  EXPECT_EQ(exit.signal, 0) << "ended by a signal";
  EXPECT_EQ(exit.exit_code, 0) << worker->Err();
  ExpectInOrder(worker->Err(), {R"("msg":"shutdown starting","services":2)",
                                R"("msg":"shutdown complete")", R"("msg":"closing work queue")"});
}

}  // namespace
