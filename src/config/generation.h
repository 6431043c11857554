#pragma once
// Generation: the short name of the set of hosts and services that a
// configuration has, which the engine records in the event log and fences
// scheduling with. Only which objects exist counts: a change of intervals,
// CheckSpecs or contacts keeps it. Pure; safe from any thread.

#include <string>

#include "config/config.h"

namespace orvel::config {

// 16 lower-case hexadecimal digits, the start of the SHA-256 over the
// identity texts of every host ("web") and service ("web/http"), sorted in
// byte order and each followed by a line feed. Business processes do not
// take part. A null configuration counts as empty: "e3b0c44298fc1c14".
std::string Generation(const Config* config);

}  // namespace orvel::config
