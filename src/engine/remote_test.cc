// The engine's remote runners and a worker on NewWorkerRunnerFactory,
// talking over the memory queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "engine/assembly.h"
#include "engine/runners.h"
#include "engine/test_helpers.h"
#include "engine/worker_runner_factory.h"
#include "exec/http_probe.h"
#include "exec/pool.h"
#include "queue/queue.h"
#include "state/enums.h"
#include "testutil/testutil.h"
#include "work/dispatcher.h"
#include "work/wire.h"
#include "work/worker.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace engine = orvel::engine;
namespace exec = orvel::exec;
namespace queue = orvel::queue;
namespace state = orvel::state;
namespace work = orvel::work;
using engine::testing::ConfigBuilder;

// The id stays empty here because it belongs to a dispatch, not to the object:
// WorkerAnswersEveryDispatch sees a new one on each run of the same runner.
TEST(RemoteRequest, CarriesTheWireFormAndNoID) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      work::Request got,
      engine::RemoteRequest(state::NewServiceID("app", "disk"),
                            config::LegacySpec{.path = "/bin/check", .args = {"-w", "5"}},
                            absl::Seconds(7), "eu", "e1"));
  // The params are matched as exact JSON text, so the key order and the null for the unset Env are
  // part of the expected form. The engine name "e1" shows up only in reply_to, as
  // "orvel.results.e1".
  EXPECT_EQ(got, (work::Request{.id = "",
                                .object_id = state::NewServiceID("app", "disk"),
                                .type = "legacy",
                                .params = R"({"Path":"/bin/check","Args":["-w","5"],"Env":null})",
                                .timeout = absl::Seconds(7),
                                .zone = "eu",
                                .reply_to = "orvel.results.e1"}));

  // A passive spec has no wire form, so the call must return an error instead of a request. The
  // text names the object, which tells the reader which entry of a configuration failed.
  base::Result<work::Request> passive = engine::RemoteRequest(
      state::NewHostID("db"), config::PassiveSpec{.freshness = {.threshold = absl::Minutes(1)}},
      absl::Seconds(7), "eu", "e1");
  ASSERT_FALSE(passive.ok());
  EXPECT_EQ(passive.error().Text(),
            "engine: remote runner factory: object db: config: encode spec: unsupported spec "
            "type config.PassiveSpec");
}

// Puts both ends of remote execution in one process: a dispatcher and a worker, each looping on
// its own thread, joined by one memory queue. A test calls Run on a runner, the worker executes
// the check and the dispatcher hands back its result, while spy_ lets the test inspect the request
// that travelled between them.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    // Skipping returns from SetUp before the threads start, yet TearDown still runs, so it has to
    // cope with a half-built fixture.
    if (access(std::string(engine::testing::kCheckDummy).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    }
    ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<exec::Pool> pool, exec::NewPool(4, 16));
    // Sees every request published for zone "eu", as the workers do.
    ORVEL_ASSERT_OK_AND_ASSIGN(spy_, q_->Subscribe(ctx_, work::WorkSubject("eu"), ""));
    dispatcher_ = work::NewDispatcher(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                                      "e1", absl::Seconds(5), clk_, nullptr, base::log::Logger());
    // The worker serves zone "eu" and the empty zone. Without the second entry the probe service
    // in WorkerAnswersEveryDispatch would have no worker to answer it.
    worker_ = work::NewWorker(q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                              std::move(pool),
                              engine::NewWorkerRunnerFactory(clk_, exec::NewHTTPClient(), nullptr),
                              {"eu", ""}, clk_, base::log::Logger(), nullptr);
    // Each loop stores its status in a field of its own, and the join in TearDown comes before the
    // read of worker_err_, so no lock is needed.
    dispatcher_thread_ = std::thread([this] { dispatcher_err_ = dispatcher_->RunLoop(ctx_); });
    worker_thread_ = std::thread([this] { worker_err_ = worker_->RunLoop(ctx_); });
  }
  void TearDown() override {
    // Both loops run on ctx_, so cancelling has to precede the joins, which wait for the loops to
    // return. The queue is closed last, when neither thread uses it any more.
    cancel_();
    // Joining a thread that was never started throws, which would happen after a skipped SetUp.
    if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
    if (worker_thread_.joinable()) worker_thread_.join();
    ORVEL_EXPECT_OK(worker_err_);
    ORVEL_EXPECT_OK(q_->Close());
  }

  // The next request seen on zone "eu".
  work::Request Seen() {
    // The limit turns a missing request into a test failure after 20 s instead of a hang. Each
    // call takes one request off the spy, so calls must pair up with runs in zone "eu".
    auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(20));
    const bool got = spy_->Next(ctx);
    cancel();
    // ASSERT macros need a void function, so the failure is recorded here and an empty request
    // returned.
    if (!got) {
      ADD_FAILURE() << "no request seen: " << spy_->Err().ToString();
      return {};
    }
    base::Result<work::Request> req = work::NewJSONRequestCodec()->Decode(spy_->Data().data);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(req.ok()) << req.error().Text();
    return req.ok() ? *req : work::Request{};
  }

  const std::shared_ptr<const clock::Clock> clk_ = std::make_shared<clock::System>();
  const std::shared_ptr<queue::Queue> q_ = queue::NewMemoryQueue();
  std::unique_ptr<queue::Subscription> spy_;
  std::shared_ptr<work::Dispatcher> dispatcher_;
  std::unique_ptr<work::Worker> worker_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread dispatcher_thread_;
  std::thread worker_thread_;
  base::Status dispatcher_err_;
  base::Status worker_err_;
};

