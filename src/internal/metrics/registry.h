#pragma once
// The registry a process serves at "/metrics", and the HTTP handler that
// serves it. Every role but the aggregator builds one registry with
// NewRegistry and registers the package metrics and the collectors in it.

#include <memory>

#include "base/result.h"
#include "platform/http/http.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

// A registry holding, in this order, the process collector and the
// build-information gauge orvel_build_info (always 1, no labels).
std::shared_ptr<platform::metrics::Registry> NewRegistry();

// The handler that serves registry in the text exposition format; it counts
// its own requests in registry too. Errors: those of registering its own
// metrics (a second handler for one registry finds them taken).
base::Result<std::shared_ptr<platform::http::Handler>> NewHandler(
    std::shared_ptr<platform::metrics::Registry> registry);

}  // namespace orvel::metrics
