#pragma once
// What a host's name may be so that an object id's text can hold it.

#include <string_view>

#include "base/result.h"

namespace orvel::state {

// Whether name can stand as a host's name in an id's text, which splits a
// service off at the first '/' and marks processes with "bp:"; the error
// says which of those it breaks.
base::Status CheckHostName(std::string_view name);

}  // namespace orvel::state