TEST_F(RemoteTest, WorkerAnswersEveryDispatch) {
  ConfigBuilder cfg;
  cfg.Host("app",
           config::LegacySpec{.path = std::string(engine::testing::kCheckDummy),
                              .args = {"1", "queue long"}},
           absl::Seconds(8))
      .Service("app", "probe",
               config::WASMSpec{.module = engine::testing::PluginModule(),
                                .args = {"exit", "2", "CRITICAL - down"}},
               absl::Seconds(10), std::nullopt);
  auto factory = engine::NewRemoteRunnerFactory(dispatcher_, "e1");
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Assembly assembly, engine::NewAssembly(*factory, cfg.cfg()));
  ASSERT_EQ(assembly.runners.size(), 2u);

  const state::ObjectID host = state::NewHostID("app");
  const std::shared_ptr<exec::Runner>& runner = assembly.runners.at(host);
  std::vector<std::string> ids;
  // Two rounds on one runner give two ids to compare, showing that the id changes per dispatch and
  // not per runner.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const state::CheckResult r = runner->Run(ctx_, host);
    EXPECT_EQ(r.object_id, host);
    // The plugin's first argument is its exit state: 1 becomes kWarning, and the second argument
    // ends up in the output.
    EXPECT_EQ(r.status, state::Status::kWarning);
    EXPECT_EQ(r.output, "WARNING: queue long");
    const work::Request seen = Seen();
    EXPECT_EQ(seen.object_id, host);
    EXPECT_EQ(seen.type, "legacy");
    EXPECT_EQ(seen.timeout, absl::Seconds(8));
    EXPECT_EQ(seen.zone, "eu");
    EXPECT_EQ(seen.reply_to, "orvel.results.e1");
    ids.push_back(seen.id);
  }
  EXPECT_NE(ids[0], "");
  EXPECT_NE(ids[0], ids[1]);

  // Without a zone of its own the object goes to the workers of zone "".
  const state::ObjectID probe = state::NewServiceID("app", "probe");
  // No call to Seen follows, since the spy is subscribed to zone "eu" only.
  const state::CheckResult r = assembly.runners.at(probe)->Run(ctx_, probe);
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_EQ(r.output, "CRITICAL - down");
}

// A check the worker cannot build still gets an answer, with the reason in the output, so the
// caller learns the cause from the result itself.
TEST_F(RemoteTest, WorkerAnswersWhatItCannotRunWithUnknown) {
  const state::ObjectID id = state::NewServiceID("app", "odd");
  struct Case {
    std::string name;
    work::Request request;
    std::string output;
  };
  const std::string missing = "/nonexistent/probe.wasm";
  // The cases fail at successive stages: the type is not known, the params are an array where an
  // object is needed, and the spec decodes but its module file cannot be opened.
  const Case cases[] = {
      {"unknown kind",
       {.type = "passive", .params = "{}"},
       "runner: engine: worker runner factory: config: decode spec: unknown type \"passive\""},
      {"malformed params",
       {.type = "tcp", .params = "[1]"},
       "runner: engine: worker runner factory: config: decode spec: tcp: json: expected "
       "object, found array at offset 0"},
      {"missing module",
       {.type = "wasm", .params = absl::StrCat(R"({"Module":")", missing, "\"}")},
       absl::StrCat("runner: wasm module \"", missing, "\": open \"", missing,
                    "\": no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work::Request request = c.request;
    request.object_id = id;
    request.timeout = absl::Seconds(5);
    request.zone = "eu";
    // The name must match the "e1" given to the dispatcher in SetUp, or the answer would go to a
    // subject it does not serve.
    request.reply_to = work::ResultsSubject("e1");
    // The runner is built straight from the request because RemoteRequest refuses a passive spec,
    // so the first case could not be made through it.
    const state::CheckResult r = work::NewRunner(dispatcher_, request)->Run(ctx_, id);
    EXPECT_EQ(r.status, state::Status::kUnknown);
    EXPECT_EQ(r.output, c.output);
    // Takes this case's request off the spy, which also confirms that it was published to zone
    // "eu".
    Seen();
  }
}

}  // namespace
