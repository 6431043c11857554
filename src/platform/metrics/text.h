#pragma once
// WriteText: the Prometheus text exposition format, version 0.0.4.

#include <span>
#include <string>
#include <string_view>

#include "platform/metrics/metric.h"

namespace orvel::platform::metrics {

// The Content-Type of the text WriteText writes.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends families to out in the order given: per family "# HELP" (its
// backslashes and line feeds escaped) and "# TYPE" lines, then one line per
// series. Label values have backslash, double quote and line feed escaped
// and each byte that is not valid UTF-8 written as U+FFFD. Values take the
// shortest text that reads back ("1e+06", "0.1", "+Inf", "-Inf", "NaN");
// counts are integers. A histogram gives cumulative "_bucket" lines with
// "le", the last le="+Inf", then "_sum" and "_count".
void WriteText(std::span<const MetricFamily> families, std::string& out);

}  // namespace orvel::platform::metrics
