#pragma once
// The specification hash that tells the Manager whether a reload changed a
// sink: SHA-256 over a complete text form of the specification (its kind
// and every field), so two specifications hash alike exactly when they are
// equal. Compared inside one process only; never stored or shown.

#include <map>
#include <string>
#include <vector>

#include "config/output.h"
#include "sink/manager.h"

namespace orvel::sink {

// 64 lower-case hexadecimal digits.
std::string SinkSpecHash(const config::SinkSpec& spec);

// The hashes of the sinks, sorted by name.
std::vector<SpecHash> SinkSpecHashes(const std::map<std::string, config::SinkSpec>& sinks);
// The same by name.
SpecHashMap SinkSpecHashMap(const std::map<std::string, config::SinkSpec>& sinks);

}  // namespace orvel::sink
