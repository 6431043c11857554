#pragma once
// The check-worker role (-target worker): executes the checks that engines
// publish on the work queue for the worker's zones, and serves its metrics.

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "internal/appconfig/appconfig.h"
#include "internal/health/health.h"
#include "platform/http/http.h"
#include "platform/metrics/registry.h"

namespace orvel::cmd {

// Runs the worker until ctx is cancelled, then stops its services in order
// and closes the queue. Errors: "main: worker: -queue: <cause>" when the
// queue cannot be opened; otherwise the waiting error ("main: service
// died: ...") and the supervisor's stop error, joined.
base::Status RunWorker(const base::Context& ctx, base::log::Logger logger,
                       const appconfig::Config& cfg);

// "/metrics" serves registry in the Prometheus text format (counting its
// own requests there), "/healthz" answers 200 "ok" unless one of checks
// (which may be null) names a problem, every other path 404. Errors: those
// of registering the metrics handler's own metrics.
base::Result<std::shared_ptr<platform::http::Handler>> NewWorkerHandler(
    std::shared_ptr<platform::metrics::Registry> registry,
    std::shared_ptr<const internal::health::Checks> checks = nullptr);

}  // namespace orvel::cmd
