/*
 * Runs a check worker from opening its queue to process shutdown. RunWorker builds from the bottom
 * up: queue, pool and runner factory first, then the services that use them, which one supervisor
 * runs until the context ends or a service dies. The adapters and the supervisor refer to objects
 * held as locals of RunWorker, so the services must have stopped before it returns. Shutdown
 * therefore ends the services first, then the queue, then the pool.
 */
#include "cmd/orvel/worker.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "clock/clock.h"
#include "cmd/orvel/role_metrics.h"
#include "cmd/orvel/serve.h"
#include "engine/worker_runner_factory.h"
#include "exec/concurrency.h"
#include "exec/http_probe.h"
#include "exec/legacy_runner.h"
#include "exec/pool.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/registry.h"
#include "platform/http/mux.h"
#include "platform/nats/location.h"
#include "queue/queue.h"
#include "work/wire.h"
#include "work/worker.h"

namespace orvel::cmd {
namespace {

// Lets the supervisor run the watch as a service. It holds a reference, so the watch has to
// outlive the service's run.
class ConcurrencyService final : public lifecycle::Service {
 public:
  explicit ConcurrencyService(exec::ConcurrencyWatch& watch) : watch_(watch) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return watch_.RunLoop(ctx); }

 private:
  exec::ConcurrencyWatch& watch_;
};

class WorkerService final : public lifecycle::Service {
 public:
  explicit WorkerService(work::Worker& worker) : worker_(worker) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return worker_.RunLoop(ctx); }

 private:
  work::Worker& worker_;
};

}  // namespace

base::Result<std::shared_ptr<platform::http::Handler>> NewWorkerHandler(
    std::shared_ptr<platform::metrics::Registry> registry,
    std::shared_ptr<const internal::health::Checks> checks) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<platform::http::Handler> metrics_handler,
                         metrics::NewHandler(std::move(registry)));
  auto mux = std::make_shared<platform::http::Mux>();
  ORVEL_RETURN_IF_ERROR(mux->Handle("/metrics", metrics_handler));
  ORVEL_RETURN_IF_ERROR(mux->Handle("/healthz", internal::health::NewHandler(std::move(checks))));
  return std::shared_ptr<platform::http::Handler>(std::move(mux));
}

base::Status RunWorker(const base::Context& ctx, base::log::Logger logger,
                       const appconfig::Config& cfg) {
  base::Result<std::unique_ptr<queue::Queue>> opened =
      queue::NewQueue(cfg.queue_url, logger, cfg.nats_replicas);
  if (!opened.ok()) return base::Wrap(opened.error(), "main: worker: -queue");
  std::shared_ptr<queue::Queue> q = std::move(opened).value();

  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();
  // A worker knows no intervals: without -global-concurrency its limit
  // grows as its checks start late.
  const exec::ConcurrencySizing sizing{.adaptive = cfg.global_concurrency == 0,
                                       .ceiling = exec::ConcurrencyCeilingHere(),
                                       .cpu_used = exec::ProcessCPUTime,
                                       .cpus = exec::CPUsHere()};
  // With -global-concurrency 50 the limit is 50 and the pool gets 0 as its last argument. With 0
  // the limit starts at what SizeGlobalLimit derives from no known intervals, and the last
  // argument is the ceiling, raised to the starting limit if that is higher.
  const int global_limit =
      sizing.adaptive ? exec::SizeGlobalLimit({}, sizing.ceiling) : cfg.global_concurrency;
  base::Result<std::unique_ptr<exec::Pool>> pool_made =
      exec::NewPool(cfg.host_concurrency, global_limit,
                    sizing.adaptive ? std::max(sizing.ceiling, global_limit) : 0);
  if (!pool_made.ok()) {
    // From here on an early return closes the queue by hand and drops the close error, so the
    // cause of the failure is what gets reported.
    q->Close().IgnoreError();
    return base::Wrap(pool_made.error(), "main: worker");
  }
  std::shared_ptr<exec::Pool> pool = std::move(pool_made).value();
  std::shared_ptr<work::RunnerFactory> factory = engine::NewWorkerRunnerFactory(
      clk, exec::NewHTTPClient(), exec::NewLogDiagnostics(logger, cfg.log_level));

  std::shared_ptr<platform::metrics::Registry> registry = metrics::NewRegistry();
  std::shared_ptr<const RoleMetrics> obs = NewRoleMetrics(*registry);

  std::unique_ptr<work::Worker> worker =
      work::NewWorker(q, work::NewJSONRequestCodec(), work::NewJSONResultCodec(), pool, factory,
                      cfg.zones, clk, logger, obs->work);
  WorkerService worker_service(*worker);
  // Takes the same pool as the worker, so the limit it adjusts is the one the worker's checks run
  // under. It also refers to a part of obs, which therefore stays a local of this function.
  std::unique_ptr<exec::ConcurrencyWatch> concurrency =
      exec::NewConcurrencyWatch(*pool, clk, logger, *obs->exec, sizing);
  ConcurrencyService concurrency_service(*concurrency);

  // No health checks are passed, so /healthz has nothing that could name a problem.
  base::Result<std::shared_ptr<platform::http::Handler>> handler = NewWorkerHandler(registry);
  if (!handler.ok()) {
    pool->Close();
    q->Close().IgnoreError();
    return base::Wrap(handler.error(), "main: worker");
  }

  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);
  // Services stop in the reverse of the order they are added: the server first, then the worker,
  // and the watch last.
  sup->Add("concurrency-watch", concurrency_service);
  sup->Add("worker", worker_service);
  std::unique_ptr<lifecycle::Service> server = MountServer(
      *sup, "worker-server", cfg.listen_addr, *handler, cfg.ui_shutdown_timeout, logger);

  logger.Info("worker starting", {{"zones", base::FormatList(cfg.zones)},
                                  {"queue", nats::MaskLocation(cfg.queue_url)}});

  base::Status waited = WaitUntilStopped(ctx, *sup);
  // This role has no event log, so there is no tip for the drain barrier to wait for.
  lifecycle::NoopLogTip tip;
  base::Status stopped = sup->Stop(tip, cfg.shutdown_drain_timeout);
  if (!stopped.ok()) logger.Error("supervisor stop", {{"error", stopped}});

  logger.Info("closing work queue");
  // A failed close is logged but does not change the returned status.
  if (base::Status st = q->Close(); !st.ok()) logger.Error("work queue close", {{"error", st}});
  if (sup->Stuck()) {
    // A service that did not stop still runs on its thread; destroying what
    // it uses would wait for it forever.
    logger.Error("exit", {{"error", base::Join(waited, stopped)}});
    // Skips the destructors of the locals above, which a normal return would run. The joined error
    // can no longer be returned, hence the log line before it.
    std::_Exit(1);
  }
  // Reached once no service is stuck, so the worker has stopped handing checks to the pool.
  pool->Close();
  return base::Join(waited, stopped);
}

}  // namespace orvel::cmd
