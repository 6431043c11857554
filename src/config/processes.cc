#include "config/build.h"

namespace orvel::config::detail {

// Business processes and dependencies are built in a change of their own,
// into these functions; until then the program is empty and no object has
// a dependency.

base::Status BuildProcesses(Draft&) { return base::OkStatus(); }

base::Status BuildDependencies(Draft&) { return base::OkStatus(); }

}  // namespace orvel::config::detail
