#pragma once
// The HTTP handler that serves a registry in the text exposition format,
// for "/metrics". It counts its own work in the same registry:
// promhttp_metric_handler_requests_total{code} and
// promhttp_metric_handler_requests_in_flight.

#include <memory>

#include "base/result.h"
#include "platform/http/http.h"
#include "platform/metrics/registry.h"

namespace orvel::platform::metrics {

// A handler that answers every request with what registry.Gather() gives
// now, as kTextContentType, gzip-compressed when the request's
// Accept-Encoding allows gzip. When the read fails it answers 500 with the
// error's text as plain text, and nothing of the metrics. Errors: those of
// registering the handler's own metrics (a second handler for one registry
// finds them already registered).
base::Result<std::shared_ptr<http::Handler>> NewHTTPHandler(std::shared_ptr<Registry> registry);

}  // namespace orvel::platform::metrics
