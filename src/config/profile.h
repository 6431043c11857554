#pragma once
// Profiles: which embedded schema texts a configuration is loaded with.
// "full" is the schema alone; "demo" adds an overlay that refuses command
// execution and file-system surfaces and caps the number of objects.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel::config {

// A profile name, as the process setting -config-profile gives it.
using Profile = std::string;

inline constexpr std::string_view kProfileFull = "full";
inline constexpr std::string_view kProfileDemo = "demo";

// The embedded texts of a profile in load order, the schema always first:
// one for "full", the schema and the demo overlay for "demo". The views
// point into the executable and never dangle. Any other name fails with
// `config: unknown profile "<name>"`.
base::Result<std::vector<std::string_view>> SchemaSources(std::string_view profile);

}  // namespace orvel::config
