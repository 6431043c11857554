#pragma once
// The standard process metrics of this process, read from /proc/self when
// the registry is read: process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes and
// process_start_time_seconds. A value that cannot be read is left out of
// that read; the collector itself never fails.

#include <memory>

#include "platform/metrics/metric.h"

namespace orvel::platform::metrics {

std::shared_ptr<Collector> NewProcessCollector();

}  // namespace orvel::platform::metrics
